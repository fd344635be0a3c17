// Module loading on Linux: the socket and adapter libraries are built into
// the program (platform/winsock), found by name in a fixed table; errors are
// kept per thread as the host keeps them.
#include <atomic>

#include "platform/ModuleHost.h"
#include "platform/rtl/Format.h"
#include "platform/winsock/IpHlpApi.h"
#include "platform/winsock/WinSock2.h"

namespace vlk {

namespace {

thread_local uint32_t tLastError = 0;
std::atomic<uint32_t> gErrorMode{0};

// The built-in modules, listed here by hand: a self-registering table would
// be dropped by the linker from a static library nobody references.
struct BuiltIn {
  const char16_t* name;
  FARPROC (*lookup)(const char*);
};
const BuiltIn kBuiltIns[] = {
    {u"WS2_32.DLL", &WinSockExport},
    {u"IPHLPAPI.DLL", &IpHlpApiExport},
};

}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t ErrCode) { tLastError = ErrCode; }

// Error modes are accepted and remembered; no dialog is ever shown here.
uint32_t SetErrorMode(uint32_t Mode) { return gErrorMode.exchange(Mode); }

namespace module_host {

bool Open(const String& AName, ModuleExportLookup& ALookup, void*& ANative) {
  ANative = nullptr;
  ALookup = Lookup(AName);
  if (ALookup) return true;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

void Close(void*) {}

ModuleExportLookup Lookup(const String& AName) {
  for (const auto& b : kBuiltIns)
    if (AName == b.name) return ModuleExportLookup(b.lookup);
  return nullptr;
}

}  // namespace module_host

String SystemErrorText(uint32_t Code) {
  struct Text {
    uint32_t code;
    const char16_t* text;
  };
  static const Text kTexts[] = {
      {0, u"The operation completed successfully."},
      {6, u"The handle is invalid."},
      {8, u"Not enough memory resources are available to process this command."},
      {50, u"The request is not supported."},
      {87, u"The parameter is incorrect."},
      {111, u"The file name is too long."},
      {122, u"The data area passed to a system call is too small."},
      {126, u"The specified module could not be found."},
      {127, u"The specified procedure could not be found."},
      {232, u"The pipe is being closed."},
      {1228, u"An address has not yet been associated with the network endpoint."},
      {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
      {10013, u"An attempt was made to access a socket in a way forbidden by its access permissions."},
      {10014, u"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
      {10022, u"An invalid argument was supplied."},
      {10024, u"Too many open sockets."},
      {10035, u"A non-blocking socket operation could not be completed immediately."},
      {10038, u"An operation was attempted on something that is not a socket."},
      {10047, u"An address incompatible with the requested protocol was used."},
      {10048, u"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {10049, u"The requested address is not valid in its context."},
      {10054, u"An existing connection was forcibly closed by the remote host."},
      {10055,
       u"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
       u"because a queue was full."},
      {10060,
       u"A connection attempt failed because the connected party did not properly respond after a period of "
       u"time, or established connection failed because connected host has failed to respond."},
      {10061, u"No connection could be made because the target machine actively refused it."},
      {10091,
       u"WSAStartup cannot function at this time because the underlying system it uses to provide network "
       u"services is currently unavailable."},
      {10092, u"The Windows Sockets version requested is not supported."},
      {10093, u"Either the application has not called WSAStartup, or WSAStartup failed."},
      {11001, u"No such host is known."},
  };
  for (const auto& t : kTexts)
    if (t.code == Code) return t.text;
  return Format(u"Unknown error (%d).", {Code});
}

}  // namespace vlk
