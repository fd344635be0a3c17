// Checking a local file against the server's copy with the digest commands
// (XSHA512, XSHA256, XSHA1, XMD5, XCRC), the raw XCRC query and joining
// uploaded parts with COMB. The rules here are free of I/O: the FTP client
// hands in its capability list and a way to send one command.
#pragma once

#include <cstdint>
#include <functional>

#include "ftp/IdFTPCommon.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringLists.h"

namespace vlk {

enum TIdFTPVerifyDigest { vdCRC32, vdMD5, vdSHA1, vdSHA256, vdSHA512 };

struct TIdFTPVerifyPlan {
  String Command;
  TIdFTPVerifyDigest Digest = vdCRC32;
};

// Whether the server offers a digest command usable here: XSHA512 and
// XSHA256 only while this process can compute them, XMD5 only outside FIPS
// mode, XSHA1 and XCRC always.
bool CapabilitiesAllowVerification(const TStrings& ACapabilities);

// The command and digest for checking ACount bytes from AStartPos.
// AStartPoint and AByteCount are the caller's arguments, which decide the
// range suffix of the command. The SHA-2 commands, which take no range, are
// chosen only when AWholeFile says the range is the whole local file.
TIdFTPVerifyPlan PlanVerifyCommand(const TStrings& ACapabilities, const String& ARemoteFile, int64_t AStartPoint,
                                   int64_t AByteCount, int64_t AStartPos, int64_t ACount, bool AWholeFile);

// Upper-case hexadecimal digest of ACount bytes of AStream from AStartPos.
String DigestOfRange(TIdFTPVerifyDigest ADigest, TStream& AStream, int64_t AStartPos, int64_t ACount);

// A 250 reply's text: lines joined, trimmed, the part after the first blank
// compared with ALocalHex ignoring case; for a reply of several lines, also
// the last word of its last line.
bool ReplyDigestMatches(const TStrings& AReplyText, const String& ALocalHex);

// Sends one command (any reply accepted) and answers the reply code and its
// text lines.
using TIdFTPCommandSender = std::function<int32_t(const String& ACommand, TStrings& VReplyText)>;

// The whole check of a stream against the server's copy: positions the
// stream, picks the command, computes the local digest and compares it with
// the reply. A reply other than 250 answers false.
bool VerifyStreamAgainstServer(TStream& ALocalFile, const String& ARemoteFile, int64_t AStartPoint, int64_t AByteCount,
                               const TStrings& ACapabilities, const TIdFTPCommandSender& ASend);

// "XCRC" with the name always quoted and the optional range.
String CRCCommandText(const String& AFileName, int64_t AStartPoint, int64_t AEndPoint);
// The hexadecimal number after the first blank of a 250 XCRC reply's text;
// -1 when it is not one.
int64_t CRCOfReplyText(const TStrings& AReplyText);

// "COMB" with the quoted target and the parts as they are.
String CombineCommandText(const String& ATargetFile, const TStrings& AFileParts);

}  // namespace vlk
