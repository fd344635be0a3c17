// A connection that listens instead of connecting out: it binds a local
// socket, listens with a queue of one, accepts exactly one connection and
// closes the listening socket; from then on it is an ordinary connected
// TIdTCPConnection. Active-mode FTP data connections are made this way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/IdIOHandlerSocket.h"
#include "core/IdTCPConnection.h"
#include "stack/IdStackConsts.h"

namespace vlk {

inline constexpr char16_t RSAcceptTimeout[] = u"Accept timed out.";
inline constexpr char16_t RSCannotUseNonSocketIOHandler[] = u"Cannot use a non-socket IOHandler";

class TIdSimpleServer : public TIdTCPConnection {
 public:
  // Decides from the peer's address whether an incoming connection is the
  // one expected.
  using TAcceptFilter = std::function<bool(const String& APeerIP)>;

  explicit TIdSimpleServer(TComponent* AOwner = nullptr) : TIdTCPConnection(AOwner) {}

  void InitializeComponent() override;

  // Ends a Listen waiting in another thread at the end of its current wait
  // slice (AcceptWait); it then raises "Accept timed out.".
  virtual void Abort();
  // Binds (BoundIP, BoundPort or the port range, IPVersion) and listens
  // with a queue of one. Bind failures come from the socket handle.
  virtual void BeginListen();
  // Forgets the listening state and a pending Abort; closes nothing.
  virtual void EndListen();
  // Waits up to ATimeout ms (-1 and -2: no limit; 0: one look) for one
  // connection, in slices of AcceptWait, and accepts it; the listening
  // socket is closed in every case. EIdAcceptTimeout "Accept timed out."
  // when none came. With an accept filter, a connection whose peer the
  // filter refuses is closed and the wait goes on for the rest of the time.
  virtual void Listen(int32_t ATimeout = TimeoutDefault);

  // Applies to connections accepted on our own socket; through a proxy the
  // proxy server accepts and the filter is not asked.
  void SetAcceptFilter(TAcceptFilter AValue) { FAcceptFilter = std::move(AValue); }
  // Connections the filter refused in the last Listen.
  int32_t RefusedCount() const { return FRefusedCount; }

  // Raises EIdCannotUseNonSocketIOHandler "Cannot use a non-socket
  // IOHandler" for a handler that is not a socket handler (nothing changes).
  void SetIOHandler(TIdIOHandler* AValue) override;

  // The socket handle of the socket handler, or nullptr.
  TIdSocketHandle* Binding() const;
  int32_t AcceptWait() const { return FAcceptWait; }
  void SetAcceptWait(int32_t AValue) { FAcceptWait = AValue; }
  const String& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const String& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Also sets the socket handler's IPVersion when there is one.
  void SetIPVersion(TIdIPVersion AValue);
  const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
  void SetOnBeforeBind(TNotifyEvent AValue) { FOnBeforeBind = std::move(AValue); }
  const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
  void SetOnAfterBind(TNotifyEvent AValue) { FOnAfterBind = std::move(AValue); }

  String ClassName() const override { return u"TIdSimpleServer"; }

 protected:
  virtual void FireBeforeBind();
  virtual void FireAfterBind();
  // Creates the default handler when there is none and opens it.
  void CreateBinding();
  // Allocates the listening socket and binds it; FListenHandle is invalid
  // again when anything fails.
  void Bind();
  // One wait for a connection in slices of AcceptWait; false on time-out
  // or Abort.
  bool WaitForConnection(int32_t ATimeout);
  // Accepts on the own listening socket, passing refused peers by until
  // one is accepted or ATimeout has run out; false then.
  bool AcceptFilteredConnection(int32_t ATimeout);
  // Shuts down and closes the listening socket, if any.
  void CloseListenHandle();
  // The socket handler's proxy when it is enabled: the proxy server then
  // listens and reports the peer instead of a socket of our own.
  TIdCustomTransparentProxy* EnabledProxy() const;

  // Written by Abort in another thread.
  std::atomic<bool> FAbortedRequested{false};
  int32_t FAcceptWait = 1000;
  String FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FBoundPortMax = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdStackSocketHandle FListenHandle = Id_INVALID_SOCKET;
  bool FListening = false;
  TNotifyEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TAcceptFilter FAcceptFilter;
  int32_t FRefusedCount = 0;
};

}  // namespace vlk
