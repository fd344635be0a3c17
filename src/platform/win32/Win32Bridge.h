// The bridge to the real Windows services. The files of this folder are the
// only ones that include <windows.h>, and they include no other project
// header: Windows defines as macros many names that the project declares
// itself (error codes, SOCKET, CP_*, SW_*...), so the two never meet in one
// file. This header speaks only in standard types, and its names (all
// Host...) are none that <windows.h> defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlk::win32 {

// ---- modules and errors ----
// A bare name is looked for in the system folder only, never in the
// program's, the current folder or PATH; a name with a folder is that file.
// nullptr on failure (last error set).
void* HostLoadLibrary(const std::u16string& AName);
// Takes the program's folder, the current folder and PATH out of every later
// library search of the process (static imports of DLLs loaded later
// included). False where the system lacks the call (Windows 7 without its
// update); HostLoadLibrary then names the system folder itself.
bool HostRestrictLibrarySearch();
void* HostGetProcAddress(void* AModule, const char* AName);
bool HostFreeLibrary(void* AModule);
uint32_t HostGetLastError();
void HostSetLastError(uint32_t ACode);
uint32_t HostSetErrorMode(uint32_t AMode);
// The system's message text for a code (without the line end), or "" when
// the system has none.
std::u16string HostErrorText(uint32_t ACode);

// ---- time, threads ----
uint32_t HostTickCount();
void HostSleep(uint32_t AMilliseconds);
uint32_t HostCurrentThreadId();
bool HostIsMainThread(uint32_t AThreadId);

struct HostSystemTime {
  uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;
};
struct HostTimeZone {
  int32_t Bias;
  char16_t StandardName[32];
  HostSystemTime StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  HostSystemTime DaylightDate;
  int32_t DaylightBias;
};
uint32_t HostTimeZoneInformation(HostTimeZone& AInfo);
void HostLocalTime(HostSystemTime& ATime);
void HostUtcTime(HostSystemTime& ATime);
// The version the host really is (not the one a manifest lets it report).
void HostVersion(uint32_t& AMajor, uint32_t& AMinor, uint32_t& ABuild);

// A kernel event: manual- or auto-reset. Wait answers 0 signalled, 1 time-out,
// 2 abandoned, 3 error; a negative time-out waits without limit.
void* HostCreateEvent(bool AManualReset, bool AInitialState);
void HostSetEvent(void* AEvent);
void HostResetEvent(void* AEvent);
int HostWaitFor(void* AHandle, int64_t ATimeout);
void HostCloseHandle(void* AHandle);
// A thread running AEntry(AArg); nullptr on failure.
void* HostStartThread(unsigned (*AEntry)(void*), void* AArg);

// ---- files (wide paths; false/-1 leave the host's last error) ----
bool HostFileExists(const std::u16string& APath);
bool HostDirectoryExists(const std::u16string& APath);
bool HostDeleteFile(const std::u16string& APath);
// Replaces an existing target; with AWriteThrough the move is on the disk
// when this returns.
bool HostMoveFileReplacing(const std::u16string& AFrom, const std::u16string& ATo, bool AWriteThrough);
// Flushes a file's data to the disk.
bool HostFlushFile(const std::u16string& APath);
int64_t HostFileSize(const std::u16string& APath);
std::u16string HostFullPath(const std::u16string& APath);
std::u16string HostModuleFileName();

// Open handles. Access: bit 0 read, bit 1 write. Share: bit 0 others may
// read, bit 1 others may write. ACreate truncates or creates.
constexpr uint32_t kHostRead = 1;
constexpr uint32_t kHostWrite = 2;
intptr_t HostOpenFile(const std::u16string& APath, uint32_t AAccess, uint32_t AShare, bool ACreate);
constexpr intptr_t kHostNoFile = -1;
int64_t HostReadFile(intptr_t AFile, void* ABuffer, int64_t ACount);
int64_t HostWriteFile(intptr_t AFile, const void* ABuffer, int64_t ACount);
// Origin 0 start, 1 current, 2 end; the new position or -1.
int64_t HostSeekFile(intptr_t AFile, int64_t AOffset, int AOrigin);
bool HostTruncateFile(intptr_t AFile);  // the end moves to the position
void HostCloseFile(intptr_t AFile);

// ---- code pages and case ----
bool HostCodePageValid(uint32_t ACodePage);
// MultiByteToWideChar / WideCharToMultiByte with the flags given; the count
// written (or needed with no output), 0 on failure.
int HostBytesToWide(uint32_t ACodePage, uint32_t AFlags, const uint8_t* ABytes, int ACount, char16_t* AOut, int ARoom);
int HostWideToBytes(uint32_t ACodePage, uint32_t AFlags, const char16_t* AText, int ACount, uint8_t* AOut, int ARoom,
                    const char* ADefault, bool* AUsedDefault);
constexpr uint32_t kHostErrInvalidChars = 0x08;  // MB_ERR_INVALID_CHARS
constexpr uint32_t kHostNoBestFit = 0x400;       // WC_NO_BEST_FIT_CHARS
uint32_t HostAnsiCodePage();
uint32_t HostOemCodePage();
// Upper- and lower-case forms of every UTF-16 code unit under the
// invariant locale's simple mapping (one to one, so surrogates stay).
void HostCaseTables(char16_t* AUpper, char16_t* ALower);

}  // namespace vlk::win32
