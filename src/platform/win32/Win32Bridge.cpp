// The real Windows services behind the platform layer (see Win32Bridge.h for
// why this file includes <windows.h> and no project header).
#include "platform/win32/Win32Bridge.h"

#include <windows.h>
// windows.h first: these need its types.
#include <process.h>

#include <memory>
#include <vector>

namespace vlk::win32 {

namespace {
// wchar_t has 16 bits on Windows, as char16_t has, so the text is reinterpreted and not converted.
// The pointer holds only while the string lives unchanged.
const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
HANDLE AsHandle(intptr_t f) { return reinterpret_cast<HANDLE>(f); }
void Copy(const SYSTEMTIME& from, HostSystemTime& to) {
  // Filled by position, so the order must follow HostSystemTime, where DayOfWeek comes before Day.
  to = HostSystemTime{from.wYear, from.wMonth,  from.wDayOfWeek, from.wDay,
                      from.wHour, from.wMinute, from.wSecond,    from.wMilliseconds};
}
// The thread that ran the program's static initialisation: the main thread.
const DWORD gMainThread = ::GetCurrentThreadId();
}  // namespace

// ---- modules and errors ----

namespace {
// The search flags below arrived with the same update as AddDllDirectory;
// Microsoft documents its presence as the test for them.
bool SystemFolderSearchAvailable() {
  // Looked up once; later calls reuse the answer.
  static const bool available = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr;
  return available;
}
}  // namespace

void* HostLoadLibrary(const std::u16string& AName) {
  // A backslash, slash or colon anywhere makes the name a path, so "C:x.dll" counts as one too.
  if (AName.find_first_of(u"\\/:") != std::u16string::npos) return ::LoadLibraryW(Wide(AName));
  if (SystemFolderSearchAvailable()) return ::LoadLibraryExW(Wide(AName), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Without the flags a bare name would fall through to the current folder
  // and PATH; the full path of the system folder leaves nothing to search.
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  // On success the length leaves out the terminator. A value of MAX_PATH or more is the room
  // needed, and then the buffer holds no path to build on.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(folder, n);
  path += L'\\';
  path += Wide(AName);
  // With this flag the search for the module's own dependencies starts in the module's folder,
  // here the system folder, and not in the program's.
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool HostRestrictLibrarySearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  // Looked up at run time, because a static import would keep the program from starting on a
  // system without the function.
  const auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  return set != nullptr && set(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}

void* HostGetProcAddress(void* AModule, const char* AName) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(AModule), AName));
}

bool HostFreeLibrary(void* AModule) { return ::FreeLibrary(static_cast<HMODULE>(AModule)) != 0; }
uint32_t HostGetLastError() { return ::GetLastError(); }
void HostSetLastError(uint32_t ACode) { ::SetLastError(ACode); }
uint32_t HostSetErrorMode(uint32_t AMode) { return ::SetErrorMode(AMode); }

std::u16string HostErrorText(uint32_t ACode) {
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address through the cast pointer, so it must be
  // released with LocalFree. No arguments are passed for placeholders such as %1, so inserts are
  // ignored and stay in the text as they are.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first: the messages the library builds around it are English.
  DWORD n = ::FormatMessageW(flags, nullptr, ACode, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The English text may not be installed; language 0 lets the system choose one it has.
  if (n == 0) n = ::FormatMessageW(flags, nullptr, ACode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string r;
  if (n != 0 && text != nullptr) r.assign(reinterpret_cast<const char16_t*>(text), n);
  if (text != nullptr) ::LocalFree(text);
  while (!r.empty() && (r.back() == u'\r' || r.back() == u'\n' || r.back() == u' ')) r.pop_back();
  return r;
}

// ---- time, threads ----

uint32_t HostTickCount() { return ::GetTickCount(); }
void HostSleep(uint32_t AMilliseconds) { ::Sleep(AMilliseconds); }
uint32_t HostCurrentThreadId() { return ::GetCurrentThreadId(); }
bool HostIsMainThread(uint32_t AThreadId) { return AThreadId == gMainThread; }

uint32_t HostTimeZoneInformation(HostTimeZone& AInfo) {
  // Zeroed first, so that a failed call hands zeros to the caller and not leftovers of the stack.
  // The system's result is returned unchanged.
  TIME_ZONE_INFORMATION tz{};
  const DWORD r = ::GetTimeZoneInformation(&tz);
  AInfo.Bias = tz.Bias;
  AInfo.StandardBias = tz.StandardBias;
  AInfo.DaylightBias = tz.DaylightBias;
  for (int i = 0; i < 32; ++i) {
    AInfo.StandardName[i] = static_cast<char16_t>(tz.StandardName[i]);
    AInfo.DaylightName[i] = static_cast<char16_t>(tz.DaylightName[i]);
  }
  Copy(tz.StandardDate, AInfo.StandardDate);
  Copy(tz.DaylightDate, AInfo.DaylightDate);
  return r;
}

void HostLocalTime(HostSystemTime& ATime) {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  Copy(t, ATime);
}

void HostUtcTime(HostSystemTime& ATime) {
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  Copy(t, ATime);
}

void HostVersion(uint32_t& AMajor, uint32_t& AMinor, uint32_t& ABuild) {
  // GetVersionEx answers what the program's manifest allows; the kernel's own
  // call answers the truth.
  struct VersionInfo {
    ULONG Size, Major, Minor, Build, Platform;
    WCHAR ServicePack[128];
  } info{};
  // The call expects the structure's size to be filled in beforehand.
  info.Size = sizeof info;
  using RtlGetVersionProc = LONG(WINAPI*)(VersionInfo*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto proc =
      ntdll != nullptr
          ? reinterpret_cast<RtlGetVersionProc>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
          : nullptr;
  // The call returns a status, where 0 means success.
  if (proc != nullptr && proc(&info) == 0) {
    AMajor = info.Major;
    AMinor = info.Minor;
    ABuild = info.Build;
    return;
  }
  // With no answer from the kernel, the version reported is 6.1, that of Windows 7, with build 0.
  AMajor = 6;
  AMinor = 1;
  ABuild = 0;
}

void* HostCreateEvent(bool AManualReset, bool AInitialState) {
  return ::CreateEventW(nullptr, AManualReset ? TRUE : FALSE, AInitialState ? TRUE : FALSE, nullptr);
}
void HostSetEvent(void* AEvent) { ::SetEvent(AEvent); }
void HostResetEvent(void* AEvent) { ::ResetEvent(AEvent); }

int HostWaitFor(void* AHandle, int64_t ATimeout) {
  DWORD ms = INFINITE;
  // INFINITE is the largest DWORD, so a finite time-out must stay below it or it would never end.
  // 5000000000 ms becomes 4294967294, about 49.7 days; a negative one keeps INFINITE.
  if (ATimeout >= 0) ms = ATimeout >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ATimeout);
  switch (::WaitForSingleObject(AHandle, ms)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_TIMEOUT:
      return 1;
    // Arises for a mutex whose owning thread ended without releasing it.
    case WAIT_ABANDONED:
      return 2;
    default:
      return 3;
  }
}

void HostCloseHandle(void* AHandle) {
  if (AHandle != nullptr) ::CloseHandle(AHandle);
}

namespace {
struct ThreadStart {
  unsigned (*Entry)(void*);
  void* Arg;
};
// The system calls a thread's entry with its own convention (__stdcall on
// 32-bit Windows); the caller's entry is a plain function.
unsigned __stdcall ThreadTrampoline(void* AStart) {
  // Takes over the block that HostStartThread allocated and frees it once the entry returns.
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(AStart));
  return start->Entry(start->Arg);
}
}  // namespace

// The start block must outlive this call, as the new thread may read it after the return. The
// handle returned belongs to the caller, who closes it with HostCloseHandle.
void* HostStartThread(unsigned (*AEntry)(void*), void* AArg) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{AEntry, AArg});
  // _beginthreadex, not CreateThread: the C runtime sets up its own
  // per-thread state for the new thread.
  const uintptr_t h = ::_beginthreadex(nullptr, 0, &ThreadTrampoline, start.get(), 0, nullptr);
  // After a failure the block is still owned here and is freed on return, and the zero handle
  // becomes nullptr.
  if (h != 0) start.release();  // the new thread owns it now
  return reinterpret_cast<void*>(h);
}

// ---- files ----

namespace {
DWORD Attributes(const std::u16string& APath) { return ::GetFileAttributesW(Wide(APath)); }
}  // namespace

bool HostFileExists(const std::u16string& APath) {
  const DWORD a = Attributes(APath);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HostDirectoryExists(const std::u16string& APath) {
  const DWORD a = Attributes(APath);
  // INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit among them, so without the
  // first test a missing path would pass for a directory.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool HostDeleteFile(const std::u16string& APath) { return ::DeleteFileW(Wide(APath)) != 0; }

bool HostMoveFileReplacing(const std::u16string& AFrom, const std::u16string& ATo, bool AWriteThrough) {
  // Copying is not allowed by these flags, so moving a file to another volume fails.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (AWriteThrough ? MOVEFILE_WRITE_THROUGH : 0);
  return ::MoveFileExW(Wide(AFrom), Wide(ATo), flags) != 0;
}

bool HostFlushFile(const std::u16string& APath) {
  // FlushFileBuffers needs a handle with write access, though nothing is written here. Others may
  // keep the file open for reading and writing meanwhile.
  HANDLE h = ::CreateFileW(Wide(APath), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::FlushFileBuffers(h) != 0;
  // Kept because CloseHandle may change the last error, and the caller should see why the flush
  // failed.
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ::SetLastError(err);
  return ok;
}

int64_t HostFileSize(const std::u16string& APath) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Wide(APath), GetFileExInfoStandard, &data)) return -1;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return -1;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. The high half is
  // widened before the shift, or its bits would be lost.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::u16string HostFullPath(const std::u16string& APath) {
  // The first call gives the room needed with the terminator, the second the length without it, so
  // a good result is below need. If either fails, or the path has grown in between, the path comes
  // back as it was given.
  const DWORD need = ::GetFullPathNameW(Wide(APath), 0, nullptr, nullptr);
  if (need == 0) return APath;
  std::vector<wchar_t> buf(need);
  const DWORD n = ::GetFullPathNameW(Wide(APath), need, buf.data(), nullptr);
  if (n == 0 || n >= need) return APath;
  return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
}

std::u16string HostModuleFileName() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::u16string();
    // A result that fills the whole buffer means the path was cut off. The buffer doubles from 260
    // up to 33280 units, and if that is still too small the answer is empty.
    if (n < buf.size()) return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
    if (buf.size() >= 32768) return std::u16string();
    buf.resize(buf.size() * 2);
  }
}

intptr_t HostOpenFile(const std::u16string& APath, uint32_t AAccess, uint32_t AShare, bool ACreate) {
  DWORD access = 0;
  if (AAccess & kHostRead) access |= GENERIC_READ;
  if (AAccess & kHostWrite) access |= GENERIC_WRITE;
  // With no share bits set, nobody else can open the file while this handle is open.
  DWORD share = 0;
  if (AShare & kHostRead) share |= FILE_SHARE_READ;
  if (AShare & kHostWrite) share |= FILE_SHARE_WRITE;
  HANDLE h = ::CreateFileW(Wide(APath), access, share, nullptr, ACreate ? CREATE_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kHostNoFile : reinterpret_cast<intptr_t>(h);
}

int64_t HostReadFile(intptr_t AFile, void* ABuffer, int64_t ACount) {
  // The system counts in 32 bits, so one call moves at most 0x40000000 bytes (1 GiB). A caller
  // that wants more must go on from the count returned; 0 means the end of the file.
  const DWORD chunk = ACount > 0x40000000 ? 0x40000000 : static_cast<DWORD>(ACount);
  DWORD got = 0;
  if (!::ReadFile(AsHandle(AFile), ABuffer, chunk, &got, nullptr)) return -1;
  return got;
}

int64_t HostWriteFile(intptr_t AFile, const void* ABuffer, int64_t ACount) {
  // Limited as in HostReadFile, so the count returned may be less than the count asked for.
  const DWORD chunk = ACount > 0x40000000 ? 0x40000000 : static_cast<DWORD>(ACount);
  DWORD put = 0;
  if (!::WriteFile(AsHandle(AFile), ABuffer, chunk, &put, nullptr)) return -1;
  return put;
}

int64_t HostSeekFile(intptr_t AFile, int64_t AOffset, int AOrigin) {
  LARGE_INTEGER distance;
  distance.QuadPart = AOffset;
  LARGE_INTEGER moved;
  // An origin other than 0 or 1 counts from the end.
  const DWORD method = AOrigin == 0 ? FILE_BEGIN : (AOrigin == 1 ? FILE_CURRENT : FILE_END);
  if (!::SetFilePointerEx(AsHandle(AFile), distance, &moved, method)) return -1;
  return moved.QuadPart;
}

bool HostTruncateFile(intptr_t AFile) { return ::SetEndOfFile(AsHandle(AFile)) != 0; }

void HostCloseFile(intptr_t AFile) {
  if (AFile != kHostNoFile) ::CloseHandle(AsHandle(AFile));
}

// ---- code pages and case ----

bool HostCodePageValid(uint32_t ACodePage) { return ::IsValidCodePage(ACodePage) != 0; }

int HostBytesToWide(uint32_t ACodePage, uint32_t AFlags, const uint8_t* ABytes, int ACount, char16_t* AOut, int ARoom) {
  return ::MultiByteToWideChar(ACodePage, AFlags, reinterpret_cast<const char*>(ABytes), ACount,
                               reinterpret_cast<wchar_t*>(AOut), ARoom);
}

int HostWideToBytes(uint32_t ACodePage, uint32_t AFlags, const char16_t* AText, int ACount, uint8_t* AOut, int ARoom,
                    const char* ADefault, bool* AUsedDefault) {
  BOOL used = FALSE;
  // Some code pages refuse a default character or a used flag, so a null from the caller must
  // reach the system as null.
  const int n = ::WideCharToMultiByte(ACodePage, AFlags, reinterpret_cast<const wchar_t*>(AText), ACount,
                                      reinterpret_cast<char*>(AOut), ARoom, ADefault, AUsedDefault ? &used : nullptr);
  if (AUsedDefault) *AUsedDefault = used != FALSE;
  return n;
}

uint32_t HostAnsiCodePage() { return ::GetACP(); }
uint32_t HostOemCodePage() { return ::GetOEMCP(); }

// Both tables must have room for 65536 units.
void HostCaseTables(char16_t* AUpper, char16_t* ALower) {
  // One call per direction over every code unit: the invariant locale maps
  // case one to one and ignores the user's settings.
  std::vector<wchar_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<wchar_t>(i);
  // Surrogate halves are not characters: they map to themselves.
  std::vector<wchar_t> out(all.size());
  for (int pass = 0; pass < 2; ++pass) {
    char16_t* table = pass == 0 ? AUpper : ALower;
    const DWORD how = pass == 0 ? LCMAP_UPPERCASE : LCMAP_LOWERCASE;
    // Starting from the identity gives a valid entry to whatever is not mapped below: unit 0, the
    // surrogates and a run that fails.
    for (size_t i = 0; i < all.size(); ++i) table[i] = static_cast<char16_t>(i);
    // Below and above the surrogate block, as two runs.
    const size_t runs[2][2] = {{1, 0xD800}, {0xE000, 0x10000}};
    for (const auto& run : runs) {
      const int count = static_cast<int>(run[1] - run[0]);
      const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, all.data() + run[0], count, out.data(), count, nullptr,
                                    nullptr, 0);
      if (n != count) continue;  // leaves that run unmapped
      for (int k = 0; k < count; ++k) table[run[0] + static_cast<size_t>(k)] = static_cast<char16_t>(out[k]);
    }
  }
}

}  // namespace vlk::win32
