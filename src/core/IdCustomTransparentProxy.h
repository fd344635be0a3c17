// The base of every transparent proxy: a socket I/O handler connects to the
// proxy server instead of the real host and hands the socket to the proxy
// object, which negotiates the connection to the real host (through a chain
// of proxies when one is set). Binding, listening and datagrams are hooks
// that a concrete proxy may offer.
//
// The socket handlers of this library use proxies only through this base;
// the concrete proxies (the SOCKS client) live in the proxy library above,
// which builds on the handlers, so the dependencies point one way.
#pragma once

#include <cstdint>
#include <memory>

#include "core/IdComponent.h"
#include "core/IdIOHandler.h"
#include "global/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStackConsts.h"

namespace vlk {

inline constexpr char16_t RSTransparentProxyCannotBind[] = u"Transparent proxy cannot bind.";
inline constexpr char16_t RSTransparentProxyCanNotSupportUDP[] = u"UDP Not supported by this proxy.";
inline constexpr char16_t RSTransparentProxyCircularLink[] = u"%s: Circular links are not allowed";

VLK_DECLARE_EXCEPTION(EIdTransparentProxyCantBind, EIdException);
VLK_DECLARE_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException);
VLK_DECLARE_EXCEPTION(EIdTransparentProxyCircularLink, EIdException);

class TIdCustomTransparentProxy : public TIdComponent {
 public:
  explicit TIdCustomTransparentProxy(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  ~TIdCustomTransparentProxy() override;

  // Copies Host, Password, Port, IPVersion and Username from another proxy.
  void Assign(const TPersistent* ASource) override;

  // Negotiates, on AIOHandler's socket (already connected to this proxy's
  // server), the connection to AHost:APort. With an enabled ChainedProxy the
  // connection first goes to that proxy's server, which then negotiates the
  // rest. Raises whatever the negotiation raises.
  void Connect(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
               TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);

  virtual bool Enabled() const = 0;
  // The base has nothing to switch.
  virtual void SetEnabled(bool AValue);

  // Datagrams through the proxy; the base raises
  // EIdTransparentProxyUDPNotSupported "UDP Not supported by this proxy.".
  virtual void OpenUDP(TIdSocketHandle* AHandle, const String& AHost = String(), uint16_t APort = 0,
                       TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  virtual void CloseUDP(TIdSocketHandle* AHandle);
  // One datagram within AMSec: its length (0 and empty peer values when none
  // came), the sender as the proxy reported it.
  virtual int32_t RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP, uint16_t& VPeerPort,
                              TIdIPVersion& VIPVersion, int32_t AMSec = IdTimeoutDefault);
  virtual void SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                         const TIdBytes& ABuffer);

  // A listening socket on the proxy server for a connection from AHost; the
  // address the proxy listens on becomes the local binding of AIOHandler's
  // socket. The base raises EIdTransparentProxyCantBind.
  virtual void Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                    TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION);
  // Bind for any IPv4 peer.
  void Bind(TIdIOHandler* AIOHandler, uint16_t APort);
  // Waits up to ATimeOut for the peer of a Bind to connect: false when none
  // did; the peer becomes the peer of AIOHandler's socket. The base raises
  // EIdTransparentProxyCantBind.
  virtual bool Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut);

  // A new proxy of this object's own class with default settings (the
  // socket handler keeps its own copy of a proxy that has no owner).
  virtual std::unique_ptr<TIdCustomTransparentProxy> CreateOfSameClass() const = 0;

  const String& Host() const { return FHost; }
  void SetHost(const String& AValue) { FHost = AValue; }
  // Never shown or reported anywhere.
  const String& Password() const { return FPassword; }
  void SetPassword(const String& AValue) { FPassword = AValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  const String& Username() const { return FUsername; }
  void SetUsername(const String& AValue) { FUsername = AValue; }
  TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  // Not owned; cleared when that proxy is destroyed. A chain that would lead
  // back to this proxy raises EIdTransparentProxyCircularLink and leaves the
  // chain as it was.
  void SetChainedProxy(TIdCustomTransparentProxy* AValue);

  String ClassName() const override { return u"TIdCustomTransparentProxy"; }

 protected:
  // One hop: asks the proxy server that AIOHandler is connected to for a
  // connection to AHost:APort.
  virtual void OpenThroughProxy(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                TIdIPVersion AIPVersion = ID_DEFAULT_IP_VERSION) = 0;
  void Notification(TComponent* AComponent, TOperation Operation) override;

  String FHost;
  String FPassword;
  uint16_t FPort = 0;
  TIdIPVersion FIPVersion = ID_DEFAULT_IP_VERSION;
  String FUsername;
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};

// The class of the implicit proxy that a socket handler creates when it is
// asked for its proxy and has none. The SOCKS client registers itself when
// it is linked in; a program without it gets no implicit proxy (the handler
// then answers none), which connects exactly as a disabled proxy would.
using TIdTransparentProxyFactory = std::unique_ptr<TIdCustomTransparentProxy> (*)();
// Answers the class registered before.
TIdTransparentProxyFactory SetDefaultTransparentProxyClass(TIdTransparentProxyFactory AFactory);
// A new proxy of the registered class, or none.
std::unique_ptr<TIdCustomTransparentProxy> CreateDefaultTransparentProxy();

}  // namespace vlk
