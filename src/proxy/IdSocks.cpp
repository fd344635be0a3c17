#include "proxy/IdSocks.h"

#include <algorithm>

#include "core/IdIOHandlerSocket.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdTCPClient.h"
#include "global/IdGlobal.h"
#include "platform/rtl/ScopeExit.h"
#include "stack/IdIPAddress.h"
#include "stack/IdStack.h"

namespace vlk {

namespace {

// Every socket handler asked for its proxy gets a disabled SOCKS client.
const bool GRegisteredAsDefaultProxy = [] {
  SetDefaultTransparentProxyClass(
      []() -> std::unique_ptr<TIdCustomTransparentProxy> { return Create<TIdSocksInfo>(); });
  return true;
}();

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandBind = 2;
constexpr uint8_t kCommandUDPAssociate = 3;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kMethodNoneAcceptable = 255;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIPv6 = 4;
constexpr uint8_t kSocks4Granted = 90;
// RFC 1929 counts names and passwords in one byte.
constexpr size_t kMaxAuthFieldLength = 255;
// Version 5 counts a host name in one byte.
constexpr size_t kMaxHostNameLength = 255;
constexpr int32_t kMaxDatagram = 65536;

// What a version 5 reply or datagram header names: an address (or a host
// name) and a port.
struct TSocksAddress {
  String Host;
  uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  bool IsName = false;
};

// Exactly ACount bytes of a reply; a proxy that closes, stays silent past
// the read time-out or breaks the connection did not answer.
TIdBytes ReadReply(TIdIOHandler* AIOHandler, int32_t ACount) {
  TIdBytes bytes;
  try {
    AIOHandler->ReadBytes(bytes, ACount, false);
  } catch (const EIdException&) {
    throw EIdSocksServerRespondError(RSSocksServerRespondError);
  }
  return bytes;
}

void AppendBytes(TIdBytes& VBytes, const TIdBytes& AMore) { VBytes.insert(VBytes.end(), AMore.begin(), AMore.end()); }

void AppendPort(TIdBytes& VBytes, uint16_t APort) {
  VBytes.push_back(static_cast<uint8_t>(APort >> 8));
  VBytes.push_back(static_cast<uint8_t>(APort & 0xFF));
}

uint16_t PortAt(const TIdBytes& ABytes, size_t AIndex) {
  return static_cast<uint16_t>((ABytes[AIndex] << 8) | ABytes[AIndex + 1]);
}

String IPv6TextAt(const TIdBytes& ABytes, size_t AIndex) {
  String text;
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0) text += u':';
    text += IntToHex(static_cast<uint32_t>((ABytes[AIndex + 2 * i] << 8) | ABytes[AIndex + 2 * i + 1]), 1);
  }
  return CanonicalIPv6Text(text);
}

// A host name as the proxy receives it. One that does not fit (over 255
// bytes: a cut name would reach some other host) or holds a NUL (which ends
// the name in version 4A) is refused before anything is sent.
TIdBytes HostNameBytes(const String& AHost) {
  TIdBytes name = BytesOfString(AHost, DefaultTextEncoding());
  if (name.size() > kMaxHostNameLength || std::find(name.begin(), name.end(), 0) != name.end())
    throw EIdSocksInvalidHostName(RSSocksInvalidHostName);
  return name;
}

// The version 5 address form: an IPv4 or IPv6 literal as its bytes, any
// other text as a host name the proxy resolves.
TIdBytes Socks5AddressBytes(const String& AHost) {
  TIdBytes bytes;
  if (std::unique_ptr<TIdIPAddress> address = TIdIPAddress::MakeAddressObject(AHost)) {
    bytes.push_back(address->AddrType() == Id_IPv6 ? kAddressIPv6 : kAddressIPv4);
    AppendBytes(bytes, address->HToNBytes());
    return bytes;
  }
  const TIdBytes name = HostNameBytes(AHost);
  bytes.push_back(kAddressName);
  bytes.push_back(static_cast<uint8_t>(name.size()));
  AppendBytes(bytes, name);
  return bytes;
}

// Address and port after the address type byte, read from the handler.
TSocksAddress ReadSocks5Address(TIdIOHandler* AIOHandler, uint8_t AType) {
  TSocksAddress result;
  TIdBytes bytes;
  switch (AType) {
    case kAddressIPv4:
      bytes = ReadReply(AIOHandler, 6);
      result.Host = IPv4BytesToText(bytes, 0);
      result.Port = PortAt(bytes, 4);
      break;
    case kAddressIPv6:
      bytes = ReadReply(AIOHandler, 18);
      result.Host = IPv6TextAt(bytes, 0);
      result.Port = PortAt(bytes, 16);
      result.IPVersion = Id_IPv6;
      break;
    case kAddressName: {
      const uint8_t length = ReadReply(AIOHandler, 1)[0];
      bytes = ReadReply(AIOHandler, length + 2);
      result.Host = StringOfBytes(bytes, 0, length, DefaultTextEncoding());
      result.Port = PortAt(bytes, length);
      result.IsName = true;
      break;
    }
    default:
      // Its length is unknown, so the rest of the reply cannot be skipped.
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
  return result;
}

[[noreturn]] void RaiseSocks5ReplyError(uint8_t ACode) {
  switch (ACode) {
    case 1:
      throw EIdSocksServerGeneralError(RSSocksServerGeneralError);
    case 2:
      throw EIdSocksServerPermissionError(RSSocksServerPermissionError);
    case 3:
      throw EIdSocksServerNetUnreachableError(RSSocksServerNetUnreachableError);
    case 4:
      throw EIdSocksServerHostUnreachableError(RSSocksServerHostUnreachableError);
    case 5:
      throw EIdSocksServerConnectionRefusedError(RSSocksServerConnectionRefusedError);
    case 6:
      throw EIdSocksServerTTLExpiredError(RSSocksServerTTLExpiredError);
    case 7:
      throw EIdSocksServerCommandError(RSSocksServerCommandError);
    case 8:
      throw EIdSocksServerAddressError(RSSocksServerAddressError);
    default:
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
}

// A whole version 5 reply: version, code, reserved byte, address, port. A
// refusal is raised as soon as its code is read; a reply of success is read
// to its last byte, so that the next byte is the peer's.
TSocksAddress ReadSocks5Reply(TIdIOHandler* AIOHandler) {
  const TIdBytes head = ReadReply(AIOHandler, 4);
  if (head[0] != kSocks5Version) throw EIdSocksUnknownError(RSSocksUnknownError);
  if (head[1] != 0) RaiseSocks5ReplyError(head[1]);
  return ReadSocks5Address(AIOHandler, head[3]);
}

// The status byte of a version 4 reply (the version byte before it is not
// checked: servers send 0 or 4).
void CheckSocks4Status(uint8_t AStatus) {
  switch (AStatus) {
    case kSocks4Granted:
      return;
    case 91:
      throw EIdSocksRequestFailed(RSSocksRequestFailed);
    case 92:
      throw EIdSocksRequestServerFailed(RSSocksRequestServerFailed);
    case 93:
      throw EIdSocksRequestIdentFailed(RSSocksRequestIdentFailed);
    default:
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
}

// Port and IPv4 address of a version 4 reply after its status.
void ReadSocks4Address(TIdIOHandler* AIOHandler, String& VIP, uint16_t& VPort) {
  const TIdBytes bytes = ReadReply(AIOHandler, 6);
  VPort = PortAt(bytes, 0);
  VIP = IPv4BytesToText(bytes, 2);
}

TIdSocketHandle* SocketOf(TIdIOHandler* AIOHandler) {
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  if (socket == nullptr || socket->Binding() == nullptr)
    throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
  return socket->Binding();
}

String ResolveIfName(const TSocksAddress& AAddress) {
  return AAddress.IsName ? GlobalStack->ResolveHost(AAddress.Host, AAddress.IPVersion) : AAddress.Host;
}

}  // namespace

TIdSocksInfo::TIdSocksInfo(TComponent* AOwner) : TIdCustomTransparentProxy(AOwner) {}

TIdSocksInfo::~TIdSocksInfo() = default;

void TIdSocksInfo::InitializeComponent() {
  TIdCustomTransparentProxy::InitializeComponent();
  FAuthentication = saNoAuthentication;
  FVersion = svNoSocks;
  FPort = 1080;
  FIPVersion = Id_IPv4;
}

void TIdSocksInfo::Assign(const TPersistent* ASource) {
  TIdCustomTransparentProxy::Assign(ASource);
  if (const auto* source = dynamic_cast<const TIdSocksInfo*>(ASource)) {
    FAuthentication = source->FAuthentication;
    FVersion = source->FVersion;
  }
}

bool TIdSocksInfo::Enabled() const { return FVersion == svSocks4 || FVersion == svSocks4A || FVersion == svSocks5; }

std::unique_ptr<TIdCustomTransparentProxy> TIdSocksInfo::CreateOfSameClass() const { return Create<TIdSocksInfo>(); }

void TIdSocksInfo::OpenThroughProxy(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion) {
  switch (FVersion) {
    case svSocks4:
    case svSocks4A:
      MakeSocks4Connection(AIOHandler, AHost, APort);
      break;
    case svSocks5:
      MakeSocks5Connection(AIOHandler, AHost, APort);
      break;
    case svNoSocks:
      break;
  }
}

// ---------------------------------------------------------------------------
// Version 4 and 4A

void TIdSocksInfo::MakeSocks4Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest) {
  TIdBytes request{kSocks4Version, ARequest};
  AppendPort(request, APort);
  if (FVersion == svSocks4A) {
    // 0.0.0.1 tells the proxy that the host name follows the user id.
    AppendBytes(request, TIdBytes{0, 0, 0, 1});
  } else {
    const String address = GlobalStack->ResolveHost(AHost, Id_IPv4);
    bool err = false;
    const uint32_t number = IPv4TextToNumber(address, err);
    if (err) throw EIdSocksServerAddressError(RSSocksServerAddressError);
    for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<uint8_t>(number >> shift));
  }
  AppendBytes(request, BytesOfString(FUsername, DefaultTextEncoding()));
  request.push_back(0);
  if (FVersion == svSocks4A) {
    AppendBytes(request, HostNameBytes(AHost));
    request.push_back(0);
  }
  // One flush for the whole request; a bracket the caller opened stays open.
  const bool ownBracket = !AIOHandler->WriteBufferingActive();
  if (ownBracket) AIOHandler->WriteBufferOpen();
  try {
    AIOHandler->Write(request);
    if (ownBracket)
      AIOHandler->WriteBufferClose();
    else
      AIOHandler->WriteBufferFlush();
  } catch (...) {
    if (ownBracket && AIOHandler->WriteBufferingActive()) AIOHandler->WriteBufferCancel();
    throw;
  }
}

void TIdSocksInfo::MakeSocks4Connection(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort) {
  MakeSocks4Request(AIOHandler, AHost, APort, kCommandConnect);
  const TIdBytes reply = ReadReply(AIOHandler, 8);
  CheckSocks4Status(reply[1]);
}

void TIdSocksInfo::MakeSocks4Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort) {
  MakeSocks4Request(AIOHandler, AHost, APort, kCommandBind);
  CheckSocks4Status(ReadReply(AIOHandler, 2)[1]);
  String ip;
  uint16_t port = 0;
  ReadSocks4Address(AIOHandler, ip, port);
  SocketOf(AIOHandler)->SetBinding(ip, port, Id_IPv4);
}

// ---------------------------------------------------------------------------
// Version 5

void TIdSocksInfo::AuthenticateSocks5Connection(TIdIOHandler* AIOHandler) {
  TIdBytes login;
  if (FAuthentication == saUsernamePassword) {
    // Checked before anything is sent: RFC 1929 has one length byte each,
    // and a cut password would only fail later with a less clear reason.
    const TIdBytes user = BytesOfString(FUsername, DefaultTextEncoding());
    const TIdBytes password = BytesOfString(FPassword, DefaultTextEncoding());
    if (user.size() > kMaxAuthFieldLength || password.size() > kMaxAuthFieldLength)
      throw EIdSocksAuthError(RSSocksAuthError);
    login = {kUserPassVersion, static_cast<uint8_t>(user.size())};
    AppendBytes(login, user);
    login.push_back(static_cast<uint8_t>(password.size()));
    AppendBytes(login, password);
  }
  const uint8_t method = FAuthentication == saUsernamePassword ? kMethodUserPass : kMethodNone;
  AIOHandler->WriteDirect(TIdBytes{kSocks5Version, 1, method});
  const TIdBytes choice = ReadReply(AIOHandler, 2);
  if (choice[0] != kSocks5Version) throw EIdSocksUnknownError(RSSocksUnknownError);
  if (choice[1] == kMethodNoneAcceptable || choice[1] != method) throw EIdSocksAuthMethodError(RSSocksAuthMethodError);
  if (FAuthentication != saUsernamePassword) return;
  AIOHandler->WriteDirect(login);
  const TIdBytes status = ReadReply(AIOHandler, 2);
  if (status[1] != 0) throw EIdSocksAuthError(RSSocksAuthError);
}

void TIdSocksInfo::MakeSocks5Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest) {
  // The address is made first: a host name that cannot be sent stops the
  // negotiation before its first byte.
  TIdBytes address = Socks5AddressBytes(AHost);
  AuthenticateSocks5Connection(AIOHandler);
  TIdBytes request{kSocks5Version, ARequest, 0};
  AppendBytes(request, address);
  AppendPort(request, APort);
  AIOHandler->WriteDirect(request);
}

void TIdSocksInfo::MakeSocks5Connection(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort) {
  MakeSocks5Request(AIOHandler, AHost, APort, kCommandConnect);
  ReadSocks5Reply(AIOHandler);
}

void TIdSocksInfo::MakeSocks5Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion) {
  MakeSocks5Request(AIOHandler, AHost, APort, kCommandBind);
  const TSocksAddress bound = ReadSocks5Reply(AIOHandler);
  SocketOf(AIOHandler)->SetBinding(ResolveIfName(bound), bound.Port, bound.IPVersion);
}

// ---------------------------------------------------------------------------
// Bind and listen

void TIdSocksInfo::ConnectToProxyServer(TIdIOHandler* AIOHandler, bool AUseIPVersion) {
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
  if (socket == nullptr) throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
  // The connect must go straight to the proxy server rather than through
  // this proxy; the version is put back however the connect ends, so this
  // object never leaves the handler it belongs to.
  const TSocksVersion version = FVersion;
  TIdComponent* const workTarget = AIOHandler->WorkTarget();
  const std::unique_ptr<TIdTCPClient> client = Create<TIdTCPClient>();
  client->SetHost(FHost);
  client->SetPort(FPort);
  if (AUseIPVersion) client->SetIPVersion(FIPVersion);
  // The client hands its settings to the handler; these keep the handler's.
  client->SetConnectTimeout(AIOHandler->ConnectTimeout());
  client->SetReadTimeout(AIOHandler->ReadTimeout());
  client->SetBoundIP(socket->BoundIP());
  FVersion = svNoSocks;
  const auto release = ScopeExit([&] {
    FVersion = version;
    client->SetIOHandler(nullptr);
    AIOHandler->SetWorkTarget(workTarget);
  });
  client->SetIOHandler(AIOHandler);
  client->Connect();
}

void TIdSocksInfo::Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion) {
  switch (FVersion) {
    case svSocks4:
    case svSocks4A:
      ConnectToProxyServer(AIOHandler, false);
      MakeSocks4Bind(AIOHandler, AHost, APort);
      break;
    case svSocks5:
      ConnectToProxyServer(AIOHandler, true);
      MakeSocks5Bind(AIOHandler, AHost, APort, AIPVersion);
      break;
    case svNoSocks:
      break;
  }
}

bool TIdSocksInfo::Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut) {
  if (FVersion == svNoSocks) return false;
  // Both replies may have come in one read: the second then already waits
  // in the input buffer and the socket has nothing more to report.
  if (AIOHandler->InputBufferIsEmpty() && !AIOHandler->Readable(ATimeOut)) return false;
  if (FVersion == svSocks5) {
    const TSocksAddress peer = ReadSocks5Reply(AIOHandler);
    SocketOf(AIOHandler)->SetPeer(ResolveIfName(peer), peer.Port, peer.IPVersion);
    return true;
  }
  CheckSocks4Status(ReadReply(AIOHandler, 2)[1]);
  String ip;
  uint16_t port = 0;
  ReadSocks4Address(AIOHandler, ip, port);
  SocketOf(AIOHandler)->SetPeer(ip, port, Id_IPv4);
  return true;
}

// ---------------------------------------------------------------------------
// Datagrams (version 5)

void TIdSocksInfo::OpenUDP(TIdSocketHandle* AHandle, const String&, uint16_t, TIdIPVersion) {
  if (FVersion != svSocks5) throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
  if (FUDPSocksAssociation == nullptr) FUDPSocksAssociation = Create<TIdIOHandlerStack>();
  TIdIOHandlerStack* association = FUDPSocksAssociation.get();
  try {
    association->SetHost(FHost);
    association->SetPort(FPort);
    association->SetIPVersion(FIPVersion);
    association->Open();
    MakeSocks5Request(association, FIPVersion == Id_IPv6 ? u"::0" : u"0.0.0.0", 0, kCommandUDPAssociate);
    const TSocksAddress relay = ReadSocks5Reply(association);
    if (!AHandle->HandleAllocated()) {
      AHandle->SetIPVersion(FIPVersion);
      AHandle->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_IP);
    }
    // The relay listens on the proxy server's own address.
    AHandle->SetPeer(association->Binding()->PeerIP(), relay.Port, FIPVersion);
    AHandle->Connect();
  } catch (...) {
    association->Close();
    throw;
  }
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle*) {
  if (FVersion != svSocks5) throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
  if (FUDPSocksAssociation != nullptr) FUDPSocksAssociation->Close();
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion,
                             const TIdBytes& ABuffer) {
  if (FVersion != svSocks5) throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
  // Reserved (two bytes) and fragment 0: datagrams are never split.
  TIdBytes datagram{0, 0, 0};
  AppendBytes(datagram, Socks5AddressBytes(AHost));
  AppendPort(datagram, APort);
  AppendBytes(datagram, ABuffer);
  AHandle->Send(datagram, 0, -1);
}

int32_t TIdSocksInfo::RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP, uint16_t& VPeerPort,
                                  TIdIPVersion& VIPVersion, int32_t AMSec) {
  if (FVersion != svSocks5) throw EIdSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
  VPeerIP.clear();
  VPeerPort = 0;
  if (!AHandle->Readable(AMSec)) return 0;
  TIdBytes datagram(kMaxDatagram);
  const int32_t received = AHandle->Receive(datagram);
  if (received <= 0) return 0;
  datagram.resize(static_cast<size_t>(received));
  // RFC 1928: a client that does not reassemble drops every fragment.
  if (datagram.size() >= 3 && datagram[2] != 0) return 0;
  size_t offset = 4;
  TSocksAddress peer;
  auto need = [&](size_t ACount) {
    if (datagram.size() < offset + ACount) throw EIdSocksUnknownError(RSSocksUnknownError);
  };
  need(0);
  switch (datagram[3]) {
    case kAddressIPv4:
      need(6);
      peer.Host = IPv4BytesToText(datagram, static_cast<int32_t>(offset));
      offset += 4;
      break;
    case kAddressIPv6:
      need(18);
      peer.Host = IPv6TextAt(datagram, offset);
      peer.IPVersion = Id_IPv6;
      offset += 16;
      break;
    case kAddressName: {
      need(1);
      const uint8_t length = datagram[offset++];
      need(static_cast<size_t>(length) + 2);
      peer.Host = StringOfBytes(datagram, static_cast<int32_t>(offset), length, DefaultTextEncoding());
      offset += length;
      break;
    }
    default:
      throw EIdSocksUnknownError(RSSocksUnknownError);
  }
  peer.Port = PortAt(datagram, offset);
  offset += 2;
  ABuffer.assign(datagram.begin() + static_cast<std::ptrdiff_t>(offset), datagram.end());
  VPeerIP = peer.Host;
  VPeerPort = peer.Port;
  VIPVersion = peer.IPVersion;
  return static_cast<int32_t>(ABuffer.size());
}

}  // namespace vlk
