// The Authenticode check's cryptography on Windows, with the system's own
// services. WinVerifyTrust checks the image digest and the signature, and on
// Windows also decides against the system's own policy (its roots, what it
// was told to distrust); its verdict must be a pass. It does not know which
// roots and which publisher the updater's configuration names, and under
// Wine it decides nothing about trust at all, so the check always goes on to
// its own: the message services read the signer and its attributes, the
// chain engine builds the chain with the configured roots as an extra store,
// and then the rules of every host apply to it: the chain must end at a
// configured root, certificates signed with SHA-1 are refused unless
// allowed, a lapsed certificate counts only at a time vouched for by a valid
// time stamp (whose time our own code reads), CRLs among the configured
// roots are checked, and the leaf must be meant for code signing.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/CodeSignatureHost.h"
#include "platform/os/SafeFiles.h"
#include "platform/os/win32/OsBridge.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"

namespace vlk {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr uint32_t kCertRevoked = 0x800B010C;       // CERT_E_REVOKED
constexpr uint32_t kExplicitDistrust = 0x800B0111;  // TRUST_E_EXPLICIT_DISTRUST
// Chain errors the rules below decide themselves (the configured roots are
// not the system's; usage and revocation are checked our way) or that say
// only that nothing was looked up.
constexpr uint32_t kLeftToUs = win32::kChainUntrustedRoot | win32::kChainNotValidForUsage | win32::kChainRevoked |
                               win32::kChainRevocationUnknown | win32::kChainOfflineRevocation;

std::u16string DigestName(TSignatureDigest d) {
  switch (d) {
    case sdSha1:
      return u"SHA1";
    case sdSha256:
      return u"SHA256";
    case sdSha384:
      return u"SHA384";
    case sdSha512:
      return u"SHA512";
  }
  return u"SHA256";
}

std::string Hex(const Bytes& b) { return HexOfBytes(b.data(), b.size()); }

// The content's value without its own tag and length (a SEQUENCE for
// Authenticode's content, an OCTET STRING around a time stamp's): the
// signer's messageDigest covers these bytes. The system gives the content
// with or without them.
Bytes ContentValue(const Bytes& content, uint8_t tag) {
  TDerElement e;
  if (ReadDer(content.data(), content.size(), e) && e.Tag == tag && e.Total() == content.size())
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(e.HeaderLength), content.end());
  return content;
}

std::optional<Bytes> Digest(TSignatureDigest d, const Bytes& data) {
  return win32::HostHash(DigestName(d), data.data(), data.size());
}

struct TTrust {
  std::vector<Bytes> Roots;
  std::vector<Bytes> Crls;
  bool AllowSHA1 = false;
};

// Extended key usage rules: the leaf must name the purpose (and may sign, if
// it says what it may do); a CA that restricts its usages must allow it.
bool ChainAllows(const win32::HostChain& chain, const std::string& usage) {
  for (size_t i = 0; i < chain.Elements.size(); ++i) {
    const win32::HostChainElement& c = chain.Elements[i];
    const auto& ekus = c.ExtendedKeyUsages;
    const bool names = std::find(ekus.begin(), ekus.end(), usage) != ekus.end();
    if (i == 0) {
      if (!c.HasExtendedKeyUsage || !names) return false;
      if (c.HasKeyUsage && !c.DigitalSignature) return false;
    } else if (c.HasExtendedKeyUsage && !names &&
               std::find(ekus.begin(), ekus.end(), kOidAnyExtendedKeyUsage) == ekus.end()) {
      return false;
    }
  }
  return true;
}

TChainResult Evaluate(const win32::HostChain& chain, const TTrust& trust, const std::string& usage,
                      std::optional<int64_t> at) {
  TChainResult r;
  if (!chain.Ok || chain.Elements.empty()) {
    r.Why = u"the chain cannot be built: " + SysErrorMessage(static_cast<int>(chain.Error));
    return r;
  }
  const win32::HostChainElement& root = chain.Elements.back();
  if (!root.SelfSigned || std::find(trust.Roots.begin(), trust.Roots.end(), root.Certificate) == trust.Roots.end()) {
    r.Why = u"unable to get local issuer certificate";
    return r;
  }
  // The root's own signature vouches for nothing; every other one must not use SHA-1.
  if (!trust.AllowSHA1)
    for (size_t i = 0; i + 1 < chain.Elements.size(); ++i)
      if (SignsWithSha1(chain.Elements[i].SignatureAlgorithm)) {
        r.Verdict = cvWeak;
        return r;
      }
  const uint32_t errors = chain.ErrorStatus & ~kLeftToUs;
  if (errors & win32::kChainNotSignatureValid) {
    r.Why = u"certificate signature failure";
    return r;
  }
  if (errors & win32::kChainNotTimeValid) {
    const int64_t when = at ? *at : static_cast<int64_t>(std::time(nullptr));
    const bool early = std::any_of(chain.Elements.begin(), chain.Elements.end(),
                                   [&](const win32::HostChainElement& e) { return when < e.NotBefore; });
    r.Verdict = cvExpired;
    r.Why = early ? u"certificate is not yet valid" : u"certificate has expired";
    return r;
  }
  if (errors != 0) {
    r.Why = Format(u"the system refuses the chain (status 0x%x)", {static_cast<int64_t>(errors)});
    return r;
  }
  // The configured CRLs, for every certificate whose issuer signed one. A CRL
  // that lapsed before the time in question says nothing current.
  const int64_t when = at ? *at : static_cast<int64_t>(std::time(nullptr));
  for (size_t i = 0; i + 1 < chain.Elements.size(); ++i)
    for (const Bytes& crl : trust.Crls) {
      int64_t nextUpdate = 0;
      const int listed =
          win32::HostCrlListing(crl, chain.Elements[i + 1].Certificate, chain.Elements[i].Certificate, nextUpdate);
      if (listed == 1) {
        r.Verdict = cvRevoked;
        return r;
      }
      if (listed == 0 && nextUpdate != 0 && nextUpdate < when) {
        r.Why = u"CRL has expired";
        return r;
      }
    }
  r.Verdict = ChainAllows(chain, usage) ? cvOk : cvNotForUsage;
  return r;
}

// The subject's attributes with canonical type names, for the publisher match.
std::vector<TNameAttribute> SubjectOf(const Bytes& certificate) {
  std::vector<TNameAttribute> out;
  const std::optional<std::vector<TSubjectAttribute>> subject = CertificateSubject(certificate);
  if (!subject) return out;
  for (const TSubjectAttribute& a : *subject) out.push_back({AttributeTypeForOid(a.Oid), SubjectValueText(a.Utf8)});
  return out;
}

class TWindowsCheck : public TSignatureCheck {
 public:
  using TSignatureCheck::TSignatureCheck;

 private:
  // PKCS#7 SignedData over an SpcIndirectDataContent naming a PE image and
  // its digest.
  TFailure Content() override {
    // Authenticode names exactly one digest algorithm; the system's decoder
    // may give up on an unknown one without saying which.
    const std::optional<std::vector<std::string>> algorithms = SignedDataDigestAlgorithms(Signature(), SignatureSize());
    if (!algorithms) return Damaged(u"the PKCS#7 structure cannot be read");
    if (algorithms->size() != 1 || !AcceptedDigest(algorithms->front()))
      return Damaged(u"the signature must name one accepted digest algorithm");
    FSigned = win32::HostDecodeSignedData(Signature(), SignatureSize());
    if (!FSigned.Ok) return Damaged(u"the PKCS#7 structure cannot be read");
    if (!FSigned.Signed) return Damaged(u"the PKCS#7 structure is not signed data");
    if (FSigned.ContentType != kOidSpcIndirectData) return Damaged(u"the signed content is not an Authenticode digest");
    FValue = ContentValue(FSigned.Content, 0x30);
    const std::optional<TIndirectData> indirect = ParseIndirectData(FValue.data(), FValue.size());
    if (!indirect) return Damaged(u"the Authenticode digest cannot be read");
    FIndirect = *indirect;
    return std::nullopt;
  }

  // The system compares the image with the signed digest of the file's own
  // signature. A nested one's digest is compared here: the system verifies
  // a secondary signature only where it can be asked to (Windows 8 on, not
  // Wine), and never one nested deeper; where it can, its verdict counts too.
  TFailure ImageDigest() override {
    const std::optional<TSignatureDigest> digest = AcceptedDigest(FIndirect.DigestOid);
    if (!digest) return Damaged(u"the file digest uses an algorithm that is not accepted");
    if (*digest == sdSha1 && !FPolicy.AllowSHA1) return WeakAlgorithm(u"its file digest");
    if (SignatureIndex() == 0) {
      FSystemVerdict = win32::HostVerifyTrust(FFile, FHandle);
    } else {
      const std::optional<Bytes> image =
          win32::HostHashFed(DigestName(*digest), [&](const win32::HostHashSink& sink) { return FeedImage(sink); });
      if (!image) return Unreadable();
      if (*image != FIndirect.Digest) return Tampered();
      FSystemVerdict = 0;
      uint32_t verdict = 0;
      if (SignatureIndex() > 0 &&
          win32::HostVerifySecondaryTrust(FFile, FHandle, static_cast<uint32_t>(SignatureIndex()), verdict))
        FSystemVerdict = verdict;
    }
    if (FSystemVerdict == win32::kTrustBadDigest) return Tampered();
    if (FSystemVerdict == win32::kTrustNoSignature) return Fail(cssUnsigned, UnsignedText());
    return std::nullopt;
  }

  // One signer, with authenticated attributes naming our content and
  // digesting it, no unsigned data beyond nested signatures and time stamps,
  // and a signature that verifies.
  TFailure Signer() override {
    if (FSigned.SignerCount != 1) return Damaged(u"there must be exactly one signer");
    if (FSigned.SignedContentType != kOidSpcIndirectData)
      return Damaged(u"the signed attributes do not name the Authenticode content");
    if (FSigned.SignerCertificate.empty()) return Damaged(u"the signer's certificate is missing");
    FSubject = SubjectOf(FSigned.SignerCertificate);
    NameSigner();
    for (const std::string& type : FSigned.UnsignedAttributes)
      if (!IsAllowedUnsignedAttribute(type))
        return Hidden(Format(u"an unsigned attribute %s that is neither a nested signature nor a time stamp",
                             {Utf8ToString(type)}));
    const std::optional<TSignatureDigest> digest = AcceptedDigest(FSigned.DigestAlgorithm);
    if (!FPolicy.AllowSHA1 && ((digest && *digest == sdSha1) || SignsWithSha1(FSigned.SignatureAlgorithm)))
      return WeakAlgorithm(u"its signature");
    const std::optional<Bytes> ours = digest ? Digest(*digest, FValue) : std::nullopt;
    if (!ours || FSigned.MessageDigest.empty() || *ours != FSigned.MessageDigest) return BadSignature();
    if (!FSigned.SignatureVerifies) return BadSignature();
    if (FSystemVerdict == win32::kTrustBadSignature || FSystemVerdict == win32::kNteBadSignature) return BadSignature();
    return std::nullopt;
  }

  // The configured roots join the certificates shipped with the signature
  // as an extra store; only a chain that ends at one of them counts.
  TChainResult ChainAt(std::optional<int64_t> At) override {
    std::vector<Bytes> extra = FSigned.Certificates;
    extra.insert(extra.end(), FTrust.Roots.begin(), FTrust.Roots.end());
    return Evaluate(win32::HostBuildChain(FSigned.SignerCertificate, extra, kOidCodeSigning, At), FTrust,
                    kOidCodeSigning, At);
  }

  std::optional<int64_t> TimestampTime() override { return ValidTimestamp(); }

  // WinVerifyTrust's verdict on the file's own signature (or the nested one
  // the system verified), against the system's own policy.
  TFailure SystemVerdict() override {
    switch (FSystemVerdict) {
      case 0:
        return std::nullopt;
      case kCertRevoked:
        return Revoked();
      case kExplicitDistrust:
        return Untrusted(u"Windows has been told not to trust it");
      default:
        return Untrusted(
            Format(u"Windows does not trust it: %s (0x%x)",
                   {SysErrorMessage(static_cast<int>(FSystemVerdict)), static_cast<int64_t>(FSystemVerdict)}));
    }
  }

  TFailure TakeRoots(const std::vector<std::pair<String, std::string>>& Files) override {
    FTrust.AllowSHA1 = FPolicy.AllowSHA1;
    for (const auto& file : Files)
      for (TPemBlock& block : ReadPemBlocks(file.second)) {
        if (block.Label == "CERTIFICATE" || block.Label == "TRUSTED CERTIFICATE")
          FTrust.Roots.push_back(std::move(block.Der));
        else if (block.Label == "X509 CRL")
          FTrust.Crls.push_back(std::move(block.Der));
      }
    if (FTrust.Roots.empty() && FTrust.Crls.empty()) return NoCertificates();
    return std::nullopt;
  }

  // A time stamp (RFC 3161 token among the unsigned attributes) gives a
  // trusted signing time only when its signature, its imprint of our
  // signature and its own chain to a configured root all hold.
  std::optional<int64_t> ValidTimestamp() {
    if (FSigned.Timestamp.empty()) return std::nullopt;
    const win32::HostSignedData token = win32::HostDecodeSignedData(FSigned.Timestamp.data(), FSigned.Timestamp.size());
    if (!token.Signed || token.ContentType != kOidTstInfo || token.SignerCount != 1 || token.SignerCertificate.empty())
      return std::nullopt;
    const std::optional<TSignatureDigest> tokenDigest = AcceptedDigest(token.DigestAlgorithm);
    if (!FPolicy.AllowSHA1 && ((tokenDigest && *tokenDigest == sdSha1) || SignsWithSha1(token.SignatureAlgorithm)))
      return std::nullopt;
    if (!tokenDigest || !token.SignatureVerifies) return std::nullopt;
    const Bytes tst = ContentValue(token.Content, 0x04);
    const std::optional<Bytes> tokenContent = Digest(*tokenDigest, tst);
    if (!tokenContent || token.MessageDigest.empty() || *tokenContent != token.MessageDigest) return std::nullopt;
    const std::optional<TTimestampInfo> info = ParseTstInfo(tst.data(), tst.size());
    if (!info) return std::nullopt;
    const std::optional<TSignatureDigest> imprint = AcceptedDigest(info->ImprintOid);
    if (!imprint || (*imprint == sdSha1 && !FPolicy.AllowSHA1)) return std::nullopt;
    const std::optional<Bytes> ours = Digest(*imprint, FSigned.EncryptedDigest);
    if (!ours || *ours != info->Imprint) return std::nullopt;
    std::vector<Bytes> extra = token.Certificates;
    extra.insert(extra.end(), FTrust.Roots.begin(), FTrust.Roots.end());
    const TChainResult chain =
        Evaluate(win32::HostBuildChain(token.SignerCertificate, extra, kOidTimeStamping, info->Time), FTrust,
                 kOidTimeStamping, info->Time);
    if (chain.Verdict != cvOk) return std::nullopt;
    return info->Time;
  }

  std::vector<TNameAttribute> SignerSubject() override { return FSubject; }

  std::vector<std::string> SignerPins() override {
    std::vector<std::string> pins;
    for (const Bytes& der : {FSigned.SignerCertificate, SubjectPublicKeyInfoDer(FSigned.SignerCertificate)})
      if (std::optional<Bytes> d = Digest(sdSha256, der); d && !der.empty()) pins.push_back(Hex(*d));
    return pins;
  }

  win32::HostSignedData FSigned;
  Bytes FValue;  // the signed Authenticode value
  TIndirectData FIndirect;
  uint32_t FSystemVerdict = 0;
  std::vector<TNameAttribute> FSubject;
  TTrust FTrust;
};

}  // namespace

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy) {
  return TWindowsCheck(FileName, Policy, -1).Run();
}

TCodeSignatureResult CheckCodeSignature(const TProgramFile& Program, const TCodeSignaturePolicy& Policy) {
  return TWindowsCheck(Program.FileName(), Policy, Program.Handle()).Run();
}

}  // namespace vlk
