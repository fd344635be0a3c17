// The bridge from the updater's OS services to the system's own on Windows:
// windows and the shell, the console, the user's data protection, file
// security, and the trust and certificate services. Like every bridge, its
// sources are the only ones that include <windows.h>, and they include no
// other project header; this header speaks only standard types and names
// every function Host....
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlk::win32 {

using HostBytes = std::vector<uint8_t>;

// ---- windows and the shell (OsBridgeShell.cpp) ----

// FindWindowW(Ex): a top-level window with exactly this title, case
// included (and class, when given); 0 when there is none.
uintptr_t HostFindTopLevelWindow(const std::u16string* AClassName, const std::u16string& ATitle);
// Sends WM_CLOSE and waits until the window has handled it, at most
// ATimeoutMs, and not at all for a window whose thread has stopped taking
// messages (SendMessageTimeoutW, SMTO_ABORTIFHUNG). True when it was handled.
bool HostSendClose(uintptr_t AWindow, uint32_t ATimeoutMs);
// ShellExecuteW as it is; its result.
intptr_t HostShellExecute(uintptr_t AParent, const std::u16string& AVerb, const std::u16string& AFile,
                          const std::u16string& AParameters, const std::u16string& ADirectory, int AShowCommand);

// ---- the console and the user's folders (OsBridgeShell.cpp) ----

// The program's arguments after its name (CommandLineToArgvW).
std::vector<std::u16string> HostCommandLineArguments();
// The console shows what is written to it as UTF-8.
void HostUseUtf8Console();
// Whether standard input is a console (and not a file or a pipe).
bool HostStdinIsConsole();
// One line from the console, without echo (after APrompt on standard error);
// false at the end of input or on an error.
bool HostReadConsoleLineNoEcho(const std::u16string& APrompt, std::u16string& ALine);
// The user's roaming application data folder (%APPDATA%), or "".
std::u16string HostRoamingAppData();
// An environment variable, or nothing.
std::optional<std::u16string> HostEnvironment(const std::u16string& AName);

// ---- the user's data protection (OsBridgeFiles.cpp) ----

// CryptProtectData for the current user (never the machine's scope), without
// any prompt; AEntropy binds the blob to its purpose.
bool HostProtectForUser(const HostBytes& APlain, const HostBytes& AEntropy, const std::u16string& ADescription,
                        HostBytes& ABlob);
bool HostUnprotectForUser(const HostBytes& ABlob, const HostBytes& AEntropy, HostBytes& APlain);
// Clears memory in a way the compiler keeps (SecureZeroMemory).
void HostWipe(void* AData, size_t ALength);

// ---- file security (OsBridgeFiles.cpp) ----

constexpr intptr_t kHostNoHandle = -1;

// Opens a file (or, with ADirectory, a folder) to read without following a
// reparse point (symbolic link or junction) at the last step, letting
// others read but not change or delete it while it is open.
intptr_t HostOpenNoFollow(const std::u16string& APath, bool ADirectory);
// Creates a new file for reading and writing only when nothing of that name
// exists, not even a link (CREATE_NEW, never following a reparse point).
// AOwnerOnly gives it a protected DACL of its own: the user, SYSTEM and the
// Administrators. kHostNoHandle on failure (last error set).
intptr_t HostCreateNew(const std::u16string& APath, bool AOwnerOnly);
// Gives the file at APath, opened without following a reparse point, a
// protected DACL of its own: the user, SYSTEM and the Administrators in
// full, the Users to read and run it. False when that failed.
bool HostLetUsersReadAndRun(const std::u16string& APath);
// Opens an existing file to append, without following a reparse point.
intptr_t HostOpenToAppend(const std::u16string& APath);
uint32_t HostLastError();
bool HostFlush(intptr_t AHandle);
int64_t HostRead(intptr_t AHandle, void* ABuffer, int64_t ACount);
int64_t HostWrite(intptr_t AHandle, const void* ABuffer, int64_t ACount);
bool HostReadAt(intptr_t AHandle, uint64_t AOffset, void* ABuffer, size_t ACount);
bool HostTruncate(intptr_t AHandle, uint64_t ASize);
bool HostSeekToEnd(intptr_t AHandle);
void HostClose(intptr_t AHandle);

struct HostAccessEntry {
  bool Allow = true;         // an access-allowed entry, else access-denied
  bool InheritOnly = false;  // applies to what is created inside, not to this
  uint32_t Mask = 0;
  std::string Sid;  // "S-1-5-18"
};
struct HostFileFacts {
  bool Ok = false;
  uint32_t Error = 0;
  bool Directory = false;
  bool ReparsePoint = false;
  uint32_t Links = 0;
  uint64_t Size = 0;
  std::string OwnerSid;
  bool NullDacl = false;  // no DACL at all: everyone may do everything
  std::vector<HostAccessEntry> Dacl;
};
// What the system says about an open file: attributes, links, owner, DACL.
HostFileFacts HostDescribe(intptr_t AHandle);
// The same by name, for a folder that is not opened otherwise; the entry
// itself, never what a reparse point at APath leads to (give the path
// without a trailing separator, which would lead through it).
HostFileFacts HostDescribePath(const std::u16string& APath, bool ADirectory);
// The SID of the user running this program.
std::string HostCurrentUserSid();
// The account's name for a SID ("Everyone", "BUILTIN\Users"), or the SID.
std::u16string HostAccountName(const std::string& ASid);
// The names of the files in a folder (not "." and ".."), with whether each
// is a reparse point and a folder.
struct HostFolderEntry {
  std::u16string Name;
  bool ReparsePoint = false;
  bool Directory = false;
};
bool HostListFolder(const std::u16string& AFolder, std::vector<HostFolderEntry>& AEntries);

// Access rights that let somebody change a file or folder's content, its
// entries, or who may do so.
constexpr uint32_t kHostChangeRights = 0x0002         // FILE_WRITE_DATA, FILE_ADD_FILE
                                       | 0x0004       // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
                                       | 0x0040       // FILE_DELETE_CHILD
                                       | 0x10000      // DELETE
                                       | 0x40000      // WRITE_DAC
                                       | 0x80000      // WRITE_OWNER
                                       | 0x10000000   // GENERIC_ALL
                                       | 0x40000000;  // GENERIC_WRITE
constexpr uint32_t kHostReadRights = 0x0001           // FILE_READ_DATA
                                     | 0x10000000     // GENERIC_ALL
                                     | 0x80000000u;   // GENERIC_READ

// GetFileVersionInfoW and VerQueryValueW("\\"): the FileVersion of the
// fixed part of the version resource, as four parts; nothing without one.
std::optional<std::vector<uint16_t>> HostFileVersion(const std::u16string& AFile);

// ---- trust and certificates (OsBridgeCrypto.cpp) ----

// WinVerifyTrust with the Authenticode policy on an embedded signature, no
// revocation look-ups and no user interface: its HRESULT. With AHandle (an
// open handle with read access, else kHostNoHandle) it reads the file
// through that handle; the path is still given, as the call requires. Under
// Wine it checks the file's hash and signature, not whom to trust.
uint32_t HostVerifyTrust(const std::u16string& AFile, intptr_t AHandle);
constexpr uint32_t kTrustBadDigest = 0x80096010;     // TRUST_E_BAD_DIGEST
constexpr uint32_t kTrustNoSignature = 0x800B0100;   // TRUST_E_NOSIGNATURE
constexpr uint32_t kTrustBadSignature = 0x80096004;  // TRUST_E_CERT_SIGNATURE
constexpr uint32_t kNteBadSignature = 0x80090006;    // NTE_BAD_SIGNATURE
// The same for the file's AIndex-th secondary (nested) signature, which
// Windows 8 and later verify on request; false when the system did not
// verify that one (an older system, or Wine), and AVerdict is then unset.
// AHandle as for HostVerifyTrust.
bool HostVerifySecondaryTrust(const std::u16string& AFile, intptr_t AHandle, uint32_t AIndex, uint32_t& AVerdict);

// A PKCS#7 SignedData (the file's signature, or a time-stamp token) decoded
// by the system's message services.
struct HostSignedData {
  bool Ok = false;          // decoded
  bool Signed = false;      // and it is SignedData
  std::string ContentType;  // of the inner content
  HostBytes Content;        // the inner content's value (what the signer's messageDigest covers)
  uint32_t SignerCount = 0;
  std::string DigestAlgorithm;                  // of the first signer
  std::string SignatureAlgorithm;               // of the first signer (its hash-and-key algorithm)
  std::string SignedContentType;                // the signer's authenticated contentType attribute
  HostBytes MessageDigest;                      // the signer's authenticated messageDigest attribute
  std::vector<std::string> UnsignedAttributes;  // their types, in order
  HostBytes Timestamp;                          // the first RFC 3161 token among them
  HostBytes EncryptedDigest;                    // the signer's signature value
  HostBytes SignerCertificate;                  // found by issuer and serial among Certificates
  std::vector<HostBytes> Certificates;
  bool SignatureVerifies = false;  // the signer's signature over its attributes, with that certificate
};
HostSignedData HostDecodeSignedData(const uint8_t* AData, size_t ALength);

// A chain from ALeaf built by the system's chain engine with the extra
// certificates (shipped with the signature and the configured roots) as
// extra stores, for a usage, at a time (seconds since 1970, or now).
struct HostChainElement {
  HostBytes Certificate;
  uint32_t ErrorStatus = 0;  // CERT_TRUST_* error bits
  std::string SignatureAlgorithm;
  bool HasExtendedKeyUsage = false;
  std::vector<std::string> ExtendedKeyUsages;
  bool HasKeyUsage = false;
  bool DigitalSignature = false;
  bool SelfSigned = false;
  int64_t NotBefore = 0, NotAfter = 0;  // seconds since 1970
};
struct HostChain {
  bool Ok = false;
  uint32_t Error = 0;                      // when not Ok: the system's code
  uint32_t ErrorStatus = 0;                // CERT_TRUST_* error bits of the whole chain
  std::vector<HostChainElement> Elements;  // leaf first
};
HostChain HostBuildChain(const HostBytes& ALeaf, const std::vector<HostBytes>& AExtra, const std::string& AUsage,
                         std::optional<int64_t> AAtTime);
constexpr uint32_t kChainNotTimeValid = 0x00000001;
constexpr uint32_t kChainRevoked = 0x00000004;
constexpr uint32_t kChainNotSignatureValid = 0x00000008;
constexpr uint32_t kChainNotValidForUsage = 0x00000010;
constexpr uint32_t kChainUntrustedRoot = 0x00000020;
constexpr uint32_t kChainRevocationUnknown = 0x00000040;
constexpr uint32_t kChainPartial = 0x00010000;
constexpr uint32_t kChainOfflineRevocation = 0x01000000;

// Whether ACrl is issued (and signed) by AIssuer and lists ACertificate:
// 1 listed, 0 not listed, -1 the CRL is not that issuer's or cannot be read.
// ANextUpdate: when the CRL expires (seconds since 1970; 0 without one).
int HostCrlListing(const HostBytes& ACrl, const HostBytes& AIssuer, const HostBytes& ACertificate,
                   int64_t& ANextUpdate);
// A digest by the system's providers ("SHA1", "SHA256", "SHA384", "SHA512").
std::optional<HostBytes> HostHash(const std::u16string& AAlgorithm, const uint8_t* AData, size_t ALength);
// The same over what AFeed hands its sink, piece by piece; nothing when
// AFeed returns false.
using HostHashSink = std::function<bool(const uint8_t*, size_t)>;
std::optional<HostBytes> HostHashFed(const std::u16string& AAlgorithm,
                                     const std::function<bool(const HostHashSink&)>& AFeed);

}  // namespace vlk::win32
