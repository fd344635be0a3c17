// The FTP client on Windows against real servers: vsftpd and pure-ftpd run
// on the Linux side of a Wine test run (a Windows program cannot start
// them), which passes their ports and the folder they serve in the
// environment (scripts/windows/run-tests). Every transfer is checked byte
// for byte against the file the server itself reads or wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ftp/IdFTP.h"
#include "support/TransferData.h"
#include "tls/openssl/TlsClientIOHandler.h"

namespace vlk {
namespace {

std::string Env(const char* AName) {
  const char* v = std::getenv(AName);
  return v ? v : "";
}

std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Peer {
  const char* kind;
  const char* portVariable;
};

class RealServerFromWindows : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    const std::string port = Env(GetParam().portVariable);
    root_ = Env("VLK_WINE_FTP_ROOT");
    if (port.empty() || root_.empty()) GTEST_SKIP() << GetParam().portVariable << " and VLK_WINE_FTP_ROOT are unset";
    port_ = static_cast<uint16_t>(std::stoi(port));
  }

  // A client for the test account, plain or with a protected data connection.
  std::unique_ptr<TIdFTP> Client(bool APassive, TIdTLSClientIOHandler* ATls) {
    auto ftp = Create<TIdFTP>();
    if (ATls != nullptr) {
      TTlsSettings settings;
      settings.CAFile = Utf8ToString(Env("VLK_WINE_CA_FILE"));
      settings.HandshakeTimeout = 10000;
      ATls->SetTlsSettings(settings);
      ftp->SetIOHandler(ATls);
      ftp->SetUseTLS(utUseRequireTLS);
      ftp->SetDataPortProtection(ftpdpsPrivate);
      ftp->SetHost(u"localhost");  // the name in the servers' certificate
    } else {
      ftp->SetHost(u"127.0.0.1");
    }
    ftp->SetPort(port_);
    ftp->SetUsername(Utf8ToString(Env("VLK_FTP_USER").empty() ? "vlkftp" : Env("VLK_FTP_USER")));
    ftp->SetPassword(Utf8ToString(Env("VLK_FTP_PASS").empty() ? "vlk-test-pass" : Env("VLK_FTP_PASS")));
    ftp->SetReadTimeout(20000);
    ftp->SetTransferType(ftBinary);
    ftp->SetPassive(APassive);
    return ftp;
  }

  std::filesystem::path Served(const std::string& AName) const { return std::filesystem::path(root_) / AName; }

  // Upload, then download, of a payload under a name of its own.
  void RoundTrip(bool APassive, bool ATls) {
    SCOPED_TRACE(std::string(APassive ? "passive" : "active") + (ATls ? ", PROT P" : ", clear"));
    const std::string name =
        std::string(GetParam().kind) + (APassive ? "-pasv" : "-port") + (ATls ? "-tls" : "") + ".bin";
    const std::string payload = test::RandomBytes(1024 * 1024 + 7, APassive ? 11 : 12);
    auto tls = ATls ? Create<TIdTLSClientIOHandler>() : nullptr;
    auto ftp = Client(APassive, tls.get());
    ftp->Connect();
    TMemoryStream up;
    up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    ftp->Put(&up, Utf8ToString(name));
    EXPECT_TRUE(ReadFile(Served(name)) == payload) << "the server stored other bytes";
    TMemoryStream back;
    ftp->Get(Utf8ToString(name), &back);
    EXPECT_TRUE(test::StreamBytes(back) == payload) << "the download differs";
    ftp->Delete(Utf8ToString(name));
    ftp->Quit();
    ftp.reset();
    EXPECT_FALSE(std::filesystem::exists(Served(name)));
  }

 private:
  std::string root_;
  uint16_t port_ = 0;
};

TEST_P(RealServerFromWindows, PassiveAndActiveTransfersAreByteForByte) {
  RoundTrip(true, false);
  RoundTrip(false, false);
}

TEST_P(RealServerFromWindows, ProtectedTransfersAreByteForByte) {
  RoundTrip(true, true);
  RoundTrip(false, true);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerFromWindows,
                         ::testing::Values(Peer{"vsftpd", "VLK_WINE_VSFTPD_PORT"},
                                           Peer{"pure-ftpd", "VLK_WINE_PUREFTPD_PORT"}),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           std::string n = info.param.kind;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace vlk
