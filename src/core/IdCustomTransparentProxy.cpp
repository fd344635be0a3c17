#include "core/IdCustomTransparentProxy.h"

#include <atomic>

namespace vlk {

// The component root drops the free-notification link to the chained proxy.
TIdCustomTransparentProxy::~TIdCustomTransparentProxy() = default;

void TIdCustomTransparentProxy::Assign(const TPersistent* ASource) {
  if (const auto* source = dynamic_cast<const TIdCustomTransparentProxy*>(ASource)) {
    FHost = source->FHost;
    FPassword = source->FPassword;
    FPort = source->FPort;
    FIPVersion = source->FIPVersion;
    FUsername = source->FUsername;
    return;
  }
  TIdComponent::Assign(ASource);
}

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                        TIdIPVersion AIPVersion) {
  if (FChainedProxy != nullptr && FChainedProxy->Enabled()) {
    // This hop reaches the next proxy's server; that proxy negotiates the rest.
    OpenThroughProxy(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), FChainedProxy->IPVersion());
    FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
  } else {
    OpenThroughProxy(AIOHandler, AHost, APort, AIPVersion);
  }
}

void TIdCustomTransparentProxy::SetEnabled(bool) {}

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle*) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

int32_t TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle*, TIdBytes&, String&, uint16_t&, TIdIPVersion&,
                                               int32_t) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion, const TIdBytes&) {
  throw EIdTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler*, const String&, uint16_t, TIdIPVersion) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler* AIOHandler, uint16_t APort) {
  Bind(AIOHandler, u"0.0.0.0", APort, Id_IPv4);
}

bool TIdCustomTransparentProxy::Listen(TIdIOHandler*, int32_t) {
  throw EIdTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* AValue) {
  if (AValue == FChainedProxy) return;
  // Walk the chain that would follow this proxy; meeting this proxy again
  // means the chain would never end. The walk is bounded by the chain's
  // length, which has no cycle since every link was checked when it was set.
  for (const TIdCustomTransparentProxy* next = AValue; next != nullptr; next = next->FChainedProxy) {
    if (next == this)
      throw EIdTransparentProxyCircularLink(FormatInvariant(RSTransparentProxyCircularLink, {ClassName()}));
  }
  if (FChainedProxy != nullptr) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = AValue;
  if (FChainedProxy != nullptr) FChainedProxy->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FChainedProxy) FChainedProxy = nullptr;
  TIdComponent::Notification(AComponent, Operation);
}

namespace {
// Set once while the program starts (by the SOCKS client's registration),
// read by any thread after that.
std::atomic<TIdTransparentProxyFactory> GDefaultProxyClass{nullptr};
}  // namespace

TIdTransparentProxyFactory SetDefaultTransparentProxyClass(TIdTransparentProxyFactory AFactory) {
  return GDefaultProxyClass.exchange(AFactory);
}

std::unique_ptr<TIdCustomTransparentProxy> CreateDefaultTransparentProxy() {
  const TIdTransparentProxyFactory factory = GDefaultProxyClass.load();
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace vlk
