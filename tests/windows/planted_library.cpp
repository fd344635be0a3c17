// A stand-in for a library an attacker plants where a program might look for
// a system library (the current folder, a PATH folder): when any process
// loads it, it leaves "<its own path>.loaded" beside itself. Not part of the
// project's code; includes no project header.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE AInstance, DWORD AReason, LPVOID) {
  if (AReason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(AInstance, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const std::wstring marker = std::wstring(path, n) + L".loaded";
      HANDLE f = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }
  }
  return TRUE;
}
