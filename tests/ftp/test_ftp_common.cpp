// The FTP text rules that need no connection: address commands and replies,
// feature lines, reply texts and login texts.
#include <gtest/gtest.h>

#include "ftp/IdFTPCommon.h"

namespace vlk {
namespace {

// The classification works on parsed addresses, so every form of one
// address lands in the same class, and names or malformed texts are never
// taken for public addresses.
TEST(FtpAddressText, AddressScopes) {
  struct Case {
    const char16_t* ip;
    TIdAddressScope scope;
  } cases[] = {
      {u"172.16.0.1", asPrivate},
      {u"172.31.255.255", asPrivate},
      {u"10.1.2.3", asPrivate},
      {u"192.168.9.9", asPrivate},
      {u"169.254.1.1", asLinkLocal},
      {u"127.0.0.1", asLoopback},
      {u"127.255.0.9", asLoopback},
      {u"0.0.0.0", asUnspecified},
      {u"0.1.2.3", asUnspecified},
      {u"100.64.0.1", asShared},
      {u"100.127.255.255", asShared},
      {u"100.128.0.1", asPublic},
      {u"224.0.0.1", asMulticast},
      {u"239.255.255.250", asMulticast},
      {u"255.255.255.255", asBroadcast},
      {u"240.0.0.1", asReserved},
      {u"172.32.0.1", asPublic},
      {u"172.15.0.1", asPublic},
      {u"172.5.1.1", asPublic},
      {u"1.2.3.4", asPublic},
      {u"010.0.0.1", asPrivate},  // decimal in a 227 reply, not octal
      {u"::", asUnspecified},
      {u"::1", asLoopback},
      {u"0:0:0:0:0:0:0:1", asLoopback},
      {u"fe80::1", asLinkLocal},
      {u"FEBF::1", asLinkLocal},
      {u"fc00::1", asPrivate},
      {u"fd12:3456::1", asPrivate},
      {u"fec0::1", asPrivate},
      {u"ff02::1", asMulticast},
      {u"::ffff:127.0.0.1", asLoopback},
      {u"::ffff:10.0.0.1", asPrivate},
      {u"::ffff:8.8.8.8", asPublic},
      {u"64:ff9b::c0a8:1", asPrivate},
      {u"::10.0.0.1", asReserved},
      {u"2001:db8::1", asPublic},
      {u"2a00:1450::1", asPublic},
      {u"ftp.example", asInvalid},
      {u"localhost", asInvalid},
      {u"1.2.3", asInvalid},
      {u"1.2.3.4.5", asInvalid},
      {u"1.2.3.256", asInvalid},
      {u"0x7f.0.0.1", asInvalid},
      {u" 1.2.3.4", asInvalid},
      {u"", asInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressScopeOfText(c.ip), c.scope) << StringToUtf8(c.ip);
    // The yes/no question must agree with the scope on every row, so shared, reserved and invalid
    // texts all count as not public.
    EXPECT_EQ(IsPublicAddressText(c.ip), c.scope == asPublic) << StringToUtf8(c.ip);
  }
}

// A hostile server's 227 reply must not send the data connection to the
// client's own loopback, to a third host's broadcast address or anywhere a
// name would resolve to; by default it goes to the control peer whatever
// the reply says.
TEST(FtpAddressText, PassiveDataHostChoice) {
  struct Case {
    const char16_t* announced;
    const char16_t* control;
    bool useControl;
    const char16_t* chosen;
  } cases[] = {
      {u"198.51.100.9", u"203.0.113.7", true, u"203.0.113.7"},
      {u"127.0.0.1", u"203.0.113.7", true, u"203.0.113.7"},
      // Following the server's address, when asked to.
      {u"198.51.100.9", u"203.0.113.7", false, u"198.51.100.9"},
      {u"10.0.0.5", u"203.0.113.7", false, u"203.0.113.7"},
      {u"10.0.0.5", u"192.168.0.2", false, u"10.0.0.5"},
      {u"100.64.1.1", u"203.0.113.7", false, u"203.0.113.7"},
      {u"169.254.1.1", u"203.0.113.7", false, u"203.0.113.7"},
      {u"127.0.0.1", u"192.168.0.2", false, u"192.168.0.2"},
      {u"127.0.0.1", u"203.0.113.7", false, u"203.0.113.7"},
      {u"127.0.0.2", u"127.0.0.1", false, u"127.0.0.2"},
      {u"0.0.0.0", u"192.168.0.2", false, u"192.168.0.2"},
      {u"255.255.255.255", u"192.168.0.2", false, u"192.168.0.2"},
      {u"224.0.0.1", u"192.168.0.2", false, u"192.168.0.2"},
      {u"240.1.1.1", u"192.168.0.2", false, u"192.168.0.2"},
      {u"evil.example.com.x", u"192.168.0.2", false, u"192.168.0.2"},
      {u"1.2.3", u"192.168.0.2", false, u"192.168.0.2"},
      // Through a proxy the control "peer" is the host name it was asked for.
      {u"10.0.0.5", u"ftp.example", false, u"10.0.0.5"},
      {u"ftp.example", u"ftp.example", false, u"ftp.example"},
  };
  for (const auto& c : cases) {
    // The three inputs are printed on failure, since many rows share the same expected host.
    EXPECT_EQ(ChoosePassiveDataHost(c.announced, c.control, c.useControl), c.chosen)
        << StringToUtf8(c.announced) << " / " << StringToUtf8(c.control) << " / " << c.useControl;
  }
}

TEST(FtpAddressText, PortCommandSplitsThePortIntoTwoBytes) {
  // The port goes out as its high byte and then its low byte: 50000 is 195 * 256 + 80. The rows 21
  // and 256 each leave one byte zero, which must still be written.
  struct Case {
    uint16_t port;
    const char16_t* expected;
  } cases[] = {
      {21, u"PORT 192,168,1,20,0,21"},
      {256, u"PORT 192,168,1,20,1,0"},
      {65535, u"PORT 192,168,1,20,255,255"},
      {50000, u"PORT 192,168,1,20,195,80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PortCommandText(u"192.168.1.20", c.port), c.expected);
  // EPRT writes the port undivided, and the last argument picks the family number: 1 for IPv4, 2
  // for IPv6. That number is needed because the address itself is sent as plain text.
  EXPECT_EQ(EprtCommandText(u"192.168.1.20", 50000, false), u"EPRT |1|192.168.1.20|50000|");
  EXPECT_EQ(EprtCommandText(u"::1", 21, true), u"EPRT |2|::1|21|");
}

TEST(FtpAddressText, PassiveReplyForms) {
  struct Case {
    const char16_t* text;
    const char16_t* ip;
    uint16_t port;
  } cases[] = {
      {u"Entering Passive Mode (10,0,0,5,19,137)", u"10.0.0.5", 5001},
      {u"Entering Passive Mode 192,168,0,1,4,1", u"192.168.0.1", 1025},
      {u"Entering Passive Mode (127,0,0,1,4,1).", u"127.0.0.1", 1025},
      {u"=127,0,0,1,255,255", u"=127.0.0.1", 65535},
      // Each port field keeps its low eight bits.
      {u"(127,0,0,1,260,1)", u"127.0.0.1", 1025},
      {u"(127,0,0,1, 4 , 1 )", u"127.0.0.1", 1025},
      // Decimal address bytes are written plainly; anything else as it came.
      {u"(010,000,000,001,4,1)", u"10.0.0.1", 1025},
      {u"(evil,example,com,x,4,1)", u"evil.example.com.x", 1025},
  };
  for (const auto& c : cases) {
    String ip;
    uint16_t port = 0;
    ParsePassiveReplyText(c.text, ip, port);
    EXPECT_EQ(ip, c.ip) << StringToUtf8(c.text);
    EXPECT_EQ(port, c.port) << StringToUtf8(c.text);
  }
}

TEST(FtpAddressText, PassiveReplyWithBadPortFieldsRaisesConversionError) {
  // The cases are a letter, a missing sixth field, a hexadecimal number and a text without fields.
  // "0x4" has to fail, because ports are read as decimal only.
  for (const char16_t* text : {u"(127,0,0,1,x,1)", u"(127,0,0,1,4)", u"(127,0,0,1,0x4,1)", u"nothing"}) {
    String ip;
    uint16_t port = 0;
    EXPECT_THROW(ParsePassiveReplyText(text, ip, port), EConvertError) << StringToUtf8(text);
  }
}

TEST(FtpAddressText, ExtendedPassiveReplyForms) {
  // The character after the parenthesis is the delimiter, so "!" works as well as "|", and blanks
  // around the port are ignored. The second argument of the call is the control connection's host
  // and becomes the result in every row.
  struct Case {
    const char16_t* text;
    const char16_t* ip;
    uint16_t port;
  } cases[] = {
      {u"Entering Extended Passive Mode (|||6446|)", u"203.0.113.7", 6446},
      // An address the server puts in is passed over: the data connection
      // goes where the control connection goes.
      {u"(|1|192.0.2.9|6446|)", u"203.0.113.7", 6446},
      {u"(|1|127.0.0.1|6446|)", u"203.0.113.7", 6446},
      {u"Extended (!!!65535!)", u"203.0.113.7", 65535},
      {u"(|2|::1| 21 |)", u"203.0.113.7", 21},
  };
  for (const auto& c : cases) {
    String ip;
    uint16_t port = 0;
    ParseExtendedPassiveText(c.text, u"203.0.113.7", ip, port);
    EXPECT_EQ(ip, c.ip) << StringToUtf8(c.text);
    EXPECT_EQ(port, c.port) << StringToUtf8(c.text);
  }
}

TEST(FtpAddressText, ExtendedPassiveReplyWithBadPortNamesThePortText) {
  // Valid ports run from 1 to 65535, so 0, 65536 and -5 are refused like a word is. Without
  // parentheses no port text is found, and the message shows an empty pair.
  struct Case {
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {u"(|||0|)", u"Server sent invalid port number (0)"},
      {u"(|||abc|)", u"Server sent invalid port number (abc)"},
      {u"(|||65536|)", u"Server sent invalid port number (65536)"},
      {u"(|||-5|)", u"Server sent invalid port number (-5)"},
      {u"no parentheses |||21|", u"Server sent invalid port number ()"},
  };
  for (const auto& c : cases) {
    String ip;
    uint16_t port = 0;
    // Caught by hand instead of with EXPECT_THROW because the message is checked as well;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
      ParseExtendedPassiveText(c.text, u"h", ip, port);
      ADD_FAILURE() << "no error for " << StringToUtf8(c.text);
    } catch (const EIdFTPServerSentInvalidPort& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(FtpFeatureLines, QueriesOverTheCapabilityList) {
  TStringList caps{u"MLST size*;modify*;type*;",          u"  UTF8", u"LANG EN*; fr ;;de", u"AUTH TLS-C;SSL",
                   u"MDTM YYYYMMDDHHMMSS[+-TZ];filename", u"MODE Z", u"SITE ZONE;CHMOD"};
  // Feature names are compared without regard to case, unlike the deflate test further down.
  EXPECT_TRUE(CapabilitiesHave(caps, u"mlst"));
  EXPECT_TRUE(CapabilitiesHave(caps, u"UTF8"));  // leading blanks ignored
  EXPECT_FALSE(CapabilitiesHave(caps, u"MLSD"));
  EXPECT_TRUE(CapabilitiesHave(caps, u"MODE"));  // the first word of "MODE Z"
  // The query compares a single word, so a name with its argument finds nothing;
  // CapabilitiesOfferDeflate is the one that looks for "MODE Z".
  EXPECT_FALSE(CapabilitiesHave(caps, u"MODE Z"));
  TStringList facts;
  CapabilityFacts(caps, u"LANG", facts);
  // The facts are split at semicolons, trimmed, and empty ones dropped: "EN*; fr ;;de" has four
  // pieces but gives three facts. The assertion stops the test before the list is indexed.
  ASSERT_EQ(facts.Count(), 3);
  EXPECT_EQ(facts.Strings(0), u"EN*");
  EXPECT_EQ(facts.Strings(1), u"fr");
  EXPECT_EQ(facts.Strings(2), u"de");
  // The list still holds three facts from the call above, so a count of 0 shows that the function
  // clears it even when the feature is unknown.
  CapabilityFacts(caps, u"NOPE", facts);
  EXPECT_EQ(facts.Count(), 0);
  CapabilityFacts(caps, u"site", facts);
  EXPECT_EQ(facts.IndexOf(u"zone"), 0);
  EXPECT_TRUE(CapabilitiesOfferTLS(caps));
  EXPECT_TRUE(CapabilitiesOfferDeflate(caps));
  EXPECT_TRUE(CapabilitiesHaveLine(caps, u"mdtm yyyymmddhhmmss[+-tz];filename"));
  // One character, ";" or a blank before "filename", separates the two MDTM forms, and the choice
  // between a UTC stamp and a local one with an offset rests on it.
  EXPECT_FALSE(CapabilitiesHaveLine(caps, u"MDTM YYYYMMDDHHMMSS[+-TZ] filename"));
  // The beginning of a line is enough for a match, so this asks for less than the full text above.
  EXPECT_TRUE(CapabilitiesHaveLine(caps, u"MDTM"));

  // "TLS" as a line of its own does not count as an offer, and neither does AUTH with another
  // mechanism.
  TStringList noTls{u"AUTH GSSAPI", u"mode z", u"TLS"};
  EXPECT_FALSE(CapabilitiesOfferTLS(noTls));
  EXPECT_FALSE(CapabilitiesOfferDeflate(noTls));  // the deflate test is case-sensitive
}

TEST(FtpReplyText, CurrentDirectoryAndSize) {
  EXPECT_EQ(QuotedDirectoryOfReply(u"\"/home/user\" is the current directory"), u"/home/user");
  // Without quotes the result is empty, not the raw text, so a caller sees no path instead of a
  // wrong one.
  EXPECT_EQ(QuotedDirectoryOfReply(u"/home/user is current"), u"");
  EXPECT_EQ(QuotedDirectoryOfReply(u"\"/a \"\"b\"\"\" x"), u"/a ");  // doubled quotes are not undone
  EXPECT_EQ(SizeOfReplyText(u"1048576"), 1048576);
  // Some text before the number and a line end after it are tolerated, and the value exceeds 32
  // bits, so a narrower result type would fail here.
  EXPECT_EQ(SizeOfReplyText(u"file.bin 5000000000\r\n"), 5000000000LL);
  // -1 marks an unknown size, which keeps it apart from a file of 0 bytes.
  EXPECT_EQ(SizeOfReplyText(u"unknown size"), -1);
  EXPECT_EQ(SizeOfReplyText(u""), -1);
}

TEST(FtpReplyText, UTCMinutesZone) {
  // Starts at a value no case expects, so a call that returned true without setting it would be
  // noticed.
  double off = 1;
  ASSERT_TRUE(ParseUTCMinutesZone(u"UTC-300", off));
  // The offset is a fraction of a day, the unit of TDateTime: -300 minutes are -5 hours, or -5/24.
  // An offset of 1500 minutes is 25 hours, more than a day, and is refused.
  EXPECT_DOUBLE_EQ(off, -5.0 / 24);
  ASSERT_TRUE(ParseUTCMinutesZone(u"UTC+90", off));
  EXPECT_DOUBLE_EQ(off, 1.5 / 24);
  EXPECT_FALSE(ParseUTCMinutesZone(u"UTC-1500", off));
  EXPECT_FALSE(ParseUTCMinutesZone(u"UTC-abc", off));
}

TEST(FtpLoginText, HostDesignationAndChallenges) {
  // The default port 21 is left out and another one is appended, which is the form the proxy
  // logins send, as in "ftp.example:2121".
  EXPECT_EQ(LoginHostDesignation(u"ftp.example", 21), u"ftp.example");
  EXPECT_EQ(LoginHostDesignation(u"ftp.example", 2121), u"ftp.example:2121");
  EXPECT_TRUE(HasOTPChallenge(u"331 Response to otp-md5 499 ke1234 required"));
  EXPECT_TRUE(HasOTPChallenge(u"otp-sha1 99 seed"));
  // Only known hash names count, and in lower case, so that an ordinary password prompt is not
  // answered with a one-time password.
  EXPECT_FALSE(HasOTPChallenge(u"otp-md6 499 seed"));
  EXPECT_FALSE(HasOTPChallenge(u"OTP-MD5 499 seed"));
  EXPECT_FALSE(HasOTPChallenge(u"Password required"));
}

TEST(FtpLoginText, ScrambledLogin) {
  uint32_t key = 0;
  // The number in parentheses is 2^32 + 1, one more than the range holds, so it wraps to 1 instead
  // of being refused.
  EXPECT_TRUE(ScrambledLoginServerKey(u"220 host WS_FTP Server 8.0 (4294967297)", key));
  EXPECT_EQ(key, 1u);  // taken modulo 2^32
  // The key must be all digits, must come after the server name, and the name must match in case;
  // each of the three refusals here breaks one of these.
  EXPECT_FALSE(ScrambledLoginServerKey(u"220 WS_FTP Server (12a)", key));
  EXPECT_FALSE(ScrambledLoginServerKey(u"220 (123) WS_FTP Server", key));
  EXPECT_FALSE(ScrambledLoginServerKey(u"220 ws_ftp server (1)", key));
  // 'a' ^ 1 ^ 0x00 = 0x60, ':' ^ 2 ^ 0x01 = 0x39, 'b' ^ 3 ^ 0x00 = 0x61.
  EXPECT_EQ(ScrambleLoginBytes({'a', ':', 'b'}, {1, 2, 3, 4}, 0x100), u";18:;2");
}

}  // namespace
}  // namespace vlk
