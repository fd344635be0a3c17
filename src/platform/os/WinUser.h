// Top-level windows of the desktop with the contract of the Windows calls the
// updater makes: find a window by its exact title, and ask it to close. On
// Linux these go through libX11; without a display there are no windows.
#pragma once

#include <cstdint>

#include "platform/rtl/Strings.h"

namespace vlk {

using HWND = uintptr_t;  // the X window id; 0 is no window
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr UINT WM_CLOSE = 0x0010;

// Finds a top-level window whose title (_NET_WM_NAME, else WM_NAME) equals
// lpWindowName exactly. lpClassName, when not null, must equal the window's
// WM_CLASS class. Returns 0 when there is none or no display.
HWND FindWindowW(const Char* lpClassName, const Char* lpWindowName);

// Only WM_CLOSE is understood: the window gets the WM_DELETE_WINDOW request of
// the window-manager protocol (if it takes part in it), and the call waits,
// at most CloseWaitMilliseconds(), until the window is destroyed, in the way
// a synchronous send waits for the message to be handled. Returns 0.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

uint32_t CloseWaitMilliseconds();
void SetCloseWaitMilliseconds(uint32_t value);

}  // namespace vlk
