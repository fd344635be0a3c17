// Checks the Authenticode signature embedded in a Windows executable (PE file)
// before the updater starts it: image digest, PKCS#7 signature, certificate
// chain to a trusted root, code-signing usage and the expected publisher.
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
  cssUntrusted,          // no valid chain to a trusted root
  cssNotForCodeSigning,  // the signing certificate lacks the code-signing usage
  cssOtherPublisher,     // a valid signature by somebody else
  cssNoPublisher,        // no expected publisher configured: nothing can pass
};

struct TCodeSignaturePolicy {
  // Compared exactly: with the subject's common name, or, when the text holds
  // an "=", with the whole subject in RFC 2253 form ("CN=...,O=...").
  String ExpectedPublisher;
  // Extra trusted roots (PEM), in addition to (or instead of) the system store.
  String CAFile;
  bool UseSystemStore = true;
};

struct TCodeSignatureResult {
  TCodeSignatureStatus Status = cssUnsigned;
  String Message;            // what failed, in words fit for the user; empty when valid
  String Signer;             // the signer's common name, once known
  bool Timestamped = false;  // a time-stamp countersignature validated
  bool Valid() const { return Status == cssValid; }
};

TCodeSignatureResult CheckCodeSignature(const String& FileName, const TCodeSignaturePolicy& Policy);

}  // namespace vlk
