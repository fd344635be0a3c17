// The shell's "open" on Windows: ShellExecuteW itself. The opener setting of
// Linux desktops has no part in it.
#include "platform/os/ShellApi.h"
#include "platform/os/win32/OsBridge.h"

namespace vlk {

HINSTANCE ShellExecuteW(HWND hwnd, const Char* lpOperation, const Char* lpFile, const Char* lpParameters,
                        const Char* lpDirectory, int nShowCmd) {
  if (lpFile == nullptr || *lpFile == 0) return SE_ERR_FNF;
  return win32::HostShellExecute(hwnd, lpOperation != nullptr ? String(lpOperation) : String(), lpFile,
                                 lpParameters != nullptr ? String(lpParameters) : String(),
                                 lpDirectory != nullptr ? String(lpDirectory) : String(), nShowCmd);
}

}  // namespace vlk
