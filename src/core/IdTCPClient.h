// The client side of a command/response connection: host, port, local
// binding, time-outs, and the connect sequence that creates a default socket
// handler when none is assigned (and removes it again when the connect fails).
#pragma once

#include <cstdint>

#include "core/IdIOHandlerSocket.h"
#include "core/IdTCPConnection.h"
#include "stack/IdStackConsts.h"

namespace vlk {

inline constexpr char16_t RSAlreadyConnected[] = u"Already connected.";

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  explicit TIdTCPClientCustom(TComponent* AOwner = nullptr) : TIdTCPConnection(AOwner) {}

  void InitializeComponent() override;

  // EIdAlreadyConnected "Already connected." when connected; EIdHostRequired
  // for an empty Host and EIdPortRequired for Port 0 (before any handler is
  // made); then opens the handler (bind, resolve, connect), tells its
  // intercept, reports hsConnected and fires OnConnected. On failure the
  // handler is closed and, when the client made it, removed again.
  virtual void Connect();
  void Connect(const String& AHost);
  void Connect(const String& AHost, uint16_t APort);
  // Connect, everything the peer sends until it closes, then Disconnect.
  virtual String ConnectAndGetAll();

  void SetIOHandler(TIdIOHandler* AValue) override;

  const String& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const String& AValue);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue);
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue);
  const String& Host() const { return FHost; }
  virtual void SetHost(const String& AValue);
  TIdIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion AValue);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue);
  // The handler's value when a handler is assigned.
  int32_t ReadTimeout() const;
  void SetReadTimeout(int32_t AValue);
  // The socket handler's values when there is one.
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);
  const String& Username() const { return FUsername; }
  void SetUsername(const String& AValue) { FUsername = AValue; }
  const String& Password() const { return FPassword; }
  void SetPassword(const String& AValue) { FPassword = AValue; }
  const String& Destination() const { return FDestination; }

  const TNotifyEvent& OnConnected() const { return FOnConnected; }
  void SetOnConnected(TNotifyEvent AValue) { FOnConnected = std::move(AValue); }
  const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
  void SetOnBeforeBind(TNotifyEvent AValue);
  const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
  void SetOnAfterBind(TNotifyEvent AValue);
  const TNotifyEvent& OnSocketAllocated() const { return FOnSocketAllocated; }
  void SetOnSocketAllocated(TNotifyEvent AValue);

  String ClassName() const override { return u"TIdTCPClientCustom"; }

 protected:
  virtual void NotifyConnected();
  // A default handler (TIdIOHandlerStack) owned by the client.
  virtual TIdIOHandler* CreateImplicitIOHandler();

  String FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int32_t FConnectTimeout = 0;
  String FDestination;
  String FHost;
  TIdIPVersion FIPVersion = Id_IPv4;
  TNotifyEvent FOnConnected;
  String FPassword;
  uint16_t FPort = 0;
  int32_t FReadTimeout = TimeoutDefault;
  String FUsername;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  TNotifyEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TNotifyEvent FOnSocketAllocated;

 private:
  // Hands the client's settings to the handler (and to a socket handler its
  // binding settings).
  void PassSettingsToIOHandler();
};

class TIdTCPClient : public TIdTCPClientCustom {
 public:
  using TIdTCPClientCustom::TIdTCPClientCustom;
  String ClassName() const override { return u"TIdTCPClient"; }
};

}  // namespace vlk
