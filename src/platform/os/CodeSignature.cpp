#include "platform/os/CodeSignature.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/SafeFiles.h"
#include "platform/os/SignerIdentity.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {
namespace {

// ---- RAII for the OpenSSL objects we hold ------------------------------------
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
struct SignerStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates belong to the PKCS#7
};
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), SignerStackDeleter>;

// Object identifiers that OpenSSL has no names for.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kSpcPeImageData = "1.3.6.1.4.1.311.2.1.15";
constexpr const char* kRfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";

ObjPtr Oid(const char* text) { return ObjPtr(OBJ_txt2obj(text, 1)); }

// ---- reading the file ---------------------------------------------------------
class FileReader {
 public:
  explicit FileReader(const std::string& path) : FFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (FFd >= 0 && ::fstat(FFd, &st) == 0 && S_ISREG(st.st_mode)) {
      FSize = static_cast<uint64_t>(st.st_size);
      FOk = true;
    }
  }
  ~FileReader() {
    if (FFd >= 0) ::close(FFd);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool Ok() const { return FOk; }
  uint64_t Size() const { return FSize; }
  bool Read(uint64_t offset, void* buf, size_t count) const {
    auto* out = static_cast<uint8_t*>(buf);
    while (count > 0) {
      ssize_t n = ::pread(FFd, out, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return true;
  }
  std::optional<uint32_t> U32(uint64_t offset) const {
    uint8_t b[4];
    if (offset + 4 > FSize || !Read(offset, b, 4)) return std::nullopt;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  std::optional<uint16_t> U16(uint64_t offset) const {
    uint8_t b[2];
    if (offset + 2 > FSize || !Read(offset, b, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  // Feeds [from, to) into a digest.
  bool Digest(EVP_MD_CTX* md, uint64_t from, uint64_t to) const {
    std::vector<uint8_t> buf(1 << 16);
    while (from < to) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
      if (!Read(from, buf.data(), n) || EVP_DigestUpdate(md, buf.data(), n) != 1) return false;
      from += n;
    }
    return true;
  }

 private:
  int FFd;
  uint64_t FSize = 0;
  bool FOk = false;
};

// ---- a minimal DER element reader (definite lengths only) --------------------
struct DerElement {
  uint8_t Tag = 0;
  size_t HeaderLength = 0;
  size_t Length = 0;
  size_t Total() const { return HeaderLength + Length; }
};

bool ReadDer(const uint8_t* p, size_t avail, DerElement& e) {
  if (avail < 2) return false;
  e.Tag = p[0];
  if ((e.Tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
  uint8_t first = p[1];
  size_t len = 0, hdr = 2;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7F;
    if (n == 0 || n > 4 || avail < 2 + n) return false;  // indefinite or absurd
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    hdr += n;
  }
  if (len > avail - hdr) return false;
  e.HeaderLength = hdr;
  e.Length = len;
  return true;
}

uint64_t RoundUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

String U(const std::string& s) { return Utf8ToString(s); }

const EVP_MD* AllowedDigest(const ASN1_OBJECT* alg) {
  switch (OBJ_obj2nid(alg)) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;  // MD5 and unknown algorithms are not accepted
  }
}

bool HashBytes(const EVP_MD* md, const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  unsigned int len = 0;
  out.assign(EVP_MAX_MD_SIZE, 0);
  if (EVP_Digest(p, n, out.data(), &len, md, nullptr) != 1) return false;
  out.resize(len);
  return true;
}

bool SameBytes(const std::vector<uint8_t>& a, const ASN1_OCTET_STRING* b) {
  return b != nullptr && a.size() == static_cast<size_t>(ASN1_STRING_length(b)) &&
         std::memcmp(a.data(), ASN1_STRING_get0_data(b), a.size()) == 0;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0 || X509_NAME_get_index_by_NID(name, NID_commonName, idx) >= 0) return {};  // none, or ambiguous
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  if (cn.find('\0') != std::string::npos) return {};  // embedded NULs would let one name pass as another
  return cn;
}

// Extended key usage rules the verifier leaves to us: the leaf must name the
// purpose; a CA that restricts its usages must allow it.
bool ChainAllows(STACK_OF(X509) * chain, uint32_t usage) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    bool has = (X509_get_extension_flags(c) & EXFLAG_XKUSAGE) != 0;
    uint32_t xku = X509_get_extended_key_usage(c);
    if (i == 0) {
      if (!has || (xku & usage) == 0) return false;
      if ((X509_get_extension_flags(c) & EXFLAG_KUSAGE) && !(X509_get_key_usage(c) & KU_DIGITAL_SIGNATURE))
        return false;
    } else if (has && (xku & (usage | XKU_ANYEKU)) == 0) {
      return false;
    }
  }
  return true;
}

// The data signed by a PKCS#7 signer: its messageDigest covers these bytes.
bool MessageDigestMatches(PKCS7_SIGNER_INFO* si, const uint8_t* data, size_t n) {
  const EVP_MD* md = AllowedDigest(si->digest_alg->algorithm);
  ASN1_OCTET_STRING* signedDigest = PKCS7_digest_from_attributes(si->auth_attr);
  if (md == nullptr || signedDigest == nullptr) return false;
  std::vector<uint8_t> digest;
  return HashBytes(md, data, n, digest) && SameBytes(digest, signedDigest);
}

// ---- the configured roots ------------------------------------------------------
constexpr size_t kMaxTrustedBytes = 8u << 20;

// Missing CRLs are no failure: revocation is checked where the configured
// roots bring a CRL for the issuer, and nowhere else.
int IgnoreMissingCrl(int ok, X509_STORE_CTX* ctx) {
  return ok || X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL ? 1 : 0;
}
// At a time vouched for by a time stamp the CRLs of today are not yet valid;
// a certificate they list is refused all the same.
int IgnoreMissingOrLaterCrl(int ok, X509_STORE_CTX* ctx) {
  const int e = X509_STORE_CTX_get_error(ctx);
  return ok || e == X509_V_ERR_UNABLE_TO_GET_CRL || e == X509_V_ERR_CRL_NOT_YET_VALID ? 1 : 0;
}

struct TrustStore {
  StorePtr Store;
  bool HasCrls = false;
  bool AllowSHA1 = false;
};

// Adds the certificates and CRLs of one PEM text; false when it holds neither.
bool AddPem(X509_STORE* store, const std::string& pem, bool& hasCrls) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) {
      ++added;
      hasCrls = true;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added > 0;
}

struct ChainResult {
  int Error = X509_V_OK;
  bool UsageOk = false;
};

ChainResult VerifyChain(const TrustStore& trust, X509* leaf, STACK_OF(X509) * untrusted, uint32_t usage,
                        std::optional<time_t> at) {
  ChainResult r;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust.Store.get(), leaf, untrusted) != 1) {
    r.Error = X509_V_ERR_UNSPECIFIED;
    return r;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Level 1 refuses certificates signed with SHA-1 (and keys under 80 bits).
  X509_VERIFY_PARAM_set_auth_level(param, trust.AllowSHA1 ? 0 : 1);
  if (trust.HasCrls) {
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(ctx.get(), at ? IgnoreMissingOrLaterCrl : IgnoreMissingCrl);
  }
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
  if (X509_verify_cert(ctx.get()) != 1) {
    r.Error = X509_STORE_CTX_get_error(ctx.get());
    if (r.Error == X509_V_OK) r.Error = X509_V_ERR_UNSPECIFIED;
    return r;
  }
  r.UsageOk = ChainAllows(X509_STORE_CTX_get0_chain(ctx.get()), usage);
  return r;
}

bool IsSha1(const ASN1_OBJECT* alg) { return OBJ_obj2nid(alg) == NID_sha1; }

// A signature algorithm that names its digest (sha1WithRSAEncryption and the
// like) rather than only the key type.
bool SignsWithSha1(const ASN1_OBJECT* alg) {
  int digest = NID_undef, key = NID_undef;
  return OBJ_find_sigid_algs(OBJ_obj2nid(alg), &digest, &key) == 1 && digest == NID_sha1;
}

// A time-stamp (RFC 3161 token in the unsigned attributes) yields a trusted
// signing time only when its signature, its imprint of our signature and its
// own certificate chain all hold.
std::optional<time_t> ValidTimestamp(PKCS7_SIGNER_INFO* si, const TrustStore& trust) {
  ObjPtr tsOid = Oid(kRfc3161Timestamp);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attr), tsOid.get()) != 0) continue;
    ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(attr, 0);
    if (v == nullptr || v->type != V_ASN1_SEQUENCE) return std::nullopt;
    const unsigned char* p = ASN1_STRING_get0_data(v->value.sequence);
    long len = ASN1_STRING_length(v->value.sequence);
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, len));
    if (!token || !PKCS7_type_is_signed(token.get()) || token->d.sign->contents == nullptr ||
        OBJ_obj2nid(token->d.sign->contents->type) != NID_id_smime_ct_TSTInfo ||
        token->d.sign->contents->d.other == nullptr || token->d.sign->contents->d.other->type != V_ASN1_OCTET_STRING)
      return std::nullopt;
    ASN1_OCTET_STRING* tst = token->d.sign->contents->d.other->value.octet_string;
    if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get())) != 1) return std::nullopt;
    PKCS7_SIGNER_INFO* tsSigner = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0);
    if (!trust.AllowSHA1 &&
        (IsSha1(tsSigner->digest_alg->algorithm) || SignsWithSha1(tsSigner->digest_enc_alg->algorithm)))
      return std::nullopt;
    if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
      return std::nullopt;
    const unsigned char* tp = ASN1_STRING_get0_data(tst);
    TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &tp, ASN1_STRING_length(tst)));
    if (!info) return std::nullopt;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const ASN1_OBJECT* imprintAlg = TS_MSG_IMPRINT_get_algo(imprint)->algorithm;
    const EVP_MD* md = AllowedDigest(imprintAlg);
    std::vector<uint8_t> ours;
    if (md == nullptr || (!trust.AllowSHA1 && IsSha1(imprintAlg)) ||
        !HashBytes(md, ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest)),
                   ours) ||
        !SameBytes(ours, TS_MSG_IMPRINT_get_msg(imprint)))
      return std::nullopt;
    struct tm tm {};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1) return std::nullopt;
    time_t when = timegm(&tm);
    SignerStackPtr signers(PKCS7_get0_signers(token.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1) return std::nullopt;
    ChainResult chain = VerifyChain(trust, sk_X509_value(signers.get(), 0), token->d.sign->cert, XKU_TIMESTAMP, when);
    if (chain.Error != X509_V_OK || !chain.UsageOk) return std::nullopt;
    return when;
  }
  return std::nullopt;
}

// The subject's attributes with canonical type names, for the publisher match.
std::vector<TNameAttribute> SubjectAttributes(X509* cert) {
  std::vector<TNameAttribute> out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const int nid = OBJ_obj2nid(obj);
    std::string type;
    if (nid != NID_undef) {
      type = OBJ_nid2sn(nid);
    } else {
      char oid[128];
      if (OBJ_obj2txt(oid, sizeof oid, obj, 1) <= 0) continue;
      type = oid;
    }
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    // An embedded NUL would let one name pass as another: such a value matches nothing.
    if (value.find('\0') != std::string::npos) value = "\xEF\xBF\xBD";
    out.push_back({CanonicalAttributeType(U(type)), U(value)});
  }
  return out;
}

std::string Sha256Hex(const uint8_t* p, size_t n) {
  std::vector<uint8_t> d;
  if (!HashBytes(EVP_sha256(), p, n, d)) return {};
  std::string hex;
  for (uint8_t b : d) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

// SHA-256 of the certificate and of its public key, as pins name them.
std::vector<std::string> CertificatePins(X509* cert) {
  std::vector<std::string> pins;
  for (int which = 0; which < 2; ++which) {
    unsigned char* der = nullptr;
    const int n = which == 0 ? i2d_X509(cert, &der) : i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n > 0) pins.push_back(Sha256Hex(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  return pins;
}

// Unsigned attributes a signature may carry; anything else is data the
// signature does not cover.
constexpr const char* kAllowedUnsignedAttributes[] = {
    "1.3.6.1.4.1.311.2.4.1",  // a nested signature
    "1.2.840.113549.1.9.6",   // a countersignature
    kRfc3161Timestamp,
};

// The check, step by step; each step either fails the file or leaves what
// the next one needs in the members.
class Checker {
 public:
  Checker(const String& file, const TCodeSignaturePolicy& policy) : FFile(file), FPolicy(policy) {}

  TCodeSignatureResult Run() {
    ERR_clear_error();
    TCodeSignatureResult r = Check();
    ERR_clear_error();
    r.Signer = FSigner;
    r.SignerSubject = FSignerSubject;
    r.Timestamped = FTimestamped;
    return r;
  }

 private:
  using Step = std::optional<TCodeSignatureResult> (Checker::*)();

  TCodeSignatureResult Check() {
    static constexpr Step kSteps[] = {
        &Checker::Policy, &Checker::ImageLayout, &Checker::CertificateRecord, &Checker::Content, &Checker::ImageDigest,
        &Checker::Signer, &Checker::Trust,       &Checker::Publisher,
    };
    for (Step step : kSteps)
      if (std::optional<TCodeSignatureResult> failure = (this->*step)()) return *failure;
    return TCodeSignatureResult{cssValid, String(), String(), String(), false};
  }

  // What is expected: a publisher and the roots to trust.
  std::optional<TCodeSignatureResult> Policy() {
    if (FPolicy.ExpectedPublisher.empty() && FPolicy.PublisherPin.empty())
      return Fail(cssNoPublisher, u"No expected publisher is configured, so no program can be trusted.");
    if (!FPolicy.ExpectedPublisher.empty()) {
      FExpected = ParseDistinguishedName(FPolicy.ExpectedPublisher);
      if (!FExpected)
        return Fail(cssNoPublisher,
                    Format(u"The expected publisher \"%s\" is not a distinguished name such as \"CN=Name,O=Company\".",
                           {FPolicy.ExpectedPublisher}));
    }
    if (!FPolicy.PublisherPin.empty()) {
      FPins = ParsePins(FPolicy.PublisherPin);
      if (!FPins) return Fail(cssNoPublisher, u"The publisher pin is not a SHA-256 fingerprint (64 hex digits).");
    }
    if (FPolicy.CAFile.empty())
      return Fail(cssNoTrustedRoots,
                  u"No trusted root certificates are configured for code signing, so no program can be trusted.");
    return std::nullopt;
  }

  // DOS header, PE signature, COFF and optional header, and where the
  // certificate table is.
  std::optional<TCodeSignatureResult> ImageLayout() {
    if (!FReader.Ok())
      return Fail(cssFileMissing, Format(u"The file \"%s\" does not exist or cannot be read.", {FFile}));
    const FileReader& f = FReader;
    // A field that cannot be read counts as 0, which every check below rejects.
    if (f.Size() < 64 || f.U16(0) != uint16_t(0x5A4D)) return NotExe(u"no MZ header");
    uint32_t pe = f.U32(0x3C).value_or(0);
    if (uint64_t(pe) + 24 > f.Size() || f.U32(pe) != uint32_t(0x00004550)) return NotExe(u"no PE header");
    uint16_t optSize = f.U16(uint64_t(pe) + 20).value_or(0);
    uint64_t opt = uint64_t(pe) + 24;
    if (opt + optSize > f.Size() || optSize < 2) return NotExe(u"the optional header is cut off");
    uint16_t magic = f.U16(opt).value_or(0);
    uint64_t dirs, countField;
    if (magic == 0x10B) {
      dirs = 96;
      countField = 92;
    } else if (magic == 0x20B) {
      dirs = 112;
      countField = 108;
    } else {
      return NotExe(u"unknown optional header type");
    }
    if (optSize < dirs) return NotExe(u"the optional header is too short");
    FHeadersEnd = opt + optSize;
    FChecksumAt = opt + 64;
    uint32_t dirCount = f.U32(opt + countField).value_or(0);
    if (dirCount < 5 || dirs + 5 * 8 > optSize) return Fail(cssUnsigned, Unsigned());
    FEntryAt = opt + dirs + 4 * 8;
    FTableAt = f.U32(FEntryAt).value_or(0);
    FTableSize = f.U32(FEntryAt + 4).value_or(0);
    if (FTableAt == 0 && FTableSize == 0) return Fail(cssUnsigned, Unsigned());
    return std::nullopt;
  }

  // The certificate table: aligned, after the headers, in bounds, the end of
  // the file, and one record holding one DER signature and zero padding.
  std::optional<TCodeSignatureResult> CertificateRecord() {
    const FileReader& f = FReader;
    if (FTableAt == 0 || FTableSize < 8) return Damaged(u"empty certificate table");
    if (FTableAt % 8 != 0) return Damaged(u"misaligned certificate table");
    if (FTableAt < FHeadersEnd) return Damaged(u"the certificate table overlaps the headers");
    if (uint64_t(FTableAt) + FTableSize > f.Size())
      return Damaged(u"the certificate table runs past the end of the file");
    if (uint64_t(FTableAt) + FTableSize < f.Size())
      return Hidden(Format(u"%d bytes follow the certificate table", {f.Size() - FTableAt - FTableSize}));
    if (FTableSize > (64u << 20)) return Damaged(u"the certificate table is too large");
    FTable.resize(FTableSize);
    if (!f.Read(FTableAt, FTable.data(), FTable.size())) return Damaged(u"the certificate table cannot be read");
    const std::vector<uint8_t>& t = FTable;
    uint32_t recordLength = t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24;
    uint16_t revision = static_cast<uint16_t>(t[4] | t[5] << 8);
    uint16_t type = static_cast<uint16_t>(t[6] | t[7] << 8);
    if (revision != 0x0200 || type != 0x0002) return Damaged(u"unsupported certificate record");
    if (recordLength < 8 || recordLength > FTableSize) return Damaged(u"bad certificate record length");
    if (RoundUp8(recordLength) != FTableSize)
      return Hidden(u"the certificate table holds more than its one signature record");
    DerElement der;
    if (!ReadDer(t.data() + 8, recordLength - 8, der) || der.Tag != 0x30)
      return Damaged(u"the signature is not valid DER");
    if (RoundUp8(der.Total() + 8) != recordLength) return Hidden(u"the signature record is longer than its signature");
    if (std::any_of(t.begin() + 8 + static_cast<std::ptrdiff_t>(der.Total()), t.end(),
                    [](uint8_t b) { return b != 0; }))
      return Hidden(u"the padding after the signature is not zero");
    FSignatureSize = der.Total();
    return std::nullopt;
  }

  // PKCS#7 SignedData over an SpcIndirectDataContent naming a PE image and
  // its digest.
  std::optional<TCodeSignatureResult> Content() {
    const unsigned char* p = FTable.data() + 8;
    FPkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(FSignatureSize)));
    if (!FPkcs7 || p != FTable.data() + 8 + FSignatureSize) return Damaged(u"the PKCS#7 structure cannot be read");
    if (!PKCS7_type_is_signed(FPkcs7.get()) || FPkcs7->d.sign->contents == nullptr)
      return Damaged(u"the PKCS#7 structure is not signed data");
    PKCS7* inner = FPkcs7->d.sign->contents;
    if (OBJ_cmp(inner->type, FIndirect.get()) != 0 || inner->d.other == nullptr ||
        inner->d.other->type != V_ASN1_SEQUENCE)
      return Damaged(u"the signed content is not an Authenticode digest");
    const uint8_t* content = ASN1_STRING_get0_data(inner->d.other->value.sequence);
    size_t contentSize = static_cast<size_t>(ASN1_STRING_length(inner->d.other->value.sequence));
    DerElement outer;
    if (!ReadDer(content, contentSize, outer) || outer.Tag != 0x30 || outer.Total() != contentSize)
      return Damaged(u"the Authenticode digest cannot be read");
    // The signed message digest covers the value only, without the outer tag and length.
    FValue = content + outer.HeaderLength;
    FValueSize = outer.Length;
    DerElement attr, oid;
    if (!ReadDer(FValue, FValueSize, attr) || attr.Tag != 0x30 ||
        !ReadDer(FValue + attr.HeaderLength, attr.Length, oid) || oid.Tag != 0x06)
      return Damaged(u"the Authenticode digest cannot be read");
    const unsigned char* op = FValue + attr.HeaderLength;
    ObjPtr dataType(d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oid.Total())));
    ObjPtr peImage = Oid(kSpcPeImageData);
    if (!dataType || OBJ_cmp(dataType.get(), peImage.get()) != 0)
      return Damaged(u"the signature is not made for a program file");
    const unsigned char* dp = FValue + attr.Total();
    FDigestInfo.reset(d2i_X509_SIG(nullptr, &dp, static_cast<long>(FValueSize - attr.Total())));
    if (!FDigestInfo || dp != FValue + FValueSize) return Damaged(u"the Authenticode digest cannot be read");
    return std::nullopt;
  }

  // The image digest leaves out the checksum, the certificate-table entry and the table itself.
  std::optional<TCodeSignatureResult> ImageDigest() {
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* signedDigest = nullptr;
    X509_SIG_get0(FDigestInfo.get(), &alg, &signedDigest);
    const ASN1_OBJECT* algObj = nullptr;
    X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
    const EVP_MD* md = AllowedDigest(algObj);
    if (md == nullptr) return Damaged(u"the file digest uses an algorithm that is not accepted");
    if (IsSha1(algObj) && !FPolicy.AllowSHA1) return WeakAlgorithm(u"its file digest");
    const FileReader& f = FReader;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> image(EVP_MAX_MD_SIZE);
    unsigned int imageLen = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || !f.Digest(ctx.get(), 0, FChecksumAt) ||
        !f.Digest(ctx.get(), FChecksumAt + 4, FEntryAt) || !f.Digest(ctx.get(), FEntryAt + 8, FTableAt) ||
        EVP_DigestFinal_ex(ctx.get(), image.data(), &imageLen) != 1)
      return Fail(cssFileMissing, Format(u"The file \"%s\" cannot be read.", {FFile}));
    image.resize(imageLen);
    if (!SameBytes(image, signedDigest))
      return Fail(cssTampered, Format(u"The file \"%s\" was changed after it was signed.", {FFile}));
    return std::nullopt;
  }

  // One signer, with authenticated attributes naming our content and
  // digesting it, no unsigned data beyond nested signatures and time stamps,
  // and a signature that verifies.
  std::optional<TCodeSignatureResult> Signer() {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(FPkcs7.get());
    if (sk_PKCS7_SIGNER_INFO_num(infos) != 1) return Damaged(u"there must be exactly one signer");
    FSignerInfo = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    ASN1_TYPE* ct = PKCS7_get_signed_attribute(FSignerInfo, NID_pkcs9_contentType);
    if (ct == nullptr || ct->type != V_ASN1_OBJECT || OBJ_cmp(ct->value.object, FIndirect.get()) != 0)
      return Damaged(u"the signed attributes do not name the Authenticode content");
    FSigners.reset(PKCS7_get0_signers(FPkcs7.get(), nullptr, 0));
    if (!FSigners || sk_X509_num(FSigners.get()) != 1) return Damaged(u"the signer's certificate is missing");
    FSignerCert = sk_X509_value(FSigners.get(), 0);
    FSigner = U(CommonName(FSignerCert));
    FSignerSubject = FormatDistinguishedName(SubjectAttributes(FSignerCert));
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(FSignerInfo->unauth_attr); ++i) {
      const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(FSignerInfo->unauth_attr, i));
      if (std::none_of(std::begin(kAllowedUnsignedAttributes), std::end(kAllowedUnsignedAttributes),
                       [&](const char* allowed) { return OBJ_cmp(type, Oid(allowed).get()) == 0; })) {
        char oid[128] = "?";
        OBJ_obj2txt(oid, sizeof oid, type, 1);
        return Hidden(Format(u"an unsigned attribute %s that is neither a nested signature nor a time stamp",
                             {Utf8ToString(oid)}));
      }
    }
    if (!FPolicy.AllowSHA1 &&
        (IsSha1(FSignerInfo->digest_alg->algorithm) || SignsWithSha1(FSignerInfo->digest_enc_alg->algorithm)))
      return WeakAlgorithm(u"its signature");
    if (!MessageDigestMatches(FSignerInfo, FValue, FValueSize)) return BadSignature();
    // Authenticode names exactly one digest algorithm here. Anything else is
    // refused before the library's verification, which on an algorithm it
    // cannot set up fails without releasing its copy of the content.
    const STACK_OF(X509_ALGOR)* digestAlgorithms = FPkcs7->d.sign->md_algs;
    if (sk_X509_ALGOR_num(digestAlgorithms) != 1 ||
        AllowedDigest(sk_X509_ALGOR_value(digestAlgorithms, 0)->algorithm) == nullptr)
      return Damaged(u"the signature must name one accepted digest algorithm");
    BioPtr data(BIO_new_mem_buf(FValue, static_cast<int>(FValueSize)));
    if (!data || PKCS7_verify(FPkcs7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
      return BadSignature();
    return std::nullopt;
  }

  // Chain to a configured root, now or, failing that for a lapsed
  // certificate, at a time vouched for by a valid time stamp.
  std::optional<TCodeSignatureResult> Trust() {
    if (std::optional<TCodeSignatureResult> failure = LoadRoots()) return failure;
    STACK_OF(X509)* shipped = FPkcs7->d.sign->cert;
    ChainResult chain = VerifyChain(FTrust, FSignerCert, shipped, XKU_CODE_SIGN, std::nullopt);
    if (chain.Error == X509_V_ERR_CERT_HAS_EXPIRED || chain.Error == X509_V_ERR_CERT_NOT_YET_VALID) {
      if (std::optional<time_t> when = ValidTimestamp(FSignerInfo, FTrust)) {
        FTimestamped = true;
        chain = VerifyChain(FTrust, FSignerCert, shipped, XKU_CODE_SIGN, *when);
      }
    }
    if (chain.Error == X509_V_ERR_CERT_REVOKED)
      return Fail(cssRevoked,
                  Format(u"A certificate of the signature of \"%s\" has been revoked by its issuer.", {FFile}));
    if (chain.Error == X509_V_ERR_CA_MD_TOO_WEAK || chain.Error == X509_V_ERR_EE_KEY_TOO_SMALL ||
        chain.Error == X509_V_ERR_CA_KEY_TOO_SMALL)
      return WeakAlgorithm(u"a certificate of its chain");
    if (chain.Error != X509_V_OK) return Untrusted(U(X509_verify_cert_error_string(chain.Error)));
    if (!chain.UsageOk)
      return Fail(cssNotForCodeSigning,
                  Format(u"The certificate that signed \"%s\" is not meant for code signing.", {FFile}));
    return std::nullopt;
  }

  // The configured roots and CRLs, read only from a file (or folder) that
  // nobody else can change.
  std::optional<TCodeSignatureResult> LoadRoots() {
    FTrust.Store.reset(X509_STORE_new());
    FTrust.AllowSHA1 = FPolicy.AllowSHA1;
    if (!FTrust.Store) return Untrusted(u"no certificate store");
    std::vector<std::pair<String, std::string>> files;
    try {
      if (DirectoryExists(FPolicy.CAFile))
        files = ReadProtectedFolder(FPolicy.CAFile, u"trusted certificates folder", kMaxTrustedBytes);
      else
        files.emplace_back(FPolicy.CAFile, ReadProtectedFile(FPolicy.CAFile, u"trusted certificates file",
                                                             frNoChangesByOthers, kMaxTrustedBytes));
    } catch (const EUnsafeFileError& e) {
      return Fail(cssNoTrustedRoots, e.Message());
    }
    bool any = false;
    for (const auto& file : files) any = AddPem(FTrust.Store.get(), file.second, FTrust.HasCrls) || any;
    if (!any)
      return Fail(cssNoTrustedRoots,
                  Format(u"The trusted certificates file \"%s\" holds no certificate.", {FPolicy.CAFile}));
    return std::nullopt;
  }

  // A valid chain proves only that the CA knows the signer; it must be the
  // expected one, by its whole name, by its pinned certificate or key, or both.
  std::optional<TCodeSignatureResult> Publisher() {
    if (FExpected && !SubjectMatches(*FExpected, SubjectAttributes(FSignerCert)))
      return Fail(cssOtherPublisher,
                  Format(u"The file \"%s\" is signed by \"%s\", not by the expected publisher \"%s\".",
                         {FFile, FSignerSubject, FPolicy.ExpectedPublisher}));
    if (FPins) {
      const std::vector<std::string> have = CertificatePins(FSignerCert);
      const bool pinned = std::any_of(FPins->begin(), FPins->end(), [&](const std::string& pin) {
        return std::find(have.begin(), have.end(), pin) != have.end();
      });
      if (!pinned)
        return Fail(
            cssOtherPublisher,
            Format(u"The file \"%s\" is signed by \"%s\", whose certificate matches no configured publisher pin.",
                   {FFile, FSignerSubject}));
    }
    return std::nullopt;
  }

  TCodeSignatureResult Fail(TCodeSignatureStatus s, const String& text) {
    TCodeSignatureResult r;
    r.Status = s;
    r.Message = text;
    return r;
  }
  TCodeSignatureResult NotExe(const char16_t* why) {
    return Fail(cssNotExecutable, Format(u"The file \"%s\" is not a valid Windows program (%s).", {FFile, why}));
  }
  TCodeSignatureResult Damaged(const String& why) {
    return Fail(cssMalformed, Format(u"The digital signature of \"%s\" is damaged (%s).", {FFile, why}));
  }
  TCodeSignatureResult Hidden(const String& why) {
    return Fail(cssHiddenData,
                Format(u"The file \"%s\" carries data its digital signature does not cover (%s).", {FFile, why}));
  }
  TCodeSignatureResult WeakAlgorithm(const String& where) {
    return Fail(cssWeakAlgorithm, Format(u"The signature of \"%s\" uses SHA-1 in %s, which is not accepted "
                                         u"(AllowSHA1 permits it for a legacy publisher).",
                                         {FFile, where}));
  }
  String Unsigned() const { return Format(u"The file \"%s\" has no digital signature.", {FFile}); }
  TCodeSignatureResult BadSignature() {
    return Fail(cssBadSignature, Format(u"The digital signature of \"%s\" does not verify.", {FFile}));
  }
  TCodeSignatureResult Untrusted(const String& why) {
    return Fail(cssUntrusted,
                Format(u"The signature of \"%s\" does not lead to a trusted certificate (%s).", {FFile, why}));
  }

  String FFile;
  const TCodeSignaturePolicy& FPolicy;
  FileReader FReader{StringToUtf8(FFile)};
  ObjPtr FIndirect = Oid(kSpcIndirectData);
  std::optional<std::vector<TNameAttribute>> FExpected;
  std::optional<std::vector<std::string>> FPins;
  // Image layout.
  uint64_t FHeadersEnd = 0, FChecksumAt = 0, FEntryAt = 0;
  uint32_t FTableAt = 0, FTableSize = 0;
  // Certificate record and content.
  std::vector<uint8_t> FTable;
  size_t FSignatureSize = 0;
  Pkcs7Ptr FPkcs7;
  const uint8_t* FValue = nullptr;  // the signed Authenticode value, inside FPkcs7
  size_t FValueSize = 0;
  X509SigPtr FDigestInfo;
  // Signer and trust.
  PKCS7_SIGNER_INFO* FSignerInfo = nullptr;
  SignerStackPtr FSigners;
  X509* FSignerCert = nullptr;
  TrustStore FTrust;
  String FSigner, FSignerSubject;
  bool FTimestamped = false;
};

}  // namespace

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy) {
  return Checker(FileName, Policy).Run();
}

}  // namespace vlk
