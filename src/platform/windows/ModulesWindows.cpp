// Module loading on Windows: the real LoadLibraryW and GetProcAddress, the
// thread's real last error and error mode, and the system's message texts.
#include <memory>

#include "platform/rtl/Format.h"
#include "platform/rtl/ModuleHost.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

uint32_t GetLastError() { return win32::HostGetLastError(); }
void SetLastError(uint32_t ErrCode) { win32::HostSetLastError(ErrCode); }
uint32_t SetErrorMode(uint32_t Mode) { return win32::HostSetErrorMode(Mode); }

// Where the system lacks the call, nothing more can be done here: every
// run-time load of the library then names the system folder itself.
void RestrictLibrarySearchToSystem() { (void)win32::HostRestrictLibrarySearch(); }

namespace module_host {

namespace {
ModuleExportLookup LookupIn(void* ANative) {
  return [ANative](const char* AProc) { return reinterpret_cast<FARPROC>(win32::HostGetProcAddress(ANative, AProc)); };
}
}  // namespace

bool Open(const String& AName, ModuleExportLookup& ALookup, void*& ANative) {
  ANative = win32::HostLoadLibrary(AName);
  if (ANative == nullptr) return false;
  ALookup = LookupIn(ANative);
  return true;
}

void Close(void* ANative) { win32::HostFreeLibrary(ANative); }

ModuleExportLookup Lookup(const String& AName) {
  // The lookup keeps its own load of the module for as long as it exists.
  void* native = win32::HostLoadLibrary(AName);
  if (native == nullptr) return nullptr;
  std::shared_ptr<void> hold(native, [](void* h) { win32::HostFreeLibrary(h); });
  return [hold](const char* AProc) { return reinterpret_cast<FARPROC>(win32::HostGetProcAddress(hold.get(), AProc)); };
}

}  // namespace module_host

String SystemErrorText(uint32_t Code) {
  String text = module_host::KnownErrorText(Code);
  if (text.empty()) text = win32::HostErrorText(Code);
  return text.empty() ? Format(u"Unknown error (%d).", {Code}) : text;
}

}  // namespace vlk
