// A stand-in for a library an attacker plants where a program might look for
// a system library (the current folder, a PATH folder): when any process
// loads it, it leaves "<its own path>.loaded" beside itself, holding one line
// per loading process with that process's program path, so a test can tell
// which program fell for it. Not part of the project's code; includes no
// project header.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE AInstance, DWORD AReason, LPVOID) {
  if (AReason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    wchar_t program[MAX_PATH];
    const DWORD n = GetModuleFileNameW(AInstance, path, MAX_PATH);
    DWORD p = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (p >= MAX_PATH) p = 0;
    if (n > 0 && n < MAX_PATH) {
      const std::wstring marker = std::wstring(path, n) + L".loaded";
      HANDLE f = CreateFileW(marker.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (f != INVALID_HANDLE_VALUE) {
        // UTF-8, so the Linux side of a test can read it as it is.
        char line[4 * MAX_PATH + 2];
        int len = WideCharToMultiByte(CP_UTF8, 0, program, static_cast<int>(p), line, 4 * MAX_PATH, nullptr, nullptr);
        if (len < 0) len = 0;
        line[len++] = '\n';
        DWORD written = 0;
        WriteFile(f, line, static_cast<DWORD>(len), &written, nullptr);
        CloseHandle(f);
      }
    }
  }
  return TRUE;
}
