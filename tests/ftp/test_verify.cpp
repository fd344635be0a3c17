// File verification against a server's digest commands: the command chosen
// for each capability list and range, the digest compared, the replies that
// count as a match, with and without the libcrypto provider; the raw XCRC
// query and COMB.
#include <gtest/gtest.h>

#include "ftp/IdFTPVerify.h"
#include "hash/IdFIPS.h"
#include "hash/IdHashCRC.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"
#include "hash/openssl/OpenSSLHashProvider.h"

namespace vlk {
namespace {

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are global and some tests install a provider or a FIPS query, so they are reset
    // both before and after each test to keep one from changing the next.
    ResetHashProviderHooks();
    for (int i = 0; i < 1000; ++i) {
      // 7 is odd, so the values 3, 10, 17 and so on run through all 256 bytes before they repeat,
      // and a range that starts one byte off holds different bytes.
      const auto b = static_cast<uint8_t>(i * 7 + 3);
      FFile.WriteBuffer(&b, 1);
    }
  }
  void TearDown() override { ResetHashProviderHooks(); }

  // Runs the check with a server that answers every digest command with
  // AReply (a 250 reply carrying ADigest when ADigest is set).
  bool Verify(const std::vector<String>& ACaps, const String& ARemote, int64_t AStart, int64_t ACountArg,
              int32_t ACode = 250, const String* AReplyText = nullptr) {
    TStringList caps;
    for (const auto& c : ACaps) caps.Add(c);
    FSent.clear();
    // SetUp leaves the stream at its end, and a negative start checks from the current position,
    // so without the rewind such a check would cover nothing.
    if (FRewind) FFile.SetPosition(0);
    return VerifyStreamAgainstServer(FFile, ARemote, AStart, ACountArg, caps,
                                     [&](const String& ACmd, TStrings& VReply) {
                                       FSent.push_back(ACmd);
                                       // A null AReplyText means FReplyText. A pointer to an empty
                                       // string is different: it sends an empty reply.
                                       VReply.SetText(AReplyText ? *AReplyText : FReplyText);
                                       return ACode;
                                     });
  }

  String Expected(TIdFTPVerifyDigest ADigest, int64_t AStart, int64_t ACount) {
    return DigestOfRange(ADigest, FFile, AStart, ACount);
  }

  TMemoryStream FFile;
  std::vector<String> FSent;
  String FReplyText;
  bool FRewind = true;  // a negative start checks from where the stream stands
};

TEST_F(VerifyTest, CommandAndRangeTable) {
  struct Case {
    std::vector<String> Caps;
    const char16_t* Remote;
    // Count 0 means up to the end of the file, and a count beyond it is cut, 5000 becoming 1000. A
    // negative start sends no range, except where the server's syntax is start;end: then the whole
    // file goes out as 0 999.
    int64_t Start, Count;
    // With start 100 and count 50 the command ends in "100 50", start and length. Where the
    // capability list spells out start;end it ends in "100 149", the last byte included: 100 + 50
    // - 1.
    const char16_t* Command;
    TIdFTPVerifyDigest Digest;
    // The bytes the digest must cover. Here 0 means none at all, unlike Count: a start of 2000
    // lies past the 1000 bytes.
    int64_t RangeStart, RangeCount;
  };
  const Case cases[] = {
      {{u"XCRC"}, u"f.bin", -1, 0, u"XCRC f.bin", vdCRC32, 0, 1000},
      {{u"XCRC"}, u"f.bin", 100, 0, u"XCRC f.bin 100", vdCRC32, 100, 900},
      {{u"XCRC"}, u"f.bin", 100, 50, u"XCRC f.bin 100 50", vdCRC32, 100, 50},
      {{u"XCRC"}, u"f.bin", 0, 5000, u"XCRC f.bin 0 1000", vdCRC32, 0, 1000},
      {{u"XSHA1", u" xsha1 FILENAME;start;end"}, u"f.bin", 100, 50, u"XSHA1 f.bin 100 149", vdSHA1, 100, 50},
      {{u"XSHA1", u"XSHA1 filename;start;end"}, u"f.bin", -1, 0, u"XSHA1 f.bin 0 999", vdSHA1, 0, 1000},
      {{u"XSHA1"}, u"f.bin", 100, 50, u"XSHA1 f.bin 100 50", vdSHA1, 100, 50},
      {{u"XMD5", u"XCRC"}, u"my file", -1, 0, u"XMD5 \"my file\"", vdMD5, 0, 1000},
      {{u"XMD5", u"XMD5 filename;start;end"}, u"f", 10, 0, u"XMD5 f 10 999", vdMD5, 10, 990},
      // Without the provider the SHA-2 commands are passed over.
      {{u"XSHA512", u"XSHA256", u"XSHA1"}, u"f", -1, 0, u"XSHA1 f", vdSHA1, 0, 1000},
      {{u"XSHA512", u"XSHA256"}, u"f", -1, 0, u"XCRC f", vdCRC32, 0, 1000},
      {{}, u"f", -1, 0, u"XCRC f", vdCRC32, 0, 1000},
      // A start past the end checks nothing instead of reading to the end.
      {{u"XCRC"}, u"f", 2000, 0, u"XCRC f 2000", vdCRC32, 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Command));
    FReplyText = u"OK " + Expected(c.Digest, c.RangeStart, c.RangeCount);
    EXPECT_TRUE(Verify(c.Caps, c.Remote, c.Start, c.Count));
    ASSERT_EQ(FSent.size(), 1u);
    EXPECT_EQ(FSent[0], c.Command);
  }
  EXPECT_EQ(Expected(vdCRC32, 0, 1000).size(), 8u);
}

TEST_F(VerifyTest, NegativeStartVerifiesFromWhereTheStreamStands) {
  FFile.SetPosition(300);
  FReplyText = u"x " + Expected(vdCRC32, 300, 700);
  // Computing the expected digest reads the same stream, so the position is set again before the
  // check.
  FFile.SetPosition(300);
  FRewind = false;
  EXPECT_TRUE(Verify({u"XCRC"}, u"f", -5, 0));
  EXPECT_EQ(FSent[0], u"XCRC f");
}

TEST_F(VerifyTest, RepliesThatMatchAndThatDoNot) {
  const String crc = Expected(vdCRC32, 0, 1000);
  struct Case {
    int32_t Code;
    String Text;
    bool Match;
  };
  // Only code 250 can match. Blanks at both ends are dropped, then the digest is what follows the
  // first blank, in either letter case: "a b" before the CRC leaves "b" in front of it and fails.
  // After a "Computing" line the next line is read, and a digest inside the first does not count.
  const Case cases[] = {
      {250, u"CRC " + LowerCase(crc), true},
      {250, u"  " + crc + u"  ", true},
      {250, crc, true},  // no blank: the whole text
      {250, u"a b " + crc, false},
      {250, u"Computing CRC32 digest\r\n" + crc, true},
      {250, u"Computing CRC32 digest\r\nCRC32 " + crc + u" ", true},
      {250, u"Computing CRC32 digest\r\n00000000", false},
      {250, u"Computing " + crc + u" digest\r\nother", false},
      {250, u"junk", false},
      {250, u"", false},
      {200, u"CRC " + crc, false},
      {550, u"No such file", false},
      {421, u"Service not available", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(Verify({u"XCRC"}, u"f", -1, 0, c.Code, &c.Text), c.Match);
  }
}

TEST_F(VerifyTest, ProviderMakesSHA2Available) {
  EXPECT_TRUE(CapabilitiesAllowVerification(TStringList{u"XCRC"}));
  EXPECT_FALSE(CapabilitiesAllowVerification(TStringList{u"XSHA512", u"XSHA256", u"MDTM"}));
  InstallOpenSSLHashProvider();
  if (!TIdHashSHA512::IsAvailable() || !TIdHashSHA256::IsAvailable()) GTEST_SKIP() << "libcrypto lacks SHA-2";
  EXPECT_TRUE(CapabilitiesAllowVerification(TStringList{u"XSHA512", u"XSHA256", u"MDTM"}));
  FReplyText = u"SHA512 " + Expected(vdSHA512, 0, 1000);
  // "SHA512 " is 7 characters, and the 64 bytes of the digest make 128 hex digits.
  EXPECT_EQ(FReplyText.size(), 7u + 128u);
  // Start 0 with count 0 is the whole file, so XSHA512 can be used although it takes no range.
  EXPECT_TRUE(Verify({u"XSHA512", u"XSHA256", u"XSHA1"}, u"f", 0, 0, 250));
  EXPECT_EQ(FSent[0], u"XSHA512 f");
  // The SHA-2 commands take no range (the server hashes the whole file), so a
  // part of the file is checked with the next command that takes one.
  FReplyText = u"SHA1 " + Expected(vdSHA1, 100, 50);
  EXPECT_TRUE(Verify({u"XSHA512", u"XSHA256", u"XSHA1"}, u"f", 100, 50, 250));
  EXPECT_EQ(FSent[0], u"XSHA1 f 100 50");
  FReplyText = u"CRC " + Expected(vdCRC32, 100, 900);
  // A start of 100 without a count is still a part of the file, so XSHA512 is passed over for
  // XCRC.
  EXPECT_TRUE(Verify({u"XSHA512", u"XCRC"}, u"f", 100, 0, 250));
  EXPECT_EQ(FSent[0], u"XCRC f 100");
  FReplyText = u"SHA256 " + Expected(vdSHA256, 0, 1000);
  EXPECT_TRUE(Verify({u"XSHA256", u"XSHA1"}, u"f", -1, 0));
  EXPECT_EQ(FSent[0], u"XSHA256 f");
}

TEST_F(VerifyTest, FIPSModeSkipsMD5) {
  FIPSModeQuery = [] { return true; };
  EXPECT_FALSE(CapabilitiesAllowVerification(TStringList{u"XMD5"}));
  FReplyText = u"x " + Expected(vdCRC32, 0, 1000);
  // XMD5 stands first in the list, but FIPS mode rules it out and the choice moves on to XCRC.
  EXPECT_TRUE(Verify({u"XMD5", u"XCRC"}, u"f", -1, 0));
  EXPECT_EQ(FSent[0], u"XCRC f");
}

TEST(CRCQuery, CommandsAndReplies) {
  struct Command {
    // An End of 0 is left out of the command, and a Start of 0 leaves out both numbers, so 0 and
    // 99 ask for the whole file.
    int64_t Start, End;
    const char16_t* Text;
  };
  const Command commands[] = {
      {0, 0, u"XCRC \"a b\""}, {0, 99, u"XCRC \"a b\""}, {10, 0, u"XCRC \"a b\" 10"}, {10, 99, u"XCRC \"a b\" 10 99"}};
  for (const auto& c : commands) EXPECT_EQ(CRCCommandText(u"a b", c.Start, c.End), c.Text);

  struct Reply {
    const char16_t* Text;
    // The value is 64 bits wide and signed, so -1 for an unreadable reply stays apart from the
    // valid CRC FFFFFFFF.
    int64_t Value;
  };
  // Everything after the first blank must be hex digits. Trailing text, a sign, a 0x prefix or 17
  // digits, more than 64 bits can hold, give -1. A text without a blank is read whole, and after a
  // "Computing" line the next line counts.
  const Reply replies[] = {{u"250 1A2B3C4D", 0x1A2B3C4D},
                           {u"x ffffffff", 0xFFFFFFFFLL},
                           {u"DEADBEEF", 0xDEADBEEFLL},
                           {u"x 12345678 trailing", -1},
                           {u"x zz", -1},
                           {u"", -1},
                           {u"x 11112222333344445", -1},
                           {u"Computing CRC32 digest\r\n1A2B", 0x1A2B},
                           {u"x -1", -1},
                           {u"x 0x10", -1}};
  for (const auto& r : replies) {
    SCOPED_TRACE(StringToUtf8(r.Text));
    TStringList text;
    text.SetText(r.Text);
    EXPECT_EQ(CRCOfReplyText(text), r.Value);
  }
}

TEST(CombineCommand, QuotesOnlyTheTarget) {
  // The target comes first, then the parts in list order with one blank between them.
  EXPECT_EQ(CombineCommandText(u"big file.iso", TStringList{u"part 1", u"p2"}), u"COMB \"big file.iso\" part 1 p2");
}

}  // namespace
}  // namespace vlk
