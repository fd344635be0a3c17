// The data-connection set-up of the FTP client: the 227 and 229 replies
// that name the server's side, the choice of where a passive data
// connection goes, the size a 150 reply announces, the address
// classification, and the PORT and EPRT commands built for our side.
//
// Input: byte 0 picks the control connection's peer (from a small table of
// address kinds, or a host name as through a proxy) and whether the user
// asked to follow the 227 address; bytes 1 to 22 are an address, a port and
// an IPv6 address for PORT and EPRT; the rest is the server's reply text
// (first line: the 227, 229 or 150 text). Expected failures: EConvertError
// from a 227 port field that is not a number and EIdFTPServerSentInvalidPort
// from a 229 reply, as documented. Faults besides crashes: a passive address
// chosen that is neither the announced one nor the control peer, an
// announced address followed although it cannot be the server's, a 229
// address other than the control peer, a port out of range, a size that the
// text does not hold, a built command that does not parse back or carries a
// line break.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "core/IdTCPConnection.h"
#include "ftp/IdFTPCommon.h"
#include "platform/rtl/Format.h"
#include "stack/IdIPAddress.h"

using namespace vlk;

namespace {

const char16_t* const kControlPeers[] = {u"203.0.113.7", u"192.168.0.2", u"127.0.0.1",   u"100.64.0.9",
                                         u"2001:db8::7", u"fd00::2",     u"ftp.example", u"::1"};

[[noreturn]] void Fault(const char* AWhat) {
  std::fprintf(stderr, "fault: %s\n", AWhat);
  std::abort();
}

void CheckPassiveChoice(const String& AAnnounced, const String& AControl, bool AUseControl) {
  const String chosen = ChoosePassiveDataHost(AAnnounced, AControl, AUseControl);
  if (chosen != AControl && chosen != AAnnounced) Fault("passive host is neither announced nor control");
  if (AUseControl && chosen != AControl) Fault("announced address followed without being asked");
  if (chosen == AControl || AAnnounced == AControl) return;
  const TIdAddressScope scope = AddressScopeOfText(AAnnounced);
  const TIdAddressScope control = AddressScopeOfText(AControl);
  switch (scope) {
    case asPublic:
      break;
    case asPrivate:
    case asLinkLocal:
    case asShared:
      if (control == asPublic) Fault("private address followed from a public control peer");
      break;
    case asLoopback:
      if (control != asLoopback) Fault("another host's loopback followed");
      break;
    default:
      Fault("an address that is no destination followed");
  }
}

// The 227 form of our own PORT command parses back to the same address
// and port.
void CheckPortCommand(const std::vector<uint8_t>& AAddress, uint16_t APort) {
  const String ip = Format(u"%d.%d.%d.%d", {static_cast<int32_t>(AAddress[0]), static_cast<int32_t>(AAddress[1]),
                                            static_cast<int32_t>(AAddress[2]), static_cast<int32_t>(AAddress[3])});
  const String command = PortCommandText(ip, APort);
  TIdTCPConnection::CheckCommandText(command);
  String parsedIP;
  uint16_t parsedPort = 0;
  ParsePassiveReplyText(u"(" + command.substr(5) + u")", parsedIP, parsedPort);
  if (parsedIP != ip || parsedPort != APort) Fault("PORT does not parse back");
  if (AddressScopeOfText(ip) == asInvalid) Fault("a dotted quad classified as no address");
  if (AddressScopeOfText(u"::ffff:" + ip) != AddressScopeOfText(ip)) Fault("mapped IPv4 classified differently");
}

// EPRT carries the recommended IPv6 form, which names the same address.
void CheckEprtCommand(const std::vector<uint8_t>& ABytes, uint16_t APort) {
  String words;
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0) words += u':';
    words += IntToHex(static_cast<uint32_t>((ABytes[2 * i] << 8) | ABytes[2 * i + 1]), 1);
  }
  const String ip = CompressedIPv6Text(words);
  if (ip.empty()) Fault("eight groups not an IPv6 address");
  const String command = EprtCommandText(ip, APort, true);
  TIdTCPConnection::CheckCommandText(command);
  const String expected = u"EPRT |2|" + ip + u"|" + IntToStr(APort) + u"|";
  if (command != expected) Fault("EPRT text");
  if (CanonicalIPv6Text(ip) != CanonicalIPv6Text(words)) Fault("EPRT address names another address");
  if (AddressScopeOfText(ip) == asInvalid) Fault("an IPv6 address classified as no address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t choice = in.Byte();
  const String control = kControlPeers[choice & 7];
  const bool useControl = (choice & 8) != 0;
  std::vector<uint8_t> ours = in.Bytes(22);
  ours.resize(22, 0);
  const String text = fuzz::Latin1(in.Rest());
  TStringList lines;
  fuzz::SplitLines(text, lines);
  const String first = FirstLineOf(lines);

  String ip;
  uint16_t port = 0;
  try {
    ParsePassiveReplyText(first, ip, port);
    CheckPassiveChoice(ip, control, useControl);
  } catch (const EConvertError&) {
  }
  try {
    ParseExtendedPassiveText(first, control, ip, port);
    if (ip != control) Fault("229 address other than the control peer");
    if (port == 0) Fault("229 port 0 accepted");
    CheckPassiveChoice(ip, control, useControl);
  } catch (const EIdFTPServerSentInvalidPort&) {
  }

  const int64_t size = AnnouncedSizeOfReplyText(text);
  if (size < -1) Fault("negative size");
  if (size >= 0) {
    const String digits = IntToStr(size);
    // The text holds the number (perhaps with leading zeros) in "(... bytes)".
    if (text.find(u" bytes)") == String::npos || text.find(digits.substr(digits.size() - 1)) == String::npos)
      Fault("size not in the text");
  }

  (void)AddressScopeOfText(first);
  const uint16_t ourPort = static_cast<uint16_t>((ours[4] << 8) | ours[5]);
  CheckPortCommand(ours, ourPort);
  CheckEprtCommand(std::vector<uint8_t>(ours.begin() + 6, ours.end()), ourPort);
  return 0;
}
