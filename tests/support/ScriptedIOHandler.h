// An I/O handler over scripted byte queues instead of a socket, for tests of
// everything built on the buffered I/O handler. The receive side plays a
// script of steps (data, peer closed, error, silence); the send side records
// what was sent and can be told to take only part of each block or to fail.
// Its disconnect rules mirror the socket handler's; failures raise the
// socket layer's EIdSocketError with the scripted code.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandler.h"
#include "stack/IdStack.h"

namespace vlk::test {

class TScriptedIOHandler : public TIdIOHandler {
 public:
  explicit TScriptedIOHandler(TComponent* AOwner = nullptr) : TIdIOHandler(AOwner) {}
  static const TIdIOHandlerClass& ClassType();

  // ---- Receive script
  void QueueData(const std::string& AText);
  void QueueData(const TIdBytes& ABytes);
  // The peer closes: every later receive answers 0.
  void QueueClose();
  // One receive fails with this platform error code.
  void QueueError(int32_t ACode);
  // One wait for data (other than a zero-time poll) finds nothing.
  void QueueTimeout();
  // At most this many bytes per receive (0: as many as asked for).
  void SetMaxReceive(int32_t AValue) { FMaxReceive = AValue; }
  // The AIndex-th receive (1-based) fails with ACode.
  void FailReceiveAt(int32_t AIndex, int32_t ACode) {
    FFailReceiveAt = AIndex;
    FFailReceiveCode = ACode;
  }
  // Forgets the rest of the script (a new connection).
  void ClearScript() { FScript.clear(); }
  // What an exhausted script means: the peer closed (default) or silence.
  void SetSilentWhenExhausted(bool AValue) { FSilentWhenExhausted = AValue; }

  // ---- Send side
  // At most this many bytes taken per send (0: all).
  void SetMaxSend(int32_t AValue) { FMaxSend = AValue; }
  // The AIndex-th send (1-based) fails with ACode (ACode 0: takes 0 bytes).
  void FailSendAt(int32_t AIndex, int32_t ACode) {
    FFailSendAt = AIndex;
    FFailSendCode = ACode;
  }
  const TIdBytes& Sent() const { return FSent; }
  std::string SentText() const { return std::string(FSent.begin(), FSent.end()); }
  // The size of every block that reached the target, in order.
  const std::vector<int32_t>& SendBlocks() const { return FSendBlocks; }
  void ClearSent() {
    FSent.clear();
    FSendBlocks.clear();
  }

  int32_t ReceiveCalls() const { return FReceiveCalls; }
  const std::vector<int32_t>& ReadableWaits() const { return FReadableWaits; }
  bool SourceOpen() const { return FSourceOpen; }
  int32_t DisconnectReports() const { return FDisconnectReports; }

  // ---- The handler's contract
  void Open() override;
  void Close() override;
  bool Connected() override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(int32_t AMSec = TimeoutDefault) override;
  String ClassName() const override { return u"TScriptedIOHandler"; }

  using TIdIOHandler::FillInputBuffer;

 protected:
  int32_t ReceiveFromSource(TIdBytes& VBuffer) override;
  int32_t SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  bool HasSource() override { return FSourceOpen; }
  int32_t CheckIOError(int32_t AResult) override;
  [[noreturn]] void RaiseIOError(int32_t AError) override;

 private:
  enum TStepKind { skData, skClose, skError, skTimeout };
  struct TStep {
    TStepKind Kind;
    TIdBytes Data;
    int32_t Code = 0;
  };
  std::deque<TStep> FScript;
  int32_t FMaxReceive = 0;
  int32_t FFailReceiveAt = 0;
  int32_t FFailReceiveCode = 0;
  bool FSilentWhenExhausted = false;
  int32_t FMaxSend = 0;
  int32_t FFailSendAt = 0;
  int32_t FFailSendCode = 0;
  int32_t FSendCalls = 0;
  TIdBytes FSent;
  std::vector<int32_t> FSendBlocks;
  int32_t FReceiveCalls = 0;
  std::vector<int32_t> FReadableWaits;
  int32_t FLastError = 0;
  bool FSourceOpen = false;
  int32_t FDisconnectReports = 0;
};

// Bytes of an ASCII text.
TIdBytes ToBytes(const std::string& AText);

}  // namespace vlk::test
