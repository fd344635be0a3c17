// The TLS client session over a real loopback socket against a TLS server run
// by the test, with certificates made by the test: verification and its
// failures, peers that misbehave during the handshake, session resumption,
// close-notify and truncation, and the return to clear text.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "platform/rtl/Strings.h"
#include "stack/IdStack.h"
#include "tls/openssl/TlsClientSession.h"
#include "tls/openssl/TlsTestPeer.h"

using namespace vlk;
using namespace vlk::test;

namespace {

// Made on first use and shared by the tests of this program, so keys are generated once; the
// folder is removed when the program ends.
TestPki& Pki() {
  static TestPki pki;
  return pki;
}

String U(const std::string& s) { return Utf8ToString(s); }

// Takes one of the server certificates, which all share one key. A certificate with another key,
// such as the client's, would make the server's constructor throw.
TlsServerOptions Serve(const std::string& ACert, int AMaxVersion = TLS1_3_VERSION) {
  TlsServerOptions o;
  o.CertFile = ACert;
  o.KeyFile = Pki().ServerKey;
  o.MaxVersion = AMaxVersion;
  return o;
}

TlsServerOptions RawPeer() {
  TlsServerOptions o;
  o.Raw = true;
  return o;
}

// A plain connected socket handler to run a session over.
struct ClientSocket {
  // Declared before the handler, so the stack is in use before the socket is made and until after
  // it is destroyed.
  TIdStackUsage usage;
  std::unique_ptr<TIdIOHandlerStack> io;
  explicit ClientSocket(uint16_t APort, const String& AHost = u"127.0.0.1") {
    io = Create<TIdIOHandlerStack>();
    io->SetHost(AHost);
    io->SetPort(APort);
    io->Open();
  }
  // The handle still belongs to the handler, so a ClientSocket must outlive the session that runs
  // over it; tests declare it first.
  TIdSocketHandle* Socket() const { return io->Binding(); }
};

// Times are in milliseconds. Tests that wait for a timeout on purpose set shorter ones.
TTlsSettings TrustTestCa() {
  TTlsSettings s;
  s.CAFile = U(Pki().CaFile);
  s.HandshakeTimeout = 5000;
  s.CloseNotifyTimeout = 2000;
  return s;
}

// Read gives a positive count for data, 0 at the end of the stream and a negative value on
// timeout. A timeout throws, so a stalled peer is not mistaken for a short reply. The guard bounds
// the number of reads.
std::string ReadAll(TTlsClientSession& ASession) {
  std::string out;
  uint8_t buf[4096];
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t n = ASession.Read(buf, sizeof buf, 5000);
    if (n < 0) throw std::runtime_error("read timed out");
    if (n == 0) break;
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Reads byte by byte so that nothing after the newline is taken from the session. The newline is
// kept; a timeout, the end of the stream or 1000 characters also end the line.
std::string ReadLine(TTlsClientSession& ASession) {
  std::string out;
  uint8_t c = 0;
  while (out.size() < 1000 && ASession.Read(&c, 1, 5000) == 1) {
    out.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return out;
}

void WriteText(TTlsClientSession& ASession, const std::string& AText) {
  ASession.Write(reinterpret_cast<const uint8_t*>(AText.data()), static_cast<int32_t>(AText.size()));
}

// The server echoes one message and closes with close-notify.
void EchoOnce(SSL* ssl, NativeSocket) {
  // One read is taken as the whole message, so callers send short texts: "hello" comes back as
  // "echo:hello". The shutdown then sends the close-notify that ends the client's ReadAll.
  const std::string got = ServerReadSome(ssl);
  ServerWrite(ssl, "echo:" + got);
  SSL_shutdown(ssl);
}

}  // namespace

// The version agreed on follows from the server's highest and the client's lowest: a server
// limited to 1.2 gives TLSv1.2 with a client that allows it.
TEST(TlsClientSession, TalksThroughAVerifiedConnectionInEachVersion) {
  struct Case {
    int serverMax;
    TTlsMinVersion clientMin;
    String host;
    const char* version;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, tmvTLS12, u"localhost", "TLSv1.3"},
      {TLS1_2_VERSION, tmvTLS12, u"localhost", "TLSv1.2"},
      {TLS1_3_VERSION, tmvTLS13, u"127.0.0.1", "TLSv1.3"},  // checked against the address in the certificate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TlsTestServer server(Serve(Pki().ServerCert, c.serverMax), 1, EchoOnce);
    TTlsSettings settings = TrustTestCa();
    settings.MinVersion = c.clientMin;
    ClientSocket sock(server.Port());
    TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), true);
    session.Handshake(c.host);
    EXPECT_EQ(StringToUtf8(session.ProtocolVersion()), c.version);
    WriteText(session, "hello");
    EXPECT_EQ(ReadAll(session), "echo:hello");
    // Checked after ReadAll, since the close-notify follows the last data.
    EXPECT_TRUE(session.PeerClosedCleanly());
    // The thread writes the failures without a lock, so it must have ended before they are read.
    server.Join();
    EXPECT_TRUE(server.Failures().empty());
  }
}

// Each case changes what the server presents or what the client trusts, and looks for the reason
// in the error text, so that a refusal for the wrong reason fails too.
TEST(TlsClientSession, RejectsCertificatesThatDoNotProveTheServer) {
  struct Case {
    const char* name;
    std::string cert;
    TTlsVerifyMode mode;
    std::string caFile;
    std::string pin;
    const char* expected;  // part of the message; empty: accepted
  };
  const TestPki& p = Pki();
  // The pin cases keep the two checks apart: a matching pin alone admits a self-signed
  // certificate, while a trusted chain does not make up for a pin that differs. A pin of 64
  // letters "a" is well formed, so it fails on comparison and not on its format.
  const Case cases[] = {
      {"wrong name", p.WrongNameCert, tvmVerifyPeer, p.CaFile, "", "hostname mismatch"},
      {"untrusted CA", p.UntrustedCert, tvmVerifyPeer, p.CaFile, "", "unable to get local issuer certificate"},
      {"expired", p.ExpiredCert, tvmVerifyPeer, p.CaFile, "", "certificate has expired"},
      {"self-signed", p.SelfSignedCert, tvmVerifyPeer, p.CaFile, "", "self-signed certificate"},
      {"trusted only by another CA file", p.ServerCert, tvmVerifyPeer, p.OtherCaFile, "",
       "unable to get local issuer certificate"},
      {"pin of another certificate", p.ServerCert, tvmPinnedFingerprint, "", std::string(64, 'a'),
       "does not match the pinned fingerprint"},
      {"pin of this certificate", p.SelfSignedCert, tvmPinnedFingerprint, "", "", ""},
      {"trusted chain but another pin", p.ServerCert, tvmVerifyPeer, p.CaFile, std::string(64, 'a'),
       "does not match the pinned fingerprint"},
      {"no verification asked for", p.WrongNameCert, tvmNoVerification, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(Serve(c.cert), 1, EchoOnce);
    TTlsSettings settings = TrustTestCa();
    settings.VerifyMode = c.mode;
    // An empty entry also clears the CA file set by TrustTestCa, so those cases run without it.
    settings.CAFile = U(c.caFile);
    if (!c.pin.empty()) {
      settings.PinnedFingerprint = U(c.pin);
    } else if (c.mode == tvmPinnedFingerprint) {
      // The pin of the certificate the server presents, taken from its file.
      FILE* f = std::fopen(c.cert.c_str(), "r");
      X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      unsigned char* der = nullptr;
      // With a null pointer passed in, i2d_X509 allocates the buffer itself, which is why
      // OPENSSL_free releases it below.
      const int len = i2d_X509(x, &der);
      settings.PinnedFingerprint = TlsFingerprintOfDer(der, static_cast<size_t>(len));
      OPENSSL_free(der);
      X509_free(x);
    }
    ClientSocket sock(server.Port());
    TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), true);
    // An accepted certificate must also lead to a working connection, so a message goes there and
    // back.
    if (*c.expected == 0) {
      session.Handshake(u"localhost");
      WriteText(session, "x");
      EXPECT_EQ(ReadAll(session), "echo:x");
    } else {
      try {
        session.Handshake(u"localhost");
        // Reached only if no exception came. It marks the test as failed but lets the other cases
        // run.
        ADD_FAILURE() << "handshake accepted";
      } catch (const ETlsCertificateError& e) {
        EXPECT_NE(StringToUtf8(e.Message()).find(c.expected), std::string::npos) << StringToUtf8(e.Message());
        EXPECT_NE(StringToUtf8(e.Message()).find("localhost"), std::string::npos);
      }
      EXPECT_FALSE(session.Established());
      // Closed before the join, so a server still waiting for the client's part of the handshake
      // ends now and not at its ten-second socket timeout.
      sock.io->Close();
    }
    server.Join();
  }
}

// The pin here has 95 characters, 64 digits and 31 colons, and must count the same as the bare
// digits.
TEST(TlsClientSession, AcceptsTheCommonColonSeparatedPinForm) {
  TlsTestServer server(Serve(Pki().ServerCert), 1, EchoOnce);
  TTlsSettings settings = TrustTestCa();
  settings.VerifyMode = tvmPinnedFingerprint;
  settings.PinnedFingerprint = U(Pki().ServerFingerprint);  // "AB:CD:..."
  ClientSocket sock(server.Port());
  TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), true);
  session.Handshake(u"127.0.0.1");
  WriteText(session, "pinned");
  EXPECT_EQ(ReadAll(session), "echo:pinned");
}

// Each peer fails in its own way, and the client must report a handshake error that names the
// host, not a certificate problem.
TEST(TlsClientSession, PeersThatBreakTheHandshakeFailClearlyAndInTime) {
  struct Case {
    const char* name;
    TlsServerOptions options;
    TlsServerScript script;
    TTlsMinVersion clientMin;
    const char* expected;
  };
  const Case cases[] = {
      {"drops the connection", RawPeer(),
       [](SSL*, NativeSocket fd) {
         // The buffer is kept small so that the script returns, and the connection ends, with the
         // handshake barely begun.
         char buf[64];
         (void)ReceiveSome(fd, buf, sizeof buf);  // part of the client hello, then gone
       },
       tmvTLS12, "the server closed the connection"},
      {"answers in clear text", RawPeer(),
       [](SSL*, NativeSocket fd) { SendAll(fd, "220 This is not TLS at all, sorry about that.\r\n"); }, tmvTLS12,
       "failed"},
      {"never answers", RawPeer(),
       [](SSL*, NativeSocket fd) {
         // The first receive takes the client hello; the second has nothing to read until the
         // client closes its socket.
         char buf[4096];
         (void)ReceiveSome(fd, buf, sizeof buf);
         (void)ReceiveSome(fd, buf, sizeof buf);  // waits until the client gives up
       },
       tmvTLS12, "timed out"},
      {"offers only an older version", Serve(Pki().ServerCert, TLS1_2_VERSION), [](SSL*, NativeSocket) {}, tmvTLS13,
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(c.options, 1, c.script);
    TTlsSettings settings = TrustTestCa();
    settings.MinVersion = c.clientMin;
    // Far below the server's ten-second socket timeout, so in the silent case it is the client
    // that gives up first.
    settings.HandshakeTimeout = 500;
    ClientSocket sock(server.Port());
    TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), true);
    try {
      session.Handshake(u"localhost");
      ADD_FAILURE() << "handshake accepted";
    } catch (const ETlsCertificateError& e) {
      // This handler stands first because handlers are tried in order: a certificate error must
      // not be taken by the more general one below.
      ADD_FAILURE() << "reported as a certificate problem: " << StringToUtf8(e.Message());
    } catch (const ETlsHandshakeError& e) {
      const std::string text = StringToUtf8(e.Message());
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_NE(text.find("localhost"), std::string::npos) << text;
    }
    // Ends the silent peer's second receive, so the join need not wait for its timeout.
    sock.io->Close();
    server.Join();
  }
}

TEST(TlsClientSession, ASecondConnectionResumesTheFirstOnesSession) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    // The first connection reads one reply (TLS 1.3 tickets come after the
    // handshake, before it); the second only echoes.
    TlsTestServer server(Serve(Pki().ServerCert, version), 3, EchoOnce);
    // Sessions are kept in the context, so the control and data connections must share this one to
    // resume.
    auto context = TTlsClientContext::Make(TrustTestCa());
    ClientSocket control(server.Port(), u"localhost");
    TTlsClientSession first(context, control.Socket(), true);
    first.Handshake(u"localhost");
    EXPECT_FALSE(first.SessionReused());
    WriteText(first, "control");
    // Reading to the end does two things: it takes in the tickets of TLS 1.3, and it lets the
    // server, which serves one connection at a time, go on to the next.
    EXPECT_EQ(ReadAll(first), "echo:control");
    EXPECT_TRUE(context->HasSession());

    // A data connection: a bare address as peer, no host given, the session
    // offered from the shared context; the name is still checked.
    for (int i = 0; i < 2; ++i) {
      ClientSocket data(server.Port());
      TTlsClientSession second(context, data.Socket(), false);
      second.Handshake(String());
      EXPECT_TRUE(second.SessionReused());
      WriteText(second, "data");
      EXPECT_EQ(ReadAll(second), "echo:data");
    }
    server.Join();
    // The server's own record must agree with the client's: the control connection made a full
    // handshake, both data connections resumed.
    EXPECT_EQ(server.Reused(), (std::vector<bool>{false, true, true}));

    // A fresh context has nothing to offer.
    TlsTestServer other(Serve(Pki().ServerCert, version), 1, EchoOnce);
    // Uses a second server, as the first stops after its three connections.
    ClientSocket fresh(other.Port());
    TTlsClientSession third(TTlsClientContext::Make(TrustTestCa()), fresh.Socket(), false);
    third.Handshake(u"localhost");
    EXPECT_FALSE(third.SessionReused());
    WriteText(third, "x");
    EXPECT_EQ(ReadAll(third), "echo:x");
  }
}

// A missing close-notify may hide lost data. It is accepted only when the announced size has
// arrived in full.
TEST(TlsClientSession, ACloseWithoutCloseNotifyIsATruncationUnlessEverythingArrived) {
  const std::string payload(100000, 'p');
  struct Case {
    const char* name;
    bool closeNotify;
    int64_t expected;
    bool truncated;
  };
  // The sizes lie on either side of the 100000 bytes sent: with 100001 announced one byte is
  // missing and the end is a truncation, with 100000 it is not. The value -1 announces no size.
  const Case cases[] = {
      {"close-notify", true, -1, false},
      {"cut without close-notify", false, -1, true},
      {"cut short of the announced size", false, 100001, true},
      {"cut after the announced size", false, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(Serve(Pki().ServerCert), 1, [&](SSL* ssl, NativeSocket fd) {
      ServerWrite(ssl, payload);
      // Shutting down the socket directly ends the stream without the TLS alert, as a cut
      // connection would.
      if (c.closeNotify)
        SSL_shutdown(ssl);
      else
        ShutdownBoth(fd);
    });
    ClientSocket sock(server.Port());
    TTlsClientSession session(TTlsClientContext::Make(TrustTestCa()), sock.Socket(), false, true);
    session.SetExpectedSize(c.expected);
    session.Handshake(u"localhost");
    std::string got;
    bool raised = false;
    try {
      // If ReadAll throws, this assignment never happens and the text stays empty, so the payload
      // is compared only in cases without truncation.
      got = ReadAll(session);
    } catch (const ETlsTruncatedError& e) {
      raised = true;
      EXPECT_NE(StringToUtf8(e.Message()).find("without close-notify"), std::string::npos);
    }
    EXPECT_EQ(raised, c.truncated);
    if (!c.truncated) {
      EXPECT_EQ(got, payload);
    }
    server.Join();
  }
}

TEST(TlsClientSession, ReturnsToClearTextAfterBothCloseNotifies) {
  TlsTestServer server(Serve(Pki().ServerCert), 1, [](SSL* ssl, NativeSocket fd) {
    if (ServerReadSome(ssl) != "CCC\r\n") return;
    ServerWrite(ssl, "200 Clear command channel.\r\n");
    // SSL_shutdown returns 0 when the server's close-notify is sent but the client's has not been
    // seen, and 1 once both are done. Repeating it reads the client's, so that no TLS record is
    // left on the socket before clear text begins.
    if (SSL_shutdown(ssl) == 0) {
      // The client's close-notify, then clear text on the same socket.
      for (int i = 0; i < 100 && SSL_shutdown(ssl) == 0; ++i) {
      }
    }
    SendAll(fd, "221 Plain again.\r\n");
  });
  ClientSocket sock(server.Port());
  TTlsClientSession session(TTlsClientContext::Make(TrustTestCa()), sock.Socket(), true);
  session.Handshake(u"localhost");
  WriteText(session, "CCC\r\n");
  EXPECT_EQ(ReadLine(session), "200 Clear command channel.\r\n");
  // True means that the server's close-notify arrived too; only then is the socket free for clear
  // text.
  EXPECT_TRUE(session.Shutdown(true));
  TIdBytes line;
  // Reads from the socket handler, past the session. It gets the 18 bytes of the line only if the
  // session took nothing beyond the close-notify.
  sock.io->ReadBytes(line, 18);
  EXPECT_EQ(std::string(line.begin(), line.end()), "221 Plain again.\r\n");
  server.Join();
}

TEST(TlsClientSession, AfterAnUploadWaitsABoundedTimeForTheServersCloseNotify) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "server answers" : "server stays silent");
    std::string received;
    TlsTestServer server(Serve(Pki().ServerCert), 1, [&](SSL* ssl, NativeSocket) {
      // Stops once the upload is complete, leaving the client's close-notify for the reads below.
      received = ServerReadExactly(ssl, 50000);
      if (answers) {
        ServerReadSome(ssl);  // the client's close-notify
        SSL_shutdown(ssl);
      } else {
        char buf[64];
        (void)SSL_read(ssl, buf, sizeof buf);  // sees the close-notify, answers nothing
        (void)SSL_read(ssl, buf, sizeof buf);
      }
    });
    TTlsSettings settings = TrustTestCa();
    // Caps the wait in Shutdown at 300 ms in place of the usual two seconds.
    settings.CloseNotifyTimeout = 300;
    ClientSocket sock(server.Port());
    TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), false);
    session.Handshake(u"localhost");
    WriteText(session, std::string(50000, 'u'));
    // The result tells the two servers apart: true if a close-notify came back, false if not. The
    // data must have arrived in both cases.
    EXPECT_EQ(session.Shutdown(true), answers);
    sock.io->Close();
    server.Join();
    // Filled by the server's thread, so it is compared only after the join.
    EXPECT_EQ(received, std::string(50000, 'u'));
  }
}

TEST(TlsClientSession, PresentsAClientCertificateWhenTheServerAsks) {
  TlsServerOptions options = Serve(Pki().ServerCert);
  // The client's certificate is signed by the same authority as the server's, so one CA file
  // serves both sides.
  options.ClientCaFile = Pki().CaFile;
  TlsTestServer server(options, 1, EchoOnce);
  TTlsSettings settings = TrustTestCa();
  settings.CertFile = U(Pki().ClientCert);
  settings.KeyFile = U(Pki().ClientKey);
  ClientSocket sock(server.Port());
  TTlsClientSession session(TTlsClientContext::Make(settings), sock.Socket(), true);
  session.Handshake(u"localhost");
  WriteText(session, "me");
  // In TLS 1.3 the client's handshake can finish before the server has checked the client
  // certificate. The echo proves that it was accepted.
  EXPECT_EQ(ReadAll(session), "echo:me");
  server.Join();
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(server.PeerSubjects().size(), 1u);
  EXPECT_NE(server.PeerSubjects()[0].find("vlk test client"), std::string::npos);
}

// The context alone must refuse these settings: no server runs and no socket is opened here.
TEST(TlsClientSession, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    TTlsSettings settings;
    const char* expected;
  };
  TTlsSettings missingCa;
  missingCa.CAFile = u"/nonexistent/ca.pem";
  TTlsSettings certOnly;
  certOnly.CertFile = U(Pki().ClientCert);
  TTlsSettings wrongKey;
  wrongKey.CertFile = U(Pki().ClientCert);
  // A readable key that belongs to the server's certificate, so only the mismatch can be the
  // reason for refusal.
  wrongKey.KeyFile = U(Pki().ServerKey);
  TTlsSettings badPin;
  badPin.VerifyMode = tvmPinnedFingerprint;
  // Two bytes, or 4 hex digits, where a SHA-256 fingerprint has 64.
  badPin.PinnedFingerprint = u"12:34";
  const Case cases[] = {
      {"missing CA file", missingCa, "Cannot read the CA file \"/nonexistent/ca.pem\""},
      {"certificate without key", certOnly, "both the certificate file and the key file"},
      {"key of another certificate", wrongKey, "Cannot use the client key"},
      {"short pin", badPin, "64 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The context made is dropped at once; only the exception matters.
      TTlsClientContext::Make(c.settings);
      ADD_FAILURE() << "accepted";
    } catch (const ETlsSettingsError& e) {
      EXPECT_NE(StringToUtf8(e.Message()).find(c.expected), std::string::npos) << StringToUtf8(e.Message());
    }
  }
}

TEST(TlsClientSession, AReadThatTimesOutGivesNothingAndLeavesTheSessionUsable) {
  // After the handshake a TLS 1.3 server sends tickets, which carry no data:
  // a read must not take them for data nor wait past its time for more.
  std::atomic<bool> goOn{false};
  TlsTestServer server(Serve(Pki().ServerCert), 1, [&](SSL* ssl, NativeSocket) {
    // Holds the data back until the client has finished its timed reads, but for about five
    // seconds at most (500 times 10 ms), so a failed test still ends.
    for (int i = 0; i < 500 && !goOn; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ServerWrite(ssl, "late");
    SSL_shutdown(ssl);
  });
  ClientSocket sock(server.Port());
  TTlsClientSession session(TTlsClientContext::Make(TrustTestCa()), sock.Socket(), true);
  session.Handshake(u"localhost");
  uint8_t buf[16];
  // Zero only looks for data already there; 50 waits a little as well.
  for (int32_t timeout : {0, 50}) {
    const auto start = std::chrono::steady_clock::now();
    // -1 and not 0, since 0 would mean the end of the stream.
    EXPECT_EQ(session.Read(buf, sizeof buf, timeout), -1);
    // The limit is below the five seconds the server holds back its data, so a read that waited
    // for that data would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // Set before reading on, so that the text arrives well within the five seconds ReadAll allows
  // for each read. Getting it whole shows that the timed-out reads lost nothing.
  goOn = true;
  EXPECT_EQ(ReadAll(session), "late");
  server.Join();
}
