// Run-time binding of the socket library: the process-wide table of entry
// points, each resolving itself by name in "WS2_32.DLL" on first use, and
// the loading and starting of the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "global/IdException.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Modules.h"
#include "platform/winsock/WinSock2.h"

// The C library may define the byte-order functions as macros; the entry
// points below need the plain names.
#ifdef htons
#undef htons
#endif
#ifdef htonl
#undef htonl
#endif
#ifdef ntohs
#undef ntohs
#endif
#ifdef ntohl
#undef ntohl
#endif

namespace vlk {

class EIdWinsockStubError : public EIdException {
 public:
  EIdWinsockStubError(String AMessage, uint32_t AWin32Error, String AWin32ErrorMessage, String ATitle)
      : EIdException(std::move(AMessage)),
        FWin32Error(AWin32Error),
        FWin32ErrorMessage(std::move(AWin32ErrorMessage)),
        FTitle(std::move(ATitle)) {}
  // Message: the formatted title, then ": " and the host's text for a non-zero code.
  static EIdWinsockStubError Build(uint32_t AWin32Error, StringView ATitle, std::initializer_list<FormatArg> AArgs);

  uint32_t Win32Error() const { return FWin32Error; }
  const String& Win32ErrorMessage() const { return FWin32ErrorMessage; }
  const String& Title() const { return FTitle; }
  String ClassName() const override { return u"EIdWinsockStubError"; }

 private:
  uint32_t FWin32Error;
  String FWin32ErrorMessage;
  String FTitle;
};

// Looks ProcName up in the loaded socket library; raises EIdWinsockStubError
// with 10093 when the library is not loaded and 10022 when the name is missing.
FARPROC ResolveWinsockEntry(const char* ProcName);

// One entry point: a function variable that starts unresolved and, on its
// first call, finds the function by name and keeps it.
template <typename F>
class TWinsockEntry;

// Only the library's own calling convention matches: on 32-bit Windows an
// entry-point type without it does not compile.
template <typename R, typename... A>
class TWinsockEntry<R(VLK_WINAPI*)(A...)> {
 public:
  using Proc = R(VLK_WINAPI*)(A...);
  constexpr explicit TWinsockEntry(const char* AName) : FName(AName) {}
  TWinsockEntry(const TWinsockEntry&) = delete;
  TWinsockEntry& operator=(const TWinsockEntry&) = delete;

  R operator()(A... args) {
    Proc p = FProc.load(std::memory_order_acquire);
    if (p == nullptr) {
      // Two threads may resolve at once; both store the same address.
      p = reinterpret_cast<Proc>(ResolveWinsockEntry(FName));
      FProc.store(p, std::memory_order_release);
    }
    return p(args...);
  }
  const char* Name() const { return FName; }
  bool Resolved() const { return FProc.load() != nullptr; }
  void Reset() { FProc.store(nullptr); }

 private:
  const char* FName;
  std::atomic<Proc> FProc{nullptr};
};

// An extension function, found through a socket with WSAIoctl and its identifier.
class TWinsockRecvMsgEntry {
 public:
  int32_t operator()(SOCKET s, WSAMSG* lpMsg, DWORD* lpdwNumberOfBytesRecvd, void* lpOverlapped,
                     void* lpCompletionRoutine);
  bool Resolved() const { return FProc.load() != nullptr; }
  void Reset() { FProc.store(nullptr); }

 private:
  std::atomic<TWSARecvMsgProc> FProc{nullptr};
};

// An extension function that a host library may lack: looked up once through
// a socket; Find answers nullptr when the library does not offer it.
template <typename Proc>
class TWinsockOptionalEntry {
 public:
  explicit TWinsockOptionalEntry(const GUID& AId) : FId(AId) {}
  Proc Find(SOCKET s);
  void Reset() {
    FProc.store(nullptr);
    FLookedUp.store(false);
  }

 private:
  GUID FId;
  std::atomic<Proc> FProc{nullptr};
  std::atomic<bool> FLookedUp{false};
};

extern TWinsockEntry<TWSAStartupProc> WSAStartup;
extern TWinsockEntry<TWSACleanupProc> WSACleanup;
extern TWinsockEntry<TacceptProc> accept;
extern TWinsockEntry<TbindProc> bind;
extern TWinsockEntry<TclosesocketProc> closesocket;
extern TWinsockEntry<TconnectProc> connect;
extern TWinsockEntry<TioctlsocketProc> ioctlsocket;
extern TWinsockEntry<TgetpeernameProc> getpeername;
extern TWinsockEntry<TgetsocknameProc> getsockname;
extern TWinsockEntry<TgetsockoptProc> getsockopt;
extern TWinsockEntry<ThtonlProc> htonl;
extern TWinsockEntry<ThtonsProc> htons;
extern TWinsockEntry<Tinet_addrProc> inet_addr;
extern TWinsockEntry<TlistenProc> listen;
extern TWinsockEntry<TntohlProc> ntohl;
extern TWinsockEntry<TntohsProc> ntohs;
extern TWinsockEntry<TrecvProc> recv;
extern TWinsockEntry<TrecvfromProc> recvfrom;
extern TWinsockEntry<TselectProc> select;
extern TWinsockEntry<TsendProc> send;
extern TWinsockEntry<TsendtoProc> sendto;
extern TWinsockEntry<TsetsockoptProc> setsockopt;
extern TWinsockEntry<TshutdownProc> shutdown;
extern TWinsockEntry<TsocketProc> socket;
extern TWinsockEntry<TgethostbyaddrProc> gethostbyaddr;
extern TWinsockEntry<TgethostbynameProc> gethostbyname;
extern TWinsockEntry<TgethostnameProc> gethostname;
extern TWinsockEntry<TgetservbyportProc> getservbyport;
extern TWinsockEntry<TgetservbynameProc> getservbyname;
extern TWinsockEntry<TWSASetLastErrorProc> WSASetLastError;
extern TWinsockEntry<TWSAGetLastErrorProc> WSAGetLastError;
extern TWinsockEntry<TWSAIoctlProc> WSAIoctl;
extern TWinsockEntry<TWSASocketWProc> WSASocket;
extern TWinsockEntry<TWSAEnumProtocolsWProc> WSAEnumProtocols;
extern TWinsockRecvMsgEntry WSARecvMsg;
extern TWinsockOptionalEntry<TReceiveToFileProc> ReceiveToFile;
extern TWinsockOptionalEntry<TSendFromFileProc> SendFromFile;

template <typename Proc>
Proc TWinsockOptionalEntry<Proc>::Find(SOCKET s) {
  if (FLookedUp.load(std::memory_order_acquire)) return FProc.load(std::memory_order_acquire);
  GUID id = FId;
  FARPROC found = nullptr;
  DWORD got = 0;
  const int32_t saved = WSAGetLastError();
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &got, nullptr, nullptr) !=
      0)
    found = nullptr;
  // Not finding it is no error of the caller's.
  WSASetLastError(saved);
  FProc.store(reinterpret_cast<Proc>(found), std::memory_order_release);
  FLookedUp.store(true, std::memory_order_release);
  return reinterpret_cast<Proc>(found);
}

// The library handle; nullptr until InitializeWinSock succeeds.
HMODULE WinsockHandle();
bool Winsock2Loaded();
// Loads "WS2_32.DLL" and starts it with version 2.2, once; raises
// EIdWinsockStubError "Error on loading Winsock2 library (WS2_32.DLL)".
void InitializeWinSock();
// Stops and unloads the library and forgets every resolved entry point.
void UninitializeWinSock();

}  // namespace vlk
