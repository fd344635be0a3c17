// Checks the Authenticode signature embedded in a Windows executable (PE file)
// before the updater starts it: image digest, PKCS#7 signature, certificate
// chain to one of the configured roots (and only those: no general trust
// store vouches for code), revocation where the roots come with CRLs,
// code-signing usage and the expected publisher.
#pragma once

#include <cstdint>

#include "platform/rtl/Strings.h"

namespace vlk {

enum TCodeSignatureStatus {
  cssValid,
  cssFileMissing,        // no such file, or it cannot be read
  cssNotExecutable,      // not a PE file, or its headers are out of bounds
  cssUnsigned,           // no certificate table
  cssMalformed,          // the certificate table or the PKCS#7 data is damaged
  cssHiddenData,         // bytes inside or after the certificate table that the signature does not cover
  cssTampered,           // the image digest differs from the signed one
  cssBadSignature,       // the PKCS#7 signature or its message digest does not verify
  cssUntrusted,          // no valid chain to a configured root
  cssRevoked,            // a certificate of the chain is on a configured CRL
  cssNotForCodeSigning,  // the signing certificate lacks the code-signing usage
  cssWeakAlgorithm,      // SHA-1 where the policy does not allow it
  cssOtherPublisher,     // a valid signature by somebody else
  cssNoPublisher,        // no expected publisher configured: nothing can pass
  cssNoTrustedRoots,     // no roots configured, or their file may not be used
  cssNestedSignature,    // a signature nested in the file's own one fails the check, or they nest too deep
};

struct TCodeSignaturePolicy {
  // The signer's subject as a distinguished name ("CN=...,O=...,C=..."):
  // every attribute given must be in the subject with exactly that value.
  String ExpectedPublisher;
  // SHA-256 fingerprints of the signer's certificate or of its public key
  // (hex, several separated by commas); one of them must match. With both
  // set, both must hold; at least one must be set.
  String PublisherPin;
  // The only trusted roots, for the signer and for time stamps: a PEM file,
  // or a folder of them. CRLs among them are checked against every
  // certificate of the chain whose issuer they come from. The file must be
  // one that nobody but its owner (the user or root) can change.
  String CAFile;
  // SHA-1 image digests and signatures are refused unless this is set, for a
  // legacy publisher that still signs that way.
  bool AllowSHA1 = false;
  // How the messages name the file, in place of its path in quotes: a file
  // checked under a temporary name is named as the user knows it.
  String ShownName;
};

struct TCodeSignatureResult {
  TCodeSignatureStatus Status = cssUnsigned;
  String Message;            // what failed, in words fit for the user; empty when valid
  String Signer;             // the signer's common name, once known
  String SignerSubject;      // the signer's whole subject ("CN=...,O=..."), once known
  bool Timestamped = false;  // a time-stamp countersignature validated
  bool Valid() const { return Status == cssValid; }
};

class TProgramFile;

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy);
// The same on a program opened for its start: every byte checked is read
// through the opened file, never again by name.
TCodeSignatureResult CheckCodeSignature(const TProgramFile& Program, const TCodeSignaturePolicy& Policy);

}  // namespace vlk
