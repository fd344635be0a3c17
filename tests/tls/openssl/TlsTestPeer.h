// Test helpers for the TLS engine: a certificate authority made by the test
// (server certificates for the right name, a wrong name, expired ones,
// self-signed ones, a second untrusted authority) written to a temporary
// folder, and a small TLS server on loopback that runs a script per
// connection on its own thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace vlk::test {

struct TestPki {
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string Dir;
  std::string CaFile;              // the trusted authority
  std::string OtherCaFile;         // an authority nobody trusts
  std::string ServerKey;           // one key for every server certificate
  std::string ServerCert;          // localhost, 127.0.0.1, ::1, signed by the CA
  std::string WrongNameCert;       // "elsewhere.test", signed by the CA
  std::string ExpiredCert;         // localhost, signed by the CA, expired
  std::string SelfSignedCert;      // localhost, signed by itself
  std::string UntrustedCert;       // localhost, signed by the other authority
  std::string IntermediateCaFile;  // an authority signed by the CA
  std::string IntermediateCert;    // localhost, signed by the intermediate (the file holds only it)
  std::string ClientCert;          // a client certificate signed by the CA
  std::string ClientKey;
  std::string ServerFingerprint;  // hex SHA-256 of ServerCert's DER form
};

// What one accepted connection does: the TLS session (null for a raw script)
// and the socket.
using TlsServerScript = std::function<void(SSL* ASsl, NativeSocket AFd)>;

struct TlsServerOptions {
  std::string CertFile;
  std::string KeyFile;
  int MaxVersion = TLS1_3_VERSION;
  // Demand a client certificate signed by this CA file (empty: none asked).
  std::string ClientCaFile;
  // The script runs on the raw socket, without a TLS handshake.
  bool Raw = false;
};

// Accepts up to AConnections connections one after the other and runs the
// script on each after the server handshake. Records per connection whether
// the session was resumed, and any failure (checked by the test).
class TlsTestServer {
 public:
  TlsTestServer(const TlsServerOptions& AOptions, int AConnections, TlsServerScript AScript);
  ~TlsTestServer();

  uint16_t Port() const { return port_; }
  // Waits (bounded) for the thread to finish its connections.
  void Join();
  std::vector<bool> Reused() const { return reused_; }
  std::vector<std::string> Failures() const { return failures_; }
  std::vector<std::string> PeerSubjects() const { return subjects_; }

 private:
  void Run(int AConnections);
  TlsServerOptions options_;
  TlsServerScript script_;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<bool> reused_;
  std::vector<std::string> failures_;
  std::vector<std::string> subjects_;
};

// Server-side helpers for scripts.
std::string ServerReadSome(SSL* ASsl);
bool ServerWrite(SSL* ASsl, const std::string& AData);
// Reads until ATotal bytes arrived or the stream ends.
std::string ServerReadExactly(SSL* ASsl, size_t ATotal);

}  // namespace vlk::test
