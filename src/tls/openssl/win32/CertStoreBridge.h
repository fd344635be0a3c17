// The Windows certificate stores, read for the TLS engine. Like every win32/
// bridge this header speaks only standard types and its source includes no
// project header: <windows.h> and <wincrypt.h> define as macros names that
// the project and OpenSSL declare themselves (X509_NAME among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vlk::win32 {

using HostCertificateVisitor = std::function<void(const uint8_t* ADer, size_t ALength)>;

// Hands every certificate of the named system store ("ROOT", "CA",
// "Disallowed") of the current user and of the local machine to AVisit, in
// DER. With AServerAuthOnly, a certificate whose store properties limit its
// purposes (the way an administrator or Microsoft's root updates turn a root
// off) is passed only when server authentication is one of them. False when
// neither store could be opened.
bool HostVisitSystemStore(const char16_t* AStore, bool AServerAuthOnly, const HostCertificateVisitor& AVisit);

}  // namespace vlk::win32
