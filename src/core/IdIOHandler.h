// The transport-independent half of every connection: an input buffer filled
// from an abstract data source, with blocking reads of lines, byte runs,
// numbers, characters and streams on top of it; the write family with
// optional write buffering and the direct send loop; progress reporting and
// the connection intercept chain. A concrete handler supplies the data
// source (ReceiveFromSource, SendToTarget, Readable and the checks).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/IdBuffer.h"
#include "core/IdComponent.h"
#include "core/IdIntercept.h"
#include "global/IdGlobal.h"
#include "platform/rtl/StringLists.h"
#include "stack/IdStackConsts.h"

namespace vlk {

// Time-outs in milliseconds: the owner's default, and no limit.
inline constexpr int32_t TimeoutDefault = IdTimeoutDefault;
inline constexpr int32_t TimeoutInfinite = IdTimeoutInfinite;
inline constexpr int32_t MaxInt = 2147483647;

enum TIdMaxLineAction { maException, maSplit };

inline constexpr int32_t IdMaxLineLengthDefault = 16384;
// Bytes given to the socket per send, chunk of stream writes: large enough
// that a fast transfer costs few system calls and few progress events,
// small enough to stay a fraction of a process's memory.
inline constexpr int32_t IdDefaultBufferSize = 256 * 1024;
// Bytes asked of the source per receive and chunk of stream reads. Larger
// than the write chunk: a long read wakes once per half chunk, and every
// wake-up costs a loopback or local sender a pause. Measured on loopback
// against 256 KiB: 1 GiB into a counting stream 20 to 30% faster, into a
// file 15% faster with a tenth to a fifth less CPU; 1 MiB gained no more.
inline constexpr int32_t IdDefaultRecvBufferSize = 512 * 1024;

class TIdIOHandler;

// An I/O handler class passed as a value: its name, its base class and how
// to make one (nullptr for abstract classes).
class TIdIOHandlerClass {
 public:
  using TFactory = TIdIOHandler* (*)(TComponent* AOwner);
  TIdIOHandlerClass(String AName, const TIdIOHandlerClass* AParent, TFactory AFactory)
      : FName(std::move(AName)), FParent(AParent), FFactory(AFactory) {}
  const String& ClassName() const { return FName; }
  const TIdIOHandlerClass* Parent() const { return FParent; }
  // True for this class itself and every class derived from ABase.
  bool InheritsFrom(const TIdIOHandlerClass& ABase) const;
  // A new handler owned by AOwner (without an owner the caller owns it).
  // Raises EAbstractError for an abstract class.
  TIdIOHandler* Create(TComponent* AOwner) const;

 private:
  String FName;
  const TIdIOHandlerClass* FParent;
  TFactory FFactory;
};

// The factory for a concrete handler class T.
template <typename T>
TIdIOHandler* MakeIOHandlerOf(TComponent* AOwner) {
  if (AOwner != nullptr) return CreateOwned<T>(*AOwner);
  return Create<T>().release();
}

class TIdIOHandler : public TIdComponent {
 public:
  explicit TIdIOHandler(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  ~TIdIOHandler() override;

  void InitializeComponent() override;
  static const TIdIOHandlerClass& ClassType();

  // ---- Class registry
  // AClass becomes the class MakeDefaultIOHandler creates, and is registered.
  static void SetDefaultClass(const TIdIOHandlerClass& AClass);
  static void RegisterIOHandler(const TIdIOHandlerClass& AClass);
  static const TIdIOHandlerClass* DefaultIOHandlerClass();
  static std::vector<const TIdIOHandlerClass*> RegisteredIOHandlerClasses();
  // A handler of the default class owned by AOwner (the caller owns it when
  // AOwner is nullptr).
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
  // A handler (without owner) of the last registered class that is ABaseType
  // or derives from it; EIdException "No IOHandler of type %s is installed."
  static std::unique_ptr<TIdIOHandler> MakeIOHandler(const TIdIOHandlerClass& ABaseType);

  // ---- Life cycle
  virtual void Open();
  // Tells the intercept chain; the handler is closed even if that raises.
  virtual void Close();
  virtual void CloseGracefully() { FClosedGracefully = true; }
  virtual void AfterAccept() {}
  // False when not open, or when the peer closed and all input was read.
  virtual bool Connected();
  // See the concrete handler: raises EIdConnClosedGracefully when the
  // connection is gone and (AIgnoreBuffer or) no unread input is left.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) = 0;
  virtual bool CheckForDataOnSource(int32_t ATimeout = 0);
  // Waits up to AMSec for data (TimeoutInfinite: no limit); the base answers
  // false at once.
  virtual bool Readable(int32_t AMSec = TimeoutDefault);

  // ---- Reading
  void ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend = true);
  uint8_t ReadByte();
  uint16_t ReadWord(bool AConvert = true);
  int16_t ReadSmallInt(bool AConvert = true);
  uint32_t ReadLongWord(bool AConvert = true);
  int32_t ReadLongInt(bool AConvert = true);
  int64_t ReadInt64(bool AConvert = true);
  Char ReadChar(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadString(int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void ReadStrings(TStrings& ADest, int32_t AReadLinesCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);

  // A line ended by LF (a CR right before it is dropped). On a time-out the
  // result is empty and ReadLnTimedout is set; no exception.
  String ReadLn(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual String ReadLn(const String& ATerminator, int32_t ATimeout, int32_t AMaxLineLength = -1,
                        const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim = u".",
                   const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String ReadLnSplit(bool& AWasSplit, const String& ATerminator = u"\n", int32_t ATimeout = TimeoutDefault,
                     int32_t AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Skips empty lines; raises EIdReadTimeout on a time-out and
  // EIdReadLnWaitMaxAttemptsExceeded after AFailCount empty lines.
  virtual String ReadLnWait(int32_t AFailCount = MaxInt, const IIdTextEncodingPtr& AByteEncoding = nullptr);

  // AByteCount bytes into AStream (-1 with AReadUntilDisconnect: everything
  // until the peer closes; -1 without it: a length read first). One
  // OnWorkBegin, one OnWork per extraction from the input buffer, and
  // OnWorkEnd also on error; the stream is cut at its final position.
  virtual void ReadStream(TStream& AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
  void Discard(int64_t AByteCount);
  void DiscardAll();

  void Capture(TStream& ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStream& ADest, const String& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStream& ADest, int32_t& VLineCount, const String& ADelim = u".", bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings& ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings& ADest, const String& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings& ADest, int32_t& VLineCount, const String& ADelim = u".", bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);

  String WaitFor(const String& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr, int32_t ATimeout = TimeoutDefault);
  virtual String InputLn(const String& AMask = String(), bool AEcho = true, int32_t ATabWidth = 8,
                         int32_t AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual String AllData(const IIdTextEncodingPtr& AByteEncoding = nullptr);

  bool InputBufferIsEmpty() const { return FInputBuffer->Size() == 0; }
  String InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void InputBufferToStream(TStream& AStream, int32_t AByteCount = -1);

  // ---- Writing
  virtual void Write(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
  virtual void Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Write(Char AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Write(uint8_t AValue);
  void Write(uint16_t AValue, bool AConvert = true);
  void Write(int16_t AValue, bool AConvert = true);
  void Write(uint32_t AValue, bool AConvert = true);
  void Write(int32_t AValue, bool AConvert = true);
  void Write(int64_t AValue, bool AConvert = true);
  virtual void Write(TStrings& AValue, bool AWriteLinesCount = false,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ASize < 0: the rest from the position; 0: the whole stream.
  virtual void Write(TStream& AStream, int64_t ASize = 0, bool AWriteByteCount = false);
  void WriteLn(const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual void WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual void WriteLnRFC(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void WriteRFCStrings(TStrings& AStrings, bool AWriteTerminator = true,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
  virtual int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false);

  virtual void WriteBufferOpen(int32_t AThreshold);
  void WriteBufferOpen() { WriteBufferOpen(-1); }
  virtual void WriteBufferFlush(int32_t AByteCount);
  void WriteBufferFlush() { WriteBufferFlush(-1); }
  virtual void WriteBufferClose();
  virtual void WriteBufferCancel();
  virtual void WriteBufferClear();
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // The send loop: through the intercept chain, then to the data target.
  void WriteDirect(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);

  // ---- Properties
  virtual String Destination() const { return FDestination; }
  virtual void SetDestination(const String& AValue) { FDestination = AValue; }
  const String& Host() const { return FHost; }
  virtual void SetHost(const String& AValue) { FHost = AValue; }
  int32_t Port() const { return FPort; }
  virtual void SetPort(int32_t AValue) { FPort = AValue; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* AValue);
  int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int32_t AValue) { FMaxLineLength = AValue; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
  int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int32_t AValue) { FRecvBufferSize = AValue; }
  int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t AValue) { FSendBufferSize = AValue; }
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }
  bool ClosedGracefully() const { return FClosedGracefully; }
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool AValue) { FLargeStream = AValue; }
  int32_t MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(int32_t AValue) { FMaxCapturedLines = AValue; }
  bool Opened() const { return FOpened; }
  int32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(int32_t AValue) { FReadTimeOut = AValue; }
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  // nullptr stores the system default encoding.
  void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);

  String ClassName() const override { return u"TIdIOHandler"; }

 protected:
  // Receives at most VBuffer.size() bytes into VBuffer: the count, 0 when
  // the peer closed, negative on error.
  virtual int32_t ReceiveFromSource(TIdBytes& VBuffer) = 0;
  // ReceiveFromSource straight into ABuffer (the input buffer's free
  // storage). This version goes through a block of its own and copies; a
  // source that can receive into any memory overrides it.
  virtual int32_t ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength);
  // Whether ReceiveFromSource answers at once when nothing has arrived (a
  // negative count whose code is the would-block code, 10035) instead of
  // waiting. Such a source is asked first, and Readable waits only after it
  // had nothing: while data flows a read costs one receive and no wait.
  virtual bool ReceivesWithoutWaiting() { return false; }
  // Asks the source to wake read waits only once about ABytes have arrived
  // (TIdSocketHandle::SetReceiveLowWater); 0 turns it off. Nothing here.
  virtual void SetReceiveLowWater(int32_t ABytes) { (void)ABytes; }
  // Bytes moved between the source and a file inside the kernel (a stream
  // read into a file, a stream written from one), with the results of
  // TIdSocketHandle::ReceiveToFile and SendFromFile; AFile is the file's
  // descriptor or handle. This version cannot (IdFileMoveNotOffered), and
  // then the bytes go through memory as usual.
  virtual int32_t ReceiveFromSourceToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError);
  virtual int32_t SendToTargetFromFile(intptr_t AFile, int32_t ALength, int32_t& VFileError);
  // The wait a time-out stands for: TimeoutDefault means ReadTimeout, and a
  // ReadTimeout of -1 or 0 means no limit (TimeoutInfinite).
  int32_t ResolveTimeout(int32_t ATimeout) const;
  // Sends up to ALength bytes of ABuffer from AOffset: the count sent, or
  // negative on error.
  virtual int32_t SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;
  virtual bool HasSource() = 0;
  // The platform error code of a negative result; raises at once for codes
  // the concrete handler does not tolerate.
  virtual int32_t CheckIOError(int32_t AResult) = 0;
  [[noreturn]] virtual void RaiseIOError(int32_t AError) = 0;
  virtual void CaptureLines(TObject* ADest, int32_t& VLineCount, const IIdTextEncodingPtr& AByteEncoding,
                            bool AUsesDotTransparency, const String& ADelim);

  // Reads once from the source into the input buffer: the bytes added, 0
  // when the peer closed, -1 on a time-out that does not raise.
  int32_t FillInputBuffer(bool ARaiseExceptionIfDisconnected = true, int32_t ATimeout = TimeoutDefault,
                          bool ARaiseExceptionOnTimeout = true);
  [[noreturn]] void RaiseClosedGracefully();
  // Fills the input buffer until it holds AByteCount bytes; raises on a
  // time-out or when the connection is gone. With AExactly no receive asks
  // for more than is still missing, so the buffer ends holding exactly
  // AByteCount bytes and a chunk read leaves nothing behind to move.
  void WaitForInput(int32_t AByteCount, bool AExactly = false);
  // The removal notification of the input buffer: every extraction counts
  // as read progress.
  void InputBytesConsumed(TObject* ASender, int32_t ABytes);
  IIdTextEncodingPtr ResolveEncoding(const IIdTextEncodingPtr& AByteEncoding) const;

  void Notification(TComponent* AComponent, TOperation Operation) override;

  bool FLargeStream = false;
  bool FClosedGracefully = false;
  int32_t FConnectTimeout = 0;
  String FDestination;
  String FHost;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  TIdConnectionIntercept* FIntercept = nullptr;
  int32_t FMaxCapturedLines = -1;
  TIdMaxLineAction FMaxLineAction = maException;
  int32_t FMaxLineLength = IdMaxLineLengthDefault;
  bool FOpened = false;
  int32_t FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  int32_t FReadTimeOut = TimeoutDefault;
  int32_t FRecvBufferSize = IdDefaultRecvBufferSize;
  int32_t FSendBufferSize = IdDefaultBufferSize;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
  int32_t FWriteBufferThreshold = 0;
  IIdTextEncodingPtr FDefStringEncoding;

 private:
  // The rest of a stream read (VSize left, or until the peer closes) moved
  // straight into the file; the same progress events, errors and ending as
  // through the input buffer. False when the source cannot move bytes into
  // this file: the rest (VSize) then goes through memory.
  bool ReadStreamIntoFile(THandleStream& AFile, int64_t& VSize, bool AUntilDisconnect, int32_t AChunk);
  // The stream write of VSize bytes from a file by the kernel; false when
  // the target cannot send from this file: the rest (VSize) then goes
  // through memory.
  bool WriteStreamFromFile(THandleStream& AFile, int64_t& VSize);
  // The error handling of a failed send or receive: the handler closes,
  // except after a time-out, and the socket error is raised.
  [[noreturn]] void RaiseSendError(int32_t AResult);

  // Reused between receives so a read does not allocate a fresh block.
  TIdBytes FReceiveBlock;
  // While positive, no receive asks for more than this (WaitForInput).
  int32_t FReceiveLimit = 0;
  // The receive error that closed the handler (0: none, or the peer closed
  // properly), so a read until disconnect can tell a cut from an end.
  int32_t FReceiveErrorOnClose = 0;
};

}  // namespace vlk
