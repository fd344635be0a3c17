// Windows, the shell, the console and the user's folders behind OsBridge.h.
// No other project header may be included here (see OsBridge.h).
#include <windows.h>

#include "platform/os/win32/OsBridge.h"
// windows.h first: these need its types.
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace vlk::win32 {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
const wchar_t* WOrNull(const std::u16string& s) { return s.empty() ? nullptr : W(s); }
std::u16string U(const wchar_t* s, size_t n) { return std::u16string(reinterpret_cast<const char16_t*>(s), n); }
std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

// shell32.dll is loaded when first needed, from the system folder, instead
// of being imported: the loader resolves a program's imports, and theirs
// (Wine's shell32 imports shcore.dll), before main can restrict the search,
// looking in the program's own folder first, where a planted copy would run.
HMODULE Shell32() {
  static const HMODULE module = [] {
    if (GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr)
      return LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return static_cast<HMODULE>(nullptr);
    const std::wstring path = std::wstring(folder, n) + L"\\shell32.dll";
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }();
  return module;
}

template <typename F>
F ShellEntry(const char* AName) {
  HMODULE m = Shell32();
  return m == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, AName)));
}

using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using CommandLineToArgvFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
using GetFolderPathFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

}  // namespace

uintptr_t HostFindTopLevelWindow(const std::u16string* AClassName, const std::u16string& ATitle) {
  // The system compares titles without regard to case; the title asked for
  // is exact, so each window it offers is checked until one has it. The text
  // is read without a message to the window, which a hung application
  // would never answer.
  const wchar_t* cls = AClassName != nullptr ? W(*AClassName) : nullptr;
  for (HWND w = FindWindowExW(nullptr, nullptr, cls, W(ATitle)); w != nullptr;
       w = FindWindowExW(nullptr, w, cls, W(ATitle))) {
    std::wstring text(ATitle.size() + 2, L'\0');
    const int n = InternalGetWindowText(w, text.data(), static_cast<int>(text.size()));
    if (n >= 0 && U(text.data(), static_cast<size_t>(n)) == ATitle) return reinterpret_cast<uintptr_t>(w);
  }
  return 0;
}

bool HostSendClose(uintptr_t AWindow, uint32_t ATimeoutMs) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(reinterpret_cast<HWND>(AWindow), WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                             ATimeoutMs, &result) != 0;
}

intptr_t HostShellExecute(uintptr_t AParent, const std::u16string& AVerb, const std::u16string& AFile,
                          const std::u16string& AParameters, const std::u16string& ADirectory, int AShowCommand) {
  const auto execute = ShellEntry<ShellExecuteFn>("ShellExecuteW");
  if (execute == nullptr) return SE_ERR_DLLNOTFOUND;
  return reinterpret_cast<intptr_t>(execute(reinterpret_cast<HWND>(AParent), WOrNull(AVerb), W(AFile),
                                            WOrNull(AParameters), WOrNull(ADirectory), AShowCommand));
}

std::vector<std::u16string> HostCommandLineArguments() {
  std::vector<std::u16string> out;
  int count = 0;
  const auto split = ShellEntry<CommandLineToArgvFn>("CommandLineToArgvW");
  LPWSTR* args = split != nullptr ? split(GetCommandLineW(), &count) : nullptr;
  if (args == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(U(args[i]));
  LocalFree(args);
  return out;
}

void HostUseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  // Written in whole lines, so a character's bytes never reach the console apart.
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  std::setvbuf(stderr, nullptr, _IOLBF, 4096);
}

bool HostStdinIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool HostReadConsoleLineNoEcho(const std::u16string& APrompt, std::u16string& ALine) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  DWORD written = 0;
  WriteConsoleW(err, W(APrompt), static_cast<DWORD>(APrompt.size()), &written, nullptr);
  // Line input without echo; the mode is restored however the read ends.
  SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  ALine.clear();
  bool ok = false;
  wchar_t buf[256];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, 256, &got, nullptr) || got == 0) break;
    ALine.append(U(buf, got));
    SecureZeroMemory(buf, sizeof buf);
    const size_t end = ALine.find(u'\n');
    if (end != std::u16string::npos) {
      ALine.resize(end);
      ok = true;
      break;
    }
  }
  SetConsoleMode(in, mode);
  WriteConsoleW(err, L"\r\n", 2, &written, nullptr);
  if (!ALine.empty() && ALine.back() == u'\r') ALine.pop_back();
  return ok;
}

std::u16string HostRoamingAppData() {
  wchar_t path[MAX_PATH] = {};
  const auto folder = ShellEntry<GetFolderPathFn>("SHGetFolderPathW");
  if (folder == nullptr || folder(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
  return U(path);
}

std::optional<std::u16string> HostEnvironment(const std::u16string& AName) {
  const DWORD size = GetEnvironmentVariableW(W(AName), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(W(AName), value.data(), size);
  if (n == 0 || n >= size) return std::nullopt;
  return U(value.data(), n);
}

}  // namespace vlk::win32
