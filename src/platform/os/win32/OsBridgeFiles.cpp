// The user's data protection and file security behind OsBridge.h. No other
// project header may be included here (see OsBridge.h).
#include <windows.h>

#include "platform/os/win32/OsBridge.h"
// windows.h first: these need its types.
#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>

#include <memory>

namespace vlk::win32 {
namespace {

// The cast works because wchar_t is 16 bits wide on Windows. The pointer borrows the string's
// buffer, so it is valid only while that string lives unchanged.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// INVALID_HANDLE_VALUE becomes kHostNoHandle, so callers can test for failure without windows.h. H
// does not translate back, which is why HostClose compares with kHostNoHandle first.
intptr_t I(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kHostNoHandle : reinterpret_cast<intptr_t>(h); }

// Returns an empty string for a null or unconvertible SID. The system allocates the text, so it is
// copied before LocalFree.
std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return {};
  std::string out = text;
  LocalFree(text);
  return out;
}

// The blob only borrows the vector's bytes, so the vector must outlive the call it is passed to.
// The const_cast is there because DATA_BLOB has no const form; the calls here use such blobs as
// input only.
DATA_BLOB In(const HostBytes& b) { return DATA_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())}; }

}  // namespace

// Without the local machine flag, the result is tied to the current user. The same entropy must be
// given to HostUnprotectForUser, or decryption fails. ABlob is left untouched on failure.
bool HostProtectForUser(const HostBytes& APlain, const HostBytes& AEntropy, const std::u16string& ADescription,
                        HostBytes& ABlob) {
  DATA_BLOB plain = In(APlain), entropy = In(AEntropy), out{};
  if (!CryptProtectData(&plain, W(ADescription), &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return false;
  ABlob.assign(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool HostUnprotectForUser(const HostBytes& ABlob, const HostBytes& AEntropy, HostBytes& APlain) {
  DATA_BLOB blob = In(ABlob), entropy = In(AEntropy), out{};
  // UI_FORBIDDEN makes the call fail rather than show a prompt, so it also works where nobody can
  // answer one.
  if (!CryptUnprotectData(&blob, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  APlain.assign(out.pbData, out.pbData + out.cbData);
  // The system's buffer holds the plain text, so it is wiped before it goes back to the heap.
  // SecureZeroMemory is used because the compiler may drop an ordinary memset just before a free.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

void HostWipe(void* AData, size_t ALength) { SecureZeroMemory(AData, ALength); }

intptr_t HostOpenNoFollow(const std::u16string& APath, bool ADirectory) {
  // While a file is open here, nobody else can open it for writing or deletion, so what is read
  // stays what was checked. A directory is shared fully, so that others can go on working in it.
  const DWORD share = ADirectory ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  return I(CreateFileW(W(APath), GENERIC_READ | READ_CONTROL, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | (ADirectory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr));
}

// CREATE_NEW makes an existing name an error, so the caller never gets a file somebody else made.
// The descriptor is applied as part of creation, leaving no moment with looser rights. Without
// AOwnerOnly, sd stays null and the file gets default security.
intptr_t HostCreateNew(const std::u16string& APath, bool AOwnerOnly) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (AOwnerOnly) {
    // Protected: nothing inherited from the folder lets anybody else in.
    const std::string sddl = "D:P(A;;FA;;;" + HostCurrentUserSid() + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      return kHostNoHandle;
    sa.lpSecurityDescriptor = sd;
  }
  HANDLE h = CreateFileW(W(APath), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // LocalFree may change the thread's last error, so the result of CreateFileW is kept across it
  // for HostLastError.
  const DWORD err = GetLastError();
  if (sd != nullptr) LocalFree(sd);
  SetLastError(err);
  return I(h);
}

// Replaces the file's whole access list: full access for the current user, the system and
// administrators, read and execute for the built-in Users group. The list is protected, so entries
// from the folder are no longer inherited.
bool HostLetUsersReadAndRun(const std::u16string& APath) {
  HANDLE h = CreateFileW(W(APath), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string sddl = "D:P(A;;FA;;;" + HostCurrentUserSid() + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // Each step needs the one before it, and the first failure ends the chain. dacl points into sd,
  // so sd may be freed only after SetSecurityInfo has used it.
  bool done = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr) &&
              GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present &&
              SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  if (sd != nullptr) LocalFree(sd);
  CloseHandle(h);
  return done;
}

// Opens an existing file only, with the position at its start; HostSeekToEnd must be called before
// writing, or the old content is overwritten.
intptr_t HostOpenToAppend(const std::u16string& APath) {
  return I(CreateFileW(W(APath), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Only meaningful straight after the call that failed, since later system calls may overwrite the
// value.
uint32_t HostLastError() { return GetLastError(); }
bool HostFlush(intptr_t AHandle) { return FlushFileBuffers(H(AHandle)) != 0; }

// Returns the bytes read, 0 at the end of a file, or -1 on failure. One call moves at most
// 0x40000000 bytes (1 GiB), as ReadFile takes a 32-bit count: a request for 3 GiB returns 1 GiB at
// most, so callers must loop.
int64_t HostRead(intptr_t AHandle, void* ABuffer, int64_t ACount) {
  DWORD got = 0;
  const DWORD chunk = ACount > 0x40000000 ? 0x40000000 : static_cast<DWORD>(ACount);
  if (!ReadFile(H(AHandle), ABuffer, chunk, &got, nullptr)) return -1;
  return got;
}

int64_t HostWrite(intptr_t AHandle, const void* ABuffer, int64_t ACount) {
  DWORD put = 0;
  const DWORD chunk = ACount > 0x40000000 ? 0x40000000 : static_cast<DWORD>(ACount);
  if (!WriteFile(H(AHandle), ABuffer, chunk, &put, nullptr)) return -1;
  return put;
}

// Succeeds only if all ACount bytes were read; reaching the end of the file early returns false
// with the buffer partly filled. On a synchronous handle this also moves the file position that
// HostRead uses.
bool HostReadAt(intptr_t AHandle, uint64_t AOffset, void* ABuffer, size_t ACount) {
  auto* out = static_cast<uint8_t*>(ABuffer);
  while (ACount > 0) {
    OVERLAPPED at{};
    // The offset is split into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(AOffset);
    at.OffsetHigh = static_cast<DWORD>(AOffset >> 32);
    DWORD got = 0;
    const DWORD chunk = ACount > 0x40000000 ? 0x40000000 : static_cast<DWORD>(ACount);
    if (!ReadFile(H(AHandle), out, chunk, &got, &at) || got == 0) return false;
    out += got;
    AOffset += got;
    ACount -= got;
  }
  return true;
}

bool HostTruncate(intptr_t AHandle, uint64_t ASize) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(ASize);
  // SetEndOfFile cuts at the current position, so the seek must come first. The position stays at
  // ASize afterwards, and an ASize beyond the end makes the file longer.
  return SetFilePointerEx(H(AHandle), at, nullptr, FILE_BEGIN) && SetEndOfFile(H(AHandle));
}

bool HostSeekToEnd(intptr_t AHandle) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(H(AHandle), zero, nullptr, FILE_END) != 0;
}

void HostClose(intptr_t AHandle) {
  if (AHandle != kHostNoHandle) CloseHandle(H(AHandle));
}

// Ok is set only after both the attributes and the security were read; on an early return, Error
// holds the reason and the facts may be partly filled.
HostFileFacts HostDescribe(intptr_t AHandle) {
  HostFileFacts facts;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(H(AHandle), &info)) {
    facts.Error = GetLastError();
    return facts;
  }
  facts.Directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.ReparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.Links = info.nNumberOfLinks;
  facts.Size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(H(AHandle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    facts.Error = rc;
    return facts;
  }
  facts.OwnerSid = SidText(owner);
  // A null list means that Windows grants everybody full access, while an empty list grants nobody
  // anything. The two must stay distinguishable, since both leave facts.Dacl empty.
  facts.NullDacl = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    HostAccessEntry entry;
    entry.InheritOnly = (ace->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allowed and denied entries share one layout, so one cast serves both. The SID lies inside
      // the entry, starting at SidStart.
      auto* a = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.Allow = ace->AceType == ACCESS_ALLOWED_ACE_TYPE;
      entry.Mask = a->Mask;
      entry.Sid = SidText(&a->SidStart);
    } else {
      // Object and callback entries name no plain right we could weigh: read
      // as granting everything to somebody unknown, unless they deny.
      entry.Allow = ace->AceType != ACCESS_DENIED_OBJECT_ACE_TYPE && ace->AceType != ACCESS_DENIED_CALLBACK_ACE_TYPE;
      entry.Mask = entry.Allow ? 0xFFFFFFFFu : 0;
      entry.Sid = "?";
    }
    facts.Dacl.push_back(entry);
  }
  // owner, dacl and each ace point into sd, so it is freed only after the loop.
  LocalFree(sd);
  facts.Ok = true;
  return facts;
}

HostFileFacts HostDescribePath(const std::u16string& APath, bool ADirectory) {
  HANDLE h = CreateFileW(W(APath), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | (ADirectory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    HostFileFacts facts;
    facts.Error = GetLastError();
    return facts;
  }
  HostFileFacts facts = HostDescribe(I(h));
  CloseHandle(h);
  // Wine follows a link it presents as a reparse point even when asked not
  // to, so the opened handle describes the target; the attributes by name
  // still say what the entry itself is (as they do on Windows).
  const DWORD byName = GetFileAttributesW(W(APath));
  // The name lookup can only add the flag: if it fails, the answer from the handle stands.
  if (byName != INVALID_FILE_ATTRIBUTES && (byName & FILE_ATTRIBUTE_REPARSE_POINT) != 0) facts.ReparsePoint = true;
  return facts;
}

std::string HostCurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This first call is expected to fail; it only reports the size needed. The SID that TOKEN_USER
  // points to lies in the same buffer, so buf must live until the text is made.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  HostBytes buf(size);
  std::string out;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    out = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  CloseHandle(token);
  return out;
}

std::u16string HostAccountName(const std::string& ASid) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(ASid.c_str(), &sid)) return std::u16string(ASid.begin(), ASid.end());
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  // The SID's own text is the answer if the lookup fails. Accounts without a domain give the bare
  // name, others domain\name.
  std::u16string out(ASid.begin(), ASid.end());
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    out = domain[0] != 0 ? U(domain) + u"\\" + U(name) : U(name);
  LocalFree(sid);
  return out;
}

bool HostListFolder(const std::u16string& AFolder, std::vector<HostFolderEntry>& AEntries) {
  AEntries.clear();
  std::u16string pattern = AFolder;
  // "C:\Data" and "C:\Data\" both become "C:\Data\*"; an empty folder name gives "*", the current
  // directory.
  if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(W(pattern), &data);
  // Finding nothing that matches counts as success with an empty list, as in an empty drive root,
  // which has no dot entries.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::u16string name = U(data.cFileName);
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
    if (name == u"." || name == u"..") continue;
    AEntries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &data));
  // The loop also ends on a real error, so the code is read before FindClose can change it. On
  // false, AEntries may hold part of the listing.
  const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return ok;
}

std::optional<std::vector<uint16_t>> HostFileVersion(const std::u16string& AFile) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(W(AFile), &ignored);
  if (size == 0) return std::nullopt;
  HostBytes data(size);
  if (!GetFileVersionInfoW(W(AFile), 0, size, data.data())) return std::nullopt;
  // VerQueryValueW points this into data rather than copying, so data must outlive its use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
    return std::nullopt;
  // Each DWORD packs two parts, high word first: 0x00010002 and 0x00030004 give 1, 2, 3, 4.
  return std::vector<uint16_t>{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                               HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
}

}  // namespace vlk::win32
