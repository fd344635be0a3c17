// Answers the updater's message box under Wine, as a user would: finds the
// dialog titled with the updater's caption, prints its text (UTF-8) and
// presses OK. Exit code 0 when there was one, 1 when not.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The message: the dialog's longest static text (the icon's has none).
BOOL CALLBACK Longest(HWND child, LPARAM out) {
  wchar_t cls[32] = {};
  GetClassNameW(child, cls, 32);
  if (lstrcmpiW(cls, L"Static") != 0) return TRUE;
  wchar_t text[4096] = {};
  GetWindowTextW(child, text, 4096);
  auto* best = reinterpret_cast<std::wstring*>(out);
  if (wcslen(text) > best->size()) *best = text;
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* caption = argc > 1 ? argv[1] : L"VLK Update v.1.0";
  HWND box = FindWindowW(L"#32770", caption);
  if (box == nullptr) return 1;
  std::wstring text;
  EnumChildWindows(box, Longest, reinterpret_cast<LPARAM>(&text));
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}
