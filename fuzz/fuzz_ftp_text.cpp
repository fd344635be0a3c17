// The texts of FTP replies the client reads values out of: the 227 and 229
// passive addresses, the FEAT capability list (facts, AUTH, MODE Z, the
// digest commands), 257 directories, 213 sizes, SITE ZONE offsets, login
// prompts (one-time-password challenges, the scrambled-login key) and the
// XCRC/XMD5/XSHA digest replies of a file check.
//
// Input: the server's text; its first line stands for a one-line reply, all
// its lines for a multi-line one (and for the capability list). Expected
// failures: EConvertError from a 227 port field that is not a number and
// EIdFTPServerSentInvalidPort from a 229 reply, as documented; every other
// function answers a value and raises nothing.
#include <cstdint>

#include "FuzzSupport.h"
#include "ftp/IdFTPCommon.h"
#include "ftp/IdFTPVerify.h"
#include "hash/openssl/OpenSSLHashProvider.h"
#include "platform/rtl/Streams.h"

using namespace vlk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As an application that verifies files does: SHA-2 commands become usable.
  InstallOpenSSLHashProvider();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const String text = fuzz::Latin1(in.Rest());
  TStringList lines;
  fuzz::SplitLines(text, lines);
  const String first = FirstLineOf(lines);

  String ip;
  uint16_t port = 0;
  try {
    ParsePassiveReplyText(first, ip, port);
    (void)IsPublicAddressText(ip);
    (void)PortCommandText(ip, port);
  } catch (const EConvertError&) {
  }
  try {
    ParseExtendedPassiveText(first, u"127.0.0.1", ip, port);
    (void)EprtCommandText(ip, port, true);
  } catch (const EIdFTPServerSentInvalidPort&) {
  }

  (void)FeatureWord(first);
  (void)CapabilitiesHave(lines, u"MLST");
  TStringList facts;
  CapabilityFacts(lines, u"MLST", facts);
  CapabilityFacts(lines, u"HASH", facts);
  (void)CapabilitiesOfferTLS(lines);
  (void)CapabilitiesHaveLine(lines, u"MFMT");
  (void)CapabilitiesHaveLine(lines, u"SITE UTIME");
  (void)CapabilitiesOfferDeflate(lines);
  (void)CapabilitiesAllowVerification(lines);

  (void)QuotedDirectoryOfReply(first);
  (void)SizeOfReplyText(first);
  double offset = 0;
  (void)ParseUTCMinutesZone(first, offset);
  (void)HasOTPChallenge(first);
  uint32_t key = 0;
  if (ScrambledLoginServerKey(first, key)) (void)ScrambleLoginBytes({1, 2, 3}, {4, 5, 6, 7}, key);

  (void)CRCOfReplyText(lines);
  (void)ReplyDigestMatches(lines, u"3610A686");
  // A whole file check against a server that announces these capabilities
  // and answers with this text.
  TMemoryStream local;
  const uint8_t content[] = {'h', 'e', 'l', 'l', 'o'};
  local.WriteBuffer(content, sizeof content);
  (void)VerifyStreamAgainstServer(local, u"hello.txt", 0, 0, lines, [&](const String&, TStrings& VReply) {
    VReply.Assign(&lines);
    return 250;
  });
  return 0;
}
