// What every host's Authenticode check shares: the order of the steps, the
// policy, the PE layout and the certificate table (read by our own code, so
// hidden data is found alike everywhere), the trust decision (the chain now,
// else at the time a time stamp vouches for), the signer's names, the
// publisher match, and the words of every failure. Each host derives its
// checker from TSignatureCheck and does the cryptography with its own
// services: OpenSSL on Linux (posix/CodeSignaturePosix.cpp), the system's
// trust and certificate services on Windows
// (windows/CodeSignatureWindows.cpp). Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/CodeSignature.h"
#include "platform/os/SignerIdentity.h"
#include "platform/rtl/Streams.h"

namespace vlk {

// Object identifiers of Authenticode, as dotted text.
inline constexpr const char* kOidSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
inline constexpr const char* kOidSpcPeImageData = "1.3.6.1.4.1.311.2.1.15";
inline constexpr const char* kOidRfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";
inline constexpr const char* kOidSha1 = "1.3.14.3.2.26";
inline constexpr const char* kOidCodeSigning = "1.3.6.1.5.5.7.3.3";
inline constexpr const char* kOidTimeStamping = "1.3.6.1.5.5.7.3.8";
inline constexpr const char* kOidAnyExtendedKeyUsage = "2.5.29.37.0";
inline constexpr const char* kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";

// How far signatures may nest in one another, and how many a file may carry
// besides its own: a dual-signed program has one; more only costs checking.
inline constexpr int kMaxNestingDepth = 4;
inline constexpr int kMaxNestedSignatures = 16;

// Unsigned attributes a signature may carry; anything else is data the
// signature does not cover.
inline constexpr const char* kAllowedUnsignedAttributes[] = {
    kOidNestedSignature,
    "1.2.840.113549.1.9.6",  // a countersignature
    kOidRfc3161Timestamp,
};
bool IsAllowedUnsignedAttribute(const std::string& Oid);

// Digests accepted in a signature: SHA-1 (only when the policy allows it),
// SHA-256, SHA-384, SHA-512. Nothing for MD5 and unknown algorithms.
enum TSignatureDigest { sdSha1, sdSha256, sdSha384, sdSha512 };
std::optional<TSignatureDigest> AcceptedDigest(const std::string& Oid);
// A signature algorithm that hashes with SHA-1 (sha1WithRSAEncryption,
// ecdsa-with-SHA1, dsa-with-sha1 and their older spellings).
bool SignsWithSha1(const std::string& Oid);

// ---- a minimal DER reader (definite lengths, one-byte tags) ----
struct TDerElement {
  uint8_t Tag = 0;
  size_t HeaderLength = 0;
  size_t Length = 0;
  size_t Total() const { return HeaderLength + Length; }
};
bool ReadDer(const uint8_t* Data, size_t Available, TDerElement& Element);
// The dotted text of an OBJECT IDENTIFIER's contents; empty when malformed.
std::string OidText(const uint8_t* Data, size_t Length);

// The signed content of an Authenticode signature (SpcIndirectDataContent,
// without its outer tag and length): it must name a PE image and carry a
// DigestInfo. Nothing when it does not.
struct TIndirectData {
  std::string DigestOid;
  std::vector<uint8_t> Digest;
};
std::optional<TIndirectData> ParseIndirectData(const uint8_t* Value, size_t Length);

// The digestAlgorithms of a PKCS#7 SignedData in ContentInfo form, as
// dotted texts; nothing when the structure cannot be walked.
std::optional<std::vector<std::string>> SignedDataDigestAlgorithms(const uint8_t* Data, size_t Length);

// The signatures nested in a PKCS#7 SignedData in ContentInfo form: the
// values of its signers' nested-signature attributes, each the whole DER of
// its own ContentInfo, in the order they are written. Only one level: what
// those carry in turn is read from them. Nothing when the structure cannot
// be walked.
std::optional<std::vector<std::vector<uint8_t>>> NestedSignatures(const uint8_t* Data, size_t Length);

// A certificate's subject, attribute by attribute in the order it is
// written: the type as dotted text and the value as UTF-8, from the string
// types names use (UTF8String, PrintableString, IA5String, VisibleString,
// NumericString, TeletexString read as Latin-1, BMPString, UniversalString);
// a value of another type, or text that is not what its type says, leaves
// the attribute out. Nothing when the certificate cannot be walked.
struct TSubjectAttribute {
  std::string Oid;
  std::string Utf8;
};
std::optional<std::vector<TSubjectAttribute>> CertificateSubject(const std::vector<uint8_t>& Certificate);

// The DER of a certificate's subjectPublicKeyInfo, as public-key pins hash
// it; empty when the certificate cannot be walked.
std::vector<uint8_t> SubjectPublicKeyInfoDer(const std::vector<uint8_t>& Certificate);

// The parts of an RFC 3161 TSTInfo a time stamp is checked by: the imprint
// of what was stamped and the time (seconds since 1970, UTC).
struct TTimestampInfo {
  std::string ImprintOid;
  std::vector<uint8_t> Imprint;
  int64_t Time = 0;
};
std::optional<TTimestampInfo> ParseTstInfo(const uint8_t* Data, size_t Length);
// "YYYYMMDDHHMMSS[.fraction]Z" as seconds since 1970.
std::optional<int64_t> ParseGeneralizedTime(const std::string& Text);

// ---- PEM ----
struct TPemBlock {
  std::string Label;  // "CERTIFICATE", "X509 CRL", ...
  std::vector<uint8_t> Der;
};
// Every well-formed "-----BEGIN X-----" ... "-----END X-----" block of Text.
std::vector<TPemBlock> ReadPemBlocks(const std::string& Text);

// A file read at offsets, shared by the steps (and kept open, and on
// Windows closed to writers, for the whole check). With a Handle it reads
// the file already opened there (and leaves it open).
class TImageFile {
 public:
  TImageFile(const String& FileName, intptr_t Handle);
  ~TImageFile();
  TImageFile(const TImageFile&) = delete;
  TImageFile& operator=(const TImageFile&) = delete;
  bool Ok() const { return FOk; }
  uint64_t Size() const { return FSize; }
  bool Read(uint64_t Offset, void* Buffer, size_t Count) const;
  std::optional<uint32_t> U32(uint64_t Offset) const;
  std::optional<uint16_t> U16(uint64_t Offset) const;
  // Hands [From, To) over in chunks; false when a read or the sink fails.
  bool Feed(uint64_t From, uint64_t To, const std::function<bool(const uint8_t*, size_t)>& Sink) const;

 private:
  std::unique_ptr<TStream> FStream;
  uint64_t FSize = 0;
  bool FOk = false;
};

// The verdict on a chain to a configured root, in the terms every host maps
// to the same failures.
enum TChainVerdict {
  cvOk,
  cvExpired,      // a certificate has lapsed or is not valid yet (at the time asked)
  cvRevoked,      // on a configured CRL
  cvWeak,         // a certificate of the chain is signed with SHA-1 (or too small a key)
  cvNotForUsage,  // the leaf or a CA does not allow code signing
  cvUntrusted,    // anything else: no chain to a configured root, a bad signature, ...
};
struct TChainResult {
  TChainVerdict Verdict = cvUntrusted;
  String Why;  // for cvUntrusted and cvExpired: what the host says is wrong
};

class TSignatureCheck {
 public:
  // Handle: the file opened by the caller (a TProgramFile's), or -1 to open
  // File here.
  TSignatureCheck(const String& File, const TCodeSignaturePolicy& Policy, intptr_t Handle);
  virtual ~TSignatureCheck();
  TSignatureCheck(const TSignatureCheck&) = delete;
  TSignatureCheck& operator=(const TSignatureCheck&) = delete;

  TCodeSignatureResult Run();

 protected:
  using TFailure = std::optional<TCodeSignatureResult>;

  // The host's steps, in this order, between the certificate table and the
  // trust decision. Content reads the PKCS#7 SignedData of the table's
  // record (Signature(), SignatureSize()) and its Authenticode digest;
  // ImageDigest compares that with the file; Signer checks the one signer
  // and its signature, and calls NameSigner once it knows the signer's
  // certificate.
  virtual TFailure Content() = 0;
  virtual TFailure ImageDigest() = 0;
  virtual TFailure Signer() = 0;
  // The signer's subject attributes (canonical types) and SHA-256 pins of
  // its certificate and of its public key (lower-case hex).
  virtual std::vector<TNameAttribute> SignerSubject() = 0;
  virtual std::vector<std::string> SignerPins() = 0;

  // What the trust decision asks of the host. TakeRoots keeps the
  // configured roots and CRLs from their files (read under the file rules),
  // once per file; a failure when they hold nothing usable (NoCertificates).
  // ChainAt judges the signer's chain to those roots for code signing, now
  // or at a given time (seconds since 1970). TimestampTime is the time a
  // valid time stamp of the signature vouches for: its signature, its
  // imprint of the signature and its own chain to a configured root all
  // hold. SystemVerdict is what the host's own trust policy adds once the
  // chain passed.
  virtual TFailure TakeRoots(const std::vector<std::pair<String, std::string>>& Files) = 0;
  virtual TChainResult ChainAt(std::optional<int64_t> At) = 0;
  virtual std::optional<int64_t> TimestampTime() = 0;
  virtual TFailure SystemVerdict() { return std::nullopt; }

  // Sets FSigner (the one common name, or empty when there is none or more
  // than one) and FSignerSubject from SignerSubject().
  void NameSigner();

  // The PKCS#7 bytes of the signature being checked: the one of the
  // certificate record first, then each nested in it, by the same steps.
  const uint8_t* Signature() const { return FCurrent; }
  size_t SignatureSize() const { return FCurrentSize; }
  // Which signature that is: 0 for the record's own, k for the k-th nested
  // directly in it (as Windows numbers its secondary signatures), -1 for
  // one nested deeper.
  int SignatureIndex() const { return FSignatureIndex; }
  // Where the image digest leaves out the checksum, the certificate-table
  // entry and the table itself: it covers [0, ChecksumAt), [ChecksumAt + 4,
  // EntryAt), [EntryAt + 8, TableAt).
  uint64_t ChecksumAt() const { return FChecksumAt; }
  uint64_t EntryAt() const { return FEntryAt; }
  uint64_t TableAt() const { return FTableAt; }
  const TImageFile& Image() const { return FImage; }
  // Feeds the bytes the image digest covers.
  bool FeedImage(const std::function<bool(const uint8_t*, size_t)>& Sink) const;

  // The file as the messages name it: the policy's ShownName, else its path in quotes.
  String Named() const;
  // Failures, in the words every host uses.
  TCodeSignatureResult Fail(TCodeSignatureStatus Status, const String& Text) const;
  TCodeSignatureResult NotExe(const char16_t* Why) const;
  TCodeSignatureResult Damaged(const String& Why) const;
  TCodeSignatureResult Hidden(const String& Why) const;
  TCodeSignatureResult WeakAlgorithm(const String& Where) const;
  TCodeSignatureResult Unreadable() const;
  TCodeSignatureResult Tampered() const;
  TCodeSignatureResult BadSignature() const;
  TCodeSignatureResult Untrusted(const String& Why) const;
  TCodeSignatureResult Revoked() const;
  TCodeSignatureResult NotForCodeSigning() const;
  // The configured roots' files hold no certificate.
  TCodeSignatureResult NoCertificates() const;
  String UnsignedText() const;

  String FFile;
  intptr_t FHandle;  // the caller's opened file, or -1
  const TCodeSignaturePolicy& FPolicy;
  String FSigner, FSignerSubject;
  bool FTimestamped = false;

 private:
  using Step = TFailure (TSignatureCheck::*)();
  TCodeSignatureResult Check();
  TFailure Policy();
  TFailure ImageLayout();
  TFailure CertificateRecord();
  TFailure Trust();
  TFailure Publisher();
  // The configured roots' files (name and content), read under the file
  // rules; a failure when they may not be used.
  TFailure LoadRoots(std::vector<std::pair<String, std::string>>& Files);
  TFailure NestedIn(const uint8_t* Data, size_t Length, int Depth, int& Count);
  TCodeSignatureResult NestedFailure(const String& Why) const;

  TImageFile FImage;
  std::optional<std::vector<TNameAttribute>> FExpected;
  std::optional<std::vector<std::string>> FPins;
  uint64_t FHeadersEnd = 0, FChecksumAt = 0, FEntryAt = 0;
  uint32_t FTableAt = 0, FTableSize = 0;
  std::vector<uint8_t> FTable;
  const uint8_t* FCurrent = nullptr;
  size_t FCurrentSize = 0;
  int FSignatureIndex = 0;
  bool FRootsTaken = false;  // once for the file's own signature and every nested one
};

}  // namespace vlk
