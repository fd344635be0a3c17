// Host calls only: this file includes no project header (see Win32TestWindow.h).
#include "support/windows/Win32TestWindow.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace vlk::test {

struct Win32TestWindow::State {
  std::u16string Title;
  TCloseBehaviour Behaviour;
  HANDLE Created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE Released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> Window{nullptr};
  std::atomic<bool> CloseSeen{false};
  // Set when the test is over, also when it gave up waiting for the window:
  // a window made after that is destroyed at once, so its thread ends.
  std::atomic<bool> Cancelled{false};
  std::thread Thread;
};

namespace {

LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<Win32TestWindow::State*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (msg == WM_CLOSE && s != nullptr) {
    s->CloseSeen = true;
    if (s->Behaviour == cbStays) return 0;
  }
  if (msg == WM_APP) DestroyWindow(w);  // the test is over
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(w, msg, wp, lp);
}

const wchar_t* ClassName() {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VLKTestWindow";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return L"VLKTestWindow";
}

}  // namespace

Win32TestWindow::Win32TestWindow(const std::u16string& ATitle, TCloseBehaviour ABehaviour)
    : FState(std::make_unique<State>()) {
  FState->Title = ATitle;
  FState->Behaviour = ABehaviour;
  State* s = FState.get();
  s->Thread = std::thread([s] {
    HWND w = CreateWindowExW(0, ClassName(), reinterpret_cast<const wchar_t*>(s->Title.c_str()), WS_OVERLAPPEDWINDOW, 0,
                             0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w != nullptr) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    s->Window = w;
    SetEvent(s->Created);
    if (w == nullptr) return;
    if (s->Cancelled) {
      DestroyWindow(w);
      return;
    }
    // A hung application takes no messages until it is let go.
    if (s->Behaviour == cbHangs) WaitForSingleObject(s->Released, INFINITE);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  WaitForSingleObject(s->Created, 10000);
}

Win32TestWindow::~Win32TestWindow() {
  // Cancelled before the window is read: either the window is seen here and
  // told to go, or its thread sees the flag once it has made it.
  FState->Cancelled = true;
  Release();
  if (HWND w = FState->Window; w != nullptr && IsWindow(w)) PostMessageW(w, WM_APP, 0, 0);
  if (FState->Thread.joinable()) FState->Thread.join();
  CloseHandle(FState->Created);
  CloseHandle(FState->Released);
}

bool Win32TestWindow::Ready() const { return FState->Window != nullptr; }
uintptr_t Win32TestWindow::Handle() const { return reinterpret_cast<uintptr_t>(FState->Window.load()); }
bool Win32TestWindow::Exists() const { return FState->Window != nullptr && IsWindow(FState->Window) != FALSE; }
bool Win32TestWindow::CloseSeen() const { return FState->CloseSeen; }
void Win32TestWindow::Release() { SetEvent(FState->Released); }

std::string DescribeWindow(uintptr_t AWindow) {
  const HWND w = reinterpret_cast<HWND>(AWindow);
  if (w == nullptr) return "no window";
  if (IsWindow(w) == FALSE) return "a window that no longer exists";
  wchar_t title[256] = {};
  wchar_t cls[256] = {};
  GetWindowTextW(w, title, 256);
  GetClassNameW(w, cls, 256);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  auto narrow = [](const wchar_t* t) {
    std::string out;
    for (; *t != 0; ++t) out += (*t < 0x80) ? static_cast<char>(*t) : '?';
    return out;
  };
  return "window \"" + narrow(title) + "\" of class \"" + narrow(cls) + "\" in process " + std::to_string(pid) +
         (pid == GetCurrentProcessId() ? " (this test's)"
                                       : " (another program's: a test of the same title ran at once)");
}

}  // namespace vlk::test
