// The default I/O handler: receives, sends and waits on its socket, and
// connects either in the calling thread or, with a connect time-out, through
// a short-lived connect thread that is abandoned (socket closed, thread
// joined) when the time is up.
#pragma once

#include <cstdint>

#include "core/IdIOHandlerSocket.h"
#include "platform/rtl/Threads.h"

namespace vlk {

inline constexpr char16_t RSConnectTimeout[] = u"Connect timed out.";

// The thread that runs one blocking connect on a socket handle.
class TIdConnectThread : public TThread {
 public:
  explicit TIdConnectThread(TIdSocketHandle* ABinding) : FBinding(ABinding) {}
  ~TIdConnectThread() override;

  // Read only after the thread ended.
  int32_t LastSocketError() const { return FLastSocketError; }
  const String& ExceptionMessage() const { return FExceptionMessage; }
  bool ExceptionOccured() const { return FExceptionOccured; }

 protected:
  void Execute() override;

 private:
  TIdSocketHandle* FBinding;
  int32_t FLastSocketError = 0;
  String FExceptionMessage;
  bool FExceptionOccured = false;
};

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  explicit TIdIOHandlerStack(TComponent* AOwner = nullptr) : TIdIOHandlerSocket(AOwner) {}

  static const TIdIOHandlerClass& ClassType();

  // Looks once at the socket (without waiting) so that a peer's close or
  // pending data is noticed, then the socket handler's Connected.
  bool Connected() override;
  // A peer close seen by the reads closes the socket and reports
  // hsDisconnected once; EIdConnClosedGracefully when asked and no unread
  // input is left (or AIgnoreBuffer).
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  // The socket's readability wait.
  bool Readable(int32_t AMSec = TimeoutDefault) override;

  String ClassName() const override { return u"TIdIOHandlerStack"; }

 protected:
  // Resolves Host (reporting hsResolving for names), reports hsConnecting
  // with the address, and connects (with ConnectTimeout when it is not 0).
  void ConnectSocket() override;
  // EIdConnectTimeout "Connect timed out." when the time is up (the handler
  // is closed then); the thread's socket error, or EIdConnectException.
  void ConnectWithTimeout(int32_t ATimeout);

  // Receives what has arrived without waiting (would-block when nothing
  // has); FillInputBuffer waits for readability only then.
  int32_t ReceiveFromSource(TIdBytes& VBuffer) override;
  int32_t ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) override;
  bool ReceivesWithoutWaiting() override;
  void SetReceiveLowWater(int32_t ABytes) override;
  // Through the socket handle's kernel moves, where the socket library has them.
  int32_t ReceiveFromSourceToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  int32_t SendToTargetFromFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  // Waits for room at most as long as a read waits for data (ReadTimeout,
  // no limit when that is -1 or 0), then fails with the time-out code
  // (10060), which leaves the handler open.
  int32_t SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
};

// Makes TIdIOHandlerStack the default handler class (idempotent). Connections
// call it before they create a default handler, so the registration cannot
// be lost when a program links the library statically.
void RegisterIOHandlerStackAsDefault();

}  // namespace vlk
