// SOCKS negotiations as byte sequences: each case is the proxy's settings,
// the destination, what the scripted proxy answers, and the exact bytes the
// client must send and the failure (class and text) it must raise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/IdSocks.h"
#include "support/ScriptedIOHandler.h"

namespace vlk {
namespace {

using test::TScriptedIOHandler;

// "05 01 00 'bob' 00": hexadecimal bytes and quoted ASCII text.
TIdBytes Bytes(const std::string& AText) {
  // Spaces merely separate, so rows use double ones to set messages apart. A hexadecimal byte
  // needs both digits, and an empty text gives no bytes. For example, "05 'bob' 00" becomes 05 62
  // 6F 62 00.
  TIdBytes out;
  size_t i = 0;
  while (i < AText.size()) {
    if (AText[i] == ' ') {
      ++i;
    } else if (AText[i] == '\'') {
      // Quoted text has no escapes and must have its closing quote, because the result of find is
      // used unchecked.
      const size_t end = AText.find('\'', i + 1);
      out.insert(out.end(), AText.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 AText.begin() + static_cast<std::ptrdiff_t>(end));
      i = end + 1;
    } else {
      // Exactly two characters are taken, so a quote may follow a byte directly. The rows rely on
      // this when they append kPeerData right after "00".
      out.push_back(static_cast<uint8_t>(std::stoi(AText.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

std::string Utf8(const String& s) { return StringToUtf8(s); }

// The rows of kCases fill this by position, so a field added or moved here shifts the meaning of
// the values in them.
struct NegotiationCase {
  const char* Name;
  TSocksVersion Version;
  TSocksAuthentication Authentication;
  // In version 4 and 4A rows this is the user id inside the request and is sent although
  // Authentication is saNoAuthentication. In version 5 it belongs to the login message.
  std::string Username;
  std::string Password;
  std::string Host;
  // Goes out high byte first: 2121 is 08 49, 990 is 03 DE and 21 is 00 15.
  uint16_t Port;
  // Holds all the proxy's messages back to back, queued before the client sends anything. An empty
  // text means the proxy closes without answering.
  std::string Replies;   // what the proxy sends, then it closes
  std::string Expected;  // every byte the client sends
  // Compared as a whole with the class name and message of the exception, so raising a base class
  // with the right text still fails the case.
  std::string Error;     // "Class: message", empty for success
};

// Stands for the peer's first data right behind the proxy's reply; a client that reads too far
// would swallow part of it. It keeps its own quotes because it goes through Bytes, and it must be
// defined before kCases, whose initialisation uses it.
const std::string kPeerData = "'220 ready'";

const NegotiationCase kCases[] = {
    // Version 4 and 4A.
    {"V4NoUser", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 5A 00 00 00 00 00 00" + kPeerData,
     "04 01 00 15 7F 00 00 01 00", ""},
    {"V4UserId", svSocks4, saNoAuthentication, "bob", "", "127.0.0.1", 2121, "00 5A 00 00 00 00 00 00" + kPeerData,
     "04 01 08 49 7F 00 00 01 'bob' 00", ""},
    {"V4ResolvesNamesItself", svSocks4, saNoAuthentication, "", "", "localhost", 21,
     "00 5A 00 00 00 00 00 00" + kPeerData, "04 01 00 15 7F 00 00 01 00", ""},
    {"V4AHostName", svSocks4A, saNoAuthentication, "bob", "", "files.example", 21,
     "00 5A 00 00 00 00 00 00" + kPeerData, "04 01 00 15 00 00 00 01 'bob' 00 'files.example' 00", ""},
    {"V4Rejected", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 5B 00 00 00 00 00 00",
     "04 01 00 15 7F 00 00 01 00", "EIdSocksRequestFailed: Request rejected or failed."},
    {"V4NoIdent", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 5C 00 00 00 00 00 00",
     "04 01 00 15 7F 00 00 01 00",
     "EIdSocksRequestServerFailed: Request rejected because SOCKS server cannot connect."},
    {"V4IdentDiffers", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 5D 00 00 00 00 00 00",
     "04 01 00 15 7F 00 00 01 00",
     "EIdSocksRequestIdentFailed: Request rejected because the client program and identd report different "
     "user-ids."},
    {"V4UnknownStatus", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 01 00 00 00 00 00 00",
     "04 01 00 15 7F 00 00 01 00", "EIdSocksUnknownError: Unknown socks error."},
    {"V4ShortReply", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 21, "00 5A 00 00", "04 01 00 15 7F 00 00 01 00",
     "EIdSocksServerRespondError: Socks server did not respond."},
    {"V4ClosesAtOnce", svSocks4A, saNoAuthentication, "", "", "files.example", 21, "",
     "04 01 00 15 00 00 00 01 00 'files.example' 00", "EIdSocksServerRespondError: Socks server did not respond."},

    // Version 5 without authentication, every address form.
    {"V5IPv4", svSocks5, saNoAuthentication, "", "", "192.0.2.1", 21,
     "05 00  05 00 00 01 C0 00 02 01 00 15" + kPeerData, "05 01 00  05 01 00 01 C0 00 02 01 00 15", ""},
    {"V5IPv6", svSocks5, saNoAuthentication, "", "", "2001:db8::7", 990,
     "05 00  05 00 00 01 7F 00 00 01 04 00" + kPeerData,
     "05 01 00  05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 07 03 DE", ""},
    {"V5HostName", svSocks5, saNoAuthentication, "", "", "files.example", 21,
     "05 00  05 00 00 01 7F 00 00 01 04 00" + kPeerData, "05 01 00  05 01 00 03 0D 'files.example' 00 15", ""},
    {"V5BoundAddressIsAName", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21,
     "05 00  05 00 00 03 05 'relay' 04 00" + kPeerData, "05 01 00  05 01 00 01 7F 00 00 01 00 15", ""},
    {"V5BoundAddressIsIPv6", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21,
     "05 00  05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 00" + kPeerData,
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", ""},

    // Version 5 with user name and password.
    {"V5UserPassword", svSocks5, saUsernamePassword, "bob", "s3cret", "127.0.0.1", 21,
     "05 02  01 00  05 00 00 01 7F 00 00 01 04 00" + kPeerData,
     "05 01 02  01 03 'bob' 06 's3cret'  05 01 00 01 7F 00 00 01 00 15", ""},
    {"V5WrongPassword", svSocks5, saUsernamePassword, "bob", "wrong", "127.0.0.1", 21, "05 02  01 01",
     "05 01 02  01 03 'bob' 05 'wrong'", "EIdSocksAuthError: Authentication error to socks server."},
    {"V5NoAcceptableMethod", svSocks5, saUsernamePassword, "bob", "s3cret", "127.0.0.1", 21, "05 FF", "05 01 02",
     "EIdSocksAuthMethodError: Invalid socks authentication method."},
    {"V5OtherMethodChosen", svSocks5, saUsernamePassword, "bob", "s3cret", "127.0.0.1", 21, "05 00", "05 01 02",
     "EIdSocksAuthMethodError: Invalid socks authentication method."},
    {"V5AuthWantedButNotOffered", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 02", "05 01 00",
     "EIdSocksAuthMethodError: Invalid socks authentication method."},
    {"V5NoAnswerToLogin", svSocks5, saUsernamePassword, "bob", "s3cret", "127.0.0.1", 21, "05 02",
     "05 01 02  01 03 'bob' 06 's3cret'", "EIdSocksServerRespondError: Socks server did not respond."},

    // Version 5 refusals, one per reply code.
    {"V5Code1", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 01 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerGeneralError: General SOCKS server failure."},
    {"V5Code2", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 02 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerPermissionError: Connection not allowed by ruleset."},
    {"V5Code3", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 03 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerNetUnreachableError: Network unreachable."},
    {"V5Code4", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 04 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerHostUnreachableError: Host unreachable."},
    {"V5Code5", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 05 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerConnectionRefusedError: Connection refused."},
    {"V5Code6", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 06 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerTTLExpiredError: TTL expired."},
    {"V5Code7", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 07 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerCommandError: Command not supported."},
    {"V5Code8", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 08 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerAddressError: Address type not supported."},
    {"V5Code9", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 09 00 01 00 00 00 00 00 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksUnknownError: Unknown socks error."},
    // A refusal is reported even when the proxy cuts the rest of its reply.
    {"V5RefusalCutShort", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 05 00 01",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerConnectionRefusedError: Connection refused."},

    // Version 5 replies that are malformed or cut.
    {"V5UnknownAddressType", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21,
     "05 00  05 00 00 07 7F 00 00 01 04 00", "05 01 00  05 01 00 01 7F 00 00 01 00 15",
     "EIdSocksUnknownError: Unknown socks error."},
    {"V5MethodReplyOfOtherVersion", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "04 00", "05 01 00",
     "EIdSocksUnknownError: Unknown socks error."},
    {"V5RequestReplyOfOtherVersion", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21,
     "05 00  04 00 00 01 7F 00 00 01 04 00", "05 01 00  05 01 00 01 7F 00 00 01 00 15",
     "EIdSocksUnknownError: Unknown socks error."},
    {"V5ShortMethodReply", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05", "05 01 00",
     "EIdSocksServerRespondError: Socks server did not respond."},
    {"V5ClosesAfterMethod", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerRespondError: Socks server did not respond."},
    {"V5AddressCut", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 00 00 01 7F 00",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerRespondError: Socks server did not respond."},
    {"V5NameCut", svSocks5, saNoAuthentication, "", "", "127.0.0.1", 21, "05 00  05 00 00 03 09 'rel'",
     "05 01 00  05 01 00 01 7F 00 00 01 00 15", "EIdSocksServerRespondError: Socks server did not respond."},
};

// Empty on purpose: all the set-up is in RunCase, which builds a new proxy and handler for each
// run so that no state passes between receive sizes.
class SocksNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

// Runs one case with the proxy's replies arriving in pieces of AChunk bytes
// (0: as they come).
void RunCase(const NegotiationCase& c, int32_t AChunk) {
  // Names the case and the receive size in a failure message, since one test runs the same row
  // three times.
  SCOPED_TRACE(std::string(c.Name) + " in receives of " + std::to_string(AChunk));
  auto proxy = Create<TIdSocksInfo>();
  proxy->SetVersion(c.Version);
  proxy->SetAuthentication(c.Authentication);
  proxy->SetUsername(Utf8ToString(c.Username));
  proxy->SetPassword(Utf8ToString(c.Password));
  auto handler = Create<TScriptedIOHandler>();
  handler->Open();
  handler->SetMaxReceive(AChunk);
  if (!c.Replies.empty()) handler->QueueData(Bytes(c.Replies));
  // The close comes behind the queued bytes, so a cut reply shows up as a closed connection. That
  // is how rows such as V4ShortReply reach "Socks server did not respond."
  handler->QueueClose();

  // Stays empty when Connect returns normally, which is what success rows expect.
  std::string error;
  try {
    proxy->Connect(handler.get(), Utf8ToString(c.Host), c.Port);
  } catch (const Exception& e) {
    error = Utf8(e.ClassName()) + ": " + Utf8(e.Message());
  }
  EXPECT_EQ(error, c.Error);
  // Checked after failures too, which proves that the client stops at the refusal: in
  // V5NoAcceptableMethod it sends 05 01 02 and no login.
  EXPECT_EQ(handler->Sent(), Bytes(c.Expected));
  // The password must not leak into the error text. Rows without one are skipped because find
  // locates an empty string at position 0, which would fail the check.
  if (!c.Password.empty()) {
    EXPECT_EQ(error.find(c.Password), std::string::npos);
  }
  // Rows with an empty Error are the ones that end in kPeerData, and 9 is the length of its text
  // without the quotes.
  if (c.Error.empty()) {
    // The whole reply was taken and nothing after it: the peer's first
    // bytes come next.
    EXPECT_EQ(Utf8(handler->ReadString(9)), "220 ready");
  }
}

TEST_P(SocksNegotiation, SendsExactlyTheseBytesAndEndsAsExpected) {
  // 1 splits all fields of the replies, so the client has to collect them byte by byte. With 3,
  // one receive can hold the two-byte method reply and the first byte of the next message, which
  // must be kept for the following read.
  RunCase(GetParam(), 0);
  RunCase(GetParam(), 1);
  RunCase(GetParam(), 3);
}

// The row's Name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SocksNegotiation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NegotiationCase>& i) { return std::string(i.param.Name); });

TEST(SocksRequest, Version4GoesOutInOneBlockAndLeavesACallersBracketOpen) {
  auto proxy = Create<TIdSocksInfo>();
  proxy->SetVersion(svSocks4A);
  proxy->SetUsername(u"bob");
  // The second round calls Connect while the caller already has write buffering open. The request
  // still has to leave at once, or the proxy would have nothing to answer.
  for (bool callerBracket : {false, true}) {
    auto handler = Create<TScriptedIOHandler>();
    handler->Open();
    handler->QueueData(Bytes("00 5A 00 00 00 00 00 00"));
    if (callerBracket) handler->WriteBufferOpen();
    proxy->Connect(handler.get(), u"files.example", 21);
    // One block of 26 bytes: 8 for the fixed part, 4 for "bob" and its 00, 14 for the 13
    // characters of the host name and its 00.
    EXPECT_EQ(handler->SendBlocks(), std::vector<int32_t>{26});
    // Connect must hand back the buffering state it found, open or closed.
    EXPECT_EQ(handler->WriteBufferingActive(), callerBracket);
  }
}

// A host name the proxy cannot take whole would reach some other host if it
// were cut (over 255 bytes) or ended early by a NUL (version 4A): it is
// refused before a byte is sent, with a user name and password to send too.
TEST(SocksRequest, HostNamesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* Name;
    TSocksVersion Version;
    // The rows with a NUL pass the length 13 explicitly, because building the string from the bare
    // literal would stop at the NUL and leave just "evil".
    std::string Host;
    bool Refused;
  };
  // 255 is the longest name that version 5's single length byte can describe. The same limit is
  // expected of version 4A, although that form ends the name with a 00 and has no length byte.
  const Case cases[] = {
      {"version 5, 256 bytes", svSocks5, std::string(256, 'a'), true},
      {"version 5, 255 bytes", svSocks5, std::string(255, 'a'), false},
      {"version 5, a NUL inside", svSocks5, std::string("evil\0.example", 13), true},
      {"version 4A, 256 bytes", svSocks4A, std::string(256, 'a'), true},
      {"version 4A, a NUL inside", svSocks4A, std::string("evil\0.example", 13), true},
      {"version 4A, 255 bytes", svSocks4A, std::string(255, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto proxy = Create<TIdSocksInfo>();
    proxy->SetVersion(c.Version);
    if (c.Version == svSocks5) {
      // With a login configured, version 5 has two messages to send before the one that carries
      // the host name, so the check has to come ahead of the whole negotiation.
      proxy->SetAuthentication(saUsernamePassword);
      proxy->SetUsername(u"u");
      proxy->SetPassword(u"p");
    }
    auto handler = Create<TScriptedIOHandler>();
    handler->Open();
    // A full set of good replies is queued even for rows to be refused. If the check were missing,
    // Connect could run through and the test would report "not refused".
    handler->QueueData(c.Version == svSocks5 ? Bytes("05 02  01 00  05 00 00 01 7F 00 00 01 04 00")
                                             : Bytes("00 5A 00 00 00 00 00 00"));
    if (c.Refused) {
      try {
        proxy->Connect(handler.get(), Utf8ToString(c.Host), 80);
        ADD_FAILURE() << "not refused";
      } catch (const EIdSocksInvalidHostName& e) {
        EXPECT_EQ(Utf8(e.Message()),
                  "The host name cannot go through the SOCKS proxy: it is longer than 255 bytes or holds a NUL "
                  "character.");
      }
      // The exception alone is not enough: a refusal halfway through would leave method or login
      // bytes here.
      EXPECT_TRUE(handler->Sent().empty());
      continue;
    }
    proxy->Connect(handler.get(), Utf8ToString(c.Host), 80);
    TIdBytes sent = handler->Sent();
    // Just the end of the traffic is compared, since method selection and login, or the version 4A
    // header, come first. For version 5 the tail is 05 01 00 03, the length FF, 255 letters and
    // port 80 as 00 50. For version 4A it is the letters and the closing 00, because the port went
    // out earlier.
    TIdBytes tail = c.Version == svSocks5 ? Bytes("05 01 00 03 FF") : TIdBytes{};
    tail.insert(tail.end(), 255, 'a');
    if (c.Version == svSocks5) {
      tail.push_back(0);
      tail.push_back(80);
    } else {
      tail.push_back(0);
    }
    // Must stop the test when too little was sent, since the subtraction on the next line would
    // otherwise step before the start of the vector.
    ASSERT_GE(sent.size(), tail.size());
    EXPECT_EQ(TIdBytes(sent.end() - static_cast<std::ptrdiff_t>(tail.size()), sent.end()), tail);
  }
}

TEST(SocksRequest, OverLongUserNameOrPasswordIsRefusedBeforeAnythingIsSent) {
  struct Case {
    size_t UserLength;
    size_t PasswordLength;
    bool Refused;
  };
  // Each length travels in one byte, so 255 is the last that fits. The two refused rows exceed it
  // in one field at a time, which shows that both are checked.
  for (const Case c : {Case{256, 3, true}, Case{3, 256, true}, Case{255, 255, false}}) {
    SCOPED_TRACE(std::to_string(c.UserLength) + "/" + std::to_string(c.PasswordLength));
    auto proxy = Create<TIdSocksInfo>();
    proxy->SetVersion(svSocks5);
    proxy->SetAuthentication(saUsernamePassword);
    // Plain ASCII letters, so the number of characters set here equals the number of bytes sent.
    proxy->SetUsername(String(c.UserLength, u'u'));
    const std::string password(c.PasswordLength, 'p');
    proxy->SetPassword(Utf8ToString(password));
    auto handler = Create<TScriptedIOHandler>();
    handler->Open();
    handler->QueueData(Bytes("05 02  01 00  05 00 00 01 7F 00 00 01 04 00"));
    if (c.Refused) {
      try {
        proxy->Connect(handler.get(), u"127.0.0.1", 21);
        ADD_FAILURE() << "not refused";
      } catch (const EIdSocksAuthError& e) {
        // The same class and text as when the proxy rejects a login (V5WrongPassword), so a caller
        // cannot tell the two apart by the exception. The empty Sent() below is what shows that
        // the refusal was local.
        EXPECT_EQ(Utf8(e.Message()), "Authentication error to socks server.");
      }
      EXPECT_TRUE(handler->Sent().empty());
    } else {
      proxy->Connect(handler.get(), u"127.0.0.1", 21);
      // Method selection (3), login (1 + 1 + 255 + 1 + 255), request (10).
      EXPECT_EQ(handler->Sent().size(), 3u + 513u + 10u);
    }
  }
}

TEST(SocksRequest, OffDoesNothing) {
  // No version is set, so this pins the default: a new TIdSocksInfo is switched off. No reply is
  // queued either, as Connect should return without waiting for one.
  auto proxy = Create<TIdSocksInfo>();
  auto handler = Create<TScriptedIOHandler>();
  handler->Open();
  proxy->Connect(handler.get(), u"127.0.0.1", 21);
  EXPECT_TRUE(handler->Sent().empty());
}

}  // namespace
}  // namespace vlk
