// The secure socket handler on its own: registration by name, a clone that
// resumes the first handler's session, and the return to clear text, against
// the test's TLS server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/rtl/Strings.h"
#include "proxy/IdSocks.h"
#include "stack/IdStack.h"
#include "tls/openssl/TlsClientIOHandler.h"
#include "tls/openssl/TlsTestPeer.h"

using namespace vlk;
using namespace vlk::test;

namespace {

TestPki& HandlerPki() {
  static TestPki pki;
  return pki;
}

TTlsSettings Trust() {
  TTlsSettings s;
  s.CAFile = Utf8ToString(HandlerPki().CaFile);
  s.HandshakeTimeout = 5000;
  s.CloseNotifyTimeout = 2000;
  return s;
}

// A control connection to the test server on APort, in clear text until
// switched (APassThrough) or protected from the start.
std::unique_ptr<TIdTLSClientIOHandler> OpenControl(uint16_t APort, bool APassThrough) {
  auto control = Create<TIdTLSClientIOHandler>();
  control->SetTlsSettings(Trust());
  control->SetHost(u"localhost");
  control->SetPort(APort);
  control->SetPassThrough(APassThrough);
  control->Open();
  return control;
}

}  // namespace

TEST(TLSClientIOHandler, IsFoundInTheRegistryByName) {
  RegisterTLSClientIOHandler();
  RegisterTLSClientIOHandler();  // once only
  int found = 0;
  for (int32_t i = 0; i < GSSLRegistry().Count(); ++i) {
    TIdSSLRegEntry* entry = GSSLRegistry().Items(i);
    if (entry->ProductName() != TLSEngineProductName) continue;
    ++found;
    ASSERT_TRUE(entry->ClientClass());
    std::unique_ptr<TIdSSLIOHandlerSocketBase> handler = entry->ClientClass().Create(nullptr);
    ASSERT_NE(dynamic_cast<TIdTLSClientIOHandler*>(handler.get()), nullptr);
    EXPECT_FALSE(handler->PassThrough());
  }
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(TIdTLSClientIOHandler::ClassType().InheritsFrom(TIdSSLIOHandlerSocketBase::ClassType()));
}

TEST(TLSClientIOHandler, ExplicitStartClonedDataConnectionAndReturnToClearText) {
  TIdStackUsage usage;
  // Connection 1: the "control" connection, which switches to TLS after a
  // clear greeting and back after "CCC"; connection 2: a protected "data"
  // connection made by a clone.
  TlsServerOptions raw;
  raw.Raw = true;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, HandlerPki().ServerCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, HandlerPki().ServerKey.c_str(), SSL_FILETYPE_PEM), 1);
  std::vector<bool> reused;
  TlsTestServer server(raw, 2, [&](SSL*, NativeSocket fd) {
    static int connection = 0;
    ++connection;
    if (connection == 1) SendAll(fd, "220 clear\r\n");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(fd));
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    reused.push_back(SSL_session_reused(ssl) == 1);
    if (connection == 1) {
      ServerWrite(ssl, "230 secret\r\n");
      if (ServerReadSome(ssl) == "CCC\r\n") {
        ServerWrite(ssl, "200 clear again\r\n");
        for (int i = 0; i < 100 && SSL_shutdown(ssl) == 0; ++i) {
        }
        SendAll(fd, "221 bye\r\n");
      }
    } else {
      ServerWrite(ssl, std::string(200000, 'd'));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });

  auto control = OpenControl(server.Port(), true);
  EXPECT_EQ(control->ReadLn(), u"220 clear");
  control->SetPassThrough(false);  // the handshake
  EXPECT_EQ(control->TlsVersion(), u"TLSv1.3");
  EXPECT_EQ(control->ReadLn(), u"230 secret");  // tickets came before it

  control->WriteLn(u"CCC");
  EXPECT_EQ(control->ReadLn(), u"200 clear again");
  control->SetPassThrough(true);
  EXPECT_EQ(control->ReadLn(), u"221 bye");
  control->Close();
  std::unique_ptr<TIdSSLIOHandlerSocketBase> data =
      control->Clone();  // after the control connection: the server serves one at a time
  auto* tlsData = dynamic_cast<TIdTLSClientIOHandler*>(data.get());
  ASSERT_NE(tlsData, nullptr);
  data->SetPassThrough(true);
  data->SetHost(u"127.0.0.1");  // a data connection's bare address
  data->SetPort(server.Port());
  data->Open();
  data->SetPassThrough(false);
  EXPECT_TRUE(tlsData->SessionReused());
  TIdBytes all;
  data->ReadBytes(all, 200000);
  EXPECT_EQ(all.size(), 200000u);
  data->Close();

  server.Join();
  SSL_CTX_free(ctx);
  EXPECT_EQ(reused, (std::vector<bool>{false, true}));
}

namespace {

// Reads exactly ACount bytes from a raw socket (the proxy side of a test).
std::string ReadExactly(int AFd, size_t ACount) {
  std::string got;
  char chunk[256];
  while (got.size() < ACount) {
    const long n = ReceiveSome(AFd, chunk, std::min(sizeof chunk, ACount - got.size()));
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

// Bytes received before TLS starts (or while it ends) came the other way: a
// line slipped in with "234" would be read after the handshake as if the
// server had sent it protected. Each hand-over refuses them and closes.
TEST(TLSClientIOHandler, InputBufferedAcrossAHandOverClosesTheConnection) {
  TIdStackUsage usage;
  const std::string refused =
      "The peer sent data ahead of a change between clear text and TLS; the connection was closed.";

  {
    SCOPED_TRACE("explicit: a forged reply after 234");
    TlsServerOptions raw;
    raw.Raw = true;
    TlsTestServer server(raw, 1, [](SSL*, int fd) {
      SendAll(fd, "220 clear\r\n234 go\r\n230 forged\r\n");
      ReceiveUntilClosed(fd);
    });
    auto control = OpenControl(server.Port(), true);
    EXPECT_EQ(control->ReadLn(), u"220 clear");
    EXPECT_EQ(control->ReadLn(), u"234 go");
    try {
      control->SetPassThrough(false);
      ADD_FAILURE() << "the handshake started";
    } catch (const EIdTLSInputAcrossSwitch& e) {
      EXPECT_EQ(StringToUtf8(e.Message()), refused);
    }
    EXPECT_FALSE(control->Connected());
    server.Join();
  }

  {
    SCOPED_TRACE("back to clear text: a reply sent with the answer to CCC");
    TlsServerOptions options;
    options.CertFile = HandlerPki().ServerCert;
    options.KeyFile = HandlerPki().ServerKey;
    TlsTestServer server(options, 1, [](SSL* ssl, int) {
      if (ServerReadSome(ssl) == "CCC\r\n") ServerWrite(ssl, "200 clear again\r\n226 forged\r\n");
      ServerReadSome(ssl);
    });
    auto control = OpenControl(server.Port(), false);  // TLS from the start
    control->WriteLn(u"CCC");
    EXPECT_EQ(control->ReadLn(), u"200 clear again");
    EXPECT_THROW(control->SetPassThrough(true), EIdTLSInputAcrossSwitch);
    EXPECT_FALSE(control->Connected());
    server.Join();
  }

  {
    SCOPED_TRACE("implicit TLS through SOCKS 5: a greeting sent with the proxy's reply");
    TlsServerOptions raw;
    raw.Raw = true;
    std::string request;
    TlsTestServer proxy(raw, 1, [&](SSL*, int fd) {
      ReadExactly(fd, 3);  // version 5, one method: none
      SendAll(fd, std::string("\x05\x00", 2));
      request = ReadExactly(fd, 10);  // connect to 127.0.0.1:21
      SendAll(fd, std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x15", 10) + "220 clear\r\n");
      ReceiveUntilClosed(fd);
    });
    auto socks = Create<TIdSocksInfo>();
    socks->SetHost(u"127.0.0.1");
    socks->SetPort(proxy.Port());
    socks->SetVersion(svSocks5);
    auto control = Create<TIdTLSClientIOHandler>();
    control->SetTlsSettings(Trust());
    control->SetTransparentProxy(socks.get());
    control->SetHost(u"127.0.0.1");
    control->SetPort(21);
    control->SetPassThrough(false);  // TLS from the start
    EXPECT_THROW(control->Open(), EIdTLSInputAcrossSwitch);
    EXPECT_FALSE(control->Connected());
    proxy.Join();
    EXPECT_EQ(request, std::string("\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x15", 10));
  }
}
