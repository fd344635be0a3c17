// The system's windows behind UiBridge.h. No other project header may be
// included here (see UiBridge.h).
#include "platform/ui/win32/UiBridge.h"

#include <windows.h>
// windows.h first: these need its types.
#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vlk::win32 {
namespace {

// wchar_t is 16 bits wide on Windows, so both string types have the same layout. The pointer
// belongs to s and is good only while s lives unchanged.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

constexpr wchar_t kFormClass[] = L"VLKUpdateForm";
// Control i gets the child id 100 + i, and FormProc subtracts 100 again. Starting above the small
// ids keeps the IDOK and IDCANCEL commands that IsDialogMessageW sends for Enter and Esc from
// being taken for controls.
constexpr int kFirstControlId = 100;
constexpr UINT kDesignDpi = 96;
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED, newer than the headers we build for

// Services of newer systems, looked up when they are there (Windows 7 has
// none of them; Windows 10 has all).
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);
using SetProcessDpiAwarenessFn = HRESULT(WINAPI*)(int);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// From the system folder only: shcore.dll is missing on Windows 7, and a
// bare-name load would then take a copy planted in the current folder or
// on PATH. A system without the module simply goes without its services.
HMODULE SystemModule(const wchar_t* module) {
  // AddDllDirectory is exported exactly where the loader knows the LOAD_LIBRARY_SEARCH flags.
  // Without that support the call would fail over the flag, so the full path is built by hand
  // below.
  if (GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr)
    return LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // Zero means failure. A buffer that is too small yields the size needed instead of the length
  // written, so n counts valid characters only below MAX_PATH.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(folder, n);
  path += L'\\';
  path += module;
  // With an absolute path this flag makes the module's own dependencies resolve from its folder
  // rather than from the program's.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename F>
F Lookup(const wchar_t* module, const char* name) {
  // The module is not released, so the function pointer stays valid for the life of the process. A
  // missing module and a missing function both come back as nullptr.
  HMODULE m = SystemModule(module);
  return m == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Each pointer is null where the system lacks the service, so callers test it before the call and
// have a fallback.
struct Dpi {
  GetDpiForWindowFn ForWindow = Lookup<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  AdjustWindowRectExForDpiFn AdjustForDpi =
      Lookup<AdjustWindowRectExForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  GetDpiForMonitorFn ForMonitor = Lookup<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
};
// The lookups run once, at the first call, and later calls share the result.
const Dpi& DpiServices() {
  static const Dpi services;
  return services;
}

UINT ScreenDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

// Used before a window exists. It falls back to the screen's DPI when the service is missing,
// fails or reports zero.
UINT MonitorDpi(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (DpiServices().ForMonitor != nullptr && SUCCEEDED(DpiServices().ForMonitor(monitor, 0, &x, &y)) && x > 0) return x;
  return ScreenDpi();
}

// GetDpiForWindow returns 0 for an invalid window, which also leads to the screen's DPI.
UINT WindowDpi(HWND window) {
  if (DpiServices().ForWindow != nullptr) {
    const UINT dpi = DpiServices().ForWindow(window);
    if (dpi > 0) return dpi;
  }
  return ScreenDpi();
}

// A set top byte makes the low byte an index for GetSysColor: 0x8000000F asks for system colour
// 15, while 0x000000FF is plain red, as red is the lowest byte.
COLORREF ColorOf(uint32_t c) {
  if ((c & 0xFF000000u) != 0) return GetSysColor(static_cast<int>(c & 0xFF));
  return static_cast<COLORREF>(c & 0x00FFFFFFu);
}

// Everything behind one form handle. Controls[i], Children[i] and child id 100 + i all mean the
// same control, so the two vectors must keep equal length and order. State and Controls stay in
// design pixels, and scaling happens only on the way to the system. The struct owns the window,
// font and brush until HostDestroyForm.
struct FormWindow {
  HWND Window = nullptr;
  HostFormState State;
  std::vector<HostControlState> Controls;
  std::vector<HWND> Children;
  HostFormEvents Events;
  HFONT Font = nullptr;
  HBRUSH Brush = nullptr;
  UINT Dpi = kDesignDpi;
  bool Placed = false;  // given its first place on the screen
};

// Null for a form window until HostCreateForm has stored the pointer, and again once
// HostDestroyForm has cleared it.
FormWindow* FormOf(HWND w) { return reinterpret_cast<FormWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA)); }

// MulDiv rounds to the nearest pixel and keeps the product in 64 bits: 75 design pixels at 120 dpi
// are 93.75, giving 94.
int Scale(const FormWindow& f, int32_t v) { return MulDiv(v, static_cast<int>(f.Dpi), kDesignDpi); }

DWORD FormStyle() { return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN; }
DWORD FormExStyle(const HostFormState& s) {
  // The main window has its own task-bar button.
  return WS_EX_APPWINDOW | (s.StayOnTop ? WS_EX_TOPMOST : 0);
}

// The sign of the height survives scaling, so -12 at 144 dpi becomes -18 and still means character
// height. The old font goes only once a new one exists, so a failure leaves the form with the font
// it had. Children hold the old handle until they get WM_SETFONT, which Layout sends right
// afterwards.
void MakeFont(FormWindow& f) {
  HFONT font = CreateFontW(MulDiv(f.State.FontHeight, static_cast<int>(f.Dpi), kDesignDpi), 0, 0, 0, FW_NORMAL, FALSE,
                           FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, W(f.State.FontName));
  if (font == nullptr) return;
  if (f.Font != nullptr) DeleteObject(f.Font);
  f.Font = font;
}

// The result is in device pixels. The font has to be selected first because a fresh DC carries the
// system's default font, and the old object goes back before the DC is released.
int TextWidth(HWND w, HFONT font, const std::u16string& text) {
  HDC dc = GetDC(w);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, W(text), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  return size.cx;
}

// A themed progress bar glides to a higher position with a timer of the
// message loop, which does not run while the download works; going back is
// shown at once. So each step forward is made as one past it and back.
void SetBar(HWND bar, const HostControlState& c) {
  // The range goes first because the bar limits each position to the range it has at that moment.
  SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(c.Min), static_cast<LPARAM>(c.Max));
  // std::clamp needs its lower bound not above the upper one. The inner max ensures that, so a Max
  // below Min simply yields Min.
  const int32_t pos = std::clamp(c.Position, c.Min, std::max(c.Min, c.Max));
  if (pos < c.Max) {
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(pos + 1), 0);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
  } else {
    // At the top there is no room for one past, so the range is stretched for a moment. For 0 to
    // 100 at 100: range 0 to 101, position 101, back to 100, then range 0 to 100 again.
    SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(c.Min), static_cast<LPARAM>(c.Max + 1));
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(pos + 1), 0);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
    SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(c.Min), static_cast<LPARAM>(c.Max));
  }
}

// Applies the whole stored state of one control, so it serves both the full layout and a single
// update. It needs the form's font and DPI to be current, since it measures the caption with them.
void PlaceControl(FormWindow& f, size_t i) {
  const HostControlState& c = f.Controls[i];
  HWND w = f.Children[i];
  if (w == nullptr) return;
  // For an auto-sized label this is only the minimum. A width of 50 at 144 dpi gives 75, and a
  // text 90 pixels wide then raises it to 92.
  int width = Scale(f, c.Width);
  if (c.Kind != hckProgressBar) SetWindowTextW(w, W(c.Caption));
  // Labels are as wide as their text, as auto-sized labels are.
  if (c.AutoSize) width = std::max(width, TextWidth(w, f.Font, c.Caption) + 2);
  SetWindowPos(w, nullptr, Scale(f, c.Left), Scale(f, c.Top), width, Scale(f, c.Height), SWP_NOZORDER | SWP_NOACTIVATE);
  if (c.Kind == hckProgressBar) SetBar(w, c);
  // SW_SHOWNA shows the control without activating it, so an update does not take the focus.
  ShowWindow(w, c.Visible ? SW_SHOWNA : SW_HIDE);
  // Old text may stick out past the new.
  InvalidateRect(w, nullptr, TRUE);
}

// The window's size for the client area at the form's DPI.
SIZE FrameSize(const FormWindow& f) {
  // A client area of 300 by 100 at 120 dpi starts as 375 by 125. The adjustment then pushes the
  // edges outwards, making left and top negative, which is why the size is taken as a difference.
  RECT r{0, 0, Scale(f, f.State.ClientWidth), Scale(f, f.State.ClientHeight)};
  if (DpiServices().AdjustForDpi != nullptr)
    DpiServices().AdjustForDpi(&r, FormStyle(), FALSE, FormExStyle(f.State), f.Dpi);
  else
    AdjustWindowRectEx(&r, FormStyle(), FALSE, FormExStyle(f.State));
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// f.Dpi must be set before this runs. The font comes first because the labels are measured with
// it, and the window is sized last. A rectangle is passed only for a DPI change.
void Layout(FormWindow& f, const RECT* suggested) {
  MakeFont(f);
  for (size_t i = 0; i < f.Children.size(); ++i) {
    if (f.Children[i] == nullptr) continue;
    SendMessageW(f.Children[i], WM_SETFONT, reinterpret_cast<WPARAM>(f.Font), FALSE);
    PlaceControl(f, i);
  }
  const SIZE size = FrameSize(f);
  if (suggested != nullptr) {
    // Moved to a monitor of another DPI: where the system suggests, at the new size.
    SetWindowPos(f.Window, nullptr, suggested->left, suggested->top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (!f.Placed && f.State.ScreenCenter) {
    // cbSize must be filled in or GetMonitorInfoW refuses the structure.
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(f.Window, MONITOR_DEFAULTTOPRIMARY), &mi);
    // The monitor's own offset counts: on one spanning 1920 to 3840, a window 400 wide lands at
    // 1920 + (1920 - 400) / 2 = 2680.
    const int x = mi.rcMonitor.left + (mi.rcMonitor.right - mi.rcMonitor.left - size.cx) / 2;
    const int y = mi.rcMonitor.top + (mi.rcMonitor.bottom - mi.rcMonitor.top - size.cy) / 2;
    SetWindowPos(f.Window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    // SWP_NOMOVE makes the system ignore the two zeros, so the window keeps its position.
    SetWindowPos(f.Window, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  }
  // From here on centring is over, so later layouts do not pull back a window the user has moved.
  f.Placed = true;
  InvalidateRect(f.Window, nullptr, TRUE);
}

LRESULT CALLBACK FormProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  FormWindow* f = FormOf(w);
  // Messages sent during CreateWindowExW and DestroyWindow arrive without a form and get the
  // default handling.
  if (f == nullptr) return DefWindowProcW(w, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      // The form decides: closing the main form ends the application.
      if (f->Events.CloseRequested) f->Events.CloseRequested();
      // Passing WM_CLOSE on to DefWindowProcW would destroy the window while the FormWindow still
      // refers to it.
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) >= kFirstControlId) {
        // The index counts all controls, not just buttons: id 103 is Controls[3].
        const size_t index = LOWORD(wp) - kFirstControlId;
        if (index < f->Controls.size() && f->Events.ButtonClicked) f->Events.ButtonClicked(index);
        return 0;
      }
      break;
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(w, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, f->Brush);
      // A nonzero result tells the system that the background is done. WS_CLIPCHILDREN keeps this
      // fill off the controls.
      return 1;
    }
    // Labels ask their parent for colours before painting. The text background is set as well as
    // the brush, since the brush covers only the area around the characters. The brush stays owned
    // by the form.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, ColorOf(f->State.FontColor));
      SetBkColor(dc, ColorOf(f->State.Color));
      return reinterpret_cast<LRESULT>(f->Brush);
    }
    case kDpiChanged:
      // The new DPI must be stored before Layout, which scales the font, the controls and the
      // frame by it.
      f->Dpi = HIWORD(wp);
      Layout(*f, reinterpret_cast<const RECT*>(lp));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void RegisterFormClass() {
  // A class name can be registered only once per module, so the static initialiser runs this a
  // single time for all forms.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FormProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.lpszClassName = kFormClass;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

// The child starts empty, hidden and without size; Layout gives it font, text, place and
// visibility. A failed creation returns nullptr, which the callers keep in Children so that the
// indexes still match.
HWND MakeChild(FormWindow& f, size_t i) {
  const HostControlState& c = f.Controls[i];
  const wchar_t* cls = WC_STATICW;
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
  switch (c.Kind) {
    case hckLabel:
      // SS_NOPREFIX shows an ampersand in a caption as it is instead of underlining the next
      // letter.
      style |= SS_LEFT | SS_NOPREFIX;
      break;
    case hckButton:
      cls = WC_BUTTONW;
      style |= BS_PUSHBUTTON | WS_TABSTOP;
      break;
    case hckProgressBar:
      cls = PROGRESS_CLASSW;
      break;
  }
  return CreateWindowExW(0, cls, L"", style, 0, 0, 0, 0, f.Window,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + i)), GetModuleHandleW(nullptr),
                         nullptr);
}

}  // namespace

// DPI awareness has to be settled before the process makes its first window, so HostCreateForm
// calls this first. Repeated calls do nothing.
void HostInitializeUi() {
  static const bool done = [] {
    // A manifest may have made the process aware already; then these fail
    // harmlessly. Per-monitor (version 2) where the system has it, else
    // per-monitor, else the whole system's DPI.
    auto context = Lookup<SetProcessDpiAwarenessContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
    auto awareness = Lookup<SetProcessDpiAwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness");
    const HANDLE perMonitorV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
    // Short-circuiting gives the order: the second service is tried only if the first is missing
    // or fails, and the system-wide call only after both.
    if (!(context != nullptr && context(perMonitorV2)) && !(awareness != nullptr && SUCCEEDED(awareness(2))))
      SetProcessDPIAware();
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    // The workflow blocks the main thread during the download and repaints
    // the window itself; a ghost window would cover what it paints.
    DisableProcessWindowsGhosting();
    return true;
  }();
  (void)done;
}

// The unique_ptr frees the struct on the early return. On success the raw pointer goes to the
// caller, who must hand it to HostDestroyForm.
void* HostCreateForm(const HostFormState& Form, const std::vector<HostControlState>& Controls, HostFormEvents Events) {
  HostInitializeUi();
  RegisterFormClass();
  auto f = std::make_unique<FormWindow>();
  f->State = Form;
  f->Controls = Controls;
  f->Events = std::move(Events);
  f->Brush = CreateSolidBrush(ColorOf(Form.Color));
  // Created on the primary monitor at its DPI, so it needs no second layout.
  f->Dpi = MonitorDpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  f->Window = CreateWindowExW(FormExStyle(Form), kFormClass, W(Form.Caption), FormStyle(), CW_USEDEFAULT, CW_USEDEFAULT,
                              0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (f->Window == nullptr) {
    // DeleteObject may change the last error, so the code from CreateWindowExW is saved and put
    // back for HostUiError.
    const DWORD err = GetLastError();
    DeleteObject(f->Brush);
    SetLastError(err);
    return nullptr;
  }
  // This must come before the children and the layout, because from here on FormProc answers their
  // messages with the form's own colours and events.
  SetWindowLongPtrW(f->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(f.get()));
  // The window's actual DPI replaces the estimate, in case it was created on another monitor.
  f->Dpi = WindowDpi(f->Window);
  for (size_t i = 0; i < f->Controls.size(); ++i) f->Children.push_back(MakeChild(*f, i));
  Layout(*f, nullptr);
  return f.release();
}

// This is the calling thread's last error, so read it straight after the failed HostCreateForm,
// before any other system call.
uint32_t HostUiError() { return GetLastError(); }

void HostShowForm(void* Form) {
  auto* f = static_cast<FormWindow*>(Form);
  ShowWindow(f->Window, SW_SHOWNORMAL);
  if (f->State.StayOnTop) SetWindowPos(f->Window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // Paints at once instead of waiting for the message loop, which may not run soon.
  UpdateWindow(f->Window);
}

void HostHideForm(void* Form) { ShowWindow(static_cast<FormWindow*>(Form)->Window, SW_HIDE); }

void HostUpdateForm(void* Form, const HostFormState& State) {
  auto* f = static_cast<FormWindow*>(Form);
  // Compared before State is overwritten, otherwise the old size would be lost and no change would
  // be seen.
  const bool resized = State.ClientWidth != f->State.ClientWidth || State.ClientHeight != f->State.ClientHeight;
  f->State = State;
  SetWindowTextW(f->Window, W(State.Caption));
  if (resized) {
    const SIZE size = FrameSize(*f);
    SetWindowPos(f->Window, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  }
}

void HostUpdateControl(void* Form, size_t Index, const HostControlState& State) {
  auto* f = static_cast<FormWindow*>(Form);
  // An index beyond the controls made with the form is ignored; controls cannot be added later.
  if (Index >= f->Controls.size()) return;
  f->Controls[Index] = State;
  PlaceControl(*f, Index);
}

void HostRepaintForm(void* Form) {
  auto* f = static_cast<FormWindow*>(Form);
  UpdateWindow(f->Window);
  // UpdateWindow handles one window's own update region, so each child needs its own call.
  for (HWND child : f->Children)
    if (child != nullptr) UpdateWindow(child);
}

// Takes ownership back, and nullptr is accepted. The stored pointer is cleared first so that
// messages sent during destruction no longer reach the form. DestroyWindow takes the children
// along, and font and brush go last because the windows use them until then.
void HostDestroyForm(void* Form) {
  std::unique_ptr<FormWindow> f(static_cast<FormWindow*>(Form));
  if (f == nullptr) return;
  SetWindowLongPtrW(f->Window, GWLP_USERDATA, 0);
  DestroyWindow(f->Window);
  if (f->Font != nullptr) DeleteObject(f->Font);
  if (f->Brush != nullptr) DeleteObject(f->Brush);
}

uintptr_t HostFormWindow(void* Form) {
  return Form == nullptr ? 0 : reinterpret_cast<uintptr_t>(static_cast<FormWindow*>(Form)->Window);
}

HostWindowFacts HostDescribeWindow(uintptr_t Window) {
  HostWindowFacts facts;
  HWND w = reinterpret_cast<HWND>(Window);
  // A null or dead handle gives the default facts, with Exists false.
  if (w == nullptr || !IsWindow(w)) return facts;
  facts.Exists = true;
  facts.Visible = IsWindowVisible(w) != FALSE;
  const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  facts.TopMost = (ex & WS_EX_TOPMOST) != 0;
  facts.AppWindow = (ex & WS_EX_APPWINDOW) != 0;
  facts.Owned = GetWindow(w, GW_OWNER) != nullptr;
  RECT r;
  GetClientRect(w, &r);
  facts.ClientWidth = r.right - r.left;
  facts.ClientHeight = r.bottom - r.top;
  GetWindowRect(w, &r);
  facts.ScreenLeft = r.left;
  facts.ScreenTop = r.top;
  facts.ScreenRight = r.right;
  facts.ScreenBottom = r.bottom;
  MONITORINFO mi{sizeof mi, {}, {}, 0};
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &mi);
  facts.MonitorLeft = mi.rcMonitor.left;
  facts.MonitorTop = mi.rcMonitor.top;
  facts.MonitorRight = mi.rcMonitor.right;
  facts.MonitorBottom = mi.rcMonitor.bottom;
  facts.Dpi = WindowDpi(w);
  // Titles are cut to 255 characters plus the terminator.
  wchar_t title[256] = {};
  GetWindowTextW(w, title, 256);
  facts.Title = U(title);
  if (FormWindow* f = FormOf(w); f != nullptr && f->Font != nullptr) {
    LOGFONTW lf{};
    // GetObjectW returns the number of bytes written, so only a complete LOGFONTW is used.
    if (GetObjectW(f->Font, sizeof lf, &lf) == sizeof lf) {
      facts.FontFace = U(lf.lfFaceName);
      facts.FontHeight = lf.lfHeight;
    }
  }
  return facts;
}

// Walks the direct children in Z order, so match them by class or text rather than by control
// index.
std::vector<HostChildFacts> HostDescribeChildren(uintptr_t Window) {
  std::vector<HostChildFacts> out;
  HWND parent = reinterpret_cast<HWND>(Window);
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    HostChildFacts facts;
    wchar_t text[256] = {};
    GetClassNameW(c, text, 256);
    facts.ClassName = U(text);
    // Cleared so that a failed text call cannot leave the class name behind as the text.
    text[0] = 0;
    GetWindowTextW(c, text, 256);
    facts.Text = U(text);
    facts.Visible = IsWindowVisible(c) != FALSE;
    RECT r;
    GetWindowRect(c, &r);
    // The rectangle is passed as two points, its corners, and converted from screen to the
    // parent's client coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    facts.Left = r.left;
    facts.Top = r.top;
    facts.Width = r.right - r.left;
    facts.Height = r.bottom - r.top;
    if (facts.ClassName == U(PROGRESS_CLASSW)) {
      PBRANGE range{};
      // The return value carries only one limit; the structure receives both.
      SendMessageW(c, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
      facts.Min = range.iLow;
      facts.Max = range.iHigh;
      facts.Position = static_cast<int32_t>(SendMessageW(c, PBM_GETPOS, 0, 0));
    }
    out.push_back(facts);
  }
  return out;
}

void HostMessageBox(void* Owner, const std::u16string& Caption, const std::u16string& Text) {
  auto* f = static_cast<FormWindow*>(Owner);
  // A hidden form is not used as owner. The box is then task-modal, which disables this thread's
  // other top-level windows in place of an owner.
  HWND owner = f != nullptr && IsWindowVisible(f->Window) ? f->Window : nullptr;
  UINT style = MB_OK | (owner == nullptr ? MB_TASKMODAL : MB_APPLMODAL);
  if (f != nullptr && f->State.StayOnTop) style |= MB_TOPMOST;
  MessageBoxW(owner, W(Text), W(Caption), style);
}

void HostWaitForEvents(int32_t TimeoutMs) {
  // MWMO_INPUTAVAILABLE also ends the wait for input that was seen earlier but is still queued;
  // otherwise only new input would.
  if (TimeoutMs != 0)
    MsgWaitForMultipleObjectsEx(0, nullptr, TimeoutMs < 0 ? INFINITE : static_cast<DWORD>(TimeoutMs), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) break;
    // Tab and Enter move between controls as in a dialog.
    HWND top = GetAncestor(msg.hwnd, GA_ROOT);
    // IsDialogMessageW dispatches what it handles, so going on to DispatchMessageW would deliver
    // the message twice. Messages without a window have no top and take the normal path.
    if (top != nullptr && FormOf(top) != nullptr && IsDialogMessageW(top, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vlk::win32
