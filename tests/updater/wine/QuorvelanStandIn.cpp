// A stand-in for the application the updater keeps current, a real Windows
// program with a version resource, for the end-to-end run under Wine.
//   TelvQuorvelanK40.exe --window   shows the window titled
//                                   "TelvQuorvelanK40.exe (32 bit)" until it is
//                                   asked to close
//   TelvQuorvelanK40.exe            (as the updater starts it) records the start
// Each step is a line in the file named by VLK_TEST_MARKER: "ready", "closed"
// or "started", with the program's own file version.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring OwnVersion() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
    return L"none";
  wchar_t text[64];
  std::swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  return text;
}

void Record(const wchar_t* what) {
  wchar_t marker[MAX_PATH];
  if (GetEnvironmentVariableW(L"VLK_TEST_MARKER", marker, MAX_PATH) == 0) return;
  HANDLE f = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::wstring line = std::wstring(what) + L" " + OwnVersion() + L"\n";
  std::string bytes(line.begin(), line.end());  // ASCII only
  DWORD written = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(f);
}

LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    Record(L"closed");
    DestroyWindow(w);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
  if (std::wstring(commandLine).find(L"--window") == std::wstring::npos) {
    Record(L"started");
    return 0;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"TelvQuorvelanStandIn";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"TelvQuorvelanK40.exe (32 bit)", WS_OVERLAPPEDWINDOW, 10, 10, 240, 120,
                           nullptr, nullptr, instance, nullptr);
  if (w == nullptr) {
    // Said, so that the driver's report shows why the application never
    // became ready.
    std::fprintf(stderr, "the stand-in's window could not be made (error %lu)\n", GetLastError());
    return 1;
  }
  ShowWindow(w, SW_SHOWNORMAL);
  Record(L"ready");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
