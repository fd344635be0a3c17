// TLS settings and their rules, the AUTH negotiation of the login, and the
// data-protection commands, with the recording secure I/O handler.
#include <gtest/gtest.h>

#include <exception>

#include "FtpSession.h"
#include "support/RecordingSSLIOHandler.h"

namespace vlk {
namespace {

using test::FtpSession;
using test::Outcome;
using test::RecordingSSLIOHandler;

// Makes the protected negotiation step callable, so that tests can run it without starting a
// transfer. The base constructors are inherited too, which lets Create() build this class just
// like its base.
class TestFTP : public TIdFTP {
 public:
  using TIdFTP::NegotiateDataProtection;
  using TIdFTP::TIdFTP;
};

// A client of its own (for the protected steps) with the recording handler
// and explicit TLS, for the session's scripted server.
std::unique_ptr<TestFTP> TLSClient(FtpSession& s) {
  auto ftp = Create<TestFTP>();
  // The session's own client is destroyed here and s.ftp is null from now on. Tests that use this
  // helper must work with the returned client and take just the server from the session.
  s.ftp.reset();
  // The secure handler has to be in place before SetUseTLS() below, which throws when it finds no
  // handler capable of TLS.
  ftp->SetIOHandler(CreateOwned<RecordingSSLIOHandler>(*ftp));
  ftp->SetHost(u"127.0.0.1");
  ftp->SetPort(s.server.Port());
  ftp->SetUsername(u"user");
  ftp->SetPassword(u"secret");
  ftp->SetUseTLS(utUseExplicitTLS);
  return ftp;
}

// The greeting and a login after AUTH TLS.
void ScriptTLSLogin(test::FakeFtpServer& AServer) {
  AServer.Reply("220 ready");
  test::AddSteps(AServer, {{"HOST [127.0.0.1]", "500 no"},
                           {"AUTH TLS", "234 go"},
                           {"USER user", "331 pw"},
                           {"PASS secret", "230 ok"},
                           {"FEAT", "500 no"},
                           {"TYPE A", "200 ok"},
                           {"SYST", "215 UNIX"},
                           {"TYPE A", "200 ok"}});
}

// As long as the caller has not chosen a port, it switches between 21 and 990 with implicit TLS.
// After SetPort(2121) the number stays, whatever TLS mode follows.
TEST(FtpTlsSettings, PortFollowsImplicitTLSUnlessChosenByTheUser) {
  auto ftp = Create<TIdFTP>();
  ftp->SetIOHandler(CreateOwned<RecordingSSLIOHandler>(*ftp));
  EXPECT_EQ(ftp->Port(), 21);
  ftp->SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(ftp->Port(), 990);
  ftp->SetUseTLS(utNoTLSSupport);
  EXPECT_EQ(ftp->Port(), 21);
  ftp->SetPort(2121);
  ftp->SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(ftp->Port(), 2121);
  ftp->SetUseTLS(utUseExplicitTLS);
  EXPECT_EQ(ftp->Port(), 2121);
}

// Each row runs on a new client without a secure handler, so TLS is off and the rules that depend
// on it apply. Setting a value that is already in force is accepted, which is why tAuto passes
// where tAuthSSL fails.
TEST(FtpTlsSettings, SetterRules) {
  struct Case {
    const char* name;
    std::function<void(TIdFTP&)> action;
    std::string outcome;
  } cases[] = {
      {"explicit TLS without a secure handler", [](TIdFTP& f) { f.SetUseTLS(utUseExplicitTLS); },
       "EIdTLSClientSSLIOHandlerRequred: SSL IOHandler is required for this setting"},
      {"private data without TLS", [](TIdFTP& f) { f.SetDataPortProtection(ftpdpsPrivate); },
       "EIdFTPNoDataPortProtectionWOEncryption: Can not set DataPortProtection with unencrypted connections."},
      {"AUTH word without TLS", [](TIdFTP& f) { f.SetAUTHCmd(tAuthSSL); },
       "EIdFTPNoAUTHWOSSL: Can not set AUTH without SSL."},
      {"CCC without TLS", [](TIdFTP& f) { f.SetUseCCC(true); },
       "EIdFTPNoCCCWOEncryption: Can not set CCC without encyption."},
      {"unchanged AUTH word without TLS is fine", [](TIdFTP& f) { f.SetAUTHCmd(tAuto); }, "ok"},
      {"passive off with NAT fast-tracking",
       [](TIdFTP& f) {
         // Fast-tracking is requested first because the refusal comes from the combination: the
         // setter that runs second is the one that throws.
         f.SetTryNATFastTrack(true);
         f.SetPassive(false);
       },
       "EIdFTPPassiveMustBeTrueWithNATFT: Can not use active transfers with NAT fastracking."},
      {"extension ports on with NAT fast-tracking",
       [](TIdFTP& f) {
         f.SetTryNATFastTrack(true);
         f.SetUseExtensionDataPort(true);
       },
       "ok"},
      {"extension ports off with NAT fast-tracking",
       [](TIdFTP& f) {
         f.SetTryNATFastTrack(true);
         f.SetUseExtensionDataPort(false);
       },
       "EIdFTPMustUseExtWithNATFastTrack: UseExtensionDataPort must be true for NAT fasttracking."},
      {"extension ports off on IPv6",
       [](TIdFTP& f) {
         f.SetIPVersion(Id_IPv6);
         f.SetUseExtensionDataPort(false);
       },
       "EIdFTPMustUseExtWithIPv6: UseExtensionDataPort must be true for IPv6 connections."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ftp = Create<TIdFTP>();
    EXPECT_EQ(Outcome([&] { c.action(*ftp); }), c.outcome);
  }
}

TEST(FtpTlsSettings, BackToNoTLSResetsTheTLSSettings) {
  auto ftp = Create<TIdFTP>();
  ftp->SetIOHandler(CreateOwned<RecordingSSLIOHandler>(*ftp));
  // TLS must be turned on before the next three settings, since each of them is refused while TLS
  // is off.
  ftp->SetUseTLS(utUseExplicitTLS);
  ftp->SetDataPortProtection(ftpdpsPrivate);
  ftp->SetUseCCC(true);
  ftp->SetAUTHCmd(tAuthTLSP);
  // A plain handler cannot do TLS: the setting falls back with its dependents.
  ftp->SetIOHandler(CreateOwned<TIdIOHandlerStack>(*ftp));
  EXPECT_EQ(ftp->UseTLS(), utNoTLSSupport);
  EXPECT_EQ(ftp->DataPortProtection(), ftpdpsClear);
  EXPECT_FALSE(ftp->UseCCC());
  EXPECT_EQ(ftp->AUTHCmd(), tAuto);
}

TEST(FtpTlsSettings, UseTLSCannotChangeWhileConnected) {
  FtpSession s;
  s.Open();
  EXPECT_EQ(Outcome([&] { s.ftp->SetUseTLS(utNoTLSSupport); }),
            "EIdTLSClientCanNotSetWhileConnected: This value can not be set while the client is connected.");
}

// One row of the negotiation table: the client's settings, the replies the server gives after
// HOST, and what must be seen afterwards.
struct NegotiationCase {
  const char* name;
  TIdUseTLS useTLS;
  TAuthCmd authCmd;
  bool failHandshake;
  bool continueWithoutTLS;  // what the OnTLSNotAvailable handler answers
  test::Script afterHost;   // AUTH steps (and USER/PASS when the login goes on)
  std::string outcome;
  bool usingTLS;
  // A false entry is a switch to TLS. It does not by itself mean success: in the row with replies
  // slipped in after the 234 the switch is recorded, yet Connect() fails and the connection does
  // not count as protected.
  std::vector<bool> switches;  // PassThrough writes after Connect's own
  bool notAvailableFired;
  bool quitSent;
};

// Runs Connect() once per row and compares the outcome with the traffic on both sides. A 5xx
// answer makes the client try the next AUTH word, while 431 ends the attempt at once. Clear text
// is offered to the event handler only when TLS was optional and all the words were refused, or
// when no TLS was asked for.
TEST(FtpTlsNegotiation, Table) {
  const test::Script loginRest = {{"USER user", "331 pw"}, {"PASS secret", "230 ok"}, {"FEAT", "500 no"},
                                  {"TYPE A", "200 ok"},    {"SYST", "215 UNIX"},      {"TYPE A", "200 ok"}};
  // Appends the rest of the login to the AUTH steps when the session is meant to go on. The head
  // is taken by value, so the shared login steps are not changed from row to row.
  auto with = [&](test::Script head, bool rest) {
    if (rest) head.insert(head.end(), loginRest.begin(), loginRest.end());
    return head;
  };
  const NegotiationCase cases[] = {
      {"explicit TLS accepted on the first word",
       utUseExplicitTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "234 go"}}, true),
       "ok",
       true,
       {false},
       false,
       false},
      {"a chosen word is sent alone",
       utUseExplicitTLS,
       tAuthTLSC,
       false,
       true,
       with({{"AUTH TLS-C", "334 go"}}, true),
       "ok",
       true,
       {false},
       false,
       false},
      {"all four words refused with 5xx: clear text goes on",
       utUseExplicitTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "500 no"}, {"AUTH SSL", "502 no"}, {"AUTH TLS-C", "504 no"}, {"AUTH TLS-P", "534 no"}}, true),
       "ok",
       false,
       {},
       true,
       false},
      {"all refused and the handler refuses clear text",
       utUseExplicitTLS,
       tAuto,
       false,
       false,
       with({{"AUTH TLS", "500 no"},
             {"AUTH SSL", "500 no"},
             {"AUTH TLS-C", "500 no"},
             {"AUTH TLS-P", "500 no"},
             {"QUIT", "221 bye"}},
            false),
       "EIdTLSClientTLSNotAvailable: Start SSL negotiation command failed.",
       false,
       {},
       true,
       true},
      {"AUTH answered 431 ends the attempt",
       utUseExplicitTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "431 unavailable"}, {"QUIT", "221 bye"}}, false),
       "EIdTLSClientTLSNotAvailable: Start SSL negotiation command failed.",
       false,
       {},
       false,
       true},
      {"AUTH answered 431 when TLS is required",
       utUseRequireTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "431 unavailable"}, {"QUIT", "221 bye"}}, false),
       "EIdTLSClientTLSNotAvailable: SSL is not available on this server.",
       false,
       {},
       false,
       true},
      {"required TLS refused everywhere",
       utUseRequireTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "500 no"},
             {"AUTH SSL", "500 no"},
             {"AUTH TLS-C", "500 no"},
             {"AUTH TLS-P", "500 no"},
             {"QUIT", "221 bye"}},
            false),
       "EIdTLSClientTLSNotAvailable: Start SSL negotiation command failed.",
       false,
       {},
       false,
       true},
      {"failed handshake closes without QUIT",
       utUseExplicitTLS,
       tAuto,
       true,
       true,
       with({{"AUTH TLS", "234 go"}}, false),
       "EIdTLSClientTLSHandShakeFailed: SSL is not available on this server. handshake refused by the test",
       false,
       {},
       false,
       false},
      // Clear-text lines sent with the 234 would be read after the handshake
      // as if they came over TLS (a forged 230 answering USER): refused,
      // with no event that could choose to go on.
      {"clear-text replies slipped in after 234",
       utUseExplicitTLS,
       tAuto,
       false,
       true,
       with({{"AUTH TLS", "234 go\n230 Logged in"}}, false),
       "EIdTLSInputAcrossSwitch: The peer sent data ahead of a change between clear text and TLS; the connection was "
       "closed.",
       false,
       {false},
       false,
       false},
      {"no TLS asked: the event still fires",
       utNoTLSSupport,
       tAuto,
       false,
       true,
       with({}, true),
       "ok",
       false,
       {},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    auto* io = CreateOwned<RecordingSSLIOHandler>(*s.ftp);
    io->FailHandshake = c.failHandshake;
    s.ftp->SetIOHandler(io);
    s.ftp->SetUseTLS(c.useTLS);
    // Without TLS the setter refuses any word other than the one in force, so the call is made
    // just for rows that use TLS.
    if (c.useTLS != utNoTLSSupport) s.ftp->SetAUTHCmd(c.authCmd);
    bool fired = false;
    s.ftp->SetOnTLSNotAvailable([&](TObject*, bool& VContinue) {
      // The flag arrives as true, so a handler that leaves it alone lets the login go on in clear
      // text. Refusing takes an explicit false.
      EXPECT_TRUE(VContinue);
      fired = true;
      VContinue = c.continueWithoutTLS;
    });
    s.server.Reply("220 ready");
    s.server.Expect("HOST [127.0.0.1]", "500 no");
    test::AddSteps(s.server, c.afterHost);
    size_t before = 0;
    EXPECT_EQ(Outcome([&] {
                // Setting the handler and the TLS mode may already have recorded switches.
                // Counting them right before Connect() keeps them out of the comparison.
                before = io->Switches.size();
                s.ftp->Connect();
              }),
              c.outcome);
    EXPECT_EQ(s.ftp->UsingSFTP(), c.usingTLS);
    // Connect itself puts an explicit-TLS handler into clear text first.
    std::vector<bool> after(
        io->Switches.begin() + static_cast<std::ptrdiff_t>(std::min(before + 1, io->Switches.size())),
        io->Switches.end());
    if (c.useTLS != utNoTLSSupport) {
      ASSERT_FALSE(io->Switches.empty());
      EXPECT_TRUE(io->Switches[before]);
    }
    EXPECT_EQ(after, c.switches);
    EXPECT_EQ(fired, c.notAvailableFired);
    s.server.Finish();
    auto cmds = s.server.Commands();
    // QUIT as the last command tells an orderly close from an abrupt one. After a failed handshake
    // or a suspicious switch the client closes without sending it. The empty check comes first
    // because back() needs an element.
    EXPECT_EQ(!cmds.empty() && cmds.back() == "QUIT", c.quitSent);
  }
}

// The handler's own failure travels with the library's: a caller tells a
// refused certificate from other failures by its class, not by its text.
TEST(FtpTlsNegotiation, FailedHandshakeKeepsTheHandlersFailureNested) {
  FtpSession s;
  auto* io = CreateOwned<RecordingSSLIOHandler>(*s.ftp);
  io->FailHandshake = true;
  s.ftp->SetIOHandler(io);
  s.ftp->SetUseTLS(utUseRequireTLS);
  s.server.Reply("220 ready");
  s.server.Expect("HOST [127.0.0.1]", "500 no");
  s.server.Expect("AUTH TLS", "234 go");
  // Stays "none" if the exception carries nothing inside, because rethrow_if_nested() then simply
  // returns. The comparison at the end fails in that case too, and not just when the inner failure
  // is the wrong one.
  std::string cause = "none";
  try {
    s.ftp->Connect();
    ADD_FAILURE() << "connected";
  } catch (const EIdTLSClientTLSHandShakeFailed& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "SSL is not available on this server. handshake refused by the test");
    try {
      std::rethrow_if_nested(e);
    } catch (const EIdException& inner) {
      cause = StringToUtf8(inner.ClassName()) + ": " + StringToUtf8(inner.Message());
    }
  }
  EXPECT_EQ(cause, "EIdException: handshake refused by the test");
  EXPECT_FALSE(s.ftp->Connected());
  s.server.Finish();
}

// Follows the protection commands after a TLS login. PBSZ has to come before PROT, and CCC comes
// last because it ends the protection of the control connection that carries the other two.
TEST(FtpTlsNegotiation, DataProtectionOncePerConnectionAndCCC) {
  FtpSession s;
  std::unique_ptr<TestFTP> ftp = TLSClient(s);
  // The recording handler is owned by the client and returned as its base type, so the cast is
  // needed to read what it recorded. The pointer is valid only while the client keeps this
  // handler.
  auto* io = dynamic_cast<RecordingSSLIOHandler*>(ftp->IOHandler());
  ftp->SetDataPortProtection(ftpdpsPrivate);
  ftp->SetUseCCC(true);
  ScriptTLSLogin(s.server);
  ftp->Connect();
  s.server.Expect("PBSZ 0", "200 ok").Expect("PROT P", "200 ok").Expect("CCC", "200 clear");
  ftp->NegotiateDataProtection();
  ftp->NegotiateDataProtection();  // nothing more: once per connection
  EXPECT_TRUE(io->PassThrough());  // back to clear text after CCC
  // Once the control connection is back in clear text, the protection level is fixed for this
  // connection, even for a change to the lower level.
  EXPECT_EQ(Outcome([&] { ftp->SetDataPortProtection(ftpdpsClear); }),
            "EIdFTPNoDataPortProtectionAfterCCC: Can not set DataPortProtection after CCC issued.");
  s.server.Finish();
  ftp->Disconnect(false);
}

// After CCC the control connection reads clear text: lines that came over
// TLS with the answer to CCC would pass for clear-text replies.
TEST(FtpTlsNegotiation, RepliesBufferedAcrossCCCCloseTheConnection) {
  FtpSession s;
  std::unique_ptr<TestFTP> ftp = TLSClient(s);
  ftp->SetUseCCC(true);
  bool handshakeEvent = false;
  // The handler answers true, so the client would be allowed to go on if it treated this as a
  // failed handshake. The test expects the event not to fire at all, which leaves no such choice.
  ftp->SetOnTLSHandShakeFailed([&](TObject*, bool& VContinue) {
    handshakeEvent = true;
    VContinue = true;
  });
  ScriptTLSLogin(s.server);
  ftp->Connect();
  // The protection level was left at clear, so PROT C is expected here instead of PROT P. The 226
  // line leaves together with the answer to CCC and is already buffered when the client is about
  // to drop TLS.
  s.server.Expect("PBSZ 0", "200 ok").Expect("PROT C", "200 ok").Expect("CCC", "200 clear\n226 forged");
  EXPECT_EQ(Outcome([&] { ftp->NegotiateDataProtection(); }),
            "EIdTLSInputAcrossSwitch: The peer sent data ahead of a change between clear text and TLS; the "
            "connection was closed.");
  EXPECT_FALSE(ftp->Connected());
  EXPECT_FALSE(handshakeEvent);
  s.server.Finish();
}

// A protected download learns the size the server announced, so that a
// server closing without an orderly TLS close can still end it cleanly; only
// a whole binary download's wire size matches the announced file size.
TEST(FtpTlsNegotiation, ProtectedDownloadsPassTheAnnouncedSize) {
  struct Case {
    const char* name;
    TIdFTPTransferType type;
    bool resume;
    std::string preliminary;
    // An entry of -1 means the handler was told that the size is unknown, while an empty list
    // means it was told nothing. The size comes from the parentheses that hold the byte count, so
    // "(1) (3 bytes)" gives 3 and "(3x bytes)" gives -1.
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {"binary with a size", ftBinary, false, "150 Opening BINARY mode data connection for f (3 bytes).", {3}},
      {"binary without a size", ftBinary, false, "150 ok", {-1}},
      {"not a number", ftBinary, false, "150 for f (3x bytes).", {-1}},
      {"a name with parentheses", ftBinary, false, "150 for (1) (3 bytes)", {3}},
      {"ASCII changes line ends", ftASCII, false, "150 for f (3 bytes).", {}},
      {"a resumed download is shorter", ftBinary, true, "150 for f (3 bytes).", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    auto* io = CreateOwned<RecordingSSLIOHandler>(*s.ftp);
    s.ftp->SetIOHandler(io);
    s.ftp->SetUseTLS(utUseExplicitTLS);
    s.ftp->SetDataPortProtection(ftpdpsPrivate);
    s.ftp->SetPassive(true);
    ScriptTLSLogin(s.server);
    s.ftp->Connect();
    // The login ends with TYPE A, so only the binary rows send another TYPE command. An ASCII row
    // with a TYPE step in its script would wait for a command that does not come.
    if (c.type == ftBinary) {
      s.server.Expect("TYPE I", "200 ok");
      s.ftp->SetTransferType(ftBinary);
    }
    if (c.resume) s.server.Expect("REST 1", "350 ok").Expect("REST 0", "350 ok");  // the resume probe
    s.server.Expect("PBSZ 0", "200 ok").Expect("PROT P", "200 ok").Expect("PASV", s.server.PasvReply()).AcceptData();
    // This REST belongs to the transfer itself and not to the probe above. The target stream is
    // empty, so the download resumes at position 0 and still brings all 3 bytes.
    if (c.resume) s.server.Expect("REST 0", "350 ok");
    s.server.Expect("RETR f", c.preliminary).SendData("abc").CloseData().Reply("226 done");
    TMemoryStream m;
    s.ftp->Get(u"f", &m, c.resume);
    // The data is the same in every row, so a missing or unreadable size in the 150 reply must not
    // change what is stored.
    EXPECT_EQ(m.Size(), 3);
    EXPECT_EQ(*io->ExpectedSizes, c.sizes);
    s.server.Finish();
    s.ftp->Disconnect(false);
  }
}

}  // namespace
}  // namespace vlk
