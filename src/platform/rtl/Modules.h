// Run-time module loading with the contract of the host's LoadLibrary,
// GetProcAddress and FreeLibrary. On Windows these are the real calls. On
// Linux the modules are built into the program: a fixed table names each one
// and the function that finds its entry points by name, so the socket units
// load "WS2_32.DLL" exactly as they do on Windows. Substitutes (below) work
// the same on both.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Strings.h"

// The calling convention of the functions found in the system's libraries:
// __stdcall on 32-bit Windows, where the called function removes its
// arguments (a plain pointer type would leave the stack off after each
// call). 64-bit Windows and POSIX have a single convention.
#if defined(_WIN32) && defined(__i386__)
#define VLK_WINAPI __stdcall
#else
#define VLK_WINAPI
#endif

namespace vlk {

struct ModuleRecord;
using HMODULE = ModuleRecord*;
// An entry point as found by name; callers cast it to the function type they expect.
using FARPROC = void (*)();

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_ADDRESS_NOT_ASSOCIATED = 1228;

// The calling thread's last error, as LoadLibrary and GetProcAddress set it.
uint32_t GetLastError();
void SetLastError(uint32_t ErrCode);

// Error modes are accepted and remembered; no dialog is ever shown here.
constexpr uint32_t SEM_FAILCRITICALERRORS = 0x0001;
constexpr uint32_t SEM_NOOPENFILEERRORBOX = 0x8000;
uint32_t SetErrorMode(uint32_t Mode);

// Module names compare without regard to case; a name without an extension
// gets ".DLL". Each successful LoadLibrary must be matched by one FreeLibrary.
// Failure: nullptr and last error ERROR_MOD_NOT_FOUND. On Windows a bare
// name is looked for in the system folder only: the libraries loaded here
// are the system's, and a copy planted in the current folder or a PATH
// folder must never run inside the program.
HMODULE LoadLibrary(const String& ModuleName);
HMODULE LoadLibraryW(const char16_t* ModuleName);
// nullptr and ERROR_PROC_NOT_FOUND for an unknown name, ERROR_INVALID_HANDLE
// for a handle that is not loaded.
FARPROC GetProcAddress(HMODULE Module, const char* ProcName);
bool FreeLibrary(HMODULE Module);

// A program calls this first thing in main: on Windows every later library
// search of the process (other libraries' static imports included) then
// looks in the system folder only. Nothing to do on Linux.
void RestrictLibrarySearchToSystem();

// The host's text for a Windows error code (system or socket), as the
// system's message table words it; unknown codes give a generic text.
String SystemErrorText(uint32_t Code);

// Finds an entry point of one built-in module by name (nullptr when absent).
using ModuleExportLookup = std::function<FARPROC(const char* ProcName)>;

// Puts a module in place of (or next to) the built-in ones under Name until
// RemoveModuleSubstitute. A null lookup hides the module: loading it fails.
// This is how a host without a given library or entry point is reproduced.
void SetModuleSubstitute(const String& ModuleName, ModuleExportLookup Lookup);
void RemoveModuleSubstitute(const String& ModuleName);
// The host module's own lookup (for a substitute that hides some names).
ModuleExportLookup BuiltInModuleLookup(const String& ModuleName);
// How many LoadLibrary calls on this module are not yet freed.
int32_t ModuleLoadCount(const String& ModuleName);

}  // namespace vlk
