// Loading the socket library, the entry points that resolve themselves, and
// the choice of address-information functions (own, helper library or the
// built-in IPv4 emulation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stack/IdStack.h"
#include "stack/IdWinsock2.h"
#include "stack/IdWship6.h"

namespace vlk {
namespace {

// Takes the library down for a test and brings it back afterwards, with no
// stack alive meanwhile.
class LibraryTest : public ::testing::Test {
 protected:
  // The check that no stack is alive comes first, because a stack would go on using entry points
  // that the tests unload. Each test body then starts with the library loaded.
  void SetUp() override {
    ASSERT_EQ(GlobalStack, nullptr);
    InitializeWinSock();
  }
  // The substitutes go before the library is closed and loaded again, so that InitLibrary finds
  // the real modules. The last check makes sure that no emulation leaks into later tests.
  void TearDown() override {
    RemoveModuleSubstitute(u"WS2_32.DLL");
    RemoveModuleSubstitute(u"Wship6.dll");
    CloseLibrary();
    UninitializeWinSock();
    InitLibrary();
    EXPECT_FALSE(UsingAddrInfoEmulation());
  }
};

TEST_F(LibraryTest, EntryPointsNeedTheLibraryAndTheName) {
  UninitializeWinSock();
  try {
    // The entry has to resolve before it can call anything, so the null data pointer is never
    // used.
    WSAStartup(0x0202, nullptr);
    FAIL();
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 10093u);
    EXPECT_EQ(e.Title(), u"Error on call to Winsock2 library function WSAStartup");
    EXPECT_EQ(e.Message(), e.Title() + u": " + SystemErrorText(10093));
  }
  InitializeWinSock();
  // The procedure type only lends a signature that can be called without arguments. The lookup of
  // the name fails first, so no function is reached.
  TWinsockEntry<TWSACleanupProc> missing("WSARecvEx");
  try {
    missing();
    FAIL();
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 10022u);
    EXPECT_EQ(e.Message(), u"Error on call to Winsock2 library function WSARecvEx: An invalid argument was supplied.");
  }
  EXPECT_FALSE(socket.Resolved());  // unloading forgot every resolved entry
  const SOCKET s = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(socket.Resolved());
  closesocket(s);
}

TEST_F(LibraryTest, AMissingLibraryFailsToLoadWithItsName) {
  UninitializeWinSock();
  // A null lookup makes the module count as absent, hence error 126 and the system's text for it
  // after the title.
  SetModuleSubstitute(u"WS2_32.DLL", nullptr);
  try {
    InitializeWinSock();
    FAIL();
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.Win32Error(), 126u);
    EXPECT_EQ(e.Message(), u"Error on loading Winsock2 library (WS2_32.DLL): The specified module could not be found.");
  }
  EXPECT_FALSE(Winsock2Loaded());
}

TEST_F(LibraryTest, AddressFunctionsComeFromTheHelperOrTheEmulation) {
  // The real lookup is fetched before any substitute is set, since the filter below forwards to
  // it.
  auto builtIn = BuiltInModuleLookup(u"WS2_32.DLL");
  auto withoutAddrInfo = [builtIn](const char* name) -> FARPROC {
    // The name becomes a std::string because comparing two const char* values would compare
    // addresses. Only three names are hidden; the others still resolve, so sockets keep working.
    const std::string n(name);
    return n == "GetAddrInfoW" || n == "GetNameInfoW" || n == "FreeAddrInfoW" ? nullptr : builtIn(name);
  };
  // Both closing calls come before the substitution, so that InitLibrary has to look the functions
  // up afresh.
  CloseLibrary();
  UninitializeWinSock();
  SetModuleSubstitute(u"WS2_32.DLL", withoutAddrInfo);
  SetModuleSubstitute(u"Wship6.dll", builtIn);
  InitLibrary();
  EXPECT_FALSE(UsingAddrInfoEmulation());
  // Comparing the pointers shows that the helper's function was chosen, which the flag alone would
  // not tell.
  EXPECT_EQ(reinterpret_cast<FARPROC>(getaddrinfo), builtIn("GetAddrInfoW"));

  CloseLibrary();
  // The filtered WS2_32.DLL stays in place, so without the helper no module offers the three
  // functions.
  RemoveModuleSubstitute(u"Wship6.dll");
  InitLibrary();
  EXPECT_TRUE(UsingAddrInfoEmulation());
  EXPECT_EQ(getaddrinfo, &IdEmulatedGetAddrInfo);
  // The stack works on the emulation as well.
  TIdStackUsage usage;
  EXPECT_EQ(GlobalStack->ResolveHost(u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(GlobalStack->HostByAddress(u"127.0.0.1"), u"localhost");
}

// Entries of an emulated answer: type, port, address.
std::string Describe(const ADDRINFOW* list) {
  // A null list gives an empty string, which the failing cases below rely on.
  std::string out;
  for (const ADDRINFOW* p = list; p; p = p->ai_next) {
    // The generic address is copied into a local of the IPv4 type instead of being read through a
    // cast pointer.
    SOCKADDR_IN a;
    std::memcpy(&a, p->ai_addr, sizeof a);
    out += (p->ai_socktype == WS_SOCK_STREAM ? "stream " : "dgram ") + std::to_string(ntohs(a.sin_port)) + " " +
           std::to_string(a.sin_addr.s_b[0]) + "." + std::to_string(a.sin_addr.s_b[1]) + "." +
           std::to_string(a.sin_addr.s_b[2]) + "." + std::to_string(a.sin_addr.s_b[3]) + ";";
  }
  return out;
}

TEST_F(LibraryTest, EmulatedAddressInformation) {
  struct Case {
    const char16_t* node;
    const char16_t* service;
    int32_t flags, family, type;
    int32_t answer;
    const char* entries;
  };
  // Type 0 asks for both kinds, so port 21 gives a stream and a dgram entry. An unknown service is
  // WSATYPE_NOT_FOUND for one given type, but WSAHOST_NOT_FOUND when both were tried.
  const Case cases[] = {
      {u"127.0.0.1", nullptr, 0, 0, WS_SOCK_STREAM, 0, "stream 0 127.0.0.1;"},
      {nullptr, u"80", 0, 0, WS_SOCK_STREAM, 0, "stream 80 127.0.0.1;"},
      {nullptr, u"80", WS_AI_PASSIVE, 0, WS_SOCK_STREAM, 0, "stream 80 0.0.0.0;"},
      {u"127.0.0.1", u"21", 0, 0, 0, 0, "stream 21 127.0.0.1;dgram 21 127.0.0.1;"},
      {u"127.0.0.1", u"ftp", 0, 0, WS_SOCK_STREAM, 0, "stream 21 127.0.0.1;"},
      {u"localhost", nullptr, 0, 0, WS_SOCK_STREAM, 0, "stream 0 127.0.0.1;"},
      {nullptr, nullptr, 0, 0, 0, WSAHOST_NOT_FOUND, ""},
      {u"localhost", nullptr, WS_AI_NUMERICHOST, 0, 0, WSAHOST_NOT_FOUND, ""},
      {nullptr, u"80", WS_AI_CANONNAME, 0, 0, WSAEINVAL, ""},
      {u"127.0.0.1", nullptr, 0, WS_AF_INET6, 0, WSAEAFNOSUPPORT, ""},
      {u"127.0.0.1", nullptr, 0, 0, 7, WSAESOCKTNOSUPPORT, ""},
      {u"127.0.0.1", u"no-such-service", 0, 0, WS_SOCK_STREAM, WSATYPE_NOT_FOUND, ""},
      {u"127.0.0.1", u"no-such-service", 0, 0, 0, WSAHOST_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.node ? c.node : u"(none)") + " " + StringToUtf8(c.service ? c.service : u"(none)"));
    ADDRINFOW hints{};
    hints.ai_flags = c.flags;
    hints.ai_family = c.family;
    hints.ai_socktype = c.type;
    ADDRINFOW* res = nullptr;
    EXPECT_EQ(IdEmulatedGetAddrInfo(c.node, c.service, &hints, &res), c.answer);
    // For a failing case this also proves that res stayed null.
    EXPECT_EQ(Describe(res), c.entries);
    IdEmulatedFreeAddrInfo(res);
  }
  ADDRINFOW dirty{};
  // Hints may not carry an address length, so even a correct IPv4 size of 16 is refused.
  dirty.ai_addrlen = 16;
  ADDRINFOW* res = nullptr;
  EXPECT_EQ(IdEmulatedGetAddrInfo(u"127.0.0.1", nullptr, &dirty, &res), WSANO_RECOVERY);

  ADDRINFOW canon{};
  canon.ai_flags = WS_AI_CANONNAME;
  // An ASSERT, because the lines after it read through res.
  ASSERT_EQ(IdEmulatedGetAddrInfo(u"127.0.0.1", nullptr, &canon, &res), 0);
  ASSERT_NE(res->ai_canonname, nullptr);
  EXPECT_EQ(String(res->ai_canonname), u"127.0.0.1");
  EXPECT_TRUE(res->ai_flags & WS_AI_NUMERICHOST);

  char16_t host[64], serv[16];
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 16, host, 64, serv, 16, WS_NI_NUMERICHOST | WS_NI_NUMERICSERV), 0);
  EXPECT_EQ(String(host), u"127.0.0.1");
  EXPECT_EQ(String(serv), u"0");
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 16, host, 64, nullptr, 0, 0), 0);
  EXPECT_EQ(String(host), u"localhost");
  // "localhost" needs ten characters with its terminator, so a buffer of five is refused.
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 16, host, 5, nullptr, 0, 0), WSANO_RECOVERY);
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 8, host, 64, nullptr, 0, 0), WSANO_RECOVERY);
  // With neither a host nor a service buffer there is nothing to look up.
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 16, nullptr, 0, nullptr, 0, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(IdEmulatedGetNameInfo(res->ai_addr, 16, host, 64, nullptr, 0, WS_NI_NAMEREQD | WS_NI_NUMERICHOST),
            WSAEINVAL);
  // The list is freed last because the name lookups above read its address.
  IdEmulatedFreeAddrInfo(res);
}

}  // namespace
}  // namespace vlk
