// The FTP client through a real FTP proxy (ftp-proxy on loopback), which
// takes the server from a "USER user@host:port" login: the session, data
// connections the proxy relays in both modes, and a refused login.
#include <gtest/gtest.h>

#include "core/IdExceptionCore.h"
#include "ftp/IdFTP.h"
#include "support/RealServer.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using test::RealServer;
using test::TempDir;

std::unique_ptr<TIdFTP> ClientThroughProxy(const RealServer& AServer, const RealServer& AProxy) {
  auto ftp = test::TestAccountClient(AServer.Port());
  ftp->ProxySettings().SetProxyType(fpcmUserSite);
  ftp->ProxySettings().SetHost(u"127.0.0.1");
  ftp->ProxySettings().SetPort(AProxy.Port());
  return ftp;
}

TEST(FtpThroughFtpProxy, SessionAndTransfersInBothModes) {
  TempDir dir(true);
  const std::string content = RandomBytes(1024 * 1024 + 5, 41);
  dir.Write("payload.bin", content);
  RealServer server("vsftpd", dir.Path());
  TempDir proxyDir;
  RealServer proxy("ftp-proxy", proxyDir.Path());
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto ftp = ClientThroughProxy(server, proxy);
    ftp->SetPassive(passive);
    ftp->Connect();
    // The connection is the proxy's, and the settings are as the user gave them.
    EXPECT_EQ(ftp->Socket()->Binding()->PeerPort(), proxy.Port());
    EXPECT_EQ(ftp->Port(), server.Port());
    // The server's own reply to the login, relayed by the proxy.
    EXPECT_NE(ftp->LoginMsg().Text().Text().find(u"Login successful"), String::npos);
    TMemoryStream m;
    ftp->Get(u"payload.bin", &m);
    EXPECT_EQ(StreamBytes(m), content);
    const std::string payload = RandomBytes(200000, passive ? 42 : 43);
    TMemoryStream up;
    up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    ftp->Put(&up, u"up.bin");
    EXPECT_EQ(dir.Read("up.bin"), payload);
    ftp->Delete(u"up.bin");
    ftp->Quit();
  }
}

TEST(FtpThroughFtpProxy, AWrongPasswordFailsWithTheServersReply) {
  TempDir dir;
  RealServer server("vsftpd", dir.Path());
  TempDir proxyDir;
  RealServer proxy("ftp-proxy", proxyDir.Path());
  auto ftp = ClientThroughProxy(server, proxy);
  ftp->SetPassword(u"not-the-password");
  try {
    ftp->Connect();
    ADD_FAILURE() << "login accepted";
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode(), 530);
    EXPECT_EQ(e.Message().find(u"not-the-password"), String::npos);
  }
  EXPECT_FALSE(ftp->Connected());
}

}  // namespace
}  // namespace vlk
