/*
 * Plays a queue of scripted steps as the receive side of an I/O handler and records what is sent.
 * The Queue calls append steps, Readable judges the front one, and ReceiveFromSource uses it up. A
 * scripted failure stores its code in FLastError and returns -1; CheckIOError then turns that pair
 * into a raise or a returned code.
 */
#include "support/ScriptedIOHandler.h"

#include <algorithm>
#include <cstring>

#include "global/IdGlobal.h"

namespace vlk::test {

namespace {
// The receive and send failures the socket handler tolerates (reports
// instead of raising at once): shutdown, aborted, reset, timed out.
bool Tolerated(int32_t ACode) { return ACode == 10058 || ACode == 10053 || ACode == 10054 || ACode == 10060; }
}  // namespace

TIdBytes ToBytes(const std::string& AText) { return TIdBytes(AText.begin(), AText.end()); }

const TIdIOHandlerClass& TScriptedIOHandler::ClassType() {
  static const TIdIOHandlerClass type(u"TScriptedIOHandler", &TIdIOHandler::ClassType(),
                                      &MakeIOHandlerOf<TScriptedIOHandler>);
  return type;
}

void TScriptedIOHandler::QueueData(const std::string& AText) { QueueData(ToBytes(AText)); }

void TScriptedIOHandler::QueueData(const TIdBytes& ABytes) {
  // An empty step would make ReceiveFromSource return 0, which means the peer closed.
  if (!ABytes.empty()) FScript.push_back(TStep{skData, ABytes, 0});
}

void TScriptedIOHandler::QueueClose() { FScript.push_back(TStep{skClose, {}, 0}); }
void TScriptedIOHandler::QueueError(int32_t ACode) { FScript.push_back(TStep{skError, {}, ACode}); }
void TScriptedIOHandler::QueueTimeout() { FScript.push_back(TStep{skTimeout, {}, 0}); }

void TScriptedIOHandler::Open() {
  TIdIOHandler::Open();
  FSourceOpen = true;
}

void TScriptedIOHandler::Close() {
  FSourceOpen = false;
  TIdIOHandler::Close();
}

bool TScriptedIOHandler::Connected() {
  FillInputBuffer(false, 0, false);
  return (FSourceOpen && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TScriptedIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool lost;
  if (FClosedGracefully) {
    lost = true;
    // Close clears FSourceOpen, so a repeated check does not count or report the same disconnect
    // again.
    if (FSourceOpen) {
      Close();
      ++FDisconnectReports;
      ReportStatus(hsDisconnected);
    }
  } else {
    lost = !FSourceOpen;
  }
  if (lost && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) RaiseClosedGracefully();
}

bool TScriptedIOHandler::Readable(int32_t AMSec) {
  FReadableWaits.push_back(AMSec);
  // An exhausted script is readable by default, because the receive that follows answers 0 for a
  // closed peer.
  if (FScript.empty()) return !(FSilentWhenExhausted && FSourceOpen);
  if (FScript.front().Kind != skTimeout) return true;
  // A zero-time poll sees the silence but does not use it up.
  if (AMSec != 0) FScript.pop_front();
  return false;
}

int32_t TScriptedIOHandler::ReceiveFromSource(TIdBytes& VBuffer) {
  ++FReceiveCalls;
  // The call is counted first, so index 1 hits the first receive and the default 0 matches none.
  // The front step stays queued for the next call.
  if (FReceiveCalls == FFailReceiveAt) {
    FLastError = FFailReceiveCode;
    return -1;
  }
  if (FScript.empty()) return 0;
  TStep& step = FScript.front();
  switch (step.Kind) {
    // The step is not popped, so the close repeats and steps queued behind it are not delivered.
    case skClose:
      return 0;
    case skError:
      FLastError = step.Code;
      FScript.pop_front();
      return -1;
    case skTimeout:
      // Reached only without a wait first; nothing has arrived.
      FScript.pop_front();
      FLastError = 10060;
      return -1;
    case skData:
      break;
  }
  // With 10 bytes queued, room for 8 and FMaxReceive 3, this call gives 3 and leaves 7 at the
  // front; the step goes once its last byte is taken.
  size_t n = std::min(step.Data.size(), VBuffer.size());
  if (FMaxReceive > 0) n = std::min(n, static_cast<size_t>(FMaxReceive));
  std::memcpy(VBuffer.data(), step.Data.data(), n);
  step.Data.erase(step.Data.begin(), step.Data.begin() + static_cast<std::ptrdiff_t>(n));
  if (step.Data.empty()) FScript.pop_front();
  return static_cast<int32_t>(n);
}

int32_t TScriptedIOHandler::SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  ++FSendCalls;
  if (FSendCalls == FFailSendAt) {
    if (FFailSendCode == 0) return 0;
    FLastError = FFailSendCode;
    return -1;
  }
  // Sending 10 bytes with FMaxSend 4 records 4 and returns 4; the caller has to send the rest from
  // AOffset + 4.
  int32_t n = ALength;
  if (FMaxSend > 0) n = std::min(n, FMaxSend);
  FSent.insert(FSent.end(), ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + n);
  FSendBlocks.push_back(n);
  return n;
}

int32_t TScriptedIOHandler::CheckIOError(int32_t AResult) {
  // Tolerated codes come back as positive numbers, so a reset yields 10054 rather than -1; other
  // codes raise.
  if (AResult != -1) return AResult;
  if (!Tolerated(FLastError)) RaiseIOError(FLastError);
  return FLastError;
}

void TScriptedIOHandler::RaiseIOError(int32_t AError) {
  GlobalStack->RaiseSocketError(AError);
  // The stack always raises; this keeps the promise of never returning.
  throw EIdSocketError(FormatInvariant(u"Socket Error # %d", {AError}), AError);
}

}  // namespace vlk::test
