// See CertStoreBridge.h for why this file includes no project header.
#include "tls/openssl/win32/CertStoreBridge.h"

#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <cstring>
#include <vector>

namespace vlk::win32 {

namespace {

// The store's own view of the purposes, not the certificate's extension
// (OpenSSL checks that one itself): no property means every purpose; an
// empty list with no "not found" error means none.
bool StoreAllowsServerAuth(PCCERT_CONTEXT ACert) {
  DWORD size = 0;
  ::SetLastError(0);
  if (!::CertGetEnhancedKeyUsage(ACert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  ::SetLastError(0);
  if (!::CertGetEnhancedKeyUsage(ACert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size))
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  if (usage->cUsageIdentifier == 0) return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

bool VisitOne(DWORD ALocation, const char16_t* AStore, bool AServerAuthOnly, const HostCertificateVisitor& AVisit) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     ALocation | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                                     reinterpret_cast<const wchar_t*>(AStore));
  if (store == nullptr) return false;
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (AServerAuthOnly && !StoreAllowsServerAuth(cert)) continue;
    AVisit(cert->pbCertEncoded, cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return true;
}

}  // namespace

bool HostVisitSystemStore(const char16_t* AStore, bool AServerAuthOnly, const HostCertificateVisitor& AVisit) {
  const bool user = VisitOne(CERT_SYSTEM_STORE_CURRENT_USER, AStore, AServerAuthOnly, AVisit);
  const bool machine = VisitOne(CERT_SYSTEM_STORE_LOCAL_MACHINE, AStore, AServerAuthOnly, AVisit);
  return user || machine;
}

}  // namespace vlk::win32
