// Site-to-site copies between two real servers on loopback, in clear text
// and under TLS, checked byte for byte; and a refused copy that leaves both
// sessions usable.
//
// What the servers do here: proftpd, pure-ftpd and vsftpd answer STOR in
// passive mode only once the data connection has arrived (pyftpdlib answers
// at once, and connects already on PORT). Only proftpd offers SSCN: after
// "SSCN ON" it is the TLS client of the data connection and checks the other
// server's certificate against its TLSCACertificateFile. pure-ftpd does not
// ask the data connection to resume a TLS session, so it can be the TLS
// server of such a copy; vsftpd (require_ssl_reuse) and proftpd (without
// NoSessionReuseRequired) refuse a peer that cannot resume their control
// session, so neither can.
#include <gtest/gtest.h>

#include <string>

#include "ftp/IdFTP.h"
#include "support/RealServer.h"
#include "support/TransferData.h"
#include "tls/openssl/TlsClientIOHandler.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using test::RealServer;
using test::TempDir;

// One logged-in session, protected (PROT P) when ATLS is set.
struct Session {
  std::unique_ptr<TIdTLSClientIOHandler> tls;
  std::unique_ptr<TIdFTP> ftp;

  Session(const RealServer& AServer, bool ATLS) {
    ftp = Create<TIdFTP>();
    if (ATLS) {
      tls = Create<TIdTLSClientIOHandler>();
      TTlsSettings settings;
      settings.CAFile = Utf8ToString(RealServer::CaFile());
      settings.HandshakeTimeout = 10000;
      tls->SetTlsSettings(settings);
      ftp->SetIOHandler(tls.get());
      ftp->SetUseTLS(utUseRequireTLS);
      ftp->SetDataPortProtection(ftpdpsPrivate);
    }
    ftp->SetHost(ATLS ? u"localhost" : u"127.0.0.1");
    ftp->SetPort(AServer.Port());
    ftp->SetUsername(Utf8ToString(RealServer::User()));
    ftp->SetPassword(Utf8ToString(RealServer::Password()));
    // Short enough that a copy stuck on a server's answer fails the test
    // well within its time limit.
    ftp->SetReadTimeout(15000);
    ftp->SetTransferType(ftBinary);
    ftp->SetPassive(true);
    ftp->Connect();
  }
  ~Session() { ftp.reset(); }
};

struct CopyCase {
  const char* name;
  const char* sender;
  const char* recipient;
  bool tls;
  bool upload;  // called on the sender (the recipient listens), else on the recipient
  // pure-ftpd ends the whole session when the TLS handshake of a data
  // connection it opened is cut, as happens when the sender refuses RETR
  // after the recipient has connected (the order of a download).
  bool recipientSurvivesRefusal = true;
};

class FtpSiteToSiteReal : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FtpSiteToSiteReal, CopyIsByteForByte) {
  const CopyCase& c = GetParam();
  const std::vector<std::string> options = c.tls ? std::vector<std::string>{"--tls"} : std::vector<std::string>{};
  TempDir from;
  TempDir to(true);
  const std::string content = RandomBytes(1024 * 1024 + 7, 21);
  from.Write("data.bin", content);
  RealServer senderServer(c.sender, from.Path(), options);
  RealServer recipientServer(c.recipient, to.Path(), options);
  Session sender(senderServer, c.tls);
  Session recipient(recipientServer, c.tls);
  ASSERT_EQ(sender.ftp->UsingSFTP(), c.tls);
  if (c.upload)
    sender.ftp->SiteToSiteUpload(recipient.ftp.get(), u"data.bin", u"copy.bin");
  else
    recipient.ftp->SiteToSiteDownload(sender.ftp.get(), u"data.bin", u"copy.bin");
  EXPECT_TRUE(to.Read("copy.bin") == content) << to.Read("copy.bin").size() << " of " << content.size() << " bytes";

  // A source that does not exist: the copy fails with the sender's refusal
  // and both sessions stay in step.
  try {
    if (c.upload)
      sender.ftp->SiteToSiteUpload(recipient.ftp.get(), u"missing.bin", u"copy2.bin");
    else
      recipient.ftp->SiteToSiteDownload(sender.ftp.get(), u"missing.bin", u"copy2.bin");
    ADD_FAILURE() << "copy of a missing file succeeded";
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
  }
  sender.ftp->Noop();
  sender.ftp->Quit();
  if (c.recipientSurvivesRefusal) {
    recipient.ftp->Noop();
    EXPECT_EQ(recipient.ftp->Size(u"copy.bin"), static_cast<int64_t>(content.size()));
    recipient.ftp->Quit();
  } else {
    // A closed session, reported at once: no wait for a reply.
    EXPECT_THROW(recipient.ftp->Noop(), EIdException);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, FtpSiteToSiteReal,
                         ::testing::Values(CopyCase{"pyftpdlib_to_proftpd", "pyftpdlib", "proftpd", false, true},
                                           // Timed out before RETR went first to a listening recipient.
                                           CopyCase{"proftpd_to_pure_ftpd", "proftpd", "pure-ftpd", false, true},
                                           CopyCase{"pure_ftpd_to_vsftpd", "pure-ftpd", "vsftpd", false, true},
                                           CopyCase{"proftpd_from_pure_ftpd", "pure-ftpd", "proftpd", false, false},
                                           // proftpd sends and, after SSCN ON, is the TLS client.
                                           CopyCase{"tls_proftpd_to_pure_ftpd", "proftpd", "pure-ftpd", true, true},
                                           CopyCase{"tls_pure_ftpd_from_proftpd", "proftpd", "pure-ftpd", true, false,
                                                    false},
                                           // proftpd stores and is the TLS client.
                                           CopyCase{"tls_pure_ftpd_to_proftpd", "pure-ftpd", "proftpd", true, true},
                                           CopyCase{"tls_proftpd_from_pure_ftpd", "pure-ftpd", "proftpd", true, false}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlk
