// Module loading on Linux: the socket and adapter libraries are built into
// the program (platform/winsock), found by name in a fixed table; errors are
// kept per thread as the host keeps them.
#include <atomic>

#include "platform/rtl/Format.h"
#include "platform/rtl/ModuleHost.h"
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

// The modules are built in; no search happens.
void RestrictLibrarySearchToSystem() {}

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
  const String known = module_host::KnownErrorText(Code);
  return known.empty() ? Format(u"Unknown error (%d).", {Code}) : known;
}

}  // namespace vlk
