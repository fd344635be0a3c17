// The trust and certificate services behind OsBridge.h. No other project
// header may be included here (see OsBridge.h).
#include <windows.h>

#include "platform/os/win32/OsBridge.h"
// windows.h first: these need its types.
#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace vlk::win32 {
namespace {

// Puts the Windows calls for signatures, signed messages, certificate chains, CRLs and hashes
// behind functions that take and return plain bytes, strings and numbers. Results are copied out
// before the system objects are released, so no context or message handle leaves a function. The
// functions share no mutable state and may be called in any order; what the message decoder
// returns, such as its certificates, has the form that the chain builder takes. Failures come back
// as flags, codes or an empty optional, and a successful call is not yet a favourable verdict.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Relies on wchar_t having 16 bits, as on Windows. The pointer is into s and holds only while s
// lives unchanged.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

struct MsgCloser {
  void operator()(void* m) const { CryptMsgClose(m); }
};
using MsgPtr = std::unique_ptr<void, MsgCloser>;
struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct CrlFree {
  void operator()(const CRL_CONTEXT* c) const { CertFreeCRLContext(c); }
};
using CrlPtr = std::unique_ptr<const CRL_CONTEXT, CrlFree>;
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// A message parameter of any size.
HostBytes Param(HCRYPTMSG msg, DWORD type, DWORD index) {
  DWORD size = 0;
  // The first call only asks for the size. An empty result stands for a failure as well as for a
  // parameter of no length.
  if (!CryptMsgGetParam(msg, type, index, nullptr, &size) || size == 0) return {};
  HostBytes out(size);
  if (!CryptMsgGetParam(msg, type, index, out.data(), &size)) return {};
  // The second call may report fewer bytes than the first. Shrinking does not reallocate, so
  // pointers the system wrote into the buffer, as in CMSG_SIGNER_INFO, stay valid.
  out.resize(size);
  return out;
}

HostBytes Blob(const CRYPT_DATA_BLOB& b) { return HostBytes(b.pbData, b.pbData + b.cbData); }

// The value of an attribute of the given type that decodes as an OCTET
// STRING or an OBJECT IDENTIFIER.
const CRYPT_ATTRIBUTE* FindAttribute(const CRYPT_ATTRIBUTES& attrs, const char* type) {
  // Nothing is decoded here: the first attribute of that type with at least one value is returned,
  // so callers may read rgValue[0] without a check. The pointer is into the attributes passed in.
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (attrs.rgAttr[i].pszObjId != nullptr && std::string(attrs.rgAttr[i].pszObjId) == type &&
        attrs.rgAttr[i].cValue > 0)
      return &attrs.rgAttr[i];
  return nullptr;
}

// T must be the structure that the given type decodes to, since the cast is unchecked. The
// structure and all it points to lie in one block that goes with the returned pointer, so copy
// what is to be kept. Null when decoding fails.
template <typename T>
std::unique_ptr<T, decltype(&LocalFree)> Decode(LPCSTR type, const CRYPT_DATA_BLOB& b) {
  void* out = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(kEncoding, type, b.pbData, b.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size))
    out = nullptr;
  return std::unique_ptr<T, decltype(&LocalFree)>(static_cast<T*>(out), &LocalFree);
}

FILETIME FromUnix(int64_t seconds) {
  // FILETIME counts 100 ns ticks from 1601, which is 11644473600 seconds before 1970. Second 0
  // thus becomes 116444736000000000 ticks, stored as high 0x019DB1DE and low 0xD53E8000.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

int64_t ToUnix(const FILETIME& t) {
  const uint64_t ticks = uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  // An all-zero FILETIME means no date, as for a CRL without a next update; without this line it
  // would come out as -11644473600.
  if (ticks == 0) return 0;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

CertPtr Certificate(const HostBytes& der) {
  return CertPtr(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

}  // namespace

namespace {

// WINTRUST_DATA as Windows 8 extended it, and the settings it then points
// to, from their documented layout: the cross compiler's headers stop at
// Windows 7's structure. A system that does not know the settings reads
// only the part it knows.
struct SignatureSettings {
  DWORD cbStruct;
  DWORD dwIndex;
  DWORD dwFlags;
  // Filled in by the system, like dwVerifiedSigIndex below; the fields above are input.
  DWORD cSecondarySigs;
  DWORD dwVerifiedSigIndex;
  void* pCryptoPolicy;
};
struct TrustDataWithSettings {
  // Must stay the first member: WinVerifyTrust is given its address and finds Settings behind it
  // when cbStruct covers both.
  WINTRUST_DATA Data;
  SignatureSettings* Settings;
};
constexpr DWORD kVerifySpecific = 0x00000001;     // WSS_VERIFY_SPECIFIC
constexpr DWORD kGetSecondaryCount = 0x00000002;  // WSS_GET_SECONDARY_SIG_COUNT

LONG VerifyTrust(const std::u16string& AFile, intptr_t AHandle, SignatureSettings* ASettings) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = W(AFile);
  // Otherwise hFile stays null and the system opens the file by its path.
  if (AHandle != kHostNoHandle) file.hFile = reinterpret_cast<HANDLE>(AHandle);
  TrustDataWithSettings trust{};
  WINTRUST_DATA& data = trust.Data;
  data.cbStruct = ASettings != nullptr ? sizeof trust : sizeof data;
  trust.Settings = ASettings;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Nothing is fetched from the network while the updater decides.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE in place of a window says that there is no interactive user.
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves state behind in data, which only a second call with the same structure
  // releases. The verdict is therefore kept first and the result of closing is ignored.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace

uint32_t HostVerifyTrust(const std::u16string& AFile, intptr_t AHandle) {
  // The cast keeps the bits, so a verdict that is negative as a LONG compares equal to constants
  // such as kTrustBadDigest.
  return static_cast<uint32_t>(VerifyTrust(AFile, AHandle, nullptr));
}

bool HostVerifySecondaryTrust(const std::u16string& AFile, intptr_t AHandle, uint32_t AIndex, uint32_t& AVerdict) {
  SignatureSettings settings{};
  settings.cbStruct = sizeof settings;
  settings.dwIndex = AIndex;
  settings.dwFlags = kVerifySpecific | kGetSecondaryCount;
  // Marks a system that leaves the settings alone.
  settings.dwVerifiedSigIndex = ~DWORD(0);
  const LONG result = VerifyTrust(AFile, AHandle, &settings);
  // A system that ignored the settings leaves ~0 in dwVerifiedSigIndex, which differs from the
  // index asked for. The count bounds the index: with two secondary signatures, 1 and 2 pass and 3
  // does not.
  if (settings.dwVerifiedSigIndex != AIndex || settings.cSecondarySigs < AIndex) return false;
  AVerdict = static_cast<uint32_t>(result);
  return true;
}

// Fills the result in stages and returns what it has at the first stage that fails. Callers must
// therefore test Ok, Signed, SignerCount and SignatureVerifies for themselves; fields not reached
// keep their defaults.
HostSignedData HostDecodeSignedData(const uint8_t* AData, size_t ALength) {
  HostSignedData out;
  // Message type 0 lets the system read the type from the data; it is checked below.
  MsgPtr msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), AData, static_cast<DWORD>(ALength), TRUE)) return out;
  out.Ok = true;
  DWORD type = 0, size = sizeof type;
  if (!CryptMsgGetParam(msg.get(), CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED) return out;
  out.Signed = true;
  const HostBytes contentType = Param(msg.get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0);
  if (!contentType.empty()) out.ContentType.assign(reinterpret_cast<const char*>(contentType.data()));
  out.Content = Param(msg.get(), CMSG_CONTENT_PARAM, 0);
  DWORD count = 0;
  size = sizeof count;
  if (CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) out.SignerCount = count;
  count = 0;
  // The size is both input and output, so it is set again before each call.
  size = sizeof count;
  if (CryptMsgGetParam(msg.get(), CMSG_CERT_COUNT_PARAM, 0, &count, &size))
    for (DWORD i = 0; i < count; ++i) out.Certificates.push_back(Param(msg.get(), CMSG_CERT_PARAM, i));
  if (out.SignerCount == 0) return out;

  HostBytes infoBytes = Param(msg.get(), CMSG_SIGNER_INFO_PARAM, 0);
  if (infoBytes.empty()) return out;
  // Only a view: info and the pointers in it lead into infoBytes, which must outlive them.
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBytes.data());
  if (info->HashAlgorithm.pszObjId != nullptr) out.DigestAlgorithm = info->HashAlgorithm.pszObjId;
  if (info->HashEncryptionAlgorithm.pszObjId != nullptr)
    out.SignatureAlgorithm = info->HashEncryptionAlgorithm.pszObjId;
  out.EncryptedDigest = Blob(info->EncryptedHash);
  if (const CRYPT_ATTRIBUTE* a = FindAttribute(info->AuthAttrs, szOID_RSA_contentType)) {
    // This type decodes to a pointer to the string, hence T is char* and the result is
    // dereferenced once more.
    auto oid = Decode<char*>(X509_OBJECT_IDENTIFIER, a->rgValue[0]);
    if (oid && *oid.get() != nullptr) out.SignedContentType = *oid.get();
  }
  if (const CRYPT_ATTRIBUTE* a = FindAttribute(info->AuthAttrs, szOID_RSA_messageDigest)) {
    auto digest = Decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, a->rgValue[0]);
    if (digest) out.MessageDigest = Blob(*digest);
  }
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = info->UnauthAttrs.rgAttr[i];
    // The placeholder keeps the list in step with the message's attributes, one entry for each.
    out.UnsignedAttributes.emplace_back(a.pszObjId != nullptr ? a.pszObjId : "?");
    // Only the first token is kept, and still encoded, so that it can go through
    // HostDecodeSignedData in its turn.
    if (out.Timestamp.empty() && a.pszObjId != nullptr && std::string(a.pszObjId) == "1.3.6.1.4.1.311.3.3.1" &&
        a.cValue > 0)
      out.Timestamp = Blob(a.rgValue[0]);
  }

  // The signer's certificate by issuer and serial, among the message's own.
  StorePtr store(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg.get()));
  if (!store) return out;
  // The look-up reads just the issuer and serial number of this structure; both still point into
  // infoBytes.
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  CertPtr signer(CertGetSubjectCertificateFromStore(store.get(), kEncoding, &wanted));
  if (!signer) return out;
  out.SignerCertificate.assign(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
  // Proves only that the key in this certificate made the signature. Whether the certificate leads
  // to an accepted root is a question for HostBuildChain.
  out.SignatureVerifies =
      CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, const_cast<CERT_INFO*>(signer->pCertInfo)) != FALSE;
  return out;
}

HostChain HostBuildChain(const HostBytes& ALeaf, const std::vector<HostBytes>& AExtra, const std::string& AUsage,
                         std::optional<int64_t> AAtTime) {
  HostChain out;
  StorePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  CertPtr leaf = Certificate(ALeaf);
  if (!extra || !leaf) {
    out.Error = GetLastError();
    return out;
  }
  // The result is ignored on purpose of the loop: a certificate that cannot be added is left out
  // and the rest still count. One given twice is stored once.
  for (const HostBytes& c : AExtra)
    CertAddEncodedCertificateToStore(extra.get(), kEncoding, c.data(), static_cast<DWORD>(c.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  LPSTR usage = const_cast<LPSTR>(AUsage.c_str());
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With a single identifier in the list, AND asks that the chain be valid for exactly this usage.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
  FILETIME at{};
  if (AAtTime) at = FromUnix(*AAtTime);
  const CERT_CHAIN_CONTEXT* raw = nullptr;
  // Only what is here: no certificates or roots fetched from the network.
  const DWORD flags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  if (!CertGetCertificateChain(nullptr, leaf.get(), AAtTime ? &at : nullptr, extra.get(), &para, flags, nullptr,
                               &raw)) {
    out.Error = GetLastError();
    return out;
  }
  ChainPtr chain(raw);
  // Ok means that a chain was built, not that it is good. One ending in an untrusted root still
  // gets here, with kChainUntrustedRoot set in ErrorStatus.
  out.Ok = true;
  out.ErrorStatus = chain->TrustStatus.dwErrorStatus;
  if (chain->cChain == 0) return out;
  // Only the first simple chain is reported; its element 0 is the leaf.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
    const CERT_CONTEXT* c = e->pCertContext;
    HostChainElement element;
    element.Certificate.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    element.ErrorStatus = e->TrustStatus.dwErrorStatus;
    element.SelfSigned = (e->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
    element.NotBefore = ToUnix(c->pCertInfo->NotBefore);
    element.NotAfter = ToUnix(c->pCertInfo->NotAfter);
    if (c->pCertInfo->SignatureAlgorithm.pszObjId != nullptr)
      element.SignatureAlgorithm = c->pCertInfo->SignatureAlgorithm.pszObjId;
    DWORD size = 0;
    // The flag limits the answer to the certificate's own extension, leaving out usages set as a
    // property on this machine. As in Param, the first call only measures.
    if (CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) && size > 0) {
      HostBytes buf(size);
      // The identifiers point into buf, so they are copied to strings before it goes.
      auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
      if (CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, eku, &size)) {
        element.HasExtendedKeyUsage = true;
        for (DWORD k = 0; k < eku->cUsageIdentifier; ++k)
          element.ExtendedKeyUsages.emplace_back(eku->rgpszUsageIdentifier[k]);
      }
    }
    // Key usage has nine bits, hence two bytes; digitalSignature is the top bit of the first, so
    // 0xA0 & 0x80 sets it. HasKeyUsage lets a caller tell a missing extension from one without
    // that bit.
    BYTE ku[2] = {};
    if (CertGetIntendedKeyUsage(kEncoding, c->pCertInfo, ku, sizeof ku)) {
      element.HasKeyUsage = true;
      element.DigitalSignature = (ku[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
    }
    out.Elements.push_back(std::move(element));
  }
  return out;
}

int HostCrlListing(const HostBytes& ACrl, const HostBytes& AIssuer, const HostBytes& ACertificate,
                   int64_t& ANextUpdate) {
  // Set first, so that the early returns with -1 leave a defined value.
  ANextUpdate = 0;
  CrlPtr crl(CertCreateCRLContext(kEncoding, ACrl.data(), static_cast<DWORD>(ACrl.size())));
  CertPtr issuer = Certificate(AIssuer);
  CertPtr cert = Certificate(ACertificate);
  if (!crl || !issuer || !cert) return -1;
  // The name is compared before the signature, and both must fit: a name alone could be borne by
  // another key.
  if (!CertCompareCertificateName(kEncoding, &crl->pCrlInfo->Issuer, &issuer->pCertInfo->Subject)) return -1;
  if (!CryptVerifyCertificateSignatureEx(0, kEncoding, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL,
                                         const_cast<CRL_CONTEXT*>(crl.get()), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                         const_cast<CERT_CONTEXT*>(issuer.get()), 0, nullptr))
    return -1;
  // Read only once the signature has been verified. The date is not judged here: an expired CRL
  // still answers 1 or 0, and the caller decides.
  ANextUpdate = ToUnix(crl->pCrlInfo->NextUpdate);
  PCRL_ENTRY entry = nullptr;
  // A false result means that the search failed. Success with a null entry means that the
  // certificate is not listed.
  if (!CertFindCertificateInCRL(cert.get(), crl.get(), 0, nullptr, &entry)) return -1;
  return entry != nullptr ? 1 : 0;
}

std::optional<HostBytes> HostHash(const std::u16string& AAlgorithm, const uint8_t* AData, size_t ALength) {
  // No bytes at all is valid input and gives the digest of empty data.
  return HostHashFed(AAlgorithm, [&](const HostHashSink& sink) { return sink(AData, ALength); });
}

// AFeed runs at most once, before this function returns, and must not keep the sink, which refers
// to locals here. The handles are released by plain calls at the end, so AFeed should report
// failure by returning false rather than by throwing.
std::optional<HostBytes> HostHashFed(const std::u16string& AAlgorithm,
                                     const std::function<bool(const HostHashSink&)>& AFeed) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, W(AAlgorithm), nullptr, 0) != 0) return std::nullopt;
  std::optional<HostBytes> out;
  DWORD length = 0, size = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The provider states the digest's length, 32 bytes for SHA256, so the buffer fits whichever
  // algorithm was named.
  if (BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &size, 0) == 0 &&
      BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    HostBytes digest(length);
    const bool fed = AFeed([&](const uint8_t* p, size_t n) {
      // BCryptHashData takes at most a ULONG at a time.
      while (n > 0) {
        // A plain cast of a larger size_t would lose its upper bits. At most 1 GiB goes in at a
        // time: 2.5 GiB makes pieces of 1, 1 and 0.5 GiB.
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
        if (BCryptHashData(hash, const_cast<PUCHAR>(p), piece, 0) != 0) return false;
        p += piece;
        n -= piece;
      }
      return true;
    });
    // When the feed stopped early the digest would cover only part of the data, so out stays
    // empty.
    if (fed && BCryptFinishHash(hash, digest.data(), length, 0) == 0) out = std::move(digest);
    // The hash belongs to the provider and has to go before the provider is closed.
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace vlk::win32
