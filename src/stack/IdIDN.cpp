/*
 * Looks up the host's IDN and script functions at run time and turns host names into ASCII form
 * with them. InitIDNLibrary fills the shared function pointers, and CloseIDNLibrary empties them
 * again. IDNToPunnyCode calls through IdnToAscii without testing it, so InitIDNLibrary must have
 * run and UseIDNAPI must have returned true first.
 */
#include "stack/IdIDN.h"

#include <atomic>
#include <vector>

#include "global/IdGlobal.h"

namespace vlk {

TIdnToAsciiProc IdnToAscii = nullptr;
TIdnToUnicodeProc IdnToUnicode = nullptr;
FARPROC IdnToNameprepUnicode = nullptr, IsNormalizedString = nullptr, NormalizeString = nullptr;
FARPROC DownlevelGetLocaleScripts = nullptr, DownlevelGetStringScripts = nullptr, DownlevelVerifyScripts = nullptr;

namespace {
// A non-null handle marks its library as loaded, so a repeated InitIDNLibrary skips it, while a
// failed load leaves null and is tried again on the next call.
std::atomic<HMODULE> gIdnDL{nullptr};
std::atomic<HMODULE> gNormaliz{nullptr};
}  // namespace

void InitIDNLibrary() {
  if (gIdnDL.load() == nullptr) {
    if (HMODULE h = LoadLibrary(u"IdnDL.dll")) {
      gIdnDL.store(h);
      DownlevelGetLocaleScripts = GetProcAddress(h, "DownlevelGetLocaleScripts");
      DownlevelGetStringScripts = GetProcAddress(h, "DownlevelGetStringScripts");
      DownlevelVerifyScripts = GetProcAddress(h, "DownlevelVerifyScripts");
    }
  }
  if (gNormaliz.load() == nullptr) {
    if (HMODULE h = LoadLibrary(u"Normaliz.dll")) {
      gNormaliz.store(h);
      IdnToUnicode = reinterpret_cast<TIdnToUnicodeProc>(GetProcAddress(h, "IdnToUnicode"));
      IdnToNameprepUnicode = GetProcAddress(h, "IdnToNameprepUnicode");
      IdnToAscii = reinterpret_cast<TIdnToAsciiProc>(GetProcAddress(h, "IdnToAscii"));
      IsNormalizedString = GetProcAddress(h, "IsNormalizedString");
      NormalizeString = GetProcAddress(h, "NormalizeString");
    }
  }
}

void CloseIDNLibrary() {
  // The exchange empties the handle as it is taken, so a second call frees nothing.
  if (HMODULE h = gIdnDL.exchange(nullptr)) FreeLibrary(h);
  if (HMODULE h = gNormaliz.exchange(nullptr)) FreeLibrary(h);
  // These addresses point into the libraries just released and must not outlive them.
  IdnToAscii = nullptr;
  IdnToUnicode = nullptr;
  IdnToNameprepUnicode = IsNormalizedString = NormalizeString = nullptr;
  DownlevelGetLocaleScripts = DownlevelGetStringScripts = DownlevelVerifyScripts = nullptr;
}

bool UseIDNAPI() { return !WindowsVersionAtLeast(6, 2) && IdnToAscii != nullptr && IdnToUnicode != nullptr; }

String IDNToPunnyCode(const String& AIDN) {
  // With no output buffer the function returns the length needed. The input length is passed
  // explicitly, so no terminator is counted and the whole buffer is the result.
  const int32_t len = IdnToAscii(0, AIDN.c_str(), static_cast<int32_t>(AIDN.size()), nullptr, 0);
  if (len == 0) RaiseLastOSError(static_cast<int>(GetLastError()));
  std::vector<char16_t> buf(static_cast<size_t>(len));
  if (IdnToAscii(0, AIDN.c_str(), static_cast<int32_t>(AIDN.size()), buf.data(), len) == 0)
    RaiseLastOSError(static_cast<int>(GetLastError()));
  return String(buf.data(), buf.size());
}

}  // namespace vlk
