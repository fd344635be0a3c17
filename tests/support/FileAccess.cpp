// Host calls only: this file includes no project header (see FileAccess.h).
#include "support/FileAccess.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vlk::test {

namespace {

#ifdef _WIN32
// The first call only measures: it gives the number of UTF-16 units, and the second fills a string
// of that size. The length is passed explicitly, so no terminating NUL is counted; "é" is two
// bytes in and one unit out. For an empty string both calls convert nothing and the result is
// empty.
std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Adds an entry granting Everyone the rights (with Inheritance: on what is
// made inside only), keeping the others.
void GrantEveryone(const std::string& path, DWORD rights, DWORD inheritance = NO_INHERITANCE) {
  std::wstring wide = Wide(path);
  // old points into the block that sd owns, so it is never freed by itself, and sd has to live
  // until SetEntriesInAclW has merged the old entries.
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                            &sd) != ERROR_SUCCESS)
    throw std::runtime_error("cannot read the DACL of " + path);
  PSID everyone = nullptr;
  ConvertStringSidToSidW(L"S-1-1-0", &everyone);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  // GRANT_ACCESS adds to what the trustee already has; SET_ACCESS would replace the rights it was
  // given before.
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL updated = nullptr;
  const DWORD merged = SetEntriesInAclW(1, &access, old, &updated);
  // A failed merge becomes the value of set, so both failures pass through the frees below before
  // the throw. updated is still null in that case, which LocalFree accepts.
  const DWORD set = merged == ERROR_SUCCESS
                        ? SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, updated, nullptr)
                        : merged;
  LocalFree(updated);
  LocalFree(everyone);
  LocalFree(sd);
  if (set != ERROR_SUCCESS) throw std::runtime_error("cannot change the DACL of " + path);
}

// A junction: a folder with a mount-point reparse point leading to the target.
bool MakeJunction(const std::wstring& target, const std::wstring& link) {
  // Returns false with nothing left at link, unless something was there before: CreateDirectoryW
  // refuses an existing name, and that one is not touched.
  wchar_t full[MAX_PATH * 2];
  // A junction stores an absolute target, so a relative one is resolved against the current
  // directory first. When the buffer is too small the call returns the size it needs, which the n
  // >= MAX_PATH * 2 test catches.
  const DWORD n = GetFullPathNameW(target.c_str(), MAX_PATH * 2, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 2 || !CreateDirectoryW(link.c_str(), nullptr)) return false;
  const std::wstring substitute = (L"\\?"
                                   L"?\\") +
                                  std::wstring(full),
                     print = full;
  // REPARSE_DATA_BUFFER for IO_REPARSE_TAG_MOUNT_POINT: tag, data length,
  // reserved, then four offsets and lengths and the two names, each ended by a NUL.
  const WORD subBytes = WORD(substitute.size() * 2), printBytes = WORD(print.size() * 2);
  // Eight bytes of offsets and lengths, then each name with its two-byte NUL. For the target C:\t
  // the print name is 8 bytes and the substitute name, four characters longer, 16: 8 + 16 + 2 + 8
  // + 2 = 36. The buffer is 8 bytes more for the tag, the length and the reserved field, so 44.
  const WORD dataLength = WORD(8 + subBytes + 2 + printBytes + 2);
  std::vector<BYTE> buf(8 + dataLength, 0);
  const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
  // Lies at bytes 4 to 15, right after the tag: data length, reserved, then offset and length of
  // the substitute name and of the print name. The offsets count from byte 16, where the names
  // begin; with C:\t they are 0 and 18. The stored lengths leave out the NULs, which the zeroed
  // buffer supplies.
  const WORD fields[] = {dataLength, 0, 0, subBytes, WORD(subBytes + 2), printBytes};
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, fields, sizeof fields);
  std::memcpy(buf.data() + 16, substitute.data(), subBytes);
  std::memcpy(buf.data() + 16 + subBytes + 2, print.data(), printBytes);
  // Backup semantics are what lets CreateFileW open a folder, and the reparse flag opens the
  // folder itself rather than where it leads.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD got = 0;
  const bool ok = h != INVALID_HANDLE_VALUE && DeviceIoControl(h, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buf.data(),
                                                               DWORD(buf.size()), nullptr, 0, &got, nullptr);
  // The handle shares nothing, so it must be closed before RemoveDirectoryW can open the folder.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Clears the name again for MakeFolderLink's second attempt: given an existing folder as the
  // link name, ln would put the link inside it.
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

// Under Wine: runs a Linux command on the Linux names of the given paths and
// waits (bounded) until Done holds; Wine gives no exit code or wait for it.
template <typename Done>
bool RunOnLinux(const std::wstring& command, const std::vector<std::wstring>& paths, Done done) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  // Only Wine's kernel32 exports this function, so on real Windows the lookup gives null and the
  // caller gets false without a process being started.
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return false;
  std::wstring line = command;
  for (const std::wstring& p : paths) {
    char* name = toUnix(p.c_str());
    if (name == nullptr) return false;
    line += L" \"" + Wide(name) + L"\"";
    // Wine allocates the name on the process heap, so it goes back there and not to free.
    HeapFree(GetProcessHeap(), 0, name);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, hence the mutable line.data(). A true result
  // means only that the command was started; whether it worked is for done to tell.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for about 10 seconds. done is asked before the clock, so an effect that is
  // already visible counts even when the time is up.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ReparsePointByName(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a reparse point.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
#else
void AddMode(const std::string& path, mode_t bits) {
  struct stat st {};
  // The mask drops the file type from st_mode and keeps the permission and special bits. Bits are
  // only added: 0600 with read and write for others becomes 0606.
  if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), (st.st_mode & 07777) | bits) != 0)
    throw std::runtime_error("cannot change the mode of " + path);
}
#endif

}  // namespace

void LetOthersChange(const std::string& APath) {
#ifdef _WIN32
  GrantEveryone(APath, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
#else
  AddMode(APath, S_IROTH | S_IWOTH);
#endif
}

void LetOthersRead(const std::string& APath) {
#ifdef _WIN32
  GrantEveryone(APath, FILE_GENERIC_READ);
#else
  AddMode(APath, S_IROTH);
#endif
}

bool LetOthersChangeWhatIsMadeInside(const std::string& AFolder) {
#ifdef _WIN32
  // The two inherit flags pass the entry on to new files and new subfolders; INHERIT_ONLY_ACE
  // keeps it from applying to AFolder itself. A failure to write the entry throws, while a failure
  // to read it back returns false.
  GrantEveryone(AFolder, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // Whether the entry is there as written: read it back.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Wide(AFolder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool found = false;
  // dacl points into sd, so sd is freed only after the loop. A null dacl means the folder has
  // none, and the answer is then false.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (ace->AceFlags & INHERIT_ONLY_ACE) != 0)
      found = true;
  }
  LocalFree(sd);
  return found;
#else
  (void)AFolder;
  return false;
#endif
}

bool MakeHardLink(const std::string& AExisting, const std::string& ANewName) {
#ifdef _WIN32
  // The two hosts take the names in opposite order: the new name comes first here, the existing
  // one first in link.
  return CreateHardLinkW(Wide(ANewName).c_str(), Wide(AExisting).c_str(), nullptr) != FALSE;
#else
  return ::link(AExisting.c_str(), ANewName.c_str()) == 0;
#endif
}

std::string MakeFolderLink(const std::string& ATarget, const std::string& ALink) {
#ifdef _WIN32
  const std::wstring target = Wide(ATarget), link = Wide(ALink);
  if (MakeJunction(target, link)) return "junction";
  // Reached when no junction could be made. Outside Wine RunOnLinux returns false at once, so the
  // result is empty.
  if (RunOnLinux(L"/bin/ln -s", {target, link}, [&] { return ReparsePointByName(link); })) return "symbolic link";
  return {};
#else
  std::error_code e;
  // ATarget is stored as given, so a relative one is read from the folder that holds ALink. The
  // error_code overload reports a failure through e instead of throwing.
  std::filesystem::create_directory_symlink(ATarget, ALink, e);
  return e ? std::string() : "symbolic link";
#endif
}

bool RemoveFolderLink(const std::string& ALink) {
#ifdef _WIN32
  const std::wstring link = Wide(ALink);
  // Refuses whatever is not a link, so an ordinary folder passed by mistake stays.
  if (!ReparsePointByName(link)) return false;
  // Wine's RemoveDirectoryW follows the Linux link and removes its target.
  if (GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") == nullptr)
    return RemoveDirectoryW(link.c_str()) != FALSE;
  // Without -r, rm takes the link and cannot take a folder. The wait ends when the name no longer
  // has attributes.
  return RunOnLinux(L"/bin/rm -f", {link}, [&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
#else
  std::error_code e;
  // remove deletes the link and not what it leads to. It would also delete an empty folder, which
  // is why is_symlink is asked first.
  return std::filesystem::is_symlink(ALink, e) && std::filesystem::remove(ALink, e);
#endif
}

}  // namespace vlk::test
