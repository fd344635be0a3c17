// Verification with no CA file: against what the host itself trusts. On
// Windows that is the system's certificate stores (ROOT, CA as
// intermediates, Disallowed as refusals), changed here through the store API
// of the current user; Linux keeps OpenSSL's system folder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/IdIOHandlerStack.h"
#include "platform/rtl/Strings.h"
#include "stack/IdStack.h"
#include "support/Loopback.h"
#include "tls/openssl/TlsClientSession.h"
#include "tls/openssl/TlsTestPeer.h"
#ifdef _WIN32
#include "support/windows/Win32CertStore.h"
#endif

using namespace vlk;
using namespace vlk::test;

namespace {

// Built on first use and then shared by the whole run, so every call hands out certificates of the
// same authority. A root put into a store by one call therefore matches the server certificate
// another call serves.
TestPki& Pki() {
  static TestPki pki;
  return pki;
}

// The order of the members matters: usage is constructed before io and destroyed after it, so the
// stack is held for the handler's whole life.
struct ClientSocket {
  TIdStackUsage usage;
  std::unique_ptr<TIdIOHandlerStack> io;
  explicit ClientSocket(uint16_t APort) {
    io = Create<TIdIOHandlerStack>();
    io->SetHost(u"127.0.0.1");
    io->SetPort(APort);
    io->Open();
  }
};

// Reads once and answers with the text behind a prefix, so the client's "x" comes back as
// "echo:x".
void EchoOnce(SSL* ssl, NativeSocket) {
  const std::string got = ServerReadSome(ssl);
  ServerWrite(ssl, "echo:" + got);
  SSL_shutdown(ssl);
}

// "" when a session with these settings talked to a server presenting
// ACertFile, else the certificate error's message.
std::string Outcome(const std::string& ACertFile, const std::string& ACaFile) {
  TlsServerOptions options;
  options.CertFile = ACertFile;
  options.KeyFile = Pki().ServerKey;
  TlsTestServer server(options, 1, EchoOnce);
  TTlsSettings settings;
  settings.CAFile = Utf8ToString(ACaFile);
  settings.HandshakeTimeout = 5000;
  settings.CloseNotifyTimeout = 2000;
  ClientSocket sock(server.Port());
  // The context is made anew on each call, after the test has changed the stores, so two calls
  // within one test can end differently.
  TTlsClientSession session(TTlsClientContext::Make(settings), sock.io->Binding(), false);
  std::string result;
  // Only a certificate error becomes a result. Any other exception leaves the function and fails
  // the test, so a time-out cannot pass for a refusal.
  try {
    session.Handshake(u"localhost");
    session.Write(reinterpret_cast<const uint8_t*>("x"), 1);
    uint8_t buf[16];
    const int32_t n = session.Read(buf, sizeof buf, 5000);
    // A count of zero or below becomes an empty string instead of a huge size_t, and ends as "no
    // echo". The expected reply is 6 bytes, well within the 16 of the buffer.
    if (std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0) != "echo:x") result = "no echo";
  } catch (const ETlsCertificateError& e) {
    result = StringToUtf8(e.Message());
  }
  // The client's side closes first, so a server still busy with the connection sees its end before
  // Join waits for it.
  sock.io->Close();
  server.Join();
  return result;
}

}  // namespace

TEST(TlsHostTrust, WithoutACaFileAServerTheSystemDoesNotTrustIsRefused) {
  // The test's authority was made a moment ago: no system trusts it.
  const std::string outcome = Outcome(Pki().ServerCert, "");
  EXPECT_NE(outcome.find("unable to get local issuer certificate"), std::string::npos) << outcome;
}

#ifdef _WIN32

namespace {

std::vector<uint8_t> DerOf(const std::string& APemFile) {
  FILE* f = std::fopen(APemFile.c_str(), "r");
  if (f == nullptr) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A file that
  // does not parse gives length 0 and an empty vector, as does one that cannot be opened; both
  // free calls accept null.
  const int len = x != nullptr ? i2d_X509(x, &der) : 0;
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

struct StoreEntry {
  const char16_t* store;
  std::string certFile;
  std::vector<std::string> purposes = {};  // the store's purpose property; none: every purpose
};

using Entries = std::vector<std::unique_ptr<ScopedUserStoreCertificate>>;

Entries Put(const std::vector<StoreEntry>& AEntries) {
  Entries held;
  for (const StoreEntry& e : AEntries) {
    held.push_back(std::make_unique<ScopedUserStoreCertificate>(e.store, DerOf(e.certFile), e.purposes));
    // An ASSERT cannot be used in a function that returns a value, so a failed addition is
    // recorded and the loop goes on.
    EXPECT_TRUE(held.back()->Added()) << e.certFile;
  }
  return held;
}

}  // namespace

TEST(TlsHostTrust, WindowsStoresDecideWhenNoCaFileIsGiven) {
  // On Windows adding to ROOT asks the user in a dialog, which would hold
  // the test; Wine asks nothing.
  if (!RunningUnderWine()) GTEST_SKIP() << "adding a root needs a person to confirm it on Windows";
  const TestPki& p = Pki();
  struct Case {
    const char* name;
    std::vector<StoreEntry> entries;
    std::string served;
    const char* expected;  // part of the message; empty: accepted
  };
  // The two cases with a store property differ only in 1.3.6.1.5.5.7.3.1, server authentication:
  // with it in the list the root counts, with code signing alone it does not. In the Disallowed
  // cases the root is in ROOT as well, so they show that a refusal outweighs trust.
  const Case cases[] = {
      {"root in ROOT", {{u"ROOT", p.CaFile}}, p.ServerCert, ""},
      {"root in ROOT, intermediate in CA, server sends only its own",
       {{u"ROOT", p.CaFile}, {u"CA", p.IntermediateCaFile}},
       p.IntermediateCert,
       ""},
      {"root in ROOT for server authentication by its store property",
       {{u"ROOT", p.CaFile, {"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.1"}}},
       p.ServerCert,
       ""},
      {"root in ROOT limited to code signing by its store property",
       {{u"ROOT", p.CaFile, {"1.3.6.1.5.5.7.3.3"}}},
       p.ServerCert,
       "unable to get local issuer certificate"},
      {"root in ROOT, intermediate nowhere",
       {{u"ROOT", p.CaFile}},
       p.IntermediateCert,
       "unable to get local issuer certificate"},
      {"intermediate in CA but no root",
       {{u"CA", p.IntermediateCaFile}},
       p.IntermediateCert,
       "unable to get local issuer certificate"},
      {"root in ROOT, server certificate in Disallowed",
       {{u"ROOT", p.CaFile}, {u"Disallowed", p.ServerCert}},
       p.ServerCert,
       "\"CN=localhost\" in its chain is in Windows' Disallowed store (distrusted on this computer)"},
      {"root in ROOT, another certificate for the server's key in Disallowed",
       {{u"ROOT", p.CaFile}, {u"Disallowed", p.SelfSignedCert}},
       p.ServerCert,
       "Disallowed store"},
      {"root in ROOT, intermediate in CA and in Disallowed",
       {{u"ROOT", p.CaFile}, {u"CA", p.IntermediateCaFile}, {u"Disallowed", p.IntermediateCaFile}},
       p.IntermediateCert,
       "\"CN=VLK Test Intermediate CA "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the call to Outcome, yet end with the iteration: the sixth case expects no
    // root, although the cases before it added one.
    const Entries held = Put(c.entries);
    const std::string outcome = Outcome(c.served, "");
    // Acceptance needs its own comparison, because searching for an empty text succeeds at
    // position 0 in any message and would let every refusal pass.
    if (*c.expected == 0)
      EXPECT_EQ(outcome, "");
    else
      EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
  }
}

TEST(TlsHostTrust, ARootTakenOutOfWindowsRootStoreStopsCountingForTheNextContext) {
  if (!RunningUnderWine()) GTEST_SKIP() << "adding a root needs a person to confirm it on Windows";
  ScopedUserStoreCertificate root(u"ROOT", DerOf(Pki().CaFile));
  ASSERT_TRUE(root.Added());
  EXPECT_EQ(Outcome(Pki().ServerCert, ""), "");
  // Removed by hand, not at the end of the scope, so that the second Outcome runs in the same
  // process without the root. A trust list kept from the first call would show up here as an
  // acceptance.
  ASSERT_TRUE(root.Remove());
  const std::string outcome = Outcome(Pki().ServerCert, "");
  EXPECT_NE(outcome.find("unable to get local issuer certificate"), std::string::npos) << outcome;
}

TEST(TlsHostTrust, WindowsDisallowedStoreRefusesEvenACertificateTheCaFileVouchesFor) {
  ScopedUserStoreCertificate distrusted(u"Disallowed", DerOf(Pki().ServerCert));
  ASSERT_TRUE(distrusted.Added());
  const std::string outcome = Outcome(Pki().ServerCert, Pki().CaFile);
  EXPECT_NE(outcome.find("Disallowed store"), std::string::npos) << outcome;
  ASSERT_TRUE(distrusted.Remove());
  // The same certificate and CA file as above, now accepted, which ties the earlier refusal to the
  // store entry alone.
  EXPECT_EQ(Outcome(Pki().ServerCert, Pki().CaFile), "");
}

#endif
