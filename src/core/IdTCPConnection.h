// The command/response connection: sends a command as one line, reads the
// reply into a reply object and checks its code against the codes the
// caller accepts. It also manages the I/O handler (created here or given by
// the user), the intercept, the greeting and the disconnect sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/IdComponent.h"
#include "core/IdIOHandler.h"
#include "core/IdIntercept.h"
#include "core/IdReply.h"

namespace vlk {

inline constexpr char16_t RSCannotChangeConnectedIOHandler[] = u"Cannot change a connected IOHandler.";
inline constexpr char16_t RSIOHandlerHasDifferentIntercept[] =
    u"The IOHandler already has a different Intercept assigned";

class TIdIOHandlerSocket;

using TNotifyEvent = std::function<void(TObject* ASender)>;

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  // Closes and detaches the handler (freeing a managed one).
  ~TIdTCPConnection() override;

  // Creates Greeting and LastCmdResult of DefaultReplyClass.
  void InitializeComponent() override;

  // ---- Commands
  // Writes AOut and a line end, then reads the reply (GetResponse). An empty
  // AResponse accepts every code; a code outside the list raises the reply's
  // error (EIdReplyRFCError here) after LastCmdResult holds the whole reply.
  // Raises EIdNotConnected without a handler.
  virtual int16_t SendCmd(const String& AOut, const std::vector<int16_t>& AResponse,
                          const IIdTextEncodingPtr& AEncoding = nullptr);
  // A negative AResponse accepts every code.
  int16_t SendCmd(const String& AOut, int16_t AResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  // Compares the code text case-insensitively; an empty AResponse accepts all.
  String SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
  // Raises EIdInvalidCommandCharacter when AOut holds a CR, LF or NUL: a
  // command is one line, and a line break inside an argument would send a
  // second command the caller never asked for. Every command written goes
  // through this check; callers may run it early to refuse a command before
  // the steps that lead up to it.
  static void CheckCommandText(const String& AOut);

  // Reads one reply into LastCmdResult and checks its code.
  virtual int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                              const IIdTextEncodingPtr& AEncoding = nullptr);
  int16_t GetResponse(int16_t AAllowedResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual String GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding = nullptr);

  // Reads lines (empty ones skipped) until the reply's end marker and parses
  // them into LastCmdResult. Read time-outs and closed connections surface
  // from the handler; a failed read leaves LastCmdResult as it was and
  // closes the connection (see ReadReplyLine).
  virtual void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr);
  // Bound on all the lines of one reply together (each line is bounded by
  // the handler): a server that never ends a multi-line reply must not
  // make the client's memory grow without end. Generous enough for a long
  // STAT listing on the control connection.
  static constexpr size_t MaxReplyLength = 16 * 1024 * 1024;
  virtual int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);
  virtual String CheckResponse(const String& AResponse, const String& AAllowedResponse);
  // Bound on the number of lines of one reply (10,000 by default): a reply
  // of short lines costs far more memory per character than its length
  // says, so the length bound alone would let 16 M of line breaks take
  // hundreds of megabytes. Over it, the connection is closed as for an
  // over-long reply (EIdReplyError naming the limit).
  static constexpr int32_t DefaultMaxReplyLines = 10000;
  int32_t MaxReplyLines() const { return FMaxReplyLines; }
  void SetMaxReplyLines(int32_t AValue) { FMaxReplyLines = AValue; }
  // Deadline in ms for one whole reply, counted from the start of its
  // read: a server that sends one line now and then, each within the read
  // time-out, must not hold the caller for ever. 0 (the default) means
  // twice the handler's ReadTimeout (the first line may take a whole
  // ReadTimeout, the rest one more), and no deadline when that is
  // unlimited; TimeoutInfinite means none. Past it the connection is
  // closed and EIdReplyTimeout (an EIdReadTimeout) raised.
  int32_t ReplyTimeout() const { return FReplyTimeout; }
  void SetReplyTimeout(int32_t AValue) { FReplyTimeout = AValue; }
  // What the lines of the reply being read have used of its bounds.
  struct TReplyReading {
    size_t Length = 0;
    int32_t Lines = 0;
    bool HasDeadline = false;
    int32_t TimeoutMS = 0;
    std::chrono::steady_clock::time_point Deadline;
  };
  // The bounds of a reply whose read starts now.
  TReplyReading BeginReply() const;
  // Adds one line of a reply being read; over MaxReplyLength characters or
  // MaxReplyLines lines in all, the connection (which can no longer find
  // the next reply) is closed and EIdReplyError raised.
  void AddReplyLine(TStrings& ALines, TReplyReading& VReading, const String& ALine);
  // Raises LastCmdResult's reply error.
  [[noreturn]] virtual void RaiseExceptionForLastCmdResult();
  // Raises E with LastCmdResult's text lines, each followed by CR LF.
  template <typename E>
  [[noreturn]] void RaiseExceptionForLastCmdResultAs() {
    throw E(FLastCmdResult->Text().Text());
  }

  // ---- Connection state
  // The handler's Connected; false without a handler.
  virtual bool Connected();
  // Says goodbye to the peer (DisconnectNotifyPeer) when asked and
  // connected, then, in every case, closes an open handler between the
  // hsDisconnecting and hsDisconnected reports and fires OnDisconnected.
  virtual void Disconnect(bool ANotifyPeer);
  void Disconnect() { Disconnect(true); }
  // The handler's CheckForDisconnect; without a handler EIdException
  // "Not Connected" when asked to raise.
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

  // ---- Writing
  // Every line with its first "=" replaced by ": ", then an empty line, sent
  // together through the handler's write buffer.
  void WriteHeader(TStrings& AHeader);
  // Dot-stuffed lines and the "." line.
  void WriteRFCStrings(TStrings& AStrings);

  // A new managed handler: of the last registered class derived from
  // ABaseType, or of the default class. EIdException "Cannot change a
  // connected IOHandler." while connected.
  void CreateIOHandler(const TIdIOHandlerClass* ABaseType = nullptr);

  // ---- Properties
  TIdReply* Greeting() const { return FGreeting.get(); }
  // Copies AValue.
  void SetGreeting(const TIdReply& AValue) { FGreeting->Assign(&AValue); }
  TIdReply* LastCmdResult() const { return FLastCmdResult.get(); }
  // The handler's intercept when a handler is assigned.
  virtual TIdConnectionIntercept* Intercept() const;
  virtual void SetIntercept(TIdConnectionIntercept* AValue);
  TIdIOHandler* IOHandler() const { return FIOHandler; }
  // Frees a managed handler it replaces; makes the connection the new
  // handler's WorkTarget and gives it the connection's intercept.
  virtual void SetIOHandler(TIdIOHandler* AValue);
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }
  // The handler when it is a socket handler.
  TIdIOHandlerSocket* Socket() const { return FSocket; }
  const TNotifyEvent& OnDisconnected() const { return FOnDisconnected; }
  void SetOnDisconnected(TNotifyEvent AValue) { FOnDisconnected = std::move(AValue); }

  String ClassName() const override { return u"TIdTCPConnection"; }

 protected:
  virtual void NotifyDisconnected();
  virtual const TIdReplyClass& DefaultReplyClass() const;
  // A hook to rewrite a command before it is sent; nothing here.
  virtual void PrepareCommand(String& AOut);
  // Writes one command line without reading a reply: PrepareCommand, the
  // check of CheckCommandText (nothing is sent when it fails), then the
  // text and CR LF. SendCmd writes through here.
  void WriteCommand(const String& AOut, const IIdTextEncodingPtr& AEncoding = nullptr);
  // One line of a reply (empty lines skipped). A reply that cannot be read
  // whole (time-out, a line over the handler's limit, a broken connection)
  // leaves no way to tell which reply the next bytes belong to, so the
  // connection is closed, its unread input dropped, and the error raised.
  // EIdReplyTimeout once the reply's deadline has passed.
  String ReadReplyLine(const IIdTextEncodingPtr& AEncoding, const TReplyReading& AReading);
  // A hook to say goodbye to the peer; nothing here.
  virtual void DisconnectNotifyPeer();
  // EIdNotConnected "Not Connected" without a handler.
  void RequireIOHandler() const;
  void Notification(TComponent* AComponent, TOperation Operation) override;

  std::unique_ptr<TIdReply> FGreeting;
  TIdConnectionIntercept* FIntercept = nullptr;
  TIdIOHandler* FIOHandler = nullptr;
  int32_t FMaxReplyLines = DefaultMaxReplyLines;
  int32_t FReplyTimeout = 0;
  std::unique_ptr<TIdReply> FLastCmdResult;
  bool FManagedIOHandler = false;
  TNotifyEvent FOnDisconnected;
  TIdIOHandlerSocket* FSocket = nullptr;
  const TIdReplyClass* FReplyClass = nullptr;
};

}  // namespace vlk
