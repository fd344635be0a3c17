// Puts a root into the current user's ROOT certificate store of the Wine
// prefix, or takes it out, so that the updater's default TLS trust (Windows'
// own stores) can be shown to work:
//   user_root_store add|remove FILE.pem
// Exit code 0 when the store holds (add) or no longer holds (remove) it. On
// Windows adding a root asks the user to confirm; Wine asks nothing.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> DerOfPem(const wchar_t* APath) {
  std::ifstream in(APath, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const bool add = lstrcmpW(argv[1], L"add") == 0;
  const std::vector<BYTE> der = DerOfPem(argv[2]);
  if (der.empty()) return 3;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return 3;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return 4;
  bool ok = false;
  if (add) {
    ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
  } else {
    if (PCCERT_CONTEXT held =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr))
      CertDeleteCertificateFromStore(held);
    PCCERT_CONTEXT still = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = still == nullptr;
    if (still != nullptr) CertFreeCertificateContext(still);
  }
  CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  std::printf("%s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
