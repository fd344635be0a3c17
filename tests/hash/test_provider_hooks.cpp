// The provider hooks: how the digest classes use them (observed through a
// recording provider) and the libcrypto provider against FIPS 180 vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "hash/IdFIPS.h"
#include "hash/IdHashCRC.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"
#include "hash/openssl/OpenSSLHashProvider.h"

namespace vlk {
namespace {

// Checks how the digest classes choose between their own code and an installed provider, and that
// the libcrypto provider gives correct answers. A recording provider shows which calls the classes
// make and in what pieces, while the libcrypto tests compare digests and HMACs with published
// values and with the native digests. MD4, MD5 and SHA-1 have native code to fall back on; SHA-256
// and SHA-512 are exercised through a provider. All hooks are global variables, so the fixture
// resets them before and after each test and the tests install what they need themselves.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHashProviderHooks(); }
  void TearDown() override { ResetHashProviderHooks(); }
};

TIdBytes BytesOf(const std::string& s) { return TIdBytes(s.begin(), s.end()); }
String Ascii(const std::string& s) { return String(s.begin(), s.end()); }

// A provider that offers one algorithm and records what it is fed. Its
// digest is the number of bytes it saw, so the tests can tell its answers
// from native ones.
struct RecordingProvider {
  std::vector<size_t> Pieces;
  int Finals = 0;
  bool FailUpdate = false;

  // The interface query, update and final hooks are shared by all algorithms; the two parameters
  // select the one algorithm on offer. The update and final hooks capture this, so the provider
  // must outlive any hashing done through them. The tests keep it as a local for the whole body,
  // and TearDown then removes the hooks.
  void Install(TIdHashAvailableQuery& AQuery, TIdHashInstanceFactory& AFactory) {
    HashingIntfQuery = [] { return true; };
    AQuery = [] { return true; };
    // Each instance owns its own byte counter, starting at 0, so two digests computed one after
    // the other do not add up.
    AFactory = [] { return std::make_shared<int>(0); };
    HashInstanceUpdate = [this](const TIdHashIntCtx& AInst, const uint8_t*, size_t ALength) {
      // Thrown before the piece is recorded or counted, so a failing update leaves no trace but
      // the exception.
      if (FailUpdate) throw EIdException(u"provider failed");
      Pieces.push_back(ALength);
      *static_cast<int*>(AInst.get()) += static_cast<int>(ALength);
    };
    HashInstanceFinal = [this](const TIdHashIntCtx& AInst) {
      ++Finals;
      // Four bytes, shorter than any real digest, so a native result cannot be mistaken for it.
      return BytesOfUInt32(static_cast<uint32_t>(*static_cast<int*>(AInst.get())));
    };
  }
};

TEST_F(ProviderTest, ProviderIsFedInPiecesOf2048) {
  RecordingProvider provider;
  provider.Install(SHA256HashAvailableQuery, SHA256HashInstanceFactory);
  EXPECT_TRUE(TIdHashSHA256::IsAvailable());
  TIdBytes data(5000, 0x41);
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), 5000);
  // The write leaves the stream at its end, so the call has to move to offset 100 itself. A length
  // of -1 means up to the end: 5000 - 100 = 4900 bytes, fed as 2048 + 2048 + 804.
  EXPECT_EQ(TIdHashSHA256().HashStream(stream, 100, -1), BytesOfUInt32(4900));
  EXPECT_EQ(provider.Pieces, (std::vector<size_t>{2048, 2048, 804}));
  EXPECT_EQ(provider.Finals, 1);
}

TEST_F(ProviderTest, FinalRunsWhenUpdateRaises) {
  RecordingProvider provider;
  provider.Install(SHA512HashAvailableQuery, SHA512HashInstanceFactory);
  provider.FailUpdate = true;
  EXPECT_THROW(TIdHashSHA512().HashBytes(BytesOf("abc")), EIdException);
  // The exception reaches the caller, yet the instance is still finished exactly once, which gives
  // a provider the chance to release what it holds.
  EXPECT_EQ(provider.Finals, 1);
}

TEST_F(ProviderTest, NativeDigestsDeferToAProviderThatOffersThem) {
  RecordingProvider provider;
  provider.Install(MD5HashAvailableQuery, MD5HashInstanceFactory);
  EXPECT_TRUE(TIdHashMessageDigest5::IsAvailable());
  // Three bytes went in, so the recorder's answer is 3; the real MD5 of "abc" would mean the
  // provider was bypassed.
  EXPECT_EQ(TIdHashMessageDigest5().HashBytes(BytesOf("abc")), BytesOfUInt32(3));
  // The others are still native, and MD4 does not inherit MD5's answer.
  EXPECT_FALSE(TIdHashMessageDigest4::IsAvailable());
  EXPECT_EQ(TIdHashMessageDigest4().HashBytesAsHex(BytesOf("abc")), u"A448017AAF21D8525FC10AE87AA6729D");
  EXPECT_EQ(TIdHashSHA1().HashBytesAsHex(BytesOf("abc")), u"A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Without the interface query the algorithm query alone is not enough.
  HashingIntfQuery = [] { return false; };
  // The MD5 query and factory are still installed here. Turning off the interface query alone is
  // enough to send MD5 back to its native code.
  EXPECT_FALSE(TIdHashMessageDigest5::IsAvailable());
  EXPECT_EQ(TIdHashMessageDigest5().HashBytesAsHex(BytesOf("abc")), u"900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(ProviderTest, EmptiedHooksBehaveAsDefaults) {
  // Cleared hooks differ from reset ones: there is nothing left to call, so the classes have to
  // test each hook before using it.
  HashingIntfQuery = nullptr;
  SHA256HashAvailableQuery = nullptr;
  SHA256HashInstanceFactory = nullptr;
  HashInstanceUpdate = nullptr;
  HashInstanceFinal = nullptr;
  FIPSModeQuery = nullptr;
  FIPSModeSwitch = nullptr;
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  // Without a provider SHA-256 returns an empty digest and raises nothing. Callers have to ask
  // IsAvailable first, or they may compare or store an empty value.
  EXPECT_TRUE(TIdHashSHA256().HashBytes(BytesOf("abc")).empty());
  EXPECT_FALSE(GetFIPSMode());
  // With no switch installed, the request to enter FIPS mode is reported as failed, not silently
  // accepted.
  EXPECT_FALSE(SetFIPSMode(true));
}

struct ProviderVector {
  const char* Algorithm;
  // A std::string rather than a literal, so that the input of one million letters can be built in
  // the table.
  std::string Input;
  const char* Hex;
};

// FIPS 180 examples.
const ProviderVector kProviderVectors[] = {
    {"SHA256", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"SHA256", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"SHA256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {"SHA256", std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    {"SHA512", "abc",
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2"
     "A"
     "9AC94FA54CA49F"},
    {"SHA512",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD2654"
     "5E96E55B874BE909"},
    {"MD5", "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"SHA1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
};

// Any name other than the first three is hashed with SHA-1, so a row for another algorithm needs a
// branch of its own.
String ProviderHex(const std::string& AAlgorithm, const TIdBytes& AInput) {
  if (AAlgorithm == "SHA256") return TIdHashSHA256().HashBytesAsHex(AInput);
  if (AAlgorithm == "SHA512") return TIdHashSHA512().HashBytesAsHex(AInput);
  if (AAlgorithm == "MD5") return TIdHashMessageDigest5().HashBytesAsHex(AInput);
  return TIdHashSHA1().HashBytesAsHex(AInput);
}

TEST_F(ProviderTest, LibcryptoProviderComputesTheFips180Examples) {
  InstallOpenSSLHashProvider();
  // Checked first because MD5 and SHA-1 would give the same hex natively; availability is what
  // shows that libcrypto is answering.
  EXPECT_TRUE(TIdHashSHA256::IsAvailable());
  EXPECT_TRUE(TIdHashSHA512::IsAvailable());
  EXPECT_TRUE(TIdHashMessageDigest5::IsAvailable());
  EXPECT_TRUE(TIdHashSHA1::IsAvailable());
  for (const ProviderVector& v : kProviderVectors) {
    // Cut to 30 characters so that a failure does not print the input of a million letters.
    SCOPED_TRACE(std::string(v.Algorithm) + " of " + v.Input.substr(0, 30));
    EXPECT_EQ(ProviderHex(v.Algorithm, BytesOf(v.Input)), Ascii(v.Hex));
  }
  UninstallOpenSSLHashProvider();
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
}

TEST_F(ProviderTest, LibcryptoProviderCanLeaveTheNativeDigestsAlone) {
  // The argument false keeps MD5 and SHA-1 on their native code, while SHA-256 is still supplied
  // by the provider.
  InstallOpenSSLHashProvider(false);
  EXPECT_TRUE(TIdHashSHA256::IsAvailable());
  EXPECT_FALSE(TIdHashSHA1::IsAvailable());
  EXPECT_FALSE(TIdHashMessageDigest5::IsAvailable());
  EXPECT_EQ(TIdHashSHA1().HashBytesAsHex(BytesOf("abc")), u"A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// Native and provider answers agree on random data of awkward lengths read
// through a stream range.
TEST_F(ProviderTest, NativeAndLibcryptoAgree) {
  // A fixed seed makes the data the same on each run, so a failing length can be reproduced.
  std::mt19937 rng(11);
  TIdBytes data(150000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // MD5 and SHA-1 pad to 64-byte blocks with one marker byte and an 8-byte length: 55 + 1 + 8 = 64
  // just fits one block, 56 needs a second. 2047 to 2049 straddle the 2048-byte piece. The longest
  // range ends at 17 + 100003 = 100020, inside the 150000 bytes.
  for (int64_t len : {0, 1, 55, 56, 64, 2047, 2048, 2049, 65536, 100003}) {
    // Undoes the install of the previous round; without it the reference digests would come from
    // libcrypto too and the comparison would prove nothing.
    ResetHashProviderHooks();
    const TIdBytes md5 = TIdHashMessageDigest5().HashStream(stream, 17, len);
    const TIdBytes sha1 = TIdHashSHA1().HashStream(stream, 17, len);
    InstallOpenSSLHashProvider();
    EXPECT_EQ(TIdHashMessageDigest5().HashStream(stream, 17, len), md5) << len;
    EXPECT_EQ(TIdHashSHA1().HashStream(stream, 17, len), sha1) << len;
  }
}

// RFC 4231 test cases 1 and 2 (HMAC-SHA-256/512) and RFC 2202 case 2
// (HMAC-MD5, HMAC-SHA-1), through the keyed hooks as an application would.
TEST_F(ProviderTest, LibcryptoHmacHooks) {
  InstallOpenSSLHashProvider();
  ASSERT_TRUE(HMACIntfQuery());
  struct Case {
    // Points at the global hook itself, so a row calls whatever is installed at the time the loop
    // runs.
    TIdHMACInstanceFactory* Factory;
    TIdBytes Key;
    std::string Data;
    const char* Hex;
  };
  const TIdBytes key20(20, 0x0b), jefe = BytesOf("Jefe");
  const Case cases[] = {
      {&HMACSHA256InstanceFactory, key20, "Hi There",
       "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7"},
      {&HMACSHA512InstanceFactory, key20, "Hi There",
       "87AA7CDEA5EF619D4FF0B4241A1D6CB02379F4E2CE4EC2787AD0B30545E17CDEDAA833B7D6B8A702038B274EAEA3F4E4BE9D914EEB61F17"
       "02E"
       "696C203A126854"},
      {&HMACSHA256InstanceFactory, jefe, "what do ya want for nothing?",
       "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"},
      {&HMACMD5InstanceFactory, jefe, "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
      {&HMACSHA1InstanceFactory, jefe, "what do ya want for nothing?", "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
  };
  for (const Case& c : cases) {
    TIdHashIntCtx inst = (*c.Factory)(c.Key);
    ASSERT_TRUE(inst);
    HMACInstanceUpdate(inst, reinterpret_cast<const uint8_t*>(c.Data.data()), c.Data.size());
    String hex;
    // Padded to two digits per byte, so 0x0B becomes "0B" and the text keeps its full length.
    for (uint8_t b : HMACInstanceFinal(inst)) hex += IntToHex(b, 2);
    EXPECT_EQ(hex, Ascii(c.Hex));
    // A finished instance gives nothing more, and a digest hook refuses it.
    EXPECT_TRUE(HMACInstanceFinal(inst).empty());
    EXPECT_TRUE(HashInstanceFinal(inst).empty());
  }
}

TEST_F(ProviderTest, LibcryptoFipsModeStaysOffWithoutTheModule) {
  InstallOpenSSLHashProvider();
  EXPECT_FALSE(GetFIPSMode());
  // The outcome depends on the host, so it is stored and only its agreement with GetFIPSMode is
  // checked.
  const bool entered = SetFIPSMode(true);
  // Only a host with the FIPS module may enter; leaving always works.
  EXPECT_EQ(GetFIPSMode(), entered);
  // Expected to succeed on both kinds of host, also when the mode was never entered.
  EXPECT_TRUE(SetFIPSMode(false));
  EXPECT_FALSE(GetFIPSMode());
  EXPECT_TRUE(TIdHashSHA256::IsAvailable());
}

}  // namespace
}  // namespace vlk
