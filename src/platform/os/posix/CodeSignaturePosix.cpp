// The Authenticode check's cryptography on Linux, with OpenSSL: the PKCS#7
// signature, the image digest, the chain to the configured roots with their
// CRLs, and RFC 3161 time stamps.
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

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/CodeSignatureHost.h"
#include "platform/os/SafeFiles.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/OwnedPtr.h"

namespace vlk {
namespace {

// ---- RAII for the OpenSSL objects we hold ------------------------------------
using Pkcs7Ptr = OwnedPtr<PKCS7, PKCS7_free>;
using BioPtr = OwnedPtr<BIO, BIO_free_all>;
using StorePtr = OwnedPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OwnedPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509SigPtr = OwnedPtr<X509_SIG, X509_SIG_free>;
using TstInfoPtr = OwnedPtr<TS_TST_INFO, TS_TST_INFO_free>;
using MdCtxPtr = OwnedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ObjPtr = OwnedPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
struct SignerStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates belong to the PKCS#7
};
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), SignerStackDeleter>;

ObjPtr Oid(const char* text) { return ObjPtr(OBJ_txt2obj(text, 1)); }

String U(const std::string& s) { return Utf8ToString(s); }

// An object identifier as dotted text, for the shared algorithm rules.
std::string OidOf(const ASN1_OBJECT* o) {
  char text[128];
  const int n = OBJ_obj2txt(text, sizeof text, o, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return {};
  return text;
}

// The digest of an algorithm the shared rules accept; MD5 and unknown
// algorithms are not.
const EVP_MD* AllowedDigest(const ASN1_OBJECT* alg) {
  const std::optional<TSignatureDigest> digest = AcceptedDigest(OidOf(alg));
  if (!digest) return nullptr;
  switch (*digest) {
    case sdSha1:
      return EVP_sha1();
    case sdSha256:
      return EVP_sha256();
    case sdSha384:
      return EVP_sha384();
    case sdSha512:
      return EVP_sha512();
  }
  return nullptr;
}

bool IsSha1(const ASN1_OBJECT* alg) { return AcceptedDigest(OidOf(alg)) == sdSha1; }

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

// A time-stamp (RFC 3161 token in the unsigned attributes) yields a trusted
// signing time only when its signature, its imprint of our signature and its
// own certificate chain all hold.
std::optional<time_t> ValidTimestamp(PKCS7_SIGNER_INFO* si, const TrustStore& trust) {
  ObjPtr tsOid = Oid(kOidRfc3161Timestamp);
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
        (IsSha1(tsSigner->digest_alg->algorithm) || SignsWithSha1(OidOf(tsSigner->digest_enc_alg->algorithm))))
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
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1) <= 0) continue;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) continue;
    std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    out.push_back({AttributeTypeForOid(oid), SubjectValueText(value)});
  }
  return out;
}

std::string Sha256Hex(const uint8_t* p, size_t n) {
  std::vector<uint8_t> d;
  if (!HashBytes(EVP_sha256(), p, n, d)) return {};
  return HexOfBytes(d.data(), d.size());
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

// The host steps of the check on OpenSSL's objects.
class TOpenSslCheck : public TSignatureCheck {
 public:
  using TSignatureCheck::TSignatureCheck;

 private:
  // PKCS#7 SignedData over an SpcIndirectDataContent naming a PE image and
  // its digest.
  TFailure Content() override {
    const unsigned char* p = Signature();
    FPkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(SignatureSize())));
    if (!FPkcs7 || p != Signature() + SignatureSize()) return Damaged(u"the PKCS#7 structure cannot be read");
    if (!PKCS7_type_is_signed(FPkcs7.get()) || FPkcs7->d.sign->contents == nullptr)
      return Damaged(u"the PKCS#7 structure is not signed data");
    PKCS7* inner = FPkcs7->d.sign->contents;
    if (OBJ_cmp(inner->type, FIndirect.get()) != 0 || inner->d.other == nullptr ||
        inner->d.other->type != V_ASN1_SEQUENCE)
      return Damaged(u"the signed content is not an Authenticode digest");
    const uint8_t* content = ASN1_STRING_get0_data(inner->d.other->value.sequence);
    size_t contentSize = static_cast<size_t>(ASN1_STRING_length(inner->d.other->value.sequence));
    TDerElement outer;
    if (!ReadDer(content, contentSize, outer) || outer.Tag != 0x30 || outer.Total() != contentSize)
      return Damaged(u"the Authenticode digest cannot be read");
    // The signed message digest covers the value only, without the outer tag and length.
    FValue = content + outer.HeaderLength;
    FValueSize = outer.Length;
    TDerElement attr, oid;
    if (!ReadDer(FValue, FValueSize, attr) || attr.Tag != 0x30 ||
        !ReadDer(FValue + attr.HeaderLength, attr.Length, oid) || oid.Tag != 0x06)
      return Damaged(u"the Authenticode digest cannot be read");
    if (OidText(FValue + attr.HeaderLength + oid.HeaderLength, oid.Length) != kOidSpcPeImageData)
      return Damaged(u"the signature is not made for a program file");
    const unsigned char* dp = FValue + attr.Total();
    FDigestInfo.reset(d2i_X509_SIG(nullptr, &dp, static_cast<long>(FValueSize - attr.Total())));
    if (!FDigestInfo || dp != FValue + FValueSize) return Damaged(u"the Authenticode digest cannot be read");
    return std::nullopt;
  }

  // The image digest leaves out the checksum, the certificate-table entry and the table itself.
  TFailure ImageDigest() override {
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* signedDigest = nullptr;
    X509_SIG_get0(FDigestInfo.get(), &alg, &signedDigest);
    const ASN1_OBJECT* algObj = nullptr;
    X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
    const EVP_MD* md = AllowedDigest(algObj);
    if (md == nullptr) return Damaged(u"the file digest uses an algorithm that is not accepted");
    if (IsSha1(algObj) && !FPolicy.AllowSHA1) return WeakAlgorithm(u"its file digest");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> image(EVP_MAX_MD_SIZE);
    unsigned int imageLen = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        !FeedImage([&](const uint8_t* p, size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; }) ||
        EVP_DigestFinal_ex(ctx.get(), image.data(), &imageLen) != 1)
      return Unreadable();
    image.resize(imageLen);
    if (!SameBytes(image, signedDigest)) return Tampered();
    return std::nullopt;
  }

  // One signer, with authenticated attributes naming our content and
  // digesting it, no unsigned data beyond nested signatures and time stamps,
  // and a signature that verifies.
  TFailure Signer() override {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(FPkcs7.get());
    if (sk_PKCS7_SIGNER_INFO_num(infos) != 1) return Damaged(u"there must be exactly one signer");
    FSignerInfo = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    ASN1_TYPE* ct = PKCS7_get_signed_attribute(FSignerInfo, NID_pkcs9_contentType);
    if (ct == nullptr || ct->type != V_ASN1_OBJECT || OBJ_cmp(ct->value.object, FIndirect.get()) != 0)
      return Damaged(u"the signed attributes do not name the Authenticode content");
    FSigners.reset(PKCS7_get0_signers(FPkcs7.get(), nullptr, 0));
    if (!FSigners || sk_X509_num(FSigners.get()) != 1) return Damaged(u"the signer's certificate is missing");
    FSignerCert = sk_X509_value(FSigners.get(), 0);
    NameSigner();
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(FSignerInfo->unauth_attr); ++i) {
      const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(FSignerInfo->unauth_attr, i));
      std::string oid = OidOf(type);
      if (oid.empty()) oid = "?";
      if (!IsAllowedUnsignedAttribute(oid))
        return Hidden(Format(u"an unsigned attribute %s that is neither a nested signature nor a time stamp",
                             {Utf8ToString(oid)}));
    }
    if (!FPolicy.AllowSHA1 &&
        (IsSha1(FSignerInfo->digest_alg->algorithm) || SignsWithSha1(OidOf(FSignerInfo->digest_enc_alg->algorithm))))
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

  TFailure TakeRoots(const std::vector<std::pair<String, std::string>>& Files) override {
    FTrust.Store.reset(X509_STORE_new());
    FTrust.AllowSHA1 = FPolicy.AllowSHA1;
    if (!FTrust.Store) return Untrusted(u"no certificate store");
    bool any = false;
    for (const auto& file : Files) any = AddPem(FTrust.Store.get(), file.second, FTrust.HasCrls) || any;
    if (!any) return NoCertificates();
    return std::nullopt;
  }

  TChainResult ChainAt(std::optional<int64_t> At) override {
    const ChainResult chain = VerifyChain(FTrust, FSignerCert, FPkcs7->d.sign->cert, XKU_CODE_SIGN,
                                          At ? std::optional<time_t>(static_cast<time_t>(*At)) : std::nullopt);
    TChainResult r;
    switch (chain.Error) {
      case X509_V_OK:
        r.Verdict = chain.UsageOk ? cvOk : cvNotForUsage;
        return r;
      case X509_V_ERR_CERT_REVOKED:
        r.Verdict = cvRevoked;
        return r;
      case X509_V_ERR_CA_MD_TOO_WEAK:
      case X509_V_ERR_EE_KEY_TOO_SMALL:
      case X509_V_ERR_CA_KEY_TOO_SMALL:
        r.Verdict = cvWeak;
        return r;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        r.Verdict = cvExpired;
        break;
      default:
        r.Verdict = cvUntrusted;
        break;
    }
    r.Why = U(X509_verify_cert_error_string(chain.Error));
    return r;
  }

  std::optional<int64_t> TimestampTime() override {
    const std::optional<time_t> when = ValidTimestamp(FSignerInfo, FTrust);
    if (!when) return std::nullopt;
    return static_cast<int64_t>(*when);
  }

  std::vector<TNameAttribute> SignerSubject() override { return SubjectAttributes(FSignerCert); }
  std::vector<std::string> SignerPins() override { return CertificatePins(FSignerCert); }

  ObjPtr FIndirect = Oid(kOidSpcIndirectData);
  Pkcs7Ptr FPkcs7;
  const uint8_t* FValue = nullptr;  // the signed Authenticode value, inside FPkcs7
  size_t FValueSize = 0;
  X509SigPtr FDigestInfo;
  PKCS7_SIGNER_INFO* FSignerInfo = nullptr;
  SignerStackPtr FSigners;
  X509* FSignerCert = nullptr;
  TrustStore FTrust;
};

}  // namespace

namespace {
TCodeSignatureResult RunCheck(const String& FileName, const TCodeSignaturePolicy& Policy, intptr_t Handle) {
  // OpenSSL's error queue is per thread; what one check leaves there must
  // not show up in the next one.
  ERR_clear_error();
  TCodeSignatureResult r = TOpenSslCheck(FileName, Policy, Handle).Run();
  ERR_clear_error();
  return r;
}
}  // namespace

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy) {
  return RunCheck(FileName, Policy, -1);
}

TCodeSignatureResult CheckCodeSignature(const TProgramFile& Program, const TCodeSignaturePolicy& Policy) {
  return RunCheck(Program.FileName(), Policy, Program.Handle());
}

}  // namespace vlk
