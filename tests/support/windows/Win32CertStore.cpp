// Host calls only: this file includes no project header (see Win32CertStore.h).
#include "support/windows/Win32CertStore.h"

#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

namespace vlk::test {
namespace {

// Opens just the user's own registry store, without the machine-wide certificates that the
// combined system store would show as well. The cast works because wchar_t has 16 bits on Windows.
// Null on failure.
HCERTSTORE OpenUserStore(const std::u16string& AStore) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                       reinterpret_cast<const wchar_t*>(AStore.c_str()));
}

// Looks for exactly this certificate. The caller owns the context returned and must free it or
// hand it to a call that does; null means not found or not a readable certificate.
PCCERT_CONTEXT Find(HCERTSTORE AStore, const std::vector<uint8_t>& ADer) {
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, ADer.data(), static_cast<DWORD>(ADer.size()));
  if (wanted == nullptr) return nullptr;
  PCCERT_CONTEXT found = CertFindCertificateInStore(AStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  return found;
}

}  // namespace

ScopedUserStoreCertificate::ScopedUserStoreCertificate(const std::u16string& AStore, const std::vector<uint8_t>& ADer,
                                                       const std::vector<std::string>& APurposes)
    : store_(AStore), der_(ADer) {
  HCERTSTORE store = OpenUserStore(store_);
  if (store == nullptr) return;
  if (PCCERT_CONTEXT held = Find(store, der_)) {
    CertFreeCertificateContext(held);
  } else {
    PCCERT_CONTEXT added = nullptr;
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                              CERT_STORE_ADD_NEW, &added) != 0;
    if (added_ && !APurposes.empty()) {
      std::vector<LPSTR> ids;
      for (const std::string& p : APurposes) ids.push_back(const_cast<LPSTR>(p.c_str()));
      // The identifiers point into APurposes' own strings, which outlive the call.
      CERT_ENHKEY_USAGE usage{static_cast<DWORD>(ids.size()), ids.data()};
      if (!CertSetEnhancedKeyUsage(added, &usage)) {
        // Deleting frees the context it is given, even on failure. The duplicate keeps "added"
        // valid for the release below.
        CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added));
        added_ = false;
      }
    }
    if (added != nullptr) CertFreeCertificateContext(added);
  }
  CertCloseStore(store, 0);
}

ScopedUserStoreCertificate::~ScopedUserStoreCertificate() { Remove(); }

bool ScopedUserStoreCertificate::Remove() {
  if (!added_) return false;
  HCERTSTORE store = OpenUserStore(store_);
  if (store == nullptr) return false;
  if (PCCERT_CONTEXT held = Find(store, der_)) CertDeleteCertificateFromStore(held);  // frees the context
  // Searches again instead of relying on the delete's result. If the certificate is still there,
  // added_ stays true and a later call or the destructor tries again.
  PCCERT_CONTEXT still = Find(store, der_);
  const bool gone = still == nullptr;
  if (still != nullptr) CertFreeCertificateContext(still);
  CertCloseStore(store, 0);
  if (gone) added_ = false;
  return gone;
}

}  // namespace vlk::test
