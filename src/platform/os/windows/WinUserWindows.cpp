// Window look-up and the close request on Windows: FindWindowW, and WM_CLOSE
// sent synchronously, as the updater's design asks, but with a bounded wait
// (SendMessageTimeoutW, which also gives up at once on a window whose thread
// no longer takes messages), so a hung application cannot hang the updater.
#include "platform/os/WinUser.h"
#include "platform/os/win32/OsBridge.h"

namespace vlk {

HWND FindWindowW(const Char* lpClassName, const Char* lpWindowName) {
  if (lpWindowName == nullptr) return 0;
  const String title = lpWindowName;
  if (lpClassName == nullptr) return win32::HostFindTopLevelWindow(nullptr, title);
  const String cls = lpClassName;
  return win32::HostFindTopLevelWindow(&cls, title);
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  if (hWnd == 0 || Msg != WM_CLOSE) return 0;
  win32::HostSendClose(hWnd, CloseWaitMilliseconds());
  return 0;
}

}  // namespace vlk
