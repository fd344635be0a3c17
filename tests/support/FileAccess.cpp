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

#include <stdexcept>

namespace vlk::test {

namespace {

#ifdef _WIN32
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
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                            &sd) != ERROR_SUCCESS)
    throw std::runtime_error("cannot read the DACL of " + path);
  PSID everyone = nullptr;
  ConvertStringSidToSidW(L"S-1-1-0", &everyone);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL updated = nullptr;
  const DWORD merged = SetEntriesInAclW(1, &access, old, &updated);
  const DWORD set = merged == ERROR_SUCCESS
                        ? SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                nullptr, updated, nullptr)
                        : merged;
  LocalFree(updated);
  LocalFree(everyone);
  LocalFree(sd);
  if (set != ERROR_SUCCESS) throw std::runtime_error("cannot change the DACL of " + path);
}
#else
void AddMode(const std::string& path, mode_t bits) {
  struct stat st {};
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
  GrantEveryone(AFolder, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // Whether the entry is there as written: read it back.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Wide(AFolder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool found = false;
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
  return CreateHardLinkW(Wide(ANewName).c_str(), Wide(AExisting).c_str(), nullptr) != FALSE;
#else
  return ::link(AExisting.c_str(), ANewName.c_str()) == 0;
#endif
}

}  // namespace vlk::test
