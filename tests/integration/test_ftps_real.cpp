// FTP over TLS against the real servers on loopback with the test CA:
// explicit and implicit TLS, protected transfers in both data modes (vsftpd
// refuses a data connection that does not resume the control connection's
// session), the return to clear text, certificate refusals, and the TLS
// modes against a server without TLS.
#include <gtest/gtest.h>

#include <vector>

#include "ftp/IdFTP.h"
#include "proxy/IdSocks.h"
#include "support/RealServer.h"
#include "support/TransferData.h"
#include "tls/openssl/TlsClientIOHandler.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using test::RealServer;
using test::TempDir;

// The client and its secure handler; the handler outlives the client.
struct SecureClient {
  std::unique_ptr<TIdTLSClientIOHandler> tls;
  std::unique_ptr<TIdFTP> ftp;

  SecureClient(uint16_t APort, TIdUseTLS AUseTLS, const String& AHost = u"localhost",
               const std::string& ACaFile = RealServer::CaFile()) {
    tls = Create<TIdTLSClientIOHandler>();
    TTlsSettings settings;
    settings.CAFile = Utf8ToString(ACaFile);
    settings.HandshakeTimeout = 10000;
    tls->SetTlsSettings(settings);
    ftp = Create<TIdFTP>();
    ftp->SetIOHandler(tls.get());
    ftp->SetHost(AHost);
    ftp->SetUseTLS(AUseTLS);
    ftp->SetPort(APort);
    ftp->SetUsername(Utf8ToString(RealServer::User()));
    ftp->SetPassword(Utf8ToString(RealServer::Password()));
    ftp->SetReadTimeout(20000);
    ftp->SetTransferType(ftBinary);
  }
  ~SecureClient() { ftp.reset(); }
};

struct ServerCase {
  const char* kind;
  std::vector<std::string> options;
  TIdUseTLS useTLS;
  const char* name;
  bool checksReuse;  // refuses data connections that do not resume
};

class FtpsRealServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(FtpsRealServer, ProtectedTransfersInBothModesAreByteForByte) {
  const ServerCase& c = GetParam();
  TempDir dir(true);
  const std::string big = RandomBytes(3 * 1024 * 1024 + 17, 5);
  dir.Write("big.bin", big);
  dir.Write("empty.bin", "");
  RealServer server(c.kind, dir.Path(), c.options);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    SecureClient client(server.Port(), c.useTLS);
    client.ftp->SetPassive(passive);
    client.ftp->SetDataPortProtection(ftpdpsPrivate);
    std::vector<bool> resumed;
    client.tls->SetOnSessionStarted([&](TObject*, bool AResumed) { resumed.push_back(AResumed); });
    client.ftp->Connect();
    EXPECT_FALSE(client.tls->PassThrough());
    for (const char* name : {"big.bin", "empty.bin"}) {
      TMemoryStream m;
      client.ftp->Get(Utf8ToString(name), &m);
      EXPECT_EQ(StreamBytes(m), dir.Read(name)) << name;
    }
    const std::string payload = RandomBytes(700001, 9);
    TMemoryStream up;
    up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    client.ftp->Put(&up, u"up.bin");
    EXPECT_EQ(dir.Read("up.bin"), payload);
    TMemoryStream back;
    client.ftp->Get(u"up.bin", &back);
    EXPECT_EQ(StreamBytes(back), payload);
    client.ftp->Delete(u"up.bin");
    client.ftp->Quit();
    // The control connection's own handshake, then four data connections.
    ASSERT_EQ(resumed.size(), 5u);
    EXPECT_FALSE(resumed[0]);
    if (c.checksReuse) {
      EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, true, true}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpsRealServer,
    ::testing::Values(ServerCase{"vsftpd", {"--tls-required"}, utUseExplicitTLS, "vsftpd_explicit", true},
                      ServerCase{"proftpd", {"--tls"}, utUseRequireTLS, "proftpd_explicit", true},
                      ServerCase{"proftpd", {"--implicit-tls"}, utUseImplicitTLS, "proftpd_implicit", true},
                      ServerCase{"pure-ftpd", {"--tls"}, utUseExplicitTLS, "pure_ftpd_explicit", false}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// Implicit TLS through a SOCKS proxy: the proxy negotiation goes in clear
// text, TLS starts with the FTP server behind it, and passive data
// connections go through the proxy to the host the control connection asked
// it for (a name here, which the proxy resolves).
TEST(FtpsRealServerChecks, ImplicitTlsThroughASocksProxy) {
  TempDir dir(true);
  const std::string content = RandomBytes(1024 * 1024 + 3, 7);
  dir.Write("payload.bin", content);
  RealServer server("proftpd", dir.Path(), {"--implicit-tls"});
  TempDir proxyDir;
  RealServer dante("dante", proxyDir.Path());
  SecureClient client(server.Port(), utUseImplicitTLS);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(client.tls->TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(dante.Port());
  proxy->SetVersion(svSocks5);
  client.ftp->SetPassive(true);
  client.ftp->SetDataPortProtection(ftpdpsPrivate);
  client.ftp->Connect();
  EXPECT_EQ(client.ftp->Socket()->Binding()->PeerPort(), dante.Port());
  EXPECT_FALSE(client.tls->PassThrough());
  TMemoryStream m;
  client.ftp->Get(u"payload.bin", &m);
  EXPECT_EQ(StreamBytes(m), content);
  client.ftp->Quit();
}

TEST(FtpsRealServerChecks, CertificateRefusalsEndTheConnection) {
  TempDir dir;
  RealServer server("vsftpd", dir.Path(), {"--tls"});
  struct Case {
    const char* name;
    std::string caFile;
    String pin;
    // The engine's reason, which the client's message must keep.
    std::string reason;
  };
  const Case cases[] = {
      {"untrusted CA (system trust store only)", "", u"",
       "The server certificate of localhost was rejected: unable to get local issuer certificate."},
      {"trusted chain but another pinned fingerprint", RealServer::CaFile(), String(64, u'0'),
       "The server certificate of localhost does not match the pinned fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecureClient client(server.Port(), utUseRequireTLS, u"localhost", c.caFile);
    if (!c.pin.empty()) {
      TTlsSettings settings = client.tls->TlsSettings();
      settings.PinnedFingerprint = c.pin;
      client.tls->SetTlsSettings(settings);
    }
    try {
      client.ftp->Connect();
      ADD_FAILURE() << "connected";
    } catch (const EIdTLSClientTLSHandShakeFailed& e) {
      const std::string message = StringToUtf8(e.Message());
      EXPECT_EQ(message.rfind("SSL is not available on this server. ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_FALSE(client.ftp->Connected());
  }
}

TEST(FtpsRealServerChecks, TlsModesAgainstAServerWithoutTls) {
  TempDir dir;
  RealServer server("vsftpd", dir.Path());
  {
    SecureClient client(server.Port(), utUseRequireTLS);
    EXPECT_THROW(client.ftp->Connect(), EIdTLSClientTLSNotAvailable);
    EXPECT_FALSE(client.ftp->Connected());
  }
  {
    SecureClient client(server.Port(), utUseExplicitTLS);
    int asked = 0;
    client.ftp->SetOnTLSNotAvailable([&](TObject*, bool& VContinue) {
      ++asked;
      VContinue = true;
    });
    client.ftp->Connect();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(client.tls->PassThrough());
    client.ftp->Noop();
    client.ftp->Quit();
  }
}

TEST(FtpsRealServerChecks, ClearCommandChannelAfterProtection) {
  TempDir dir(true);
  const std::string content = RandomBytes(100000, 21);
  dir.Write("c.bin", content);
  RealServer server("proftpd", dir.Path(), {"--tls"});
  SecureClient client(server.Port(), utUseExplicitTLS);
  client.ftp->SetDataPortProtection(ftpdpsPrivate);
  client.ftp->SetUseCCC(true);
  client.ftp->SetPassive(true);
  client.ftp->Connect();
  TMemoryStream m;
  client.ftp->Get(u"c.bin", &m);
  EXPECT_EQ(StreamBytes(m), content);
  EXPECT_TRUE(client.tls->PassThrough());  // the control connection is clear again
  client.ftp->Noop();
  client.ftp->Quit();
}

}  // namespace
}  // namespace vlk
