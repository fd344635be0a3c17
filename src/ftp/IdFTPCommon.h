// Definitions the FTP client units share: the transfer enumerations, the
// FTP exception family with its fixed messages, and the text rules of the
// protocol (address commands and replies, feature lines, login texts) kept
// free of I/O so they can be checked on their own.
#pragma once

#include <cstdint>
#include <vector>

#include "global/IdException.h"
#include "global/IdGlobal.h"
#include "platform/rtl/StringLists.h"

namespace vlk {

enum TIdFTPTransferType { ftASCII, ftBinary };
enum TIdFTPTransferMode { dmStream, dmDeflate };
enum TIdFTPDataStructure { dsFile, dsRecord, dsPage };
enum TIdFTPDataPortSecurity { ftpdpsClear, ftpdpsPrivate };

// ---------------------------------------------------------------------------
// Exceptions
VLK_DECLARE_EXCEPTION(EIdFTPException, EIdException);
VLK_DECLARE_EXCEPTION(EIdFTPUnsupportedTransferType, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPUnsupportedTransferMode, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPMissingCompressor, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPCompressorNotReady, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPFileAlreadyExists, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPUploadFileNameCanNotBeEmpty, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPServerSentInvalidPort, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPMustUseExtWithIPv6, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPMustUseExtWithNATFastTrack, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPPassiveMustBeTrueWithNATFT, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPAUTHException, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPNoAUTHWOSSL, EIdFTPAUTHException);
VLK_DECLARE_EXCEPTION(EIdFTPCanNotSetAUTHCon, EIdFTPAUTHException);
VLK_DECLARE_EXCEPTION(EIdFTPDataPortProtection, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPNoDataPortProtectionWOEncryption, EIdFTPDataPortProtection);
VLK_DECLARE_EXCEPTION(EIdFTPNoDataPortProtectionAfterCCC, EIdFTPDataPortProtection);
VLK_DECLARE_EXCEPTION(EIdFTPNoCCCWOEncryption, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPOnCustomFTPProxyRequired, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPIncompleteTransfer, EIdFTPException);
// A listing over ListingMaxBytes or ListingMaxLines (TIdFTP).
VLK_DECLARE_EXCEPTION(EIdFTPListingTooLarge, EIdFTPException);

// ---------------------------------------------------------------------------
// Fixed messages
inline constexpr char16_t RSFTPUnsupportedTransferType[] = u"Unsupported transfer type.";
inline constexpr char16_t RSFTPUnsupportedTransferMode[] = u"Unsupported transfer mode.";
inline constexpr char16_t RSFTPMissingCompressor[] = u"No Compressor is assigned.";
inline constexpr char16_t RSFTPCompressorNotReady[] = u"Compressor is not ready.";
inline constexpr char16_t RSFTPFileAlreadyExists[] = u"Destination file already exists.";
inline constexpr char16_t RSFTPFileNameCanNotBeEmpty[] = u"The destination filename can not be empty";
inline constexpr char16_t RSFTPServerSentInvalidPort[] = u"Server sent invalid port number (%s)";
inline constexpr char16_t RSFTPMustUseExtWithIPv6[] = u"UseExtensionDataPort must be true for IPv6 connections.";
inline constexpr char16_t RSFTPMustUseExtWithNATFastTrack[] =
    u"UseExtensionDataPort must be true for NAT fasttracking.";
inline constexpr char16_t RSFTPPassiveMustBeTrueWithNATFT[] = u"Can not use active transfers with NAT fastracking.";
inline constexpr char16_t RSFTPNoAUTHWOSSL[] = u"Can not set AUTH without SSL.";
inline constexpr char16_t RSFTPNoAUTHCon[] = u"Can not set AUTH while connected.";
inline constexpr char16_t RSFTPNoDataPortProtectionWOEncryption[] =
    u"Can not set DataPortProtection with unencrypted connections.";
inline constexpr char16_t RSFTPNoDataPortProtectionAfterCCC[] = u"Can not set DataPortProtection after CCC issued.";
inline constexpr char16_t RSFTPNoCCCWOEncryption[] = u"Can not set CCC without encyption.";
inline constexpr char16_t RSFTPOnCustomFTPProxyRequired[] = u"OnCustomFTPProxy required but not assigned";
inline constexpr char16_t RSFTPListingTooManyBytes[] = u"The listing is too large (more than %d bytes).";
inline constexpr char16_t RSFTPListingTooManyLines[] = u"The listing has too many lines (more than %d).";
inline constexpr char16_t RSFTPIncompleteTransfer[] =
    u"The data connection ended after %d of the %d bytes the server announced.";
inline constexpr char16_t RSFTPStatusStartTransfer[] = u"Starting FTP transfer";
inline constexpr char16_t RSFTPStatusDoneTransfer[] = u"Transfer complete";
inline constexpr char16_t RSFTPStatusAbortTransfer[] = u"Transfer aborted";
inline constexpr char16_t RSFTPStatusReady[] = u"Connection established";
inline constexpr char16_t RSFTPUnknownHost[] = u"Unknown";
inline constexpr char16_t RSFTPDefaultClientInfo[] = u"VLK FTP 1.0.0";

// ---------------------------------------------------------------------------
// Data-connection address texts

// What an IP address is as the destination of a data connection.
enum TIdAddressScope {
  asInvalid,      // not an IPv4 (four decimal parts) or IPv6 literal
  asUnspecified,  // 0.0.0.0/8, ::
  asLoopback,     // 127/8, ::1
  asLinkLocal,    // 169.254/16, fe80::/10
  asPrivate,      // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
  asShared,       // 100.64/10, the carrier-grade NAT range
  asMulticast,    // 224/4, ff00::/8
  asBroadcast,    // 255.255.255.255
  asReserved,     // 240/4 and the deprecated IPv4-compatible IPv6 form
  asPublic        // everything else
};

// Classifies the parsed address; an IPv4-mapped or NAT64 IPv6 address is
// classified by the IPv4 address inside it.
TIdAddressScope AddressScopeOfText(const String& AIP);
// True only for a public unicast address (asPublic): host names, private,
// loopback, link-local, shared, multicast, broadcast and unspecified
// addresses are not public.
bool IsPublicAddressText(const String& AIP);

// Where a passive data connection goes: AControl (the control connection's
// peer) when AUseControl is set or the announced address cannot be the
// server's own as seen from here (not an address, unspecified, multicast,
// broadcast or reserved; loopback while the control peer is not; private,
// link-local or shared while the control peer is public); else AAnnounced.
String ChoosePassiveDataHost(const String& AAnnounced, const String& AControl, bool AUseControl);

// "PORT h1,h2,h3,h4,p1,p2".
String PortCommandText(const String& AIP, uint16_t APort);
// "EPRT |1|ip|port|" (or |2| for IPv6).
String EprtCommandText(const String& AIP, uint16_t APort, bool AIPv6);

// Reads the address and port of a 227 reply's first text line: the fields
// between "(" and ")", or after the last blank when there are no
// parentheses. The address comes as written ("a.b.c.d", with leading zeros
// dropped when every field is a decimal byte); it is not checked here. Port
// fields that are not decimal numbers raise EConvertError; each port field
// keeps its low 8 bits.
void ParsePassiveReplyText(const String& AText, String& VIP, uint16_t& VPort);

// Reads "(|||port|)" of a 229 reply. The address is always AControlHost:
// the address field is meant to be empty, and one that is not is passed
// over, so a server cannot send the data connection elsewhere. A port
// outside 1..65535 or not a number raises EIdFTPServerSentInvalidPort with
// the port text.
void ParseExtendedPassiveText(const String& AReply, const String& AControlHost, String& VIP, uint16_t& VPort);

// ---------------------------------------------------------------------------
// Feature lines (the capability list of the last FEAT reply)

// The line's text before its first blank (the whole line when none).
String FeatureWord(const String& ALine);
// A line whose first word, after leading blanks, is ACmd (any case).
bool CapabilitiesHave(const TStrings& ACapabilities, const String& ACmd);
// The ";"-separated facts after the first line whose first word is ACmd.
void CapabilityFacts(const TStrings& ACapabilities, const String& ACmd, TStrings& AResults);
// An "AUTH" line naming TLS, SSL, TLS-C or TLS-P.
bool CapabilitiesOfferTLS(const TStrings& ACapabilities);
// The line test of the modification-time rules: with a blank in AText the
// whole line (leading blanks removed) must equal it, else the first word.
bool CapabilitiesHaveLine(const TStrings& ACapabilities, const String& AText);
// Exactly "MODE Z" (trimmed, case-sensitive) on some line.
bool CapabilitiesOfferDeflate(const TStrings& ACapabilities);

// ---------------------------------------------------------------------------
// Reply texts

// The first line of a reply's text, empty when the reply had none.
String FirstLineOf(const TStrings& AText);
// The path between the first two double quotes of a 257 reply line.
String QuotedDirectoryOfReply(const String& AText);
// The size a preliminary reply to RETR announces as "(1234 bytes)" (the last
// such group, at most 18 digits); -1 when there is none.
int64_t AnnouncedSizeOfReplyText(const String& AText);
// The number after the first blank of a 213 SIZE text; -1 when not a number.
int64_t SizeOfReplyText(const String& AText);
// The "UTC-nnn" form of a SITE ZONE reply: true with the offset as a day
// fraction when it reads as whole minutes below 24 hours.
bool ParseUTCMinutesZone(const String& AText, double& VOffset);

// ---------------------------------------------------------------------------
// Login texts

// Host, or host ":" port when the port is not 21.
String LoginHostDesignation(const String& AHost, uint16_t APort);
// "otp-" followed by md4, md5 or sha1 and a blank (or the end).
bool HasOTPChallenge(const String& APrompt);
// The numeric key a scrambled-login greeting carries after "WS_FTP Server":
// the decimal text between the next "(" and ")", modulo 2^32.
bool ScrambledLoginServerKey(const String& AGreeting, uint32_t& VKey);
// Method 2 of the scrambled login: each byte combined with the fixed key and
// then with the server key (least significant byte first), written as two
// characters per byte ('5' + high nibble, '1' + low nibble).
String ScrambleLoginBytes(const TIdBytes& AData, const TIdBytes& AFixedKey, uint32_t AServerKey);

}  // namespace vlk
