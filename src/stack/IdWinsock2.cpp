/*
 * Loads the socket library, keeps its handle for the whole process and defines the objects through
 * which the program calls it. An entry's first call reaches ResolveWinsockEntry, which needs that
 * handle, so InitializeWinSock has to come before any socket call; later calls use the pointer the
 * entry has kept. Extension functions are found through a live socket instead of by name. Loading
 * and unloading share one lock, and unloading makes every entry forget its pointer, so that a
 * later load resolves afresh.
 */
#include "stack/IdWinsock2.h"

#include <cstring>
#include <mutex>

#include "global/IdGlobal.h"
#include "global/IdResourceStrings.h"

namespace vlk {

namespace {
// Atomic because entries and WinsockHandle read it without taking gLoadLock; the lock covers only
// loading and unloading.
std::atomic<HMODULE> gWinsock{nullptr};
std::mutex gLoadLock;
}  // namespace

EIdWinsockStubError EIdWinsockStubError::Build(uint32_t AWin32Error, StringView ATitle,
                                               std::initializer_list<FormatArg> AArgs) {
  const String title = FormatInvariant(ATitle, AArgs);
  // Code 0 means there is no host error to describe, so the message is the bare title and the host
  // text stays empty.
  if (AWin32Error == 0) return EIdWinsockStubError(title, 0, String(), title);
  const String text = SystemErrorText(AWin32Error);
  return EIdWinsockStubError(title + u": " + text, AWin32Error, text, title);
}

FARPROC ResolveWinsockEntry(const char* ProcName) {
  const HMODULE h = gWinsock.load();
  const String name = Utf8ToString(ProcName);
  if (h == nullptr) throw EIdWinsockStubError::Build(WSANOTINITIALISED, RSWinsockCallError, {name});
  FARPROC p = GetProcAddress(h, ProcName);
  if (p == nullptr) throw EIdWinsockStubError::Build(WSAEINVAL, RSWinsockCallError, {name});
  return p;
}

int32_t TWinsockRecvMsgEntry::operator()(SOCKET s, WSAMSG* lpMsg, DWORD* lpdwNumberOfBytesRecvd, void* lpOverlapped,
                                         void* lpCompletionRoutine) {
  TWSARecvMsgProc p = FProc.load(std::memory_order_acquire);
  if (p == nullptr) {
    GUID id = WSAID_WSARECVMSG;
    FARPROC found = nullptr;
    DWORD got = 0;
    // WS2_32.DLL does not export this function by name, so the socket's provider is asked for it
    // by identifier. A failed lookup stores nothing and the next call asks again, unlike
    // TWinsockOptionalEntry::Find, which remembers a miss.
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &got, nullptr, nullptr) !=
            0 ||
        found == nullptr)
      throw EIdWinsockStubError::Build(static_cast<uint32_t>(WSAGetLastError()), RSWinsockCallError,
                                       {String(u"WSARecvMsg")});
    p = reinterpret_cast<TWSARecvMsgProc>(found);
    FProc.store(p, std::memory_order_release);
  }
  return p(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine);
}

// The constructor is constexpr, so these objects are ready before any dynamic initialisation runs.
// The text must match the exported name exactly, including case.
TWinsockEntry<TWSAStartupProc> WSAStartup("WSAStartup");
TWinsockEntry<TWSACleanupProc> WSACleanup("WSACleanup");
TWinsockEntry<TacceptProc> accept("accept");
TWinsockEntry<TbindProc> bind("bind");
TWinsockEntry<TclosesocketProc> closesocket("closesocket");
TWinsockEntry<TconnectProc> connect("connect");
TWinsockEntry<TioctlsocketProc> ioctlsocket("ioctlsocket");
TWinsockEntry<TgetpeernameProc> getpeername("getpeername");
TWinsockEntry<TgetsocknameProc> getsockname("getsockname");
TWinsockEntry<TgetsockoptProc> getsockopt("getsockopt");
TWinsockEntry<ThtonlProc> htonl("htonl");
TWinsockEntry<ThtonsProc> htons("htons");
TWinsockEntry<Tinet_addrProc> inet_addr("inet_addr");
TWinsockEntry<TlistenProc> listen("listen");
TWinsockEntry<TntohlProc> ntohl("ntohl");
TWinsockEntry<TntohsProc> ntohs("ntohs");
TWinsockEntry<TrecvProc> recv("recv");
TWinsockEntry<TrecvfromProc> recvfrom("recvfrom");
TWinsockEntry<TselectProc> select("select");
TWinsockEntry<TsendProc> send("send");
TWinsockEntry<TsendtoProc> sendto("sendto");
TWinsockEntry<TsetsockoptProc> setsockopt("setsockopt");
TWinsockEntry<TshutdownProc> shutdown("shutdown");
TWinsockEntry<TsocketProc> socket("socket");
TWinsockEntry<TgethostbyaddrProc> gethostbyaddr("gethostbyaddr");
TWinsockEntry<TgethostbynameProc> gethostbyname("gethostbyname");
TWinsockEntry<TgethostnameProc> gethostname("gethostname");
TWinsockEntry<TgetservbyportProc> getservbyport("getservbyport");
TWinsockEntry<TgetservbynameProc> getservbyname("getservbyname");
TWinsockEntry<TWSASetLastErrorProc> WSASetLastError("WSASetLastError");
TWinsockEntry<TWSAGetLastErrorProc> WSAGetLastError("WSAGetLastError");
TWinsockEntry<TWSAIoctlProc> WSAIoctl("WSAIoctl");
// The forms without a suffix look up the wide-character entry point.
TWinsockEntry<TWSASocketWProc> WSASocket("WSASocketW");
TWinsockEntry<TWSAEnumProtocolsWProc> WSAEnumProtocols("WSAEnumProtocolsW");
TWinsockRecvMsgEntry WSARecvMsg;
// These have no call operator: fetch the pointer with Find and test it for nullptr before calling.
TWinsockOptionalEntry<TReceiveToFileProc> ReceiveToFile(WSAID_RECEIVETOFILE);
TWinsockOptionalEntry<TSendFromFileProc> SendFromFile(WSAID_SENDFROMFILE);

namespace {
// Every entry defined above must also be listed here. One left out would keep an address inside
// the unloaded library and jump to it on its next call.
void ResetEntries() {
  WSAStartup.Reset();
  WSACleanup.Reset();
  accept.Reset();
  bind.Reset();
  closesocket.Reset();
  connect.Reset();
  ioctlsocket.Reset();
  getpeername.Reset();
  getsockname.Reset();
  getsockopt.Reset();
  htonl.Reset();
  htons.Reset();
  inet_addr.Reset();
  listen.Reset();
  ntohl.Reset();
  ntohs.Reset();
  recv.Reset();
  recvfrom.Reset();
  select.Reset();
  send.Reset();
  sendto.Reset();
  setsockopt.Reset();
  shutdown.Reset();
  socket.Reset();
  gethostbyaddr.Reset();
  gethostbyname.Reset();
  gethostname.Reset();
  getservbyport.Reset();
  getservbyname.Reset();
  WSASetLastError.Reset();
  WSAGetLastError.Reset();
  WSAIoctl.Reset();
  WSASocket.Reset();
  WSAEnumProtocols.Reset();
  WSARecvMsg.Reset();
  ReceiveToFile.Reset();
  SendFromFile.Reset();
}
}  // namespace

HMODULE WinsockHandle() { return gWinsock.load(); }
bool Winsock2Loaded() { return gWinsock.load() != nullptr; }

void InitializeWinSock() {
  std::lock_guard<std::mutex> g(gLoadLock);
  if (gWinsock.load() != nullptr) return;
  SetErrorMode(SEM_NOOPENFILEERRORBOX);
  uint32_t err = 0;
  HMODULE h = LoadLibrary(u"WS2_32.DLL");
  if (h == nullptr) {
    err = GetLastError();
  } else {
    // Published before WSAStartup runs, because that entry resolves itself through gWinsock and
    // would otherwise raise 10093.
    gWinsock.store(h);
    WSADATA data;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on until
    // startup has succeeded.
    const int32_t r = WSAStartup(0x0202, &data);
    if (r != 0) {
      // Undo in this order: hide the handle, drop the pointers resolved so far, then unload.
      // WSACleanup is not called, as it pairs only with a successful start.
      gWinsock.store(nullptr);
      ResetEntries();
      FreeLibrary(h);
      err = static_cast<uint32_t>(r);
    }
  }
  if (err != 0 || gWinsock.load() == nullptr)
    throw EIdWinsockStubError::Build(err, RSWinsockLoadError, {String(u"WS2_32.DLL")});
}

// Calls are not counted: one call unloads the library however often InitializeWinSock ran. Without
// a loaded library it does nothing.
void UninitializeWinSock() {
  std::lock_guard<std::mutex> g(gLoadLock);
  HMODULE h = gWinsock.load();
  if (h == nullptr) return;
  // Must run while the handle is still stored, since the entry may have to resolve itself first.
  WSACleanup();
  gWinsock.store(nullptr);
  ResetEntries();
  FreeLibrary(h);
}

}  // namespace vlk
