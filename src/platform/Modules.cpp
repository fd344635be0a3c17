/*
 * Offers the Windows calls for loading modules on top of a table of records keyed by normalised
 * name. A load consults the registered substitutes first and the module host second, and returns
 * the record itself as the handle. Each record counts its loads, and the host's handle is closed
 * when the count falls to zero. One mutex guards both tables and the records' contents.
 */
#include "platform/Modules.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/ModuleHost.h"

namespace vlk {

struct ModuleRecord {
  String name;
  ModuleExportLookup lookup;
  int32_t loads = 0;
  void* native = nullptr;  // the host's handle, for a module the host opened
};

namespace {

std::mutex gLock;
// One record per name ever loaded; records live to process end so a stale
// handle never points at freed memory.
std::map<String, std::unique_ptr<ModuleRecord>>& Records() {
  static auto* r = new std::map<String, std::unique_ptr<ModuleRecord>>();
  return *r;
}
std::map<String, ModuleExportLookup>& Substitutes() {
  static auto* s = new std::map<String, ModuleExportLookup>();
  return *s;
}

// Gives all spellings one key: " kernel32 " becomes "KERNEL32.DLL", while a name that contains a
// dot gets no suffix.
String NormalName(const String& name) {
  String n = UpperCaseAscii(Trim(name));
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
    // An empty substitute hides the module, even one the host could open.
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
  // Only the first load, or one after a full release, takes the new lookup, so a substitute set
  // while the module is loaded waits until then.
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
    if (Module == nullptr || Module->loads <= 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // Copied so that the call below runs without the lock; the mutex is not recursive, and a
    // lookup that loads a module would otherwise deadlock.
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

// Asks the host directly, bypassing substitutes and leaving load counts alone.
ModuleExportLookup BuiltInModuleLookup(const String& ModuleName) { return module_host::Lookup(NormalName(ModuleName)); }

int32_t ModuleLoadCount(const String& ModuleName) {
  std::lock_guard<std::mutex> g(gLock);
  auto& r = Records();
  auto it = r.find(NormalName(ModuleName));
  return it == r.end() ? 0 : it->second->loads;
}

}  // namespace vlk
