/*
 * Decides whether a Windows program carries an acceptable embedded signature from the expected
 * publisher. TSignatureCheck runs its steps in a fixed order and stops at the first failure; each
 * step leaves members for later ones, such as the offsets ImageLayout finds and the signature
 * FCurrent points to. The steps that concern a single signature are then repeated for the nested
 * ones, with FCurrent moved to each in turn. Below that lie bounds-checked DER readers working on
 * borrowed memory, a PEM reader and TImageFile, which reads the program in ranges.
 */
#include <algorithm>
#include <cstring>

#include "platform/os/Base64.h"
#include "platform/os/CodeSignatureHost.h"
#include "platform/os/SafeFiles.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {

// ---- algorithms ---------------------------------------------------------------

bool IsAllowedUnsignedAttribute(const std::string& Oid) {
  return std::any_of(std::begin(kAllowedUnsignedAttributes), std::end(kAllowedUnsignedAttributes),
                     [&](const char* allowed) { return Oid == allowed; });
}

// Only names the digest and does not judge it: SHA-1 is mapped like the others, so refusing it is
// a separate decision. The empty text OidText gives for a malformed OID matches no entry and
// yields nothing.
std::optional<TSignatureDigest> AcceptedDigest(const std::string& Oid) {
  if (Oid == kOidSha1) return sdSha1;
  if (Oid == "2.16.840.1.101.3.4.2.1") return sdSha256;
  if (Oid == "2.16.840.1.101.3.4.2.2") return sdSha384;
  if (Oid == "2.16.840.1.101.3.4.2.3") return sdSha512;
  return std::nullopt;
}

// A signature algorithm can name key type and hash in one OID, so SHA-1 may be in use without its
// digest OID showing up there. These need a list of their own beside AcceptedDigest.
bool SignsWithSha1(const std::string& Oid) {
  static const char* const kSha1Signatures[] = {
      "1.2.840.113549.1.1.5",  // sha1WithRSAEncryption
      "1.3.14.3.2.29",         // the older sha1WithRSA
      "1.2.840.10045.4.1",     // ecdsa-with-SHA1
      "1.2.840.10040.4.3",     // dsa-with-sha1
      "1.3.14.3.2.27",         // the older dsaWithSHA1
  };
  return std::any_of(std::begin(kSha1Signatures), std::end(kSha1Signatures), [&](const char* s) { return Oid == s; });
}

// ---- DER ----------------------------------------------------------------------

bool ReadDer(const uint8_t* p, size_t avail, TDerElement& e) {
  // Reads tag and length only, checks that the contents fit into avail, and leaves moving on to
  // the caller. For 30 82 01 0A, n is 2, hdr becomes 4 and len 0x010A = 266, so avail must be at
  // least 270.
  if (avail < 2) return false;
  e.Tag = p[0];
  if ((e.Tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
  const uint8_t first = p[1];
  size_t len = 0, hdr = 2;
  if (first < 0x80) {
    len = first;
  } else {
    const size_t n = first & 0x7F;
    // A first length byte of 0x80 announces an indefinite length, which DER forbids. Up to four
    // length bytes also fit a 32-bit size_t without losing bits.
    if (n == 0 || n > 4 || avail < 2 + n) return false;  // indefinite or absurd
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    hdr += n;
  }
  // avail is at least hdr here, so the subtraction cannot wrap, whereas hdr + len could overflow a
  // 32-bit size_t.
  if (len > avail - hdr) return false;
  e.HeaderLength = hdr;
  e.Length = len;
  return true;
}

// Takes the contents of an OBJECT IDENTIFIER without tag and length; empty text means malformed.
// Arcs are written in base 128, high digits first, with the top bit set on each byte but the last.
// 2A 86 48 gives 1.2.840: 0x2A is 42, so 1 and 2, then 6 * 128 + 72 = 840.
std::string OidText(const uint8_t* p, size_t n) {
  // A top bit set on the last byte would leave its arc unfinished.
  if (n == 0 || (p[n - 1] & 0x80) != 0) return {};
  std::string out;
  uint64_t arc = 0;
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    // Leading zero digits would allow several encodings for one and the same dotted text.
    if (arc == 0 && p[i] == 0x80) return {};  // a non-minimal arc
    // Keeps the shift by 7 below from pushing bits out of the top.
    if (arc > (UINT64_MAX >> 7)) return {};
    arc = arc << 7 | (p[i] & 0x7F);
    if (p[i] & 0x80) continue;
    if (first) {
      // The first number holds two arcs as 40 * X + Y. Y can exceed 39 only under X = 2, so
      // everything from 80 on belongs there: 0x60 is 96 and gives 2.16.
      const uint64_t top = arc < 80 ? arc / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  return out;
}

namespace {

// Steps into a constructed element: its contents, or nothing.
struct DerCursor {
  // Borrowed memory: the buffer must outlive this cursor and those entered from it. Left counts
  // the bytes from At to the end of the enclosing element, and 0 means it is used up.
  const uint8_t* At;
  size_t Left;
  // Only looks: At stays on the element until Enter or Skip, so its contents start at At +
  // e.HeaderLength. After a mismatch the cursor has not moved, but e may have been overwritten.
  bool Next(uint8_t tag, TDerElement& e) {
    if (!ReadDer(At, Left, e) || e.Tag != tag) return false;
    return true;
  }
  // The element's contents, and the cursor moved past it.
  DerCursor Enter(const TDerElement& e) {
    // Must be taken before Skip moves At. The element has to be the one last read at this very
    // cursor, since its lengths are applied without a further check.
    DerCursor inner{At + e.HeaderLength, e.Length};
    Skip(e);
    return inner;
  }
  // Left cannot drop below zero, because ReadDer accepts an element only when header and contents
  // fit into it.
  void Skip(const TDerElement& e) {
    At += e.Total();
    Left -= e.Total();
  }
};

}  // namespace

// Extracts the digest the signature states for the image, and the algorithm it names. An
// unreadable algorithm OID does not fail here but comes back as empty text.
std::optional<TIndirectData> ParseIndirectData(const uint8_t* Value, size_t Length) {
  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
  //   messageDigest DigestInfo }; Value is its contents.
  DerCursor c{Value, Length};
  TDerElement e;
  if (!c.Next(0x30, e)) return std::nullopt;
  DerCursor attr = c.Enter(e);
  // Only the type is compared. The value that may follow it in attr is passed over, as c already
  // stands behind the whole of attr.
  if (!attr.Next(0x06, e) || OidText(attr.At + e.HeaderLength, e.Length) != kOidSpcPeImageData) return std::nullopt;
  // DigestInfo must fill the rest exactly, so no bytes can trail it. This has to be tested before
  // Enter, which reduces c.Left.
  if (!c.Next(0x30, e) || e.Total() != c.Left) return std::nullopt;
  DerCursor info = c.Enter(e);
  if (!info.Next(0x30, e)) return std::nullopt;
  DerCursor alg = info.Enter(e);
  if (!alg.Next(0x06, e)) return std::nullopt;
  TIndirectData out;
  out.DigestOid = OidText(alg.At + e.HeaderLength, e.Length);
  // The digest must likewise be the last element of DigestInfo. Its length is not compared with
  // what the algorithm produces.
  if (!info.Next(0x04, e) || e.Total() != info.Left) return std::nullopt;
  out.Digest.assign(info.At + e.HeaderLength, info.At + e.Total());
  return out;
}

namespace {

// The fields of the SignedData inside a ContentInfo:
// ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }
std::optional<DerCursor> SignedDataFields(const uint8_t* Data, size_t Length) {
  // The returned cursor points into Data and stands on the version field.
  DerCursor c{Data, Length};
  TDerElement e;
  if (!c.Next(0x30, e)) return std::nullopt;
  DerCursor info = c.Enter(e);
  if (!info.Next(0x06, e)) return std::nullopt;
  // The content type is required to be there but is not compared with any OID.
  info.Skip(e);
  if (!info.Next(0xA0, e)) return std::nullopt;
  DerCursor wrapped = info.Enter(e);
  if (!wrapped.Next(0x30, e)) return std::nullopt;
  return wrapped.Enter(e);
}

}  // namespace

// Keeps the order and any duplicates of the set. An empty set gives an empty list, which differs
// from nothing, the answer for a broken structure; an unreadable OID appears as empty text.
std::optional<std::vector<std::string>> SignedDataDigestAlgorithms(const uint8_t* Data, size_t Length) {
  // SignedData ::= SEQUENCE { version INTEGER, digestAlgorithms SET OF AlgorithmIdentifier, ... }
  std::optional<DerCursor> fields = SignedDataFields(Data, Length);
  if (!fields) return std::nullopt;
  DerCursor signedData = *fields;
  TDerElement e;
  if (!signedData.Next(0x02, e)) return std::nullopt;
  signedData.Skip(e);
  if (!signedData.Next(0x31, e)) return std::nullopt;
  DerCursor set = signedData.Enter(e);
  std::vector<std::string> out;
  while (set.Left > 0) {
    if (!set.Next(0x30, e)) return std::nullopt;
    DerCursor alg = set.Enter(e);
    if (!alg.Next(0x06, e)) return std::nullopt;
    out.push_back(OidText(alg.At + e.HeaderLength, e.Length));
  }
  return out;
}

namespace {

// The fields of a certificate's tbsCertificate from the serial number on:
// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
std::optional<DerCursor> TbsFields(const std::vector<uint8_t>& Certificate) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber, ... } ... }
  DerCursor c{Certificate.data(), Certificate.size()};
  TDerElement e;
  if (!c.Next(0x30, e)) return std::nullopt;
  DerCursor cert = c.Enter(e);
  if (!cert.Next(0x30, e)) return std::nullopt;
  DerCursor tbs = cert.Enter(e);
  // The [0] version may be absent, as in version 1 certificates. The cursor then already stands on
  // the serial number, so a different tag is no error.
  if (ReadDer(tbs.At, tbs.Left, e) && e.Tag == 0xA0) tbs.Skip(e);
  return tbs;
}

// Skips the given number of fields; false when one is missing.
bool SkipFields(DerCursor& c, int count) {
  // Accepts whatever tag it meets, so callers rely on the field order alone. On failure c has
  // moved past the fields that were found.
  TDerElement e;
  for (int i = 0; i < count; ++i) {
    if (!ReadDer(c.At, c.Left, e)) return false;
    c.Skip(e);
  }
  return true;
}

}  // namespace

// Returns a copy of each nested signature with its own header, so that it can go through
// SignedDataFields again like an outer one. An empty list means there are none; nothing means the
// structure could not be read to its end.
std::optional<std::vector<std::vector<uint8_t>>> NestedSignatures(const uint8_t* Data, size_t Length) {
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo SEQUENCE,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET OF SignerInfo }
  std::optional<DerCursor> fields = SignedDataFields(Data, Length);
  if (!fields) return std::nullopt;
  DerCursor signedData = *fields;
  TDerElement e;
  // Passes version, digestAlgorithms and contentInfo, in this order.
  for (uint8_t tag : {uint8_t(0x02), uint8_t(0x31), uint8_t(0x30)}) {
    if (!signedData.Next(tag, e)) return std::nullopt;
    signedData.Skip(e);
  }
  // Certificates and CRLs are both optional but come in this order. A failed read needs no
  // handling here, since the test for signerInfos below then fails.
  for (uint8_t tag : {uint8_t(0xA0), uint8_t(0xA1)})
    if (ReadDer(signedData.At, signedData.Left, e) && e.Tag == tag) signedData.Skip(e);
  if (!signedData.Next(0x31, e)) return std::nullopt;
  DerCursor signers = signedData.Enter(e);
  std::vector<std::vector<uint8_t>> out;
  while (signers.Left > 0) {
    // SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, authenticatedAttributes [0] IMPLICIT OPTIONAL,
    //   digestEncryptionAlgorithm, encryptedDigest, unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
    if (!signers.Next(0x30, e)) return std::nullopt;
    DerCursor signer = signers.Enter(e);
    // Passes version, sid and digestAlgorithm.
    if (!SkipFields(signer, 3)) return std::nullopt;
    if (ReadDer(signer.At, signer.Left, e) && e.Tag == 0xA0) signer.Skip(e);
    // Passes digestEncryptionAlgorithm and encryptedDigest.
    if (!SkipFields(signer, 2)) return std::nullopt;
    // A signer without unauthenticated attributes ends here, so it cannot carry a nested
    // signature.
    if (signer.Left == 0) continue;
    if (!signer.Next(0xA1, e) || e.Total() != signer.Left) return std::nullopt;
    DerCursor attributes = signer.Enter(e);
    while (attributes.Left > 0) {
      // Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }
      if (!attributes.Next(0x30, e)) return std::nullopt;
      DerCursor attribute = attributes.Enter(e);
      if (!attribute.Next(0x06, e)) return std::nullopt;
      // Attributes of other types are walked as well, so a broken one anywhere fails the whole
      // call and a nested signature behind it is not silently missed.
      const bool nested = OidText(attribute.At + e.HeaderLength, e.Length) == kOidNestedSignature;
      attribute.Skip(e);
      if (!attribute.Next(0x31, e) || e.Total() != attribute.Left) return std::nullopt;
      DerCursor values = attribute.Enter(e);
      // One attribute may hold several values, and each of them counts as a signature of its own.
      while (values.Left > 0) {
        if (!ReadDer(values.At, values.Left, e)) return std::nullopt;
        if (nested) out.emplace_back(values.At, values.At + e.Total());
        values.Skip(e);
      }
    }
  }
  return out;
}

namespace {

// Does not check cp: callers must keep out surrogates and values above 0x10FFFF. 0xE9 takes the
// second branch and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUtf8(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    // The number of leading one bits gives the length: 110 for two bytes, 1110 for three, 11110
    // for four. A continuation byte in first place, or any other pattern, gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    // The mask strips the length bits from the first byte. For E2 82 AC it is 0x7F >> 3 = 0x0F,
    // leaving 2; the next bytes add six bits each, to 0x82 and then 0x20AC.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A name's string value as UTF-8; nothing for other types or broken text.
std::optional<std::string> StringValue(uint8_t tag, const uint8_t* p, size_t n) {
  std::string out;
  switch (tag) {
    case 0x0C:  // UTF8String
      if (!ValidUtf8(p, n)) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(p), n);
    case 0x12:  // NumericString
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x1A:  // VisibleString
    case 0x14:  // TeletexString, read as Latin-1
      // In Latin-1 a byte is its own code point, so bytes from 0x80 on become two UTF-8 bytes. The
      // ASCII-based types share this path, and their high bytes are not refused.
      for (size_t i = 0; i < n; ++i) AppendUtf8(out, p[i]);
      return out;
    case 0x1E:  // BMPString: UCS-2, big-endian
      // An odd length would leave half a character and make p[i + 1] read past the end.
      if (n % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < n; i += 2) {
        const uint32_t cp = uint32_t(p[i]) << 8 | p[i + 1];
        // UCS-2 knows no surrogate pairs, so either half is an error and is not combined with its
        // neighbour.
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
        AppendUtf8(out, cp);
      }
      return out;
    case 0x1C:  // UniversalString: UCS-4, big-endian
      if (n % 4 != 0) return std::nullopt;
      for (size_t i = 0; i < n; i += 4) {
        const uint32_t cp = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        AppendUtf8(out, cp);
      }
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Lists the subject's attributes in encoded order, flattening names that hold several in one set.
// A broken structure fails the call, but an attribute whose value StringValue does not return is
// left out, so the list can be shorter than the name.
std::optional<std::vector<TSubjectAttribute>> CertificateSubject(const std::vector<uint8_t>& Certificate) {
  std::optional<DerCursor> tbs = TbsFields(Certificate);
  // Passes serialNumber, signature, issuer and validity, which puts the cursor on the subject.
  if (!tbs || !SkipFields(*tbs, 4)) return std::nullopt;
  // Name ::= SEQUENCE OF RelativeDistinguishedName (SET OF AttributeTypeAndValue)
  TDerElement e;
  if (!tbs->Next(0x30, e)) return std::nullopt;
  DerCursor name = tbs->Enter(e);
  std::vector<TSubjectAttribute> out;
  while (name.Left > 0) {
    if (!name.Next(0x31, e)) return std::nullopt;
    DerCursor rdn = name.Enter(e);
    while (rdn.Left > 0) {
      if (!rdn.Next(0x30, e)) return std::nullopt;
      DerCursor attr = rdn.Enter(e);
      if (!attr.Next(0x06, e)) return std::nullopt;
      const std::string oid = OidText(attr.At + e.HeaderLength, e.Length);
      attr.Skip(e);
      if (!ReadDer(attr.At, attr.Left, e)) return std::nullopt;
      if (std::optional<std::string> value = StringValue(e.Tag, attr.At + e.HeaderLength, e.Length))
        out.push_back({oid, *value});
    }
  }
  return out;
}

// Skips one field more than CertificateSubject, the subject itself, and copies the key element
// with its header. An empty result means the certificate could not be read.
std::vector<uint8_t> SubjectPublicKeyInfoDer(const std::vector<uint8_t>& Certificate) {
  std::optional<DerCursor> tbs = TbsFields(Certificate);
  TDerElement e;
  if (!tbs || !SkipFields(*tbs, 5) || !tbs->Next(0x30, e)) return {};
  return std::vector<uint8_t>(tbs->At, tbs->At + e.Total());
}

namespace {
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor. yoe then
  // lies between 0 and 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: from there, five months in a row span 153 days, and the rounding spreads
  // them over 31 and 30 day months. 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 lie between 0000-03-01 and 1970-01-01. For the latter,
  // era 4 gives 584388 and doe is 135080; together 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

// Accepts YYYYMMDDHHMMSS, an optional fraction and Z, and returns seconds since 1970 in UTC. The
// fraction is checked for digits but dropped from the result.
std::optional<int64_t> ParseGeneralizedTime(const std::string& t) {
  if (t.size() < 15 || t.back() != 'Z') return std::nullopt;
  for (size_t i = 0; i < 14; ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  // Only a fraction of a second may stand between the seconds and the Z.
  if (t.size() > 15 && (t[14] != '.' || t.size() == 16)) return std::nullopt;
  for (size_t i = 15; i + 1 < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  // stoi cannot throw here: the 14 characters are known to be digits, and at most four are
  // converted at once.
  auto num = [&](size_t at, size_t n) { return std::stoi(t.substr(at, n)); };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2),
            second = num(12, 2);
  // Second 60 admits a leap second; it counts as the first second of the following minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// Reads up to genTime and ignores the fields behind it, though the outer SEQUENCE must fill Data
// exactly. It only reports which digest was stamped and when; it does not compare the imprint with
// anything.
std::optional<TTimestampInfo> ParseTstInfo(const uint8_t* Data, size_t Length) {
  // TSTInfo ::= SEQUENCE { version INTEGER, policy OBJECT IDENTIFIER,
  //   messageImprint SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING },
  //   serialNumber INTEGER, genTime GeneralizedTime, ... }
  DerCursor c{Data, Length};
  TDerElement e;
  if (!c.Next(0x30, e) || e.Total() != Length) return std::nullopt;
  DerCursor info = c.Enter(e);
  if (!info.Next(0x02, e)) return std::nullopt;
  info.Skip(e);
  if (!info.Next(0x06, e)) return std::nullopt;
  info.Skip(e);
  if (!info.Next(0x30, e)) return std::nullopt;
  DerCursor imprint = info.Enter(e);
  if (!imprint.Next(0x30, e)) return std::nullopt;
  DerCursor alg = imprint.Enter(e);
  if (!alg.Next(0x06, e)) return std::nullopt;
  TTimestampInfo out;
  out.ImprintOid = OidText(alg.At + e.HeaderLength, e.Length);
  if (!imprint.Next(0x04, e)) return std::nullopt;
  out.Imprint.assign(imprint.At + e.HeaderLength, imprint.At + e.Total());
  if (!info.Next(0x02, e)) return std::nullopt;
  info.Skip(e);
  if (!info.Next(0x18, e)) return std::nullopt;
  const std::optional<int64_t> time =
      ParseGeneralizedTime(std::string(reinterpret_cast<const char*>(info.At + e.HeaderLength), e.Length));
  if (!time) return std::nullopt;
  out.Time = *time;
  return out;
}

// ---- PEM ----------------------------------------------------------------------

std::vector<TPemBlock> ReadPemBlocks(const std::string& Text) {
  // Returns the blocks in their order in the text. One that cannot be decoded or is empty is left
  // out without an error, so the caller has to notice when too few remain.
  std::vector<TPemBlock> out;
  const std::string begin = "-----BEGIN ", dashes = "-----";
  // After a continue the search goes on one character further, so a BEGIN line without its END
  // does not swallow the blocks behind it.
  for (size_t at = Text.find(begin); at != std::string::npos; at = Text.find(begin, at + 1)) {
    const size_t labelAt = at + begin.size();
    const size_t labelEnd = Text.find(dashes, labelAt);
    // With no dashes left, no later label could be closed either.
    if (labelEnd == std::string::npos) break;
    const std::string label = Text.substr(labelAt, labelEnd - labelAt);
    // The dashes found belong to another line, so this BEGIN has no proper label.
    if (label.find_first_of("\r\n") != std::string::npos) continue;
    // The END label must repeat the BEGIN label exactly, so a block of another kind cannot close
    // this one.
    const std::string end = "-----END " + label + dashes;
    const size_t bodyAt = labelEnd + dashes.size();
    const size_t endAt = Text.find(end, bodyAt);
    if (endAt == std::string::npos) continue;
    TPemBlock block;
    block.Label = label;
    // Headers ("Proc-Type: ...") belong to encrypted keys, never to certificates.
    if (DecodeBase64(Text.substr(bodyAt, endAt - bodyAt), block.Der) && !block.Der.empty())
      out.push_back(std::move(block));
    at = endAt;
  }
  return out;
}

// ---- the file ---------------------------------------------------------------

TImageFile::TImageFile(const String& FileName, intptr_t Handle) {
  // -1 stands for no handle; with any other value FileName is not opened. FOk stays false on each
  // failing path, and Read refuses then, so a failure to open shows up later through Ok().
  if (Handle != -1) {
    // A handle stream leaves the handle open: it is the caller's.
    FStream = std::make_unique<THandleStream>(Handle);
    const int64_t size = FStream->Size();
    if (size < 0) return;
    FSize = static_cast<uint64_t>(size);
    FOk = true;
    return;
  }
  if (FileName.empty() || DirectoryExists(FileName)) return;
  try {
    // Nobody changes the file while it is being checked (where the host can
    // promise that).
    FStream = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
    const int64_t size = FStream->Size();
    if (size < 0) return;
    FSize = static_cast<uint64_t>(size);
    FOk = true;
  } catch (const Exception&) {
    // A file that cannot be opened counts as not readable instead of raising the exception from
    // the constructor.
    FStream.reset();
  }
}

TImageFile::~TImageFile() = default;

bool TImageFile::Read(uint64_t Offset, void* Buffer, size_t Count) const {
  // Written as a subtraction because Offset + Count could wrap for offsets taken from the file;
  // Offset is known not to exceed FSize by then.
  if (!FOk || Offset > FSize || Count > FSize - Offset) return false;
  // Although const, this moves the position of the one shared stream, so two threads must not read
  // through the same object.
  if (FStream->Seek(static_cast<int64_t>(Offset), soBeginning) != static_cast<int64_t>(Offset)) return false;
  auto* out = static_cast<uint8_t*>(Buffer);
  // A stream may deliver less than was asked for. When it ends early the result is false and
  // Buffer may be partly filled.
  while (Count > 0) {
    const int64_t n = FStream->Read(out, static_cast<int64_t>(Count));
    if (n <= 0) return false;
    out += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

// Puts the bytes together as little-endian, the order PE files use, whatever the host's own order
// is.
std::optional<uint32_t> TImageFile::U32(uint64_t Offset) const {
  uint8_t b[4];
  if (!Read(Offset, b, 4)) return std::nullopt;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::optional<uint16_t> TImageFile::U16(uint64_t Offset) const {
  uint8_t b[2];
  if (!Read(Offset, b, 2)) return std::nullopt;
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// Passes the bytes from From up to, but not including, To in pieces of at most 64 KiB. False means
// either a failed read or a Sink that refused; an empty range is true without a call to Sink.
bool TImageFile::Feed(uint64_t From, uint64_t To, const std::function<bool(const uint8_t*, size_t)>& Sink) const {
  std::vector<uint8_t> buf(1 << 16);
  while (From < To) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), To - From));
    if (!Read(From, buf.data(), n) || !Sink(buf.data(), n)) return false;
    From += n;
  }
  return true;
}

// ---- the check ----------------------------------------------------------------

namespace {
// Adding 7 and clearing the low three bits works because 8 is a power of two: 9 becomes 16, and 16
// stays 16.
uint64_t RoundUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }
constexpr size_t kMaxTrustedBytes = 8u << 20;
}  // namespace

// The image is opened here, before any step runs, but a failure to open is reported only by
// ImageLayout.
TSignatureCheck::TSignatureCheck(const String& File, const TCodeSignaturePolicy& Policy, intptr_t Handle)
    : FFile(File), FHandle(Handle), FPolicy(Policy), FImage(File, Handle) {}

TSignatureCheck::~TSignatureCheck() = default;

// Adds what is known of the signer to failures as well, so a refused file can still be reported
// with its signer if the steps got that far.
TCodeSignatureResult TSignatureCheck::Run() {
  TCodeSignatureResult r = Check();
  r.Signer = FSigner;
  r.SignerSubject = FSignerSubject;
  r.Timestamped = FTimestamped;
  return r;
}

TCodeSignatureResult TSignatureCheck::Check() {
  // The order is binding: ImageLayout finds the offsets CertificateRecord needs, CertificateRecord
  // sets FCurrent and proves the ranges FeedImage reads, and Publisher uses the FExpected and
  // FPins that Policy parsed.
  static constexpr Step kSteps[] = {
      &TSignatureCheck::Policy,  &TSignatureCheck::ImageLayout, &TSignatureCheck::CertificateRecord,
      &TSignatureCheck::Content, &TSignatureCheck::ImageDigest, &TSignatureCheck::Signer,
      &TSignatureCheck::Trust,   &TSignatureCheck::Publisher,
  };
  for (Step step : kSteps)
    if (TFailure failure = (this->*step)()) return *failure;
  // The reports are those of the file's own signature; the nested ones
  // only have to pass.
  const String signer = FSigner, subject = FSignerSubject;
  const bool timestamped = FTimestamped;
  int count = 0;
  // count is shared by all levels of the recursion, so it limits the total and not the number per
  // level.
  const TFailure failure = NestedIn(FCurrent, FCurrentSize, 1, count);
  // Restored before the failure is returned, so Run reports the file's own signer even then. The
  // nested signer is already named in the message.
  FSigner = signer;
  FSignerSubject = subject;
  FTimestamped = timestamped;
  if (failure) return *failure;
  return TCodeSignatureResult{cssValid, String(), String(), String(), false};
}

// A signature nested in one that passed is still part of the file: whoever
// reads the file's signatures (Windows shows each of them, with its own
// description and link) meets it, so it passes the same steps, or the file
// is refused. Depth first, bounded in depth and number.
TSignatureCheck::TFailure TSignatureCheck::NestedIn(const uint8_t* Data, size_t Length, int Depth, int& Count) {
  const std::optional<std::vector<std::vector<uint8_t>>> nested = NestedSignatures(Data, Length);
  if (!nested) return Damaged(u"its nested signatures cannot be read");
  if (nested->empty()) return std::nullopt;
  // Tested only when there is something nested, so a signature at the deepest allowed level passes
  // as long as it carries none itself.
  if (Depth > kMaxNestingDepth)
    return Fail(cssNestedSignature, Format(u"The file %s carries signatures nested more than %d deep in one "
                                           u"another, which is not accepted.",
                                           {Named(), static_cast<int64_t>(kMaxNestingDepth)}));
  // Policy, ImageLayout and CertificateRecord are not repeated: they concern the settings and the
  // file, which are the same for each of its signatures.
  static constexpr Step kNestedSteps[] = {&TSignatureCheck::Content, &TSignatureCheck::ImageDigest,
                                          &TSignatureCheck::Signer, &TSignatureCheck::Trust,
                                          &TSignatureCheck::Publisher};
  for (size_t i = 0; i < nested->size(); ++i) {
    if (++Count > kMaxNestedSignatures)
      return Fail(cssNestedSignature, Format(u"The file %s carries more than %d nested signatures, which is not "
                                             u"accepted.",
                                             {Named(), static_cast<int64_t>(kMaxNestedSignatures)}));
    const std::vector<uint8_t>& der = (*nested)[i];
    // Borrows from the list held by this call, which outlives the steps and the recursion. The
    // recursion gets der directly and moves FCurrent on to its own entries.
    FCurrent = der.data();
    FCurrentSize = der.size();
    // Signatures directly inside the file's own are numbered from 1; deeper ones get -1.
    FSignatureIndex = Depth == 1 ? static_cast<int>(i) + 1 : -1;
    // Without this, a step failing before the nested signer is known would leave the previous
    // signer's name, and NestedFailure would blame that one.
    FSigner.clear();
    FSignerSubject.clear();
    for (Step step : kNestedSteps)
      if (TFailure failure = (this->*step)()) return NestedFailure(failure->Message);
    // Passed on as it is: a failure from deeper down already has its nested wording and status.
    if (TFailure failure = NestedIn(der.data(), der.size(), Depth + 1, Count)) return failure;
  }
  return std::nullopt;
}

// The step's own status is given up for cssNestedSignature, whatever went wrong; the reason
// survives only in the text of Why.
TCodeSignatureResult TSignatureCheck::NestedFailure(const String& Why) const {
  if (FSignerSubject.empty())
    return Fail(cssNestedSignature,
                Format(u"The file %s carries a nested signature that is not accepted. %s", {Named(), Why}));
  return Fail(cssNestedSignature, Format(u"The file %s carries a nested signature by \"%s\" that is not "
                                         u"accepted. %s",
                                         {Named(), FSignerSubject, Why}));
}

// What is expected: a publisher and the roots to trust.
TSignatureCheck::TFailure TSignatureCheck::Policy() {
  // A name or a pin alone is enough. With neither, Publisher would have nothing to compare and
  // would let any signer through.
  if (FPolicy.ExpectedPublisher.empty() && FPolicy.PublisherPin.empty())
    return Fail(cssNoPublisher, u"No expected publisher is configured, so no program can be trusted.");
  if (!FPolicy.ExpectedPublisher.empty()) {
    FExpected = ParseDistinguishedName(FPolicy.ExpectedPublisher);
    // An unreadable name must stop the check, because Publisher skips the name test when FExpected
    // is empty.
    if (!FExpected)
      return Fail(cssNoPublisher,
                  Format(u"The expected publisher \"%s\" is not a distinguished name such as \"CN=Name,O=Company\".",
                         {FPolicy.ExpectedPublisher}));
  }
  if (!FPolicy.PublisherPin.empty()) {
    FPins = ParsePins(FPolicy.PublisherPin);
    if (!FPins) return Fail(cssNoPublisher, u"The publisher pin is not a SHA-256 fingerprint (64 hex digits).");
  }
  // Only tests that a path is configured; whether it can be read and holds certificates shows up
  // in Trust.
  if (FPolicy.CAFile.empty())
    return Fail(cssNoTrustedRoots,
                u"No trusted root certificates are configured for code signing, so no program can be trusted.");
  return std::nullopt;
}

// DOS header, PE signature, COFF and optional header, and where the
// certificate table is.
TSignatureCheck::TFailure TSignatureCheck::ImageLayout() {
  if (!FImage.Ok()) return Fail(cssFileMissing, Format(u"The file %s does not exist or cannot be read.", {Named()}));
  const TImageFile& f = FImage;
  // A field that cannot be read counts as 0, which every check below rejects.
  if (f.Size() < 64 || f.U16(0) != uint16_t(0x5A4D)) return NotExe(u"no MZ header");
  const uint32_t pe = f.U32(0x3C).value_or(0);
  // 24 is the 4-byte PE signature plus the 20-byte COFF header. The sum is made in 64 bits because
  // pe comes from the file and could wrap 32.
  if (uint64_t(pe) + 24 > f.Size() || f.U32(pe) != uint32_t(0x00004550)) return NotExe(u"no PE header");
  const uint16_t optSize = f.U16(uint64_t(pe) + 20).value_or(0);
  const uint64_t opt = uint64_t(pe) + 24;
  if (opt + optSize > f.Size() || optSize < 2) return NotExe(u"the optional header is cut off");
  const uint16_t magic = f.U16(opt).value_or(0);
  uint64_t dirs, countField;
  // PE32 and PE32+ differ in the width of some address fields, which moves the data directories
  // from 96 to 112. Their count stands in the four bytes just before.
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
  // The checksum stands at offset 64 in both forms, as the wider fields before it replace narrower
  // ones of the same total size.
  FChecksumAt = opt + 64;
  const uint32_t dirCount = f.U32(opt + countField).value_or(0);
  // The certificate table is entry 4, so at least five entries of 8 bytes must exist: for PE32, 96
  // + 40 = 136 bytes of optional header.
  if (dirCount < 5 || dirs + 5 * 8 > optSize) return Fail(cssUnsigned, UnsignedText());
  FEntryAt = opt + dirs + 4 * 8;
  // Unlike the other directory entries, this one holds a file offset and not an address in the
  // loaded image, so it can be used for reading directly.
  FTableAt = f.U32(FEntryAt).value_or(0);
  FTableSize = f.U32(FEntryAt + 4).value_or(0);
  // Only both being zero means unsigned. If just one of them is, CertificateRecord reports a
  // damaged signature.
  if (FTableAt == 0 && FTableSize == 0) return Fail(cssUnsigned, UnsignedText());
  return std::nullopt;
}

// The certificate table: aligned, after the headers, in bounds, the end of
// the file, and one record holding one DER signature and zero padding.
TSignatureCheck::TFailure TSignatureCheck::CertificateRecord() {
  const TImageFile& f = FImage;
  if (FTableAt == 0 || FTableSize < 8) return Damaged(u"empty certificate table");
  if (FTableAt % 8 != 0) return Damaged(u"misaligned certificate table");
  // Also guarantees that the last range of FeedImage, from behind the directory entry to the
  // table, does not run backwards.
  if (FTableAt < FHeadersEnd) return Damaged(u"the certificate table overlaps the headers");
  if (uint64_t(FTableAt) + FTableSize > f.Size())
    return Damaged(u"the certificate table runs past the end of the file");
  // FeedImage stops at FTableAt, so bytes behind the table would not enter the digest.
  if (uint64_t(FTableAt) + FTableSize < f.Size())
    return Hidden(Format(u"%d bytes follow the certificate table", {f.Size() - FTableAt - FTableSize}));
  // Comes before the resize, so a size field in the file cannot ask for more than 64 MiB of
  // memory.
  if (FTableSize > (64u << 20)) return Damaged(u"the certificate table is too large");
  FTable.resize(FTableSize);
  if (!f.Read(FTableAt, FTable.data(), FTable.size())) return Damaged(u"the certificate table cannot be read");
  const std::vector<uint8_t>& t = FTable;
  // The record starts with its length in four bytes, then revision and type in two each; the
  // signature follows at offset 8. The length includes these 8 bytes.
  const uint32_t recordLength = t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24;
  const uint16_t revision = static_cast<uint16_t>(t[4] | t[5] << 8);
  const uint16_t type = static_cast<uint16_t>(t[6] | t[7] << 8);
  if (revision != 0x0200 || type != 0x0002) return Damaged(u"unsupported certificate record");
  if (recordLength < 8 || recordLength > FTableSize) return Damaged(u"bad certificate record length");
  if (RoundUp8(recordLength) != FTableSize)
    return Hidden(u"the certificate table holds more than its one signature record");
  TDerElement der;
  if (!ReadDer(t.data() + 8, recordLength - 8, der) || der.Tag != 0x30)
    return Damaged(u"the signature is not valid DER");
  // The record length must already include the padding. A signature of 1001 bytes gives 1009 with
  // the header, so the record must be 1016 long and end in 7 zero bytes.
  if (RoundUp8(der.Total() + 8) != recordLength) return Hidden(u"the signature record is longer than its signature");
  if (std::any_of(t.begin() + 8 + static_cast<std::ptrdiff_t>(der.Total()), t.end(), [](uint8_t b) { return b != 0; }))
    return Hidden(u"the padding after the signature is not zero");
  // Points into FTable, which must not be resized from here on.
  FCurrent = t.data() + 8;
  FCurrentSize = der.Total();
  return std::nullopt;
}

// Feeds the image without the three parts that signing itself changes: the 4-byte checksum, the
// 8-byte directory entry of the certificate table, and the table. It needs ImageLayout and
// CertificateRecord to have passed, as they set and check the bounds.
bool TSignatureCheck::FeedImage(const std::function<bool(const uint8_t*, size_t)>& Sink) const {
  return FImage.Feed(0, FChecksumAt, Sink) && FImage.Feed(FChecksumAt + 4, FEntryAt, Sink) &&
         FImage.Feed(FEntryAt + 8, FTableAt, Sink);
}

// The configured roots and CRLs, read only from a file (or folder) that
// nobody else can change.
TSignatureCheck::TFailure TSignatureCheck::LoadRoots(std::vector<std::pair<String, std::string>>& Files) {
  // Only EUnsafeFileError becomes a failure of the check, with its own message as the text; other
  // exceptions leave this method.
  try {
    if (DirectoryExists(FPolicy.CAFile))
      Files = ReadProtectedFolder(FPolicy.CAFile, u"trusted certificates folder", kMaxTrustedBytes);
    else
      Files.emplace_back(FPolicy.CAFile, ReadProtectedFile(FPolicy.CAFile, u"trusted certificates file",
                                                           frNoChangesByOthers, kMaxTrustedBytes));
  } catch (const EUnsafeFileError& e) {
    return Fail(cssNoTrustedRoots, e.Message());
  }
  return std::nullopt;
}

// Chain to a configured root, now or, failing that for a lapsed
// certificate, at a time vouched for by a valid time stamp; then the host's
// own verdict.
TSignatureCheck::TFailure TSignatureCheck::Trust() {
  // Trust runs again for each nested signature, so the roots are taken once and kept. The flag is
  // set only after both loading and taking them succeeded.
  if (!FRootsTaken) {
    std::vector<std::pair<String, std::string>> files;
    if (TFailure failure = LoadRoots(files)) return failure;
    if (TFailure failure = TakeRoots(files)) return failure;
    FRootsTaken = true;
  }
  TChainResult chain = ChainAt(std::nullopt);
  // Expiry alone opens the way to the time stamp; revoked, weak or unsuitable certificates are
  // refused at once. Without a usable stamp the verdict stays cvExpired and ends as untrusted
  // below.
  if (chain.Verdict == cvExpired) {
    if (std::optional<int64_t> when = TimestampTime()) {
      FTimestamped = true;
      // Replaces the first verdict entirely, so a chain that is revoked or still expired at the
      // stamped time is refused, though FTimestamped stays set.
      chain = ChainAt(when);
    }
  }
  switch (chain.Verdict) {
    case cvOk:
      break;
    case cvRevoked:
      return Revoked();
    case cvWeak:
      return WeakAlgorithm(u"a certificate of its chain");
    case cvNotForUsage:
      return NotForCodeSigning();
    case cvExpired:
    case cvUntrusted:
      return Untrusted(chain.Why);
  }
  return SystemVerdict();
}

namespace {
// The one common name, or nothing when there is none or more than one, or
// when it holds a NUL (SubjectValueText's U+FFFD), which would let one name
// pass as another.
String CommonNameOf(const std::vector<TNameAttribute>& Subject) {
  String cn;
  int count = 0;
  for (const TNameAttribute& a : Subject)
    if (a.Type == u"CN") {
      cn = a.Value;
      ++count;
    }
  return count == 1 && cn != u"\uFFFD" ? cn : String();
}
}  // namespace

void TSignatureCheck::NameSigner() {
  // The full subject is kept beside the common name because FSigner may be empty, while the
  // messages about another publisher quote the whole name.
  const std::vector<TNameAttribute> subject = SignerSubject();
  FSigner = CommonNameOf(subject);
  FSignerSubject = FormatDistinguishedName(subject);
}

// A valid chain proves only that the CA knows the signer; it must be the
// expected one, by its whole name, by its pinned certificate or key, or both.
TSignatureCheck::TFailure TSignatureCheck::Publisher() {
  // Each configured test must pass, and one that is not configured is skipped; Policy has made
  // sure that at least one exists.
  if (FExpected && !SubjectMatches(*FExpected, SignerSubject()))
    return Fail(cssOtherPublisher, Format(u"The file %s is signed by \"%s\", not by the expected publisher \"%s\".",
                                          {Named(), FSignerSubject, FPolicy.ExpectedPublisher}));
  if (FPins) {
    const std::vector<std::string> have = SignerPins();
    // One match is enough: any configured pin may equal any fingerprint of the signer. The texts
    // are compared exactly, so both sides must use the same notation.
    const bool pinned = std::any_of(FPins->begin(), FPins->end(), [&](const std::string& pin) {
      return std::find(have.begin(), have.end(), pin) != have.end();
    });
    if (!pinned)
      return Fail(cssOtherPublisher,
                  Format(u"The file %s is signed by \"%s\", whose certificate matches no configured publisher pin.",
                         {Named(), FSignerSubject}));
  }
  return std::nullopt;
}

// ---- the words ----------------------------------------------------------------

String TSignatureCheck::Named() const { return FPolicy.ShownName.empty() ? u"\"" + FFile + u"\"" : FPolicy.ShownName; }

// Leaves the signer fields at their defaults; Run fills them in for whatever comes back.
TCodeSignatureResult TSignatureCheck::Fail(TCodeSignatureStatus Status, const String& Text) const {
  TCodeSignatureResult r;
  r.Status = Status;
  r.Message = Text;
  return r;
}

TCodeSignatureResult TSignatureCheck::NotExe(const char16_t* Why) const {
  return Fail(cssNotExecutable, Format(u"The file %s is not a valid Windows program (%s).", {Named(), Why}));
}

TCodeSignatureResult TSignatureCheck::Damaged(const String& Why) const {
  return Fail(cssMalformed, Format(u"The digital signature of %s is damaged (%s).", {Named(), Why}));
}

// Kept apart from Damaged because here the signature may be intact, while the file holds bytes
// outside what it vouches for.
TCodeSignatureResult TSignatureCheck::Hidden(const String& Why) const {
  return Fail(cssHiddenData,
              Format(u"The file %s carries data its digital signature does not cover (%s).", {Named(), Why}));
}

// Where completes the sentence after "in", so callers pass a noun phrase such as "a certificate of
// its chain".
TCodeSignatureResult TSignatureCheck::WeakAlgorithm(const String& Where) const {
  return Fail(cssWeakAlgorithm, Format(u"The signature of %s uses SHA-1 in %s, which is not accepted "
                                       u"(AllowSHA1 permits it for a legacy publisher).",
                                       {Named(), Where}));
}

// Shares cssFileMissing with the failed opening in ImageLayout, so only the text tells the two
// apart.
TCodeSignatureResult TSignatureCheck::Unreadable() const {
  return Fail(cssFileMissing, Format(u"The file %s cannot be read.", {Named()}));
}

TCodeSignatureResult TSignatureCheck::Tampered() const {
  return Fail(cssTampered, Format(u"The file %s was changed after it was signed.", {Named()}));
}

TCodeSignatureResult TSignatureCheck::BadSignature() const {
  return Fail(cssBadSignature, Format(u"The digital signature of %s does not verify.", {Named()}));
}

// Takes expired chains as well as unknown ones; Why, which comes from the chain check, carries the
// difference.
TCodeSignatureResult TSignatureCheck::Untrusted(const String& Why) const {
  return Fail(cssUntrusted,
              Format(u"The signature of %s does not lead to a trusted certificate (%s).", {Named(), Why}));
}

TCodeSignatureResult TSignatureCheck::Revoked() const {
  return Fail(cssRevoked, Format(u"A certificate of the signature of %s has been revoked by its issuer.", {Named()}));
}

TCodeSignatureResult TSignatureCheck::NotForCodeSigning() const {
  return Fail(cssNotForCodeSigning,
              Format(u"The certificate that signed %s is not meant for code signing.", {Named()}));
}

// Has the same status as an unset path or a file LoadRoots refused: in each case there are no
// roots to check against.
TCodeSignatureResult TSignatureCheck::NoCertificates() const {
  return Fail(cssNoTrustedRoots,
              Format(u"The trusted certificates file \"%s\" holds no certificate.", {FPolicy.CAFile}));
}

// Used both when the header has no room for a certificate table entry and when the entry is all
// zero.
String TSignatureCheck::UnsignedText() const { return Format(u"The file %s has no digital signature.", {Named()}); }

}  // namespace vlk
