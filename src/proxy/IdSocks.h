// The SOCKS client: version 4 with its 4A extension (host names resolved by
// the proxy) and version 5 (RFC 1928) with the user name and password method
// of RFC 1929, for outgoing connections, listening sockets on the proxy
// (BIND, for active-mode data connections) and the version 5 datagram relay.
#pragma once

#include <cstdint>
#include <memory>

#include "core/IdCustomTransparentProxy.h"

namespace vlk {

class TIdIOHandlerStack;

inline constexpr char16_t RSSocksRequestFailed[] = u"Request rejected or failed.";
inline constexpr char16_t RSSocksRequestServerFailed[] = u"Request rejected because SOCKS server cannot connect.";
inline constexpr char16_t RSSocksRequestIdentFailed[] =
    u"Request rejected because the client program and identd report different user-ids.";
inline constexpr char16_t RSSocksUnknownError[] = u"Unknown socks error.";
inline constexpr char16_t RSSocksServerRespondError[] = u"Socks server did not respond.";
inline constexpr char16_t RSSocksAuthMethodError[] = u"Invalid socks authentication method.";
inline constexpr char16_t RSSocksAuthError[] = u"Authentication error to socks server.";
inline constexpr char16_t RSSocksServerGeneralError[] = u"General SOCKS server failure.";
inline constexpr char16_t RSSocksServerPermissionError[] = u"Connection not allowed by ruleset.";
inline constexpr char16_t RSSocksServerNetUnreachableError[] = u"Network unreachable.";
inline constexpr char16_t RSSocksServerHostUnreachableError[] = u"Host unreachable.";
inline constexpr char16_t RSSocksServerConnectionRefusedError[] = u"Connection refused.";
inline constexpr char16_t RSSocksServerTTLExpiredError[] = u"TTL expired.";
inline constexpr char16_t RSSocksServerCommandError[] = u"Command not supported.";
inline constexpr char16_t RSSocksServerAddressError[] = u"Address type not supported.";
inline constexpr char16_t RSSocksUDPNotSupported[] = u"UDP is not support in this SOCKS version.";
inline constexpr char16_t RSSocksInvalidHostName[] =
    u"The host name cannot go through the SOCKS proxy: it is longer than 255 bytes or holds a NUL character.";

// Every failure of a SOCKS negotiation.
VLK_DECLARE_EXCEPTION(EIdSocksError, EIdException);
VLK_DECLARE_EXCEPTION(EIdSocksRequestFailed, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksUnknownError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerRespondError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerCommandError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksServerAddressError, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdSocksError);
VLK_DECLARE_EXCEPTION(EIdSocksInvalidHostName, EIdSocksError);

enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };
enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };

class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  explicit TIdSocksInfo(TComponent* AOwner = nullptr);
  ~TIdSocksInfo() override;

  // Version svNoSocks (off), no authentication, port 1080, IPv4.
  void InitializeComponent() override;
  // Also Authentication and Version from another TIdSocksInfo.
  void Assign(const TPersistent* ASource) override;

  // On for versions 4, 4A and 5.
  bool Enabled() const override;

  using TIdCustomTransparentProxy::Bind;
  // Connects AIOHandler to the proxy server and asks it (command BIND) to
  // listen for a connection from AHost; the address it listens on becomes
  // the local binding of the handler's socket.
  void Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
            TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  // The second reply of a BIND (the peer that connected), within ATimeOut.
  bool Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut) override;

  // Version 5 only (EIdSocksUDPNotSupportedBySOCKSVersion otherwise): the
  // association's control connection to the proxy, and AHandle connected to
  // the relay the proxy announced.
  void OpenUDP(TIdSocketHandle* AHandle, const String& AHost = String(), uint16_t APort = 0,
               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;
  void CloseUDP(TIdSocketHandle* AHandle) override;
  int32_t RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP, uint16_t& VPeerPort,
                      TIdIPVersion& VIPVersion, int32_t AMSec = IdTimeoutDefault) override;
  void SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                 const TIdBytes& ABuffer) override;

  std::unique_ptr<TIdCustomTransparentProxy> CreateOfSameClass() const override;

  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion AValue) { FVersion = AValue; }

  String ClassName() const override { return u"TIdSocksInfo"; }

 protected:
  // SOCKS 4 or 4A for versions 4 and 4A, SOCKS 5 for version 5, nothing
  // when off.
  void OpenThroughProxy(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                        TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) override;

  void MakeSocks4Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest);
  void MakeSocks4Connection(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort);
  void MakeSocks4Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort);
  // The method selection and, with saUsernamePassword, the RFC 1929 log-in.
  void AuthenticateSocks5Connection(TIdIOHandler* AIOHandler);
  // The method selection and log-in, then the request; a host name that
  // cannot be sent raises EIdSocksInvalidHostName before the first byte.
  void MakeSocks5Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest);
  void MakeSocks5Connection(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort);
  void MakeSocks5Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion);
  // Connects AIOHandler to this proxy's server with a short-lived client.
  void ConnectToProxyServer(TIdIOHandler* AIOHandler, bool AUseIPVersion);

  TSocksAuthentication FAuthentication = saNoAuthentication;
  TSocksVersion FVersion = svNoSocks;
  // The control connection of a version 5 datagram association; made when
  // the first association is opened.
  std::unique_ptr<TIdIOHandlerStack> FUDPSocksAssociation;
};

}  // namespace vlk
