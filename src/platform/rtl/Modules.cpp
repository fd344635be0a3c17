/*
 * Loads modules by name and hands out counted handles to them. A name is first normalised, then
 * looked up among the substitutes, and only if none is registered does the host open it. Each name
 * has one record, whose address is the handle, so repeated loads return the same pointer and raise
 * its count. GetProcAddress and FreeLibrary accept a handle only while that count is above zero.
 * One mutex guards the substitutes, the records and their counts.
 */
#include "platform/rtl/Modules.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/rtl/ModuleHost.h"

namespace vlk {

// While loads is 0 the record is dormant: its handle is refused, and the next load fills in lookup
// and native afresh. For a substitute native stays null, so nothing is closed.
struct ModuleRecord {
  String name;
  ModuleExportLookup lookup;
  int32_t loads = 0;
  void* native = nullptr;  // the host's handle, for a module the host opened
};

namespace {

// LoadLibrary and FreeLibrary call the host while holding this lock. It is not recursive, so host
// code must not call back into the functions here that take it.
std::mutex gLock;
// One record per name ever loaded; records live to process end so a stale
// handle never points at freed memory.
std::map<String, std::unique_ptr<ModuleRecord>>& Records() {
  // Allocated once and never deleted, so the map stays usable while static objects are being
  // destroyed at exit.
  static auto* r = new std::map<String, std::unique_ptr<ModuleRecord>>();
  return *r;
}
std::map<String, ModuleExportLookup>& Substitutes() {
  static auto* s = new std::map<String, ModuleExportLookup>();
  return *s;
}

String NormalName(const String& name) {
  String n = UpperCaseAscii(Trim(name));
  // A dot anywhere counts as an extension: "ws2_32" becomes "WS2_32.DLL", while "ws2_32.dll" only
  // changes case. Both reach the same record.
  if (n.find(u'.') == String::npos) n += u".DLL";
  return n;
}

}  // namespace

HMODULE LoadLibrary(const String& ModuleName) {
  const String key = NormalName(ModuleName);
  std::lock_guard<std::mutex> g(gLock);
  ModuleExportLookup lookup;
  void* native = nullptr;
  auto& subs = Substitutes();
  if (auto it = subs.find(key); it != subs.end()) {
    // An empty lookup marks a hidden module, so the search stops here instead of falling through
    // to the host.
    if (!it->second) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    lookup = it->second;
  } else if (!module_host::Open(key, lookup, native)) {
    return nullptr;
  }
  auto& rec = Records()[key];
  if (!rec) {
    rec = std::make_unique<ModuleRecord>();
    rec->name = key;
  }
  // Lookup and native are taken only on the first load. A substitute set or removed while the
  // module is loaded therefore changes nothing for the existing handle until its count has dropped
  // to 0 and it is loaded again.
  if (rec->loads == 0) {
    rec->lookup = std::move(lookup);
    rec->native = native;
  } else if (native != nullptr) {
    // The host counts its own loads; one handle is enough here.
    module_host::Close(native);
  }
  ++rec->loads;
  return rec.get();
}

HMODULE LoadLibraryW(const char16_t* ModuleName) { return LoadLibrary(ModuleName ? String(ModuleName) : String()); }

FARPROC GetProcAddress(HMODULE Module, const char* ProcName) {
  ModuleExportLookup lookup;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Reading loads through a stale handle is valid because records are never destroyed.
    if (Module == nullptr || Module->loads <= 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The lookup is copied so that it runs after the lock is released; a substitute's function may
    // then call back into this module without deadlock.
    lookup = Module->lookup;
  }
  FARPROC p = ProcName != nullptr && lookup ? lookup(ProcName) : nullptr;
  if (p == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return p;
}

bool FreeLibrary(HMODULE Module) {
  std::lock_guard<std::mutex> g(gLock);
  if (Module == nullptr || Module->loads <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Only the last matching free closes the host's handle. After two loads the first free leaves
  // the count at 1, the second closes, and a third is refused above.
  if (--Module->loads == 0 && Module->native != nullptr) {
    module_host::Close(Module->native);
    Module->native = nullptr;
  }
  return true;
}

void SetModuleSubstitute(const String& ModuleName, ModuleExportLookup Lookup) {
  std::lock_guard<std::mutex> g(gLock);
  Substitutes()[NormalName(ModuleName)] = std::move(Lookup);
}

void RemoveModuleSubstitute(const String& ModuleName) {
  std::lock_guard<std::mutex> g(gLock);
  Substitutes().erase(NormalName(ModuleName));
}

// Bypasses the substitutes, so a substitute can forward to the host's entry points without finding
// itself. It touches neither map and needs no lock.
ModuleExportLookup BuiltInModuleLookup(const String& ModuleName) { return module_host::Lookup(NormalName(ModuleName)); }

int32_t ModuleLoadCount(const String& ModuleName) {
  std::lock_guard<std::mutex> g(gLock);
  auto& r = Records();
  // Uses find because operator[] would insert a null record for a name never loaded.
  auto it = r.find(NormalName(ModuleName));
  return it == r.end() ? 0 : it->second->loads;
}

namespace module_host {

// The English texts Windows gives these codes. Every host uses them, so a
// message reads the same wherever it was made (Wine's own message table
// words them differently).
String KnownErrorText(uint32_t ACode) {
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
  // The first match wins, so each code should stay in the table only once; the order of entries
  // does not matter.
  for (const auto& t : kTexts)
    if (t.code == ACode) return t.text;
  return String();
}

}  // namespace module_host

}  // namespace vlk
