/*
 * Checks a local stream against the server's copy by sending one digest command and comparing its
 * reply with a digest computed here. VerifyFile supplies the stream, capability list and command
 * sender; VerifyStreamAgainstServer settles the byte range, has PlanVerifyCommand choose the
 * command and matching algorithm, then hands the reply to ReplyDigestMatches. Command and local
 * digest must cover the same bytes, so both are built from one start and count. The raw checksum
 * query and the joining of uploaded parts skip this path and only build a command and read its
 * reply.
 */
#include "ftp/IdFTPVerify.h"

#include "ftp/IdFTP.h"
#include "ftp/IdGlobalProtocols.h"
#include "hash/IdFIPS.h"
#include "hash/IdHashCRC.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"
#include "platform/rtl/Files.h"

namespace vlk {

namespace {

// Compares the whole line, not just the command word, because the argument syntax after it is what
// matters here. Feature lines usually arrive indented, hence the left trim.
bool HasCapabilityLine(const TStrings& ACapabilities, const String& ALine) {
  for (int32_t i = 0; i < ACapabilities.Count(); ++i)
    if (SameText(TrimLeft(ACapabilities.Strings(i)), ALine)) return true;
  return false;
}

// The caller's arguments decide how many numbers are sent, the resolved ones supply the values.
// Start 100 with 50 bytes gives " 100 50", start 100 with no byte count gives " 100", and neither
// gives an empty suffix.
String RangeSuffix(int64_t AStartPoint, int64_t AByteCount, int64_t AStartPos, int64_t ACount) {
  if (AByteCount > 0) return u" " + IntToStr(AStartPos) + u" " + IntToStr(ACount);
  if (AStartPoint > 0) return u" " + IntToStr(AStartPos);
  return String();
}

// The reply text after the first blank, lines joined and trimmed.
String ReplyValue(const TStrings& AReplyText) {
  String text = Trim(AReplyText.Text());
  const size_t blank = text.find(u' ');
  // Text without a blank is kept whole, so a reply that consists of the digest alone still
  // compares.
  if (blank != String::npos) text.erase(0, blank + 1);
  return text;
}

}  // namespace

// Applies the same availability and FIPS conditions as PlanVerifyCommand. Keep the two in step
// when adding an algorithm.
bool CapabilitiesAllowVerification(const TStrings& ACapabilities) {
  if (TIdHashSHA512::IsAvailable() && CapabilitiesHave(ACapabilities, u"XSHA512")) return true;
  if (TIdHashSHA256::IsAvailable() && CapabilitiesHave(ACapabilities, u"XSHA256")) return true;
  if (CapabilitiesHave(ACapabilities, u"XSHA1")) return true;
  if (CapabilitiesHave(ACapabilities, u"XMD5") && !GetFIPSMode()) return true;
  return CapabilitiesHave(ACapabilities, u"XCRC");
}

// Tries the algorithms from strongest to weakest and returns the first usable one. The command and
// the digest kind travel together in the plan, so the local side always computes what the server
// was asked for.
TIdFTPVerifyPlan PlanVerifyCommand(const TStrings& ACapabilities, const String& ARemoteFile, int64_t AStartPoint,
                                   int64_t AByteCount, int64_t AStartPos, int64_t ACount, bool AWholeFile) {
  const String name = ARemoteFile.find(u' ') != String::npos ? u"\"" + ARemoteFile + u"\"" : ARemoteFile;
  const String suffix = RangeSuffix(AStartPoint, AByteCount, AStartPos, ACount);
  // Servers that announce "<cmd> filename;start;end" take an end position
  // rather than a length.
  auto ranged = [&](const String& ACmd) {
    // The end position is inclusive, hence the minus one: 50 bytes from 100 are sent as "100 149".
    // This form spells out the range even when the caller gave none.
    if (HasCapabilityLine(ACapabilities, ACmd + u" filename;start;end"))
      return ACmd + u" " + name + u" " + IntToStr(AStartPos) + u" " + IntToStr(AStartPos + ACount - 1);
    return ACmd + u" " + name + suffix;
  };
  // XSHA512 and XSHA256 carry no range, so the server hashes the whole file:
  // they are only right when the check covers the whole local file too.
  if (AWholeFile && TIdHashSHA512::IsAvailable() && CapabilitiesHave(ACapabilities, u"XSHA512"))
    return {u"XSHA512 " + name, vdSHA512};
  if (AWholeFile && TIdHashSHA256::IsAvailable() && CapabilitiesHave(ACapabilities, u"XSHA256"))
    return {u"XSHA256 " + name, vdSHA256};
  if (CapabilitiesHave(ACapabilities, u"XSHA1")) return {ranged(u"XSHA1"), vdSHA1};
  if (CapabilitiesHave(ACapabilities, u"XMD5") && !GetFIPSMode()) return {ranged(u"XMD5"), vdMD5};
  // The last resort, chosen without looking at the capability list. If the server refuses it, the
  // reply is not 250 and VerifyStreamAgainstServer answers false.
  return {u"XCRC " + name + suffix, vdCRC32};
}

String DigestOfRange(TIdFTPVerifyDigest ADigest, TStream& AStream, int64_t AStartPos, int64_t ACount) {
  switch (ADigest) {
    case vdSHA512:
      return TIdHashSHA512().HashStreamAsHex(AStream, AStartPos, ACount);
    case vdSHA256:
      return TIdHashSHA256().HashStreamAsHex(AStream, AStartPos, ACount);
    case vdSHA1:
      return TIdHashSHA1().HashStreamAsHex(AStream, AStartPos, ACount);
    case vdMD5:
      return TIdHashMessageDigest5().HashStreamAsHex(AStream, AStartPos, ACount);
    case vdCRC32:
      break;
  }
  // CRC32 is computed after the switch so that every path returns a value, even for a digest value
  // outside the enumerators.
  return TIdHashCRC32().HashStreamAsHex(AStream, AStartPos, ACount);
}

bool ReplyDigestMatches(const TStrings& AReplyText, const String& ALocalHex) {
  // An empty local digest (an algorithm this process cannot compute) never
  // matches, not even an empty reply.
  if (ALocalHex.empty()) return false;
  if (SameText(ReplyValue(AReplyText), ALocalHex)) return true;
  // Servers that announce the computation on a first line ("250-Computing
  // CRC32 digest") give the digest as the last word of the last line.
  if (AReplyText.Count() < 2) return false;
  // Here ReplyValue has joined the announcement and the digest, so its comparison failed. With a
  // last line of "Digest 1A2B3C4D" only "1A2B3C4D" is compared.
  const String last = Trim(AReplyText.Strings(AReplyText.Count() - 1));
  const size_t blank = last.rfind(u' ');
  return SameText(blank == String::npos ? last : last.substr(blank + 1), ALocalHex);
}

bool VerifyStreamAgainstServer(TStream& ALocalFile, const String& ARemoteFile, int64_t AStartPoint, int64_t AByteCount,
                               const TStrings& ACapabilities, const TIdFTPCommandSender& ASend) {
  // A negative start point means the check begins at the stream's current position.
  if (AStartPoint >= 0) ALocalFile.SetPosition(AStartPoint);
  const int64_t start = ALocalFile.Position();
  // A start beyond the end leaves nothing to check rather than a negative
  // length, which the digests would read as "to the end".
  int64_t count = ALocalFile.Size() - start;
  if (count < 0) count = 0;
  // The byte count can only shorten the range. For a 1000-byte file checked from 200, a count of
  // 300 stays 300, while 0 or 5000 both leave the remaining 800.
  if (AByteCount > 0 && AByteCount < count) count = AByteCount;
  // Judged by the resolved range, not the arguments, so a byte count at or above the file size
  // still counts as the whole file and keeps the SHA-2 commands eligible.
  const bool whole = start == 0 && count == ALocalFile.Size();
  const TIdFTPVerifyPlan plan =
      PlanVerifyCommand(ACapabilities, ARemoteFile, AStartPoint, AByteCount, start, count, whole);
  // Hashing comes before sending, so an error while reading the local file surfaces before any
  // command has gone out and leaves no reply unread.
  const String local = DigestOfRange(plan.Digest, ALocalFile, start, count);
  TStringList reply;
  if (ASend(plan.Command, reply) != 250) return false;
  return ReplyDigestMatches(reply, local);
}

// Zero stands for a value not given. Points 100 and 200 on a.bin produce XCRC "a.bin" 100 200.
String CRCCommandText(const String& AFileName, int64_t AStartPoint, int64_t AEndPoint) {
  String cmd = u"XCRC \"" + AFileName + u"\"";
  if (AStartPoint != 0) {
    cmd += u" " + IntToStr(AStartPoint);
    if (AEndPoint != 0) cmd += u" " + IntToStr(AEndPoint);
  }
  return cmd;
}

namespace {

// Sixteen hexadecimal digits fill 64 bits, so longer text is turned away before parsing. Empty
// text and any other character also give -1.
int64_t HexValue(const String& AValue) {
  uint64_t v = 0;
  if (AValue.size() > 16 || !TryHexToUInt64(AValue, v)) return -1;
  return static_cast<int64_t>(v);
}

}  // namespace

// Zero is a valid checksum, so only a negative value means that no number was found.
int64_t CRCOfReplyText(const TStrings& AReplyText) {
  const int64_t value = HexValue(ReplyValue(AReplyText));
  if (value >= 0 || AReplyText.Count() < 2) return value;
  // As with the digests: a first line announcing the computation, the value
  // as the last word of the last line.
  const String last = Trim(AReplyText.Strings(AReplyText.Count() - 1));
  const size_t blank = last.rfind(u' ');
  return HexValue(blank == String::npos ? last : last.substr(blank + 1));
}

// The parts follow the target in list order, so the caller's list decides the order in which the
// server is given them.
String CombineCommandText(const String& ATargetFile, const TStrings& AFileParts) {
  String cmd = u"COMB \"" + ATargetFile + u"\"";
  for (int32_t i = 0; i < AFileParts.Count(); ++i) cmd += u" " + AFileParts.Strings(i);
  return cmd;
}

// ---------------------------------------------------------------------------
// TIdFTP members

bool TIdFTP::SupportsVerification() { return Connected() && CapabilitiesAllowVerification(Capabilities()); }

// An empty remote name falls back to the local file's name without its folder. The file stays open
// until the stream version has finished hashing and comparing.
bool TIdFTP::VerifyFile(const String& ALocalFile, const String& ARemoteFile, int64_t AStartPoint, int64_t AByteCount) {
  const String remote = ARemoteFile.empty() ? ExtractFileName(ALocalFile) : ARemoteFile;
  TIdReadFileExclusiveStream local(ALocalFile);
  return VerifyFile(&local, remote, AStartPoint, AByteCount);
}

bool TIdFTP::VerifyFile(TStream* ALocalFile, const String& ARemoteFile, int64_t AStartPoint, int64_t AByteCount) {
  // Without a stream there is nothing to compare: the answer is false and no command is sent.
  if (ALocalFile == nullptr) return false;
  return VerifyStreamAgainstServer(*ALocalFile, ARemoteFile, AStartPoint, AByteCount, Capabilities(),
                                   [this](const String& ACmd, TStrings& VReply) {
                                     // The empty code set lets a refusal come back as a plain
                                     // code, which the verification turns into false.
                                     const int16_t code = SendCmd(ACmd, TIdReplyCodes{});
                                     VReply.Assign(&LastCmdResult()->Text());
                                     return static_cast<int32_t>(code);
                                   });
}

// Answers -1 alike for an unsupported command, a reply other than 250 and a reply without a
// readable number, so callers cannot tell these apart.
int64_t TIdFTP::CRC(const String& AFIleName, int64_t AStartPoint, int64_t AEndPoint) {
  if (!IsExtSupported(u"XCRC")) return -1;
  if (SendCmd(CRCCommandText(AFIleName, AStartPoint, AEndPoint), TIdReplyCodes{}) != 250) return -1;
  return CRCOfReplyText(LastCmdResult()->Text());
}

// Returns silently when the server lacks the command or there are no parts. Unlike the checksum
// query, it names 250 as the one accepted reply instead of testing the code itself.
void TIdFTP::CombineFiles(const String& ATargetFile, TStrings* AFileParts) {
  if (!IsExtSupported(u"COMB") || AFileParts == nullptr || AFileParts->Count() == 0) return;
  SendCmd(CombineCommandText(ATargetFile, *AFileParts), TIdReplyCodes{250});
}

}  // namespace vlk
