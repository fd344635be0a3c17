// The trust decision and the signer's names that every host shares, driven
// by a host whose chain verdicts and time stamp are scripted: which verdict
// becomes which failure, when a time stamp is asked for and at what time
// the chain is judged again, and which common name is reported. The file
// is a signed fixture, so the shared steps before and after pass as they do
// for a real host.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/CodeSignatureHost.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = VLK_SIGNING_FIXTURES;

class TScriptedCheck : public TSignatureCheck {
 public:
  explicit TScriptedCheck(const TCodeSignaturePolicy& Policy)
      : TSignatureCheck(Utf8ToString((kFixtures / "signed-good.exe").string()), Policy, -1) {}

  std::vector<TChainResult> Chains;  // the answers of ChainAt, in turn
  std::optional<int64_t> Stamp;      // what TimestampTime gives
  bool SystemRefuses = false;
  std::vector<TNameAttribute> Subject{{u"CN", u"VLK Test Publisher"}, {u"O", u"VLK Test"}};
  std::vector<std::optional<int64_t>> Asked;  // the times ChainAt was asked for
  int StampsAsked = 0;

 private:
  TFailure Content() override { return std::nullopt; }
  TFailure ImageDigest() override { return std::nullopt; }
  TFailure Signer() override {
    NameSigner();
    return std::nullopt;
  }
  std::vector<TNameAttribute> SignerSubject() override { return Subject; }
  std::vector<std::string> SignerPins() override { return {}; }
  TFailure TakeRoots(const std::vector<std::pair<String, std::string>>& Files) override {
    return Files.empty() ? TFailure(NoCertificates()) : std::nullopt;
  }
  TChainResult ChainAt(std::optional<int64_t> At) override {
    Asked.push_back(At);
    return Chains.at(Asked.size() - 1);
  }
  std::optional<int64_t> TimestampTime() override {
    ++StampsAsked;
    return Stamp;
  }
  TFailure SystemVerdict() override {
    return SystemRefuses ? TFailure(Untrusted(u"the system's own policy refuses it")) : std::nullopt;
  }
};

TCodeSignaturePolicy Policy() {
  TCodeSignaturePolicy p;
  p.ExpectedPublisher = u"O=VLK Test";
  p.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  return p;
}

TEST(TrustDecision, ChainVerdictsAndTheTimeStamp) {
  constexpr int64_t kSigned = 1700000000;
  const TChainResult ok{cvOk, String()};
  const TChainResult expired{cvExpired, u"certificate has expired"};
  const struct {
    const char* name;
    std::vector<TChainResult> chains;
    std::optional<int64_t> stamp;
    bool systemRefuses;
    TCodeSignatureStatus want;
    const char16_t* wantInMessage;
    std::vector<std::optional<int64_t>> asked;
    bool timestamped;
  } cases[] = {
      {"ValidNow", {ok}, kSigned, false, cssValid, u"", {std::nullopt}, false},
      {"LapsedButStamped", {expired, ok}, kSigned, false, cssValid, u"", {std::nullopt, kSigned}, true},
      {"LapsedWithoutStamp",
       {expired},
       std::nullopt,
       false,
       cssUntrusted,
       u"(certificate has expired)",
       {std::nullopt},
       false},
      {"LapsedAlsoAtTheStampTime",
       {expired, expired},
       kSigned,
       false,
       cssUntrusted,
       u"(certificate has expired)",
       {std::nullopt, kSigned},
       true},
      {"RevokedAtTheStampTime",
       {expired, {cvRevoked, String()}},
       kSigned,
       false,
       cssRevoked,
       u"has been revoked",
       {std::nullopt, kSigned},
       true},
      // Only a lapsed certificate is worth a look at the time stamp.
      {"Revoked", {{cvRevoked, String()}}, kSigned, false, cssRevoked, u"has been revoked", {std::nullopt}, false},
      {"Weak",
       {{cvWeak, String()}},
       kSigned,
       false,
       cssWeakAlgorithm,
       u"uses SHA-1 in a certificate of its chain",
       {std::nullopt},
       false},
      {"NotForCodeSigning",
       {{cvNotForUsage, String()}},
       kSigned,
       false,
       cssNotForCodeSigning,
       u"not meant for code signing",
       {std::nullopt},
       false},
      {"NoChainToARoot",
       {{cvUntrusted, u"unable to get local issuer certificate"}},
       kSigned,
       false,
       cssUntrusted,
       u"(unable to get local issuer certificate)",
       {std::nullopt},
       false},
      // The host's own policy has its say only over a chain that passed.
      {"SystemRefuses",
       {ok},
       std::nullopt,
       true,
       cssUntrusted,
       u"the system's own policy refuses it",
       {std::nullopt},
       false},
      {"SystemRefusesButTheChainFailedFirst",
       {{cvNotForUsage, String()}},
       std::nullopt,
       true,
       cssNotForCodeSigning,
       u"not meant for code signing",
       {std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    const TCodeSignaturePolicy policy = Policy();  // the check keeps a reference
    TScriptedCheck check(policy);
    check.Chains = c.chains;
    check.Stamp = c.stamp;
    check.SystemRefuses = c.systemRefuses;
    const TCodeSignatureResult r = check.Run();
    EXPECT_EQ(r.Status, c.want) << c.name << ": " << StringToUtf8(r.Message);
    EXPECT_NE(r.Message.find(c.wantInMessage), String::npos) << c.name << ": " << StringToUtf8(r.Message);
    EXPECT_EQ(check.Asked, c.asked) << c.name;
    EXPECT_EQ(check.StampsAsked, c.chains.front().Verdict == cvExpired ? 1 : 0) << c.name;
    EXPECT_EQ(r.Timestamped, c.timestamped) << c.name;
  }
}

TEST(TrustDecision, SignerIsNamedByItsOneCommonName) {
  const struct {
    const char* name;
    std::vector<TNameAttribute> subject;
    const char16_t* signer;
    const char16_t* signerSubject;
  } cases[] = {
      {"One", {{u"CN", u"Quorvelan"}, {u"O", u"VLK Test"}}, u"Quorvelan", u"CN=Quorvelan,O=VLK Test"},
      {"Two",
       {{u"CN", u"Quorvelan"}, {u"CN", u"Other"}, {u"O", u"VLK Test"}},
       u"",
       u"CN=Quorvelan,CN=Other,O=VLK Test"},
      {"None", {{u"O", u"VLK Test"}}, u"", u"O=VLK Test"},
      // A NUL in the name (read as U+FFFD) would let one name pass as another.
      {"WithANul", {{u"CN", u"\uFFFD"}, {u"O", u"VLK Test"}}, u"", nullptr},
  };
  for (const auto& c : cases) {
    const TCodeSignaturePolicy policy = Policy();  // the check keeps a reference
    TScriptedCheck check(policy);
    check.Chains = {{cvOk, String()}};
    check.Subject = c.subject;
    const TCodeSignatureResult r = check.Run();
    EXPECT_EQ(r.Status, cssValid) << c.name << ": " << StringToUtf8(r.Message);
    EXPECT_EQ(r.Signer, c.signer) << c.name;
    if (c.signerSubject != nullptr) {
      EXPECT_EQ(r.SignerSubject, c.signerSubject) << c.name;
    }
  }
}

}  // namespace
}  // namespace vlk
