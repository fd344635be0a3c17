// The buffered I/O handler bound to one socket handle: it owns the handle,
// binds the local end (address, port or port range), reports the connection
// status and closes the socket. TIdIOHandlerStack adds the data source and
// the connect step.
#pragma once

#include <cstdint>
#include <memory>

#include "core/IdIOHandler.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStackConsts.h"

namespace vlk {

using TNotifyEvent = std::function<void(TObject* ASender)>;

class TIdCustomTransparentProxy;

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(TComponent* AOwner = nullptr);
  ~TIdIOHandlerSocket() override;

  void InitializeComponent() override;
  static const TIdIOHandlerClass& ClassType();

  // Opens the buffered handler, then gives it a fresh socket handle (closing
  // a socket still held from before) and connects when Host and Port are set.
  void Open() override;
  // Closes the socket (the handle is kept for the next Open).
  void Close() override;

  // A handle exists and holds a socket.
  bool BindingAllocated() const;
  // (BindingAllocated and the buffered handler's Connected) or unread input.
  bool Connected() override;

  // With AEnableTransferFile, no write buffering and a whole-file send
  // offered by the socket layer, the file goes straight to the socket (no
  // intercept, no progress); otherwise the buffered handler's file write.
  // A missing file raises EIdFileNotFound in both cases.
  int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false) override;

  // "host" or "host:port" (the port left out when it is DefaultPort).
  String Destination() const override;
  // "host:port" sets both (a port that is not a number gives DefaultPort);
  // a text without ":" changes nothing.
  void SetDestination(const String& AValue) override;

  TIdSocketHandle* Binding() const { return FBinding.get(); }
  const String& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const String& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  // The handle's values when a handle exists.
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);

  const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
  void SetOnBeforeBind(TNotifyEvent AValue) { FOnBeforeBind = std::move(AValue); }
  const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
  void SetOnAfterBind(TNotifyEvent AValue) { FOnAfterBind = std::move(AValue); }
  const TNotifyEvent& OnSocketAllocated() const { return FOnSocketAllocated; }
  void SetOnSocketAllocated(TNotifyEvent AValue) { FOnSocketAllocated = std::move(AValue); }

  // The proxy the connect goes through. Reading creates, when none is set,
  // a SOCKS proxy owned by this handler that is off until its version is
  // set (nullptr in a program that does not link the SOCKS client; see
  // SetDefaultTransparentProxyClass). A proxy with an owner is referenced (and forgotten when it is
  // destroyed); the settings of one without an owner are copied into a
  // proxy of its class owned by this handler; nullptr drops the proxy.
  virtual TIdCustomTransparentProxy* TransparentProxy();
  virtual void SetTransparentProxy(TIdCustomTransparentProxy* AValue);

  // The proxy when one is set and enabled, else nullptr (never creates one).
  TIdCustomTransparentProxy* EnabledTransparentProxy() const;

  String ClassName() const override { return u"TIdIOHandlerSocket"; }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Allocates a stream socket of IPVersion, binds it (BoundIP, BoundPort or
  // the port range) and applies UseNagle; the stack handler then connects.
  virtual void ConnectSocket();
  virtual void FireBeforeBind();
  virtual void FireAfterBind();
  virtual void FireSocketAllocated();

  bool HasSource() override { return BindingAllocated(); }
  // Tolerates shutdown, connection aborted, connection reset and timed out
  // (returned as codes); raises every other socket error at once.
  int32_t CheckIOError(int32_t AResult) override;
  [[noreturn]] void RaiseIOError(int32_t AError) override;

  std::unique_ptr<TIdSocketHandle> FBinding;
  String FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FDefaultPort = 0;
  TNotifyEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TNotifyEvent FOnSocketAllocated;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;

 private:
  // Holds FTransparentProxy while it is implicit.
  std::unique_ptr<TIdCustomTransparentProxy> FOwnedTransparentProxy;
};

}  // namespace vlk
