#include "platform/os/CodeSignature.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

std::string Rfc2253Subject(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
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

struct ChainResult {
  int Error = X509_V_OK;
  bool UsageOk = false;
};

ChainResult VerifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted, uint32_t usage,
                        std::optional<time_t> at) {
  ChainResult r;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) {
    r.Error = X509_V_ERR_UNSPECIFIED;
    return r;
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

// The data signed by a PKCS#7 signer: its messageDigest covers these bytes.
bool MessageDigestMatches(PKCS7_SIGNER_INFO* si, const uint8_t* data, size_t n) {
  const EVP_MD* md = AllowedDigest(si->digest_alg->algorithm);
  ASN1_OCTET_STRING* signedDigest = PKCS7_digest_from_attributes(si->auth_attr);
  if (md == nullptr || signedDigest == nullptr) return false;
  std::vector<uint8_t> digest;
  return HashBytes(md, data, n, digest) && SameBytes(digest, signedDigest);
}

// A time-stamp (RFC 3161 token in the unsigned attributes) yields a trusted
// signing time only when its signature, its imprint of our signature and its
// own certificate chain all hold.
std::optional<time_t> ValidTimestamp(PKCS7_SIGNER_INFO* si, X509_STORE* store) {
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
    if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
      return std::nullopt;
    const unsigned char* tp = ASN1_STRING_get0_data(tst);
    TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &tp, ASN1_STRING_length(tst)));
    if (!info) return std::nullopt;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const EVP_MD* md = AllowedDigest(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
    std::vector<uint8_t> ours;
    if (md == nullptr ||
        !HashBytes(md, ASN1_STRING_get0_data(si->enc_digest), static_cast<size_t>(ASN1_STRING_length(si->enc_digest)),
                   ours) ||
        !SameBytes(ours, TS_MSG_IMPRINT_get_msg(imprint)))
      return std::nullopt;
    struct tm tm {};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1) return std::nullopt;
    time_t when = timegm(&tm);
    SignerStackPtr signers(PKCS7_get0_signers(token.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1) return std::nullopt;
    ChainResult chain = VerifyChain(store, sk_X509_value(signers.get(), 0), token->d.sign->cert, XKU_TIMESTAMP, when);
    if (chain.Error != X509_V_OK || !chain.UsageOk) return std::nullopt;
    return when;
  }
  return std::nullopt;
}

class Checker {
 public:
  Checker(const String& file, const TCodeSignaturePolicy& policy) : FFile(file), FPolicy(policy) {}

  TCodeSignatureResult Run() {
    ERR_clear_error();
    TCodeSignatureResult r = Check();
    ERR_clear_error();
    r.Signer = FSigner;
    r.Timestamped = FTimestamped;
    return r;
  }

 private:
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

  TCodeSignatureResult Check() {
    if (FPolicy.ExpectedPublisher.empty())
      return Fail(cssNoPublisher, u"No expected publisher is configured, so no program can be trusted.");
    FileReader f(StringToUtf8(FFile));
    if (!f.Ok()) return Fail(cssFileMissing, Format(u"The file \"%s\" does not exist or cannot be read.", {FFile}));

    // DOS header, PE signature, COFF and optional header.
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
    const uint64_t checksumAt = opt + 64;
    uint32_t dirCount = f.U32(opt + countField).value_or(0);
    if (dirCount < 5 || dirs + 5 * 8 > optSize) return Fail(cssUnsigned, Unsigned());
    const uint64_t entryAt = opt + dirs + 4 * 8;
    uint32_t tableAt = f.U32(entryAt).value_or(0), tableSize = f.U32(entryAt + 4).value_or(0);
    if (tableAt == 0 && tableSize == 0) return Fail(cssUnsigned, Unsigned());

    // Certificate table: aligned, after the headers, in bounds, and the end of the file.
    if (tableAt == 0 || tableSize < 8) return Damaged(u"empty certificate table");
    if (tableAt % 8 != 0) return Damaged(u"misaligned certificate table");
    if (tableAt < opt + optSize) return Damaged(u"the certificate table overlaps the headers");
    if (uint64_t(tableAt) + tableSize > f.Size())
      return Damaged(u"the certificate table runs past the end of the file");
    if (uint64_t(tableAt) + tableSize < f.Size())
      return Hidden(Format(u"%d bytes follow the certificate table", {f.Size() - tableAt - tableSize}));
    if (tableSize > (64u << 20)) return Damaged(u"the certificate table is too large");
    std::vector<uint8_t> table(tableSize);
    if (!f.Read(tableAt, table.data(), table.size())) return Damaged(u"the certificate table cannot be read");
    uint32_t recordLength = table[0] | table[1] << 8 | table[2] << 16 | uint32_t(table[3]) << 24;
    uint16_t revision = static_cast<uint16_t>(table[4] | table[5] << 8);
    uint16_t type = static_cast<uint16_t>(table[6] | table[7] << 8);
    if (revision != 0x0200 || type != 0x0002) return Damaged(u"unsupported certificate record");
    if (recordLength < 8 || recordLength > tableSize) return Damaged(u"bad certificate record length");
    if (RoundUp8(recordLength) != tableSize)
      return Hidden(u"the certificate table holds more than its one signature record");
    DerElement der;
    if (!ReadDer(table.data() + 8, recordLength - 8, der) || der.Tag != 0x30)
      return Damaged(u"the signature is not valid DER");
    if (RoundUp8(der.Total() + 8) != recordLength) return Hidden(u"the signature record is longer than its signature");
    if (std::any_of(table.begin() + 8 + static_cast<std::ptrdiff_t>(der.Total()), table.end(),
                    [](uint8_t b) { return b != 0; }))
      return Hidden(u"the padding after the signature is not zero");

    // PKCS#7 SignedData over an SpcIndirectDataContent.
    const unsigned char* p = table.data() + 8;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.Total())));
    if (!p7 || p != table.data() + 8 + der.Total()) return Damaged(u"the PKCS#7 structure cannot be read");
    if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign->contents == nullptr)
      return Damaged(u"the PKCS#7 structure is not signed data");
    ObjPtr indirect = Oid(kSpcIndirectData);
    PKCS7* inner = p7->d.sign->contents;
    if (OBJ_cmp(inner->type, indirect.get()) != 0 || inner->d.other == nullptr ||
        inner->d.other->type != V_ASN1_SEQUENCE)
      return Damaged(u"the signed content is not an Authenticode digest");
    const uint8_t* content = ASN1_STRING_get0_data(inner->d.other->value.sequence);
    size_t contentSize = static_cast<size_t>(ASN1_STRING_length(inner->d.other->value.sequence));
    DerElement outer;
    if (!ReadDer(content, contentSize, outer) || outer.Tag != 0x30 || outer.Total() != contentSize)
      return Damaged(u"the Authenticode digest cannot be read");
    // The signed message digest covers the value only, without the outer tag and length.
    const uint8_t* value = content + outer.HeaderLength;
    const size_t valueSize = outer.Length;
    DerElement attr, oid;
    if (!ReadDer(value, valueSize, attr) || attr.Tag != 0x30 || !ReadDer(value + attr.HeaderLength, attr.Length, oid) ||
        oid.Tag != 0x06)
      return Damaged(u"the Authenticode digest cannot be read");
    const unsigned char* op = value + attr.HeaderLength;
    ObjPtr dataType(d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oid.Total())));
    ObjPtr peImage = Oid(kSpcPeImageData);
    if (!dataType || OBJ_cmp(dataType.get(), peImage.get()) != 0)
      return Damaged(u"the signature is not made for a program file");
    const unsigned char* dp = value + attr.Total();
    X509SigPtr digestInfo(d2i_X509_SIG(nullptr, &dp, static_cast<long>(valueSize - attr.Total())));
    if (!digestInfo || dp != value + valueSize) return Damaged(u"the Authenticode digest cannot be read");
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* signedDigest = nullptr;
    X509_SIG_get0(digestInfo.get(), &alg, &signedDigest);
    const ASN1_OBJECT* algObj = nullptr;
    X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
    const EVP_MD* md = AllowedDigest(algObj);
    if (md == nullptr) return Damaged(u"the file digest uses an algorithm that is not accepted");

    // The image digest leaves out the checksum, the certificate-table entry and the table itself.
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> image(EVP_MAX_MD_SIZE);
    unsigned int imageLen = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || !f.Digest(ctx.get(), 0, checksumAt) ||
        !f.Digest(ctx.get(), checksumAt + 4, entryAt) || !f.Digest(ctx.get(), entryAt + 8, tableAt) ||
        EVP_DigestFinal_ex(ctx.get(), image.data(), &imageLen) != 1)
      return Fail(cssFileMissing, Format(u"The file \"%s\" cannot be read.", {FFile}));
    image.resize(imageLen);
    if (!SameBytes(image, signedDigest))
      return Fail(cssTampered, Format(u"The file \"%s\" was changed after it was signed.", {FFile}));

    // One signer, with authenticated attributes naming our content and digesting it.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (sk_PKCS7_SIGNER_INFO_num(infos) != 1) return Damaged(u"there must be exactly one signer");
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (ct == nullptr || ct->type != V_ASN1_OBJECT || OBJ_cmp(ct->value.object, indirect.get()) != 0)
      return Damaged(u"the signed attributes do not name the Authenticode content");
    SignerStackPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1) return Damaged(u"the signer's certificate is missing");
    X509* signer = sk_X509_value(signers.get(), 0);
    FSigner = U(CommonName(signer));
    if (!MessageDigestMatches(si, value, valueSize)) return BadSignature();
    // Authenticode names exactly one digest algorithm here. Anything else is
    // refused before the library's verification, which on an algorithm it
    // cannot set up fails without releasing its copy of the content.
    const STACK_OF(X509_ALGOR)* digestAlgorithms = p7->d.sign->md_algs;
    if (sk_X509_ALGOR_num(digestAlgorithms) != 1 ||
        AllowedDigest(sk_X509_ALGOR_value(digestAlgorithms, 0)->algorithm) == nullptr)
      return Damaged(u"the signature must name one accepted digest algorithm");
    BioPtr data(BIO_new_mem_buf(value, static_cast<int>(valueSize)));
    if (!data || PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
      return BadSignature();

    // Chain to a trusted root, now or, failing that for a lapsed certificate,
    // at a time vouched for by a valid time stamp.
    StorePtr store(X509_STORE_new());
    if (!store) return Untrusted(u"no certificate store");
    if (FPolicy.UseSystemStore) X509_STORE_set_default_paths(store.get());
    if (!FPolicy.CAFile.empty() && X509_STORE_load_file(store.get(), StringToUtf8(FPolicy.CAFile).c_str()) != 1)
      return Untrusted(Format(u"the trusted certificates file \"%s\" cannot be read", {FPolicy.CAFile}));
    ChainResult chain = VerifyChain(store.get(), signer, p7->d.sign->cert, XKU_CODE_SIGN, std::nullopt);
    if (chain.Error == X509_V_ERR_CERT_HAS_EXPIRED || chain.Error == X509_V_ERR_CERT_NOT_YET_VALID) {
      if (std::optional<time_t> when = ValidTimestamp(si, store.get())) {
        FTimestamped = true;
        chain = VerifyChain(store.get(), signer, p7->d.sign->cert, XKU_CODE_SIGN, *when);
      }
    }
    if (chain.Error != X509_V_OK) return Untrusted(U(X509_verify_cert_error_string(chain.Error)));
    if (!chain.UsageOk)
      return Fail(cssNotForCodeSigning,
                  Format(u"The certificate that signed \"%s\" is not meant for code signing.", {FFile}));

    // A valid chain proves only that the CA knows the signer; it must be the expected one.
    const String& want = FPolicy.ExpectedPublisher;
    String have = want.find(u'=') != String::npos ? U(Rfc2253Subject(signer)) : FSigner;
    if (have.empty() || have != want)
      return Fail(
          cssOtherPublisher,
          Format(u"The file \"%s\" is signed by \"%s\", not by the expected publisher \"%s\".", {FFile, have, want}));
    return TCodeSignatureResult{cssValid, String(), String(), false};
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
  String FSigner;
  bool FTimestamped = false;
};

}  // namespace

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy) {
  return Checker(FileName, Policy).Run();
}

}  // namespace vlk
