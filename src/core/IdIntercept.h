// Connection intercepts: a chain of filters that see (and may replace) every
// block an I/O handler receives or sends.
#pragma once

#include <functional>

#include "core/IdBaseComponent.h"
#include "global/IdGlobal.h"

namespace vlk {

using TIdInterceptNotifyEvent = std::function<void(TObject* ASender)>;
using TIdInterceptStreamEvent = std::function<void(TObject* ASender, TIdBytes& ABuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  explicit TIdConnectionIntercept(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

  void InitializeComponent() override;

  // Remembers the connection, fires OnConnect, then tells the next link.
  virtual void Connect(TComponent* AConnection);
  // Tells the next link first, then fires OnDisconnect and forgets the
  // connection.
  virtual void Disconnect();
  // A received block: the next link sees it first, then OnReceive; either
  // may replace the bytes.
  virtual void Receive(TIdBytes& VBuffer);
  // A block about to be sent: OnSend first, then the next link.
  virtual void Send(TIdBytes& VBuffer);

  TComponent* Connection() const { return FConnection; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // Raises EIdInterceptCircularLink when the chain starting at AValue
  // already contains this intercept.
  void SetIntercept(TIdConnectionIntercept* AValue);
  bool IsClient() const { return FIsClient; }
  TObject* Data() const { return FData; }
  void SetData(TObject* AValue) { FData = AValue; }

  const TIdInterceptNotifyEvent& OnConnect() const { return FOnConnect; }
  void SetOnConnect(TIdInterceptNotifyEvent AValue) { FOnConnect = std::move(AValue); }
  const TIdInterceptNotifyEvent& OnDisconnect() const { return FOnDisconnect; }
  void SetOnDisconnect(TIdInterceptNotifyEvent AValue) { FOnDisconnect = std::move(AValue); }
  const TIdInterceptStreamEvent& OnReceive() const { return FOnReceive; }
  void SetOnReceive(TIdInterceptStreamEvent AValue) { FOnReceive = std::move(AValue); }
  const TIdInterceptStreamEvent& OnSend() const { return FOnSend; }
  void SetOnSend(TIdInterceptStreamEvent AValue) { FOnSend = std::move(AValue); }

  String ClassName() const override { return u"TIdConnectionIntercept"; }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  TComponent* FConnection = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  bool FIsClient = true;
  TObject* FData = nullptr;
  TIdInterceptNotifyEvent FOnConnect;
  TIdInterceptNotifyEvent FOnDisconnect;
  TIdInterceptStreamEvent FOnReceive;
  TIdInterceptStreamEvent FOnSend;
};

}  // namespace vlk
