/*
 * Runs a command/response conversation over a replaceable I/O handler. SendCmd writes one checked
 * line through WriteCommand, then GetResponse lets GetInternalResponse collect lines up to the end
 * marker, store them in FLastCmdResult and compare the code with what the caller accepts.
 * BeginReply fixes the limits for that loop; ReadReplyLine and AddReplyLine enforce them and close
 * the connection when a reply cannot be finished. SetIOHandler, SetIntercept and Notification keep
 * the handler, socket and intercept pointers and the managed flag in step. InitializeComponent has
 * to run before the first command, because it creates the reply objects.
 */
#include "core/IdTCPConnection.h"

#include <algorithm>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdReplyRFC.h"
#include "core/IdResourceStringsCore.h"
#include "global/IdGlobal.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

TIdTCPConnection::~TIdTCPConnection() {
  if (FIOHandler != nullptr) {
    try {
      FIOHandler->Close();
    } catch (...) {
      // Nothing can be reported from a destructor; the handler is closed.
    }
    // Frees a managed handler or just detaches one the user owns. Inside a destructor the call
    // resolves to this class's SetIOHandler, so an override in a descendant does not run here.
    SetIOHandler(nullptr);
  }
}

void TIdTCPConnection::InitializeComponent() {
  TIdComponent::InitializeComponent();
  // DefaultReplyClass is virtual, so a descendant chooses the class of both reply objects by
  // overriding it.
  FReplyClass = &DefaultReplyClass();
  FGreeting = FReplyClass->CreateWithReplyTexts(nullptr, nullptr);
  FLastCmdResult = FReplyClass->CreateWithReplyTexts(nullptr, nullptr);
}

const TIdReplyClass& TIdTCPConnection::DefaultReplyClass() const { return TIdReplyRFC::ClassType(); }

// ---------------------------------------------------------------------------
// Commands

int16_t TIdTCPConnection::SendCmd(const String& AOut, const std::vector<int16_t>& AResponse,
                                  const IIdTextEncodingPtr& AEncoding) {
  WriteCommand(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

int16_t TIdTCPConnection::SendCmd(const String& AOut, int16_t AResponse, const IIdTextEncodingPtr& AEncoding) {
  // The single code becomes a list for the virtual overload: -1 gives an empty list, which accepts
  // every code, and 250 gives {250}.
  if (AResponse < 0) return SendCmd(AOut, std::vector<int16_t>{}, AEncoding);
  return SendCmd(AOut, std::vector<int16_t>{AResponse}, AEncoding);
}

String TIdTCPConnection::SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding) {
  WriteCommand(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

void TIdTCPConnection::CheckCommandText(const String& AOut) {
  for (const Char c : AOut) {
    if (c == u'\r' || c == u'\n' || c == u'\0') throw EIdInvalidCommandCharacter(RSInvalidCommandCharacter);
  }
}

void TIdTCPConnection::WriteCommand(const String& AOut, const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  // PrepareCommand edits its argument in place, so it works on a copy of the caller's text.
  String out = AOut;
  PrepareCommand(out);
  // The check comes after the hook so that text added by PrepareCommand is covered too, and before
  // WriteLn so that a refused command sends nothing.
  CheckCommandText(out);
  FIOHandler->WriteLn(out, AEncoding);
}

int16_t TIdTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                      const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  // FLastCmdResult is already filled at this point, so a caller that catches the error for an
  // unexpected code can still inspect the reply.
  return CheckResponse(static_cast<int16_t>(FLastCmdResult->NumericCode()), AAllowedResponses);
}

int16_t TIdTCPConnection::GetResponse(int16_t AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  if (AAllowedResponse < 0) return GetResponse(std::vector<int16_t>{}, AEncoding);
  return GetResponse(std::vector<int16_t>{AAllowedResponse}, AEncoding);
}

String TIdTCPConnection::GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(FLastCmdResult->Code(), AAllowedResponse);
}

void TIdTCPConnection::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  TStringList lines;
  TReplyReading reading = BeginReply();
  for (;;) {
    const String line = ReadReplyLine(AEncoding, reading);
    // The line is counted before the end-marker test, so the closing line also falls under the
    // limits.
    AddReplyLine(lines, reading, line);
    if (FLastCmdResult->IsEndMarker(line)) break;
  }
  // Stored only once the whole reply is in; an exception in the loop leaves the previous result
  // untouched.
  FLastCmdResult->SetFormattedReply(lines);
}

TIdTCPConnection::TReplyReading TIdTCPConnection::BeginReply() const {
  TReplyReading r;
  // A read time-out of 30000 ms gives a reply deadline of 60000 ms. Above MaxInt / 2 doubling
  // would overflow, so the value is capped at MaxInt. Without a handler there is no read time-out
  // to double and so no deadline.
  int32_t timeout = FReplyTimeout;
  if (timeout == 0) {
    const int32_t read = FIOHandler != nullptr ? FIOHandler->ReadTimeout() : 0;
    // -1 and 0 are no read limit at all; nor is there one for the reply then.
    timeout = read > 0 ? (read > MaxInt / 2 ? MaxInt : read * 2) : TimeoutInfinite;
  }
  // A negative FReplyTimeout gets past the zero test above and ends here without a deadline.
  if (timeout > 0) {
    r.HasDeadline = true;
    r.TimeoutMS = timeout;
    r.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  }
  return r;
}

String TIdTCPConnection::ReadReplyLine(const IIdTextEncodingPtr& AEncoding, const TReplyReading& AReading) {
  RequireIOHandler();
  try {
    // Empty lines are skipped, but they too count against the deadline.
    for (;;) {
      // Without a deadline the handler is given TimeoutDefault. With one, each wait is the shorter
      // of the time left and the read time-out: with 5000 ms left and a read time-out of 2000 the
      // wait is 2000, with 500 left it is 500.
      int32_t wait = TimeoutDefault;
      bool deadlineBound = false;
      if (AReading.HasDeadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(AReading.Deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) throw EIdReplyTimeout(FormatInvariant(RSReplyTimeout, {AReading.TimeoutMS}));
        const int32_t read = FIOHandler->ReadTimeout();
        // Remembers which limit set the wait, because that decides which exception a time-out
        // raises below.
        deadlineBound = read <= 0 || left < read;
        // The cast cannot lose anything: the time left is at most the int32_t time-out the
        // deadline was built from.
        wait = deadlineBound ? static_cast<int32_t>(left) : read;
      }
      // Reading stops at LF, and Trim removes the CR before it. A line of nothing but blanks
      // therefore counts as empty as well.
      String line = Trim(FIOHandler->ReadLn(u"\n", wait, -1, AEncoding));
      if (!line.empty()) return line;
      if (FIOHandler->ReadLnTimedout()) {
        if (deadlineBound) throw EIdReplyTimeout(FormatInvariant(RSReplyTimeout, {AReading.TimeoutMS}));
        throw EIdReadTimeout(RSReadTimeout);
      }
    }
  } catch (const EIdException&) {
    try {
      // No goodbye is sent, since its answer could not be told apart from the rest of the broken
      // reply.
      Disconnect(false);
    } catch (const std::exception&) {
      // The read's own failure is the one to report.
    }
    if (FIOHandler != nullptr) FIOHandler->InputBuffer()->Clear();
    // Rethrows the read's exception, not one swallowed from Disconnect, because the inner handler
    // has already ended.
    throw;
  }
}

void TIdTCPConnection::AddReplyLine(TStrings& ALines, TReplyReading& VReading, const String& ALine) {
  // The 2 stands for the line end that was stripped on reading, so a line of 3 characters uses 5.
  VReading.Length += ALine.size() + 2;
  ++VReading.Lines;
  const bool tooLong = VReading.Length > MaxReplyLength;
  if (tooLong || (FMaxReplyLines > 0 && VReading.Lines > FMaxReplyLines)) {
    Disconnect(false);
    // What is left of the reply is of no use either.
    if (FIOHandler != nullptr) FIOHandler->InputBuffer()->Clear();
    if (tooLong) throw EIdReplyError(FormatInvariant(RSReplyTooLong, {static_cast<int32_t>(MaxReplyLength)}));
    throw EIdReplyError(FormatInvariant(RSReplyTooManyLines, {FMaxReplyLines}));
  }
  ALines.Add(ALine);
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
  if (!AAllowedResponses.empty() &&
      std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) == AAllowedResponses.end())
    RaiseExceptionForLastCmdResult();
  return AResponse;
}

String TIdTCPConnection::CheckResponse(const String& AResponse, const String& AAllowedResponse) {
  if (!AAllowedResponse.empty() && !TextEqualsIgnoreCase(AResponse, AAllowedResponse)) RaiseExceptionForLastCmdResult();
  return AResponse;
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() {
  FLastCmdResult->RaiseReplyError();
  // Only a reply class whose RaiseReplyError returns gets here.
  throw EIdReplyError(FLastCmdResult->Text().Text());
}

void TIdTCPConnection::PrepareCommand(String&) {}

// ---------------------------------------------------------------------------
// Connection state

bool TIdTCPConnection::Connected() { return FIOHandler != nullptr && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  // The handler is closed whether saying goodbye worked or not.
  const auto closeHandler = ScopeExit([this] {
    // Tests Opened rather than Connected, so a handler whose peer has gone still gets closed. When
    // nothing is open, there are no status reports and no OnDisconnected event.
    if (FIOHandler == nullptr || !FIOHandler->Opened()) return;
    ReportStatus(hsDisconnecting);
    FIOHandler->Close();
    NotifyDisconnected();
    ReportStatus(hsDisconnected);
  });
  // The goodbye needs a live connection, so it runs before the scope ends and closeHandler fires.
  if (ANotifyPeer && Connected()) DisconnectNotifyPeer();
}

void TIdTCPConnection::DisconnectNotifyPeer() {}

void TIdTCPConnection::NotifyDisconnected() {
  if (FOnDisconnected) FOnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler != nullptr)
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  else if (ARaiseExceptionIfDisconnected)
    throw EIdException(RSNotConnected);
}

void TIdTCPConnection::RequireIOHandler() const {
  if (FIOHandler == nullptr) throw EIdNotConnected(RSNotConnected);
}

// ---------------------------------------------------------------------------
// Writing

void TIdTCPConnection::WriteHeader(TStrings& AHeader) {
  RequireIOHandler();
  // When the caller is already buffering, the lines simply join that buffer, and closing or
  // cancelling it stays the caller's job.
  const bool ownBracket = !FIOHandler->WriteBufferingActive();
  if (ownBracket) FIOHandler->WriteBufferOpen();
  try {
    for (int32_t i = 0; i < AHeader.Count(); ++i) {
      String line = AHeader.Strings(i);
      // Only the first "=" is replaced, so "X=a=b" is sent as "X: a=b". A line without one goes
      // out unchanged.
      const size_t eq = line.find(u'=');
      if (eq != String::npos) line.replace(eq, 1, u": ");
      FIOHandler->WriteLn(line);
    }
    FIOHandler->WriteLn();
    if (ownBracket) FIOHandler->WriteBufferClose();
  } catch (...) {
    // Drops the partly built header instead of leaving the write buffer open.
    if (ownBracket) FIOHandler->WriteBufferCancel();
    throw;
  }
}

void TIdTCPConnection::WriteRFCStrings(TStrings& AStrings) {
  RequireIOHandler();
  FIOHandler->WriteRFCStrings(AStrings, true);
}

void TIdTCPConnection::CreateIOHandler(const TIdIOHandlerClass* ABaseType) {
  if (Connected()) throw EIdException(RSCannotChangeConnectedIOHandler);
  if (ABaseType != nullptr) {
    TIdIOHandler* handler = TIdIOHandler::MakeIOHandler(*ABaseType).release();
    // Owned by the connection so that it is freed even if the assignment fails.
    InsertComponent(handler);
    SetIOHandler(handler);
  } else {
    // The default class must be registered before MakeDefaultIOHandler asks for it.
    RegisterIOHandlerStackAsDefault();
    SetIOHandler(TIdIOHandler::MakeDefaultIOHandler(this));
  }
  // Must follow SetIOHandler, which resets the flag to false; set earlier, it would be lost and
  // the new handler would not be freed on replacement.
  FManagedIOHandler = true;
}

// ---------------------------------------------------------------------------
// Handler and intercept

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
  return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  if (FIOHandler != nullptr && FIOHandler->Intercept() != nullptr && FIOHandler->Intercept() != AValue)
    throw EIdException(RSIOHandlerHasDifferentIntercept);
  // Free notifications follow the pointer, so that Notification can clear FIntercept when the
  // intercept is destroyed first.
  if (FIntercept != nullptr) FIntercept->RemoveFreeNotification(this);
  FIntercept = AValue;
  if (FIntercept != nullptr) FIntercept->FreeNotification(this);
  if (FIOHandler != nullptr) FIOHandler->SetIntercept(FIntercept);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
  // Assigning the current handler again must not go further, or a managed handler would be freed
  // and then stored.
  if (AValue == FIOHandler) return;
  // Checked before anything changes, so a refused handler leaves the current one in place.
  if (AValue != nullptr && FIntercept != nullptr && AValue->Intercept() != nullptr && AValue->Intercept() != FIntercept)
    throw EIdException(RSIOHandlerHasDifferentIntercept);
  if (FManagedIOHandler && FIOHandler != nullptr) {
    // Freeing it clears FIOHandler, FSocket and the managed flag (Notification).
    TComponent::Destroy(FIOHandler);
  }
  FManagedIOHandler = false;
  FSocket = nullptr;
  // Reached with a handler only when it was not managed; that one is detached and left alive for
  // its owner.
  if (FIOHandler != nullptr) {
    FIOHandler->SetWorkTarget(nullptr);
    FIOHandler->RemoveFreeNotification(this);
  }
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
    AValue->SetWorkTarget(this);
    // Without an intercept of its own, the connection leaves the handler's intercept alone.
    if (FIntercept != nullptr) AValue->SetIntercept(FIntercept);
    // Null for a handler that is not a socket handler, so users of FSocket have to test it.
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
  }
  FIOHandler = AValue;
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove) {
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FIOHandler) {
      // Clearing all three together stops SetIOHandler from touching a handler that has just been
      // freed.
      FIOHandler = nullptr;
      FSocket = nullptr;
      FManagedIOHandler = false;
    }
  }
  TIdComponent::Notification(AComponent, Operation);
}

}  // namespace vlk
