// The shell's "open" action with the contract of ShellExecuteW: the file is
// handed to the desktop's opener (xdg-open unless a setting names another
// program), as one argument, without a shell, in a detached process.
#pragma once

#include <cstdint>

#include "platform/os/WinUser.h"
#include "platform/rtl/Strings.h"

namespace vlk {

using HINSTANCE = intptr_t;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// Return values at or below 32 are errors, as on Windows.
constexpr HINSTANCE SE_ERR_FNF = 2;           // the file does not exist
constexpr HINSTANCE SE_ERR_ACCESSDENIED = 5;  // the opener cannot be started
constexpr HINSTANCE SE_ERR_NOASSOC = 31;      // no opener, or a verb other than "open"

// Runs the opener on lpFile and returns 33 once the opener has been started.
// lpParameters and lpDirectory must be empty or null; hwnd and nShowCmd are
// accepted for the contract and have no effect here.
HINSTANCE ShellExecuteW(HWND hwnd, const Char* lpOperation, const Char* lpFile, const Char* lpParameters,
                        const Char* lpDirectory, int nShowCmd);

// The program that opens files; "xdg-open" by default. A name without "/" is
// looked up on PATH.
String ShellOpener();
void SetShellOpener(const String& value);

}  // namespace vlk
