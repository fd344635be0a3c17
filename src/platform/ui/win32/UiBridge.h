// The bridge from the forms to the system's own windows on Windows: a
// top-level window with static labels, push buttons and a progress bar from
// the common controls, laid out in 96-dpi design pixels and scaled to the
// monitor's DPI. Like every bridge, its source is the only one that includes
// <windows.h>, and it includes no other project header; this header speaks
// only standard types and names every function Host....
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlk::win32 {

enum HostControlKind : int { hckLabel, hckButton, hckProgressBar };

struct HostControlState {
  HostControlKind Kind = hckLabel;
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;  // design pixels
  std::u16string Caption;
  bool Visible = true;
  bool AutoSize = false;                     // a label as wide as its text, at least Width
  int32_t Min = 0, Max = 100, Position = 0;  // progress bars
};

struct HostFormState {
  std::u16string Caption;
  int32_t ClientWidth = 0, ClientHeight = 0;  // design pixels
  bool ScreenCenter = false;
  bool StayOnTop = false;
  uint32_t Color = 0;  // 0x00BBGGRR, or a system colour index with the top byte set
  std::u16string FontName;
  int32_t FontHeight = 0;  // design pixels; negative: the character height without the internal leading
  uint32_t FontColor = 0;
};

struct HostFormEvents {
  std::function<void()> CloseRequested;       // the close box, Alt+F4, WM_CLOSE from elsewhere
  std::function<void(size_t)> ButtonClicked;  // by the index of its control
};

// Readies the process once: per-monitor DPI awareness where no manifest gave
// it already, the common controls, and no ghost window while the main thread
// is busy with work it repaints for itself.
void HostInitializeUi();

// A top-level window made from the states (hidden until shown); nullptr when
// the system refuses (HostUiError says why).
void* HostCreateForm(const HostFormState& Form, const std::vector<HostControlState>& Controls, HostFormEvents Events);
uint32_t HostUiError();
void HostShowForm(void* Form);
void HostHideForm(void* Form);
void HostUpdateForm(void* Form, const HostFormState& State);
void HostUpdateControl(void* Form, size_t Index, const HostControlState& State);
// Paints what is invalid in the form and its controls now (UpdateWindow),
// for work that keeps the message loop from running.
void HostRepaintForm(void* Form);
void HostDestroyForm(void* Form);

// The window's handle (HWND), and what the system says about it: for tests
// and tools.
uintptr_t HostFormWindow(void* Form);
struct HostWindowFacts {
  bool Exists = false, Visible = false, TopMost = false, AppWindow = false, Owned = false;
  int32_t ClientWidth = 0, ClientHeight = 0;                                 // device pixels
  int32_t ScreenLeft = 0, ScreenTop = 0, ScreenRight = 0, ScreenBottom = 0;  // the window, device pixels
  int32_t MonitorLeft = 0, MonitorTop = 0, MonitorRight = 0, MonitorBottom = 0;
  uint32_t Dpi = 96;
  std::u16string Title;
  std::u16string FontFace;  // of the form's controls
  int32_t FontHeight = 0;   // device pixels, as created
};
HostWindowFacts HostDescribeWindow(uintptr_t Window);
struct HostChildFacts {
  std::u16string ClassName, Text;
  bool Visible = false;
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;  // device pixels, in the parent's client area
  int32_t Min = 0, Max = 0, Position = 0;            // progress bars
};
std::vector<HostChildFacts> HostDescribeChildren(uintptr_t Window);

// MessageBoxW with an OK button, modal to Owner (a form of HostCreateForm,
// or nullptr), kept on top when the owner is.
void HostMessageBox(void* Owner, const std::u16string& Caption, const std::u16string& Text);

// Dispatches pending messages, first waiting at most TimeoutMs for one (0:
// no wait, negative: until one comes).
void HostWaitForEvents(int32_t TimeoutMs);

}  // namespace vlk::win32
