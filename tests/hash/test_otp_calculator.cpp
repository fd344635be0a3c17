// RFC 2289 one-time passwords: the appendix C vectors, challenge parsing and
// the failures.
#include <gtest/gtest.h>

#include <string>

#include "hash/IdFIPS.h"
#include "hash/IdOTPCalculator.h"

namespace vlk {
namespace {

// Checks the one-time password calculator from key to printed form. The table rows run through
// three routes that must agree: the per-method key functions, the overload taking a method name,
// and the overload that picks method, count and seed out of a server's challenge text. The
// remaining tests cover the word and hex forms at their extremes, which texts count as a
// challenge, how bad challenges fail, the limit on the count and the effect of FIPS mode. The
// provider and FIPS hooks are global state, so the fixture resets them on both sides of each test.
class OTPTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHashProviderHooks(); }
  void TearDown() override { ResetHashProviderHooks(); }
};

// Widens byte by byte with no decoding, so it is right for ASCII text only; a UTF-8 sequence would
// turn into several wrong characters.
String Ascii(const std::string& s) { return String(s.begin(), s.end()); }

struct OtpVector {
  const char* Method;
  const char* Passphrase;
  const char* Seed;
  int32_t Count;
  const char* Hex;
  const char* SixWords;
};

// RFC 2289 appendix C (hexadecimal and six-word forms).
const OtpVector kOtpVectors[] = {
    {"md4", "This is a test.", "TeSt", 0, "D1854218EBBB0B51", "ROME MUG FRED SCAN LIVE LACE"},
    {"md4", "This is a test.", "TeSt", 1, "63473EF01CD0B444", "CARD SAD MINI RYE COL KIN"},
    {"md4", "This is a test.", "TeSt", 99, "C5E612776E6C237A", "NOTE OUT IBIS SINK NAVE MODE"},
    {"md4", "AbCdEfGhIjK", "alpha1", 0, "50076F47EB1ADE4E", "AWAY SEN ROOK SALT LICE MAP"},
    {"md4", "AbCdEfGhIjK", "alpha1", 1, "65D20D1949B5F7AB", "CHEW GRIM WU HANG BUCK SAID"},
    {"md4", "AbCdEfGhIjK", "alpha1", 99, "D150C82CCE6F62D1", "ROIL FREE COG HUNK WAIT COCA"},
    {"md4", "OTP's are good", "correct", 0, "849C79D4F6F55388", "FOOL STEM DONE TOOL BECK NILE"},
    {"md4", "OTP's are good", "correct", 1, "8C0992FB250847B1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {"md4", "OTP's are good", "correct", 99, "3F3BF4B4145FD74B", "TAG SLOW NOV MIN WOOL KENO"},
    {"md5", "This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"md5", "This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"md5", "This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {"md5", "AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {"md5", "AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {"md5", "AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {"md5", "OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"md5", "OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {"md5", "OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
    {"sha1", "This is a test.", "TeSt", 0, "BB9E6AE1979D8FF4", "MILT VARY MAST OK SEES WENT"},
    {"sha1", "This is a test.", "TeSt", 1, "63D936639734385B", "CART OTTO HIVE ODE VAT NUT"},
    {"sha1", "This is a test.", "TeSt", 99, "87FEC7768B73CCF9", "GAFF WAIT SKID GIG SKY EYED"},
    {"sha1", "AbCdEfGhIjK", "alpha1", 0, "AD85F658EBE383C9", "LEST OR HEEL SCOT ROB SUIT"},
    {"sha1", "AbCdEfGhIjK", "alpha1", 1, "D07CE229B5CF119B", "RITE TAKE GELD COST TUNE RECK"},
    {"sha1", "AbCdEfGhIjK", "alpha1", 99, "27BC71035AAF3DC6", "MAY STAR TIN LYON VEDA STAN"},
    // The RFC prints D51F3E99BF907F8A here, a misprint: its own six words and
    // the count 1 row (derived from this key) both need D51F3E99BF8E6F0B.
    {"sha1", "OTP's are good", "correct", 0, "D51F3E99BF8E6F0B", "RUST WELT KICK FELL TAIL FRAU"},
    {"sha1", "OTP's are good", "correct", 1, "82AEB52D943774E4", "FLIT DOSE ALSO MEW DRUM DEFY"},
    {"sha1", "OTP's are good", "correct", 99, "4F296A74FE1567EC", "AURA ALOE HURL WING BERG WAIT"},
};

// Returns the 64-bit key before any formatting. Whatever is neither "md4" nor "md5" falls through
// to SHA-1, so a table row with a new method name needs its own branch here or it is checked
// against the wrong hash.
uint64_t KeyFor(const OtpVector& v) {
  const String seed = Ascii(v.Seed), pass = Ascii(v.Passphrase);
  if (std::string(v.Method) == "md4") return TIdOTPCalculator::GenerateKeyMD4(seed, pass, v.Count);
  if (std::string(v.Method) == "md5") return TIdOTPCalculator::GenerateKeyMD5(seed, pass, v.Count);
  return TIdOTPCalculator::GenerateKeySHA1(seed, pass, v.Count);
}

TEST_F(OTPTest, Rfc2289AppendixCVectors) {
  for (const OtpVector& v : kOtpVectors) {
    SCOPED_TRACE(std::string(v.Method) + " " + v.Passphrase + " " + v.Seed + " " + std::to_string(v.Count));
    const uint64_t key = KeyFor(v);
    EXPECT_EQ(TIdOTPCalculator::ToHex(key), Ascii(v.Hex));
    EXPECT_EQ(TIdOTPCalculator::ToSixWordFormat(key), Ascii(v.SixWords));
    // The seed comes before the passphrase in this call, the reverse of their order in OtpVector;
    // swapping two strings would still compile.
    EXPECT_EQ(TIdOTPCalculator::GenerateSixWordKey(Ascii(v.Method), Ascii(v.Seed), Ascii(v.Passphrase), v.Count),
              Ascii(v.SixWords));
    // The same through a server's challenge text, with text around it.
    const String challenge =
        u"331 Response to otp-" + Ascii(v.Method) + u" " + IntToStr(v.Count) + u" " + Ascii(v.Seed) + u" required";
    String key6;
    // Asserted rather than expected, because key6 holds no password worth comparing when the
    // challenge is not recognised.
    ASSERT_TRUE(TIdOTPCalculator::GenerateSixWordKey(challenge, Ascii(v.Passphrase), key6));
    EXPECT_EQ(key6, Ascii(v.SixWords));
  }
}

TEST_F(OTPTest, SixWordFormEdges) {
  // All zero bits: the first word six times, checksum 0. All one bits: the
  // checksum is 32 * 3 = 96, 0 modulo 4, so the last word is 11111111100
  // (2044); a key of 1 has checksum 1, so the last word is 00000000101 (5).
  EXPECT_EQ(TIdOTPCalculator::ToSixWordFormat(0), u"A A A A A A");
  // A key's 64 bits fill five words of 11 bits and leave 9 bits for the sixth, which the 2
  // checksum bits complete: 5 * 11 + 9 + 2 = 66. Here the first five words are 11111111111 (2047),
  // the last entry of the word list.
  EXPECT_EQ(TIdOTPCalculator::ToSixWordFormat(~0ull), u"YOKE YOKE YOKE YOKE YOKE YEAR");
  EXPECT_EQ(TIdOTPCalculator::ToSixWordFormat(1), u"A A A A A ADA");
  // The hex form has a fixed width of 16 digits, so leading zeros must survive; a key of 0 gives
  // sixteen of them.
  EXPECT_EQ(TIdOTPCalculator::ToHex(0x0123456789ABCDEFull), u"0123456789ABCDEF");
  EXPECT_EQ(TIdOTPCalculator::ToHex(0), u"0000000000000000");
}

// Recognition looks for "otp-" followed by a known method name, in lower case, anywhere in the
// text. The name has to end there, so "otp-md5x" fails, but count and seed are not looked at:
// "otp-md5" alone passes. A recognised text can therefore still fail when a key is generated from
// it.
TEST_F(OTPTest, ChallengeRecognition) {
  struct Case {
    const char16_t* Text;
    bool Valid;
  } cases[] = {
      {u"331 Response to otp-md5 499 ke1234 required", true},
      {u"otp-md4 1 seed", true},
      {u"otp-sha1 99 seed", true},
      {u"otp-md5", true},
      {u"331 Response to otp-MD5 499 ke1234 required", false},
      {u"331 Response to OTP-md5 499 ke1234 required", false},
      {u"otp-md5x 1 seed", false},
      {u"otp-sha256 1 seed", false},
      {u"331 Password required", false},
      {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TIdOTPCalculator::IsValidOTPString(c.Text), c.Valid) << StringToUtf8(c.Text);
}

TEST_F(OTPTest, ChallengeFailures) {
  // Starts non-empty so that the check below proves the output is cleared when the text is no
  // challenge.
  String key = u"left over";
  // An ordinary password prompt is reported by returning false, not by an exception, so a caller
  // can tell it apart from a challenge that is present but malformed.
  EXPECT_FALSE(TIdOTPCalculator::GenerateSixWordKey(u"331 Password required for bob", u"secret", key));
  EXPECT_TRUE(key.empty());
  EXPECT_THROW(TIdOTPCalculator::GenerateSixWordKey(u"otp-md5 4x9 seed", u"secret", key), EConvertError);
  // The second space leaves an empty field where the count is expected, and that converts to a
  // number no better than "4x9" does.
  EXPECT_THROW(TIdOTPCalculator::GenerateSixWordKey(u"otp-md5  499 seed", u"secret", key), EConvertError);
  try {
    // IsValidOTPString merely answers false for an unknown method, while generating a key from the
    // same kind of text raises.
    TIdOTPCalculator::GenerateSixWordKey(u"otp-sha256 499 seed", u"secret", key);
    FAIL() << "no exception";
  } catch (const EIdOTPUnknownMethod& e) {
    EXPECT_EQ(e.Message(), u"Unknown OTP method");
    // Exception texts tend to end up in logs, so the passphrase must not appear in this one.
    EXPECT_EQ(e.Message().find(u"secret"), String::npos);
  }
  // Method names are case-sensitive in this overload too: "md5" works in the vector test, "MD5"
  // raises.
  EXPECT_THROW(TIdOTPCalculator::GenerateSixWordKey(u"MD5", u"seed", u"secret", 1), EIdOTPError);
}

TEST_F(OTPTest, ChallengeCountIsBoundedSoTheServerCannotStallTheLogin) {
  // Each step of the count is one more hash round: a server asking for two
  // billion would keep the client busy for many minutes.
  // The largest count last: were it accepted, the test would run as long.
  for (const char16_t* challenge :
       {u"otp-md4 -1 seed", u"otp-sha1 10000 seed", u"331 Response to otp-md5 2147483647 seed required"}) {
    // If -1 or 10000 was accepted the limit is not working, so stop before the loop reaches
    // 2147483647 and really computes it.
    if (HasFailure()) return;
    String key = u"left over";
    try {
      // All three counts are well-formed numbers, so they must fail the range check and not the
      // conversion, which raises EConvertError.
      TIdOTPCalculator::GenerateSixWordKey(challenge, u"secret", key);
      ADD_FAILURE() << "accepted " << StringToUtf8(challenge);
    } catch (const EIdOTPError& e) {
      EXPECT_EQ(e.Message(), u"OTP sequence number out of range");
    }
  }
  String key;
  // The highest count allowed; with 10000 refused above, this pins the limit from both sides.
  ASSERT_TRUE(TIdOTPCalculator::GenerateSixWordKey(u"otp-md5 9999 seed", u"secret", key));
  // The vectors stop at count 99, so the expected value comes from the overload that takes the
  // parts separately.
  EXPECT_EQ(key, TIdOTPCalculator::GenerateSixWordKey(u"md5", u"seed", u"secret", 9999));
}

TEST_F(OTPTest, FipsModeRefusesMd4AndMd5ButNotSha1) {
  // Only the query is replaced, so the test behaves the same on a host without a FIPS module;
  // TearDown puts the default back.
  FIPSModeQuery = [] { return true; };
  for (const char16_t* method : {u"md4", u"md5"}) {
    try {
      TIdOTPCalculator::GenerateSixWordKey(method, u"TeSt", u"This is a test.", 0);
      FAIL() << "no exception";
    } catch (const EIdFIPSAlgorithmNotAllowed& e) {
      // The message names the algorithm in capitals although the method was passed in lower case:
      // "md4" gives "Algorithm MD4 not permitted in FIPS mode".
      EXPECT_EQ(e.Message(), String(u"Algorithm ") + UpperCaseAscii(method) + u" not permitted in FIPS mode");
    }
  }
  EXPECT_EQ(TIdOTPCalculator::GenerateSixWordKey(u"sha1", u"TeSt", u"This is a test.", 0),
            u"MILT VARY MAST OK SEES WENT");
}

}  // namespace
}  // namespace vlk
