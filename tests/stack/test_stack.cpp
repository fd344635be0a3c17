// The process-wide stack: usage counting, resolution policy, error texts,
// socket lists and the checksum.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stack/IdStack.h"
#include "stack/IdStackWindows.h"

namespace vlk {
namespace {

// A name that no resolver can hold (a 70-character label): the look-up fails
// inside this machine without a query going anywhere.
const String kUnknownHost = String(70, u'a') + u".invalid";

TEST(StackUsage, FirstUsageBuildsTheStackAndLastFreesIt) {
  ASSERT_EQ(GlobalStack, nullptr);
  TIdStack::IncUsage();
  TIdStack* first = GlobalStack;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ClassName(), u"TIdStackWindows");
  TIdStack::IncUsage();
  EXPECT_EQ(GlobalStack, first);
  EXPECT_EQ(StackUsageCount, 2);
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalStack, first);
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalStack, nullptr);
  EXPECT_EQ(StackUsageCount, 0);
  // An extra release at zero is harmless.
  TIdStack::DecUsage();
  EXPECT_EQ(StackUsageCount, 0);
}

TEST(StackUsage, ManyThreadsShareOneStack) {
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  TIdStack::IncUsage();  // keeps one stack alive throughout, so all must see it
  TIdStack* shared = GlobalStack;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TIdStackUsage usage;
        if (GlobalStack != shared) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(StackUsageCount, 1);
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalStack, nullptr);

  // Without a holder the stack comes and goes; every round still finds one.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TIdStackUsage usage;
        if (GlobalStack == nullptr) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(StackUsageCount, 0);
  EXPECT_EQ(GlobalStack, nullptr);
}

TEST(StackUsage, MisuseIsReported) {
  const TIdStackClass saved = StackClass;
  StackClass = nullptr;
  try {
    TIdStack::IncUsage();
    FAIL() << "no stack class";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Stack Class is undefined.");
  }
  StackClass = saved;
  EXPECT_EQ(StackUsageCount, 0);

  TIdStack::IncUsage();
  TIdStack* stray = GlobalStack;
  StackUsageCount = 0;  // a stack with no users on record
  try {
    TIdStack::IncUsage();
    FAIL() << "second stack";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Stack already created.");
  }
  StackUsageCount = 1;
  EXPECT_EQ(GlobalStack, stray);
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalStack, nullptr);
}

class StackTest : public ::testing::Test {
 protected:
  TIdStackUsage usage;
  TIdStack& stack = *GlobalStack;
};

TEST_F(StackTest, IsIPAcceptsFourDottedNumbers) {
  struct Case {
    const char16_t* text;
    bool ip;
  };
  const Case cases[] = {
      {u"10.0.0.1", true},   {u"10. 0. 0. 1", true}, {u"1.2.3", false},     {u"1.2.3.4.", true},
      {u"1.2.3.4.5", false}, {u"$A.0.0.1", true},    {u"256.1.1.1", false}, {u"", false},
      {u"a.b.c.d", false},   {u"0.0.0.0", true},     {u"-1.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stack.IsIP(c.text), c.ip) << StringToUtf8(c.text);
}

TEST_F(StackTest, ResolveHostSkipsLookupsForLiterals) {
  struct Case {
    const char16_t* host;
    TIdIPVersion version;
    const char16_t* result;
  };
  const Case cases[] = {
      {u"localhost", Id_IPv4, u"127.0.0.1"},
      {u"LocalHost", Id_IPv4, u"127.0.0.1"},
      {u"10.0.0.1", Id_IPv4, u"10.0.0.1"},
      {u"::1", Id_IPv6, u"0:0:0:0:0:0:0:1"},
      {u"fe80::0001", Id_IPv6, u"FE80:0:0:0:0:0:0:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(stack.ResolveHost(c.host, c.version), c.result) << StringToUtf8(c.host);
}

// The look-up itself, which ResolveHost skips for "localhost".
class OpenStack : public TIdStackWindows {
 public:
  using TIdStackWindows::LookupHostByName;
};

TEST_F(StackTest, ResolveHostLooksUpNames) {
  // Found in the hosts file: no query leaves the machine.
  OpenStack open;
  EXPECT_EQ(open.LookupHostByName(u"localhost", Id_IPv4), u"127.0.0.1");
  try {
    stack.ResolveHost(kUnknownHost, Id_IPv4);
    FAIL() << "resolved an impossible name";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 11001);
    EXPECT_EQ(e.Message(), u"Socket Error # 11001\r\nHost not found.");
  }
  // Not a literal (256), so it is looked up as a name, which cannot exist.
  EXPECT_THROW(stack.ResolveHost(u"10.0.0.256." + kUnknownHost, Id_IPv4), EIdSocketError);
  EXPECT_THROW(stack.ResolveHost(u"localhost", static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
}

TEST_F(StackTest, SocketErrorsCarryCodeAndText) {
  struct Case {
    int32_t code;
    const char16_t* message;
  };
  const Case cases[] = {
      {10061, u"Socket Error # 10061\r\nConnection refused."},
      {10054, u"Socket Error # 10054\r\nConnection reset by peer."},
      {10066, u"Socket Error # 10066\r\nDirectory not empty"},
      {11001, u"Socket Error # 11001\r\nHost not found."},
      {12345, u"Socket Error # 12345\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stack.WSTranslateSocketErrorMsg(c.code), c.message);
    try {
      stack.RaiseSocketError(c.code);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), c.code);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ClassName(), u"EIdSocketError");
    }
  }
  EXPECT_THROW(stack.RaiseSocketError(10038), EIdNotASocket);
}

TEST_F(StackTest, CheckForSocketErrorHonoursTheIgnoreList) {
  EXPECT_EQ(stack.CheckForSocketError(5), 5);
  stack.WSSetLastError(10035);
  EXPECT_EQ(stack.CheckForSocketError(-1, {10035}), 10035);
  stack.WSSetLastError(10054);
  EXPECT_THROW(stack.CheckForSocketError(-1, {10035}), EIdSocketError);
  stack.WSSetLastError(10061);
  try {
    stack.CheckForSocketError(-1);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10061);
  }
}

TEST_F(StackTest, MulticastGroupsAndByteOrder) {
  EXPECT_TRUE(stack.IsValidIPv4MulticastGroup(u"224.0.0.1"));
  EXPECT_TRUE(stack.IsValidIPv4MulticastGroup(u"239.255.255.255"));
  EXPECT_FALSE(stack.IsValidIPv4MulticastGroup(u"240.0.0.1"));
  EXPECT_FALSE(stack.IsValidIPv4MulticastGroup(u"127.0.0.1"));
  EXPECT_TRUE(stack.IsValidIPv6MulticastGroup(u"ff02::1"));
  EXPECT_FALSE(stack.IsValidIPv6MulticastGroup(u"fe80::1"));
  EXPECT_FALSE(stack.IsValidIPv6MulticastGroup(u"224.0.0.1"));

  EXPECT_EQ(stack.HostToNetwork(uint16_t{0x1234}), 0x3412);
  EXPECT_EQ(stack.HostToNetwork(uint32_t{0x11223344}), 0x44332211u);
  EXPECT_EQ(stack.HostToNetwork(uint64_t{0x0102030405060708}), 0x0807060504030201ull);
  EXPECT_EQ(stack.NetworkToHost(stack.HostToNetwork(uint64_t{0xDEADBEEF01})), 0xDEADBEEF01ull);
  const TIdIPv6Address words{1, 2, 3, 4, 5, 6, 7, 0x0102};
  EXPECT_EQ(stack.HostToNetwork(words)[7], 0x0201);
  EXPECT_EQ(stack.NetworkToHost(stack.HostToNetwork(words)), words);
}

TEST_F(StackTest, InternetChecksum) {
  // RFC 1071's example: 0x220D in network order, read here as a
  // little-endian word.
  const TIdBytes data{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(stack.CalcCheckSum(data), 0x0D22);
  // An odd last byte is a word of its own; the empty buffer sums to 0.
  EXPECT_EQ(stack.CalcCheckSum(TIdBytes{0x01}), 0xFFFE);
  EXPECT_EQ(stack.CalcCheckSum(TIdBytes{}), 0xFFFF);
  // Data carrying its own checksum sums to zero.
  TIdBytes packet{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
  const uint16_t sum = stack.CalcCheckSum(packet);
  packet[2] = static_cast<uint8_t>(sum);
  packet[3] = static_cast<uint8_t>(sum >> 8);
  EXPECT_EQ(stack.CalcCheckSum(packet), 0);
}

TEST_F(StackTest, SocketListHoldsAtMost64Handles) {
  auto list = TIdSocketList::CreateSocketList();
  EXPECT_EQ(list->ClassName(), u"TIdSocketListWindows");
  for (TIdStackSocketHandle h = 100; h < 164; ++h) list->Add(h);
  EXPECT_EQ(list->Count(), 64);
  try {
    list->Add(999);
    FAIL();
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), u"Set Size Exceeded.");
  }
  EXPECT_THROW(list->GetItem(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list->GetItem(-1), EIdStackSetSizeExceeded);
  // Removal moves the last handle into the freed place.
  list->Remove(100);
  EXPECT_EQ(list->Count(), 63);
  EXPECT_EQ(list->GetItem(0), 163u);
  EXPECT_FALSE(list->ContainsSocket(100));
  list->Remove(12345);
  EXPECT_EQ(list->Count(), 63);
  auto copy = list->Clone();
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(copy->Count(), 63);
  EXPECT_TRUE(copy->ContainsSocket(163));
  EXPECT_FALSE(TIdSocketList::Select(nullptr, nullptr, nullptr, 0));
}

}  // namespace
}  // namespace vlk

namespace vlk {
namespace {

// Run in a fresh process: the libraries load once per process, so only a
// process that never started them can show a failed start.
TEST(StackStartDeathTest, AFailedStartIsReportedAndNoStackIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetModuleSubstitute(u"WS2_32.DLL", nullptr);
        try {
          TIdStack::IncUsage();
          std::exit(1);
        } catch (const EIdStackInitializationFailed& e) {
          if (e.Message() !=
              u"Error on loading Winsock2 library (WS2_32.DLL): The specified module could not be found.")
            std::exit(2);
        }
        if (GlobalStack != nullptr || StackUsageCount != 0) std::exit(3);
        RemoveModuleSubstitute(u"WS2_32.DLL");
        TIdStack::IncUsage();
        const bool ok = GlobalStack != nullptr && StackUsageCount == 1;
        TIdStack::DecUsage();
        std::exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vlk
