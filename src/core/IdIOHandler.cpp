/*
 * Moves bytes between a connection and its callers through an input buffer and an optional write
 * buffer, and builds typed values, lines, streams and captures on top. Reads draw on
 * FillInputBuffer, which waits, receives a block, runs it through the intercept and records closes
 * in FClosedGracefully and FReceiveErrorOnClose; file streams may bypass the buffer. Writes end in
 * WriteDirect or, for file streams, in SendToTargetFromFile. InitializeComponent must run first
 * because it creates the input buffer, and Open must precede transfers because it sets FOpened. A
 * mutex-guarded registry picks the handler class to create.
 */
#include "core/IdIOHandler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/IdAntiFreezeBase.h"
#include "core/IdExceptionCore.h"
#include "core/IdResourceStringsCore.h"
#include "global/IdResourceStrings.h"
#include "global/IdStream.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/ScopeExit.h"
#include "stack/IdStackConsts.h"

namespace vlk {

namespace {

// Lock guards both fields. The class descriptors are held by address and not owned, so a
// registered one must outlive its use here. The order of Registered matters, since MakeIOHandler
// searches it from the end.
struct TRegistry {
  std::mutex Lock;
  const TIdIOHandlerClass* Default = nullptr;
  std::vector<const TIdIOHandlerClass*> Registered;
};

// The function-local static is built on first use, so a class can register itself from another
// unit's static initializer without depending on initialization order.
TRegistry& Registry() {
  static TRegistry r;
  return r;
}

// Fills from the last byte backwards, so the most significant byte comes first: 0x1234 with width
// 2 gives 12 34. Bits above the width are dropped.
TIdBytes NetworkBytes(uint64_t AValue, int AWidth) {
  TIdBytes b(static_cast<size_t>(AWidth));
  for (int i = AWidth - 1; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(AValue & 0xFF);
    AValue >>= 8;
  }
  return b;
}

// Puts the least significant byte first whatever the processor's own order: 0x1234 with width 2
// gives 34 12.
TIdBytes HostBytes(uint64_t AValue, int AWidth) {
  TIdBytes b(static_cast<size_t>(AWidth));
  for (int i = 0; i < AWidth; ++i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(AValue & 0xFF);
    AValue >>= 8;
  }
  return b;
}

// Inverse of the two functions above: the bytes 12 34 give 0x1234 with AConvert and 0x3412
// without. More than eight bytes would shift the earliest ones out of the result.
uint64_t FromBytes(const TIdBytes& ABytes, bool AConvert) {
  uint64_t v = 0;
  if (AConvert) {
    for (uint8_t b : ABytes) v = (v << 8) | b;
  } else {
    for (size_t i = ABytes.size(); i-- > 0;) v = (v << 8) | ABytes[i];
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class registry

bool TIdIOHandlerClass::InheritsFrom(const TIdIOHandlerClass& ABase) const {
  // The walk starts at this class, so a class counts as inheriting from itself. Classes are
  // compared by address, which requires a single descriptor object per class.
  for (const TIdIOHandlerClass* c = this; c != nullptr; c = c->FParent)
    if (c == &ABase) return true;
  return false;
}

TIdIOHandler* TIdIOHandlerClass::Create(TComponent* AOwner) const {
  // A descriptor without a factory stands for an abstract class, as the one of TIdIOHandler itself
  // does; the check keeps a null function pointer from being called.
  if (FFactory == nullptr) AbstractError();
  return FFactory(AOwner);
}

const TIdIOHandlerClass& TIdIOHandler::ClassType() {
  // No parent, so the InheritsFrom walk ends here, and no factory, so the base cannot be created
  // through its descriptor.
  static const TIdIOHandlerClass type(u"TIdIOHandler", nullptr, nullptr);
  return type;
}

void TIdIOHandler::SetDefaultClass(const TIdIOHandlerClass& AClass) {
  {
    // The inner scope gives the lock back before RegisterIOHandler takes it again; std::mutex is
    // not recursive, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> g(Registry().Lock);
    Registry().Default = &AClass;
  }
  RegisterIOHandler(AClass);
}

void TIdIOHandler::RegisterIOHandler(const TIdIOHandlerClass& AClass) {
  std::lock_guard<std::mutex> g(Registry().Lock);
  auto& list = Registry().Registered;
  // Registering a class twice keeps its first position, so it does not move up in the search order
  // of MakeIOHandler.
  if (std::find(list.begin(), list.end(), &AClass) == list.end()) list.push_back(&AClass);
}

const TIdIOHandlerClass* TIdIOHandler::DefaultIOHandlerClass() {
  std::lock_guard<std::mutex> g(Registry().Lock);
  return Registry().Default;
}

std::vector<const TIdIOHandlerClass*> TIdIOHandler::RegisteredIOHandlerClasses() {
  // The list is returned as a copy made under the lock, so callers can walk it and run factories
  // without holding the lock.
  std::lock_guard<std::mutex> g(Registry().Lock);
  return Registry().Registered;
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  const TIdIOHandlerClass* c = DefaultIOHandlerClass();
  if (c == nullptr) throw EIdException(FormatInvariant(RSIOHandlerTypeNotInstalled, {ClassType().ClassName()}));
  return c->Create(AOwner);
}

std::unique_ptr<TIdIOHandler> TIdIOHandler::MakeIOHandler(const TIdIOHandlerClass& ABaseType) {
  const auto classes = RegisteredIOHandlerClasses();
  // Newest registration first, so a class registered later wins over an earlier one that also
  // inherits from ABaseType. The default class gets no preference here.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it)
    if ((*it)->InheritsFrom(ABaseType)) return std::unique_ptr<TIdIOHandler>((*it)->Create(nullptr));
  throw EIdException(FormatInvariant(RSIOHandlerTypeNotInstalled, {ABaseType.ClassName()}));
}

// ---------------------------------------------------------------------------
// Life cycle

TIdIOHandler::~TIdIOHandler() {
  // A call from a destructor cannot reach an override in a derived class, so a derived handler has
  // to release its own connection in its own destructor.
  try {
    Close();
  } catch (...) {
    // A destructor must not raise; the handler is closed either way.
  }
  FInputBuffer.reset();
  FWriteBuffer.reset();
}

void TIdIOHandler::InitializeComponent() {
  TIdComponent::InitializeComponent();
  FLargeStream = false;
  FClosedGracefully = false;
  FConnectTimeout = 0;
  // A value of zero or less switches the limit off, since CaptureLines tests it only when it is
  // positive.
  FMaxCapturedLines = -1;
  FMaxLineAction = maException;
  FMaxLineLength = IdMaxLineLengthDefault;
  FOpened = false;
  FPort = 0;
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  FReadTimeOut = TimeoutDefault;
  FRecvBufferSize = IdDefaultRecvBufferSize;
  FSendBufferSize = IdDefaultBufferSize;
  FWriteBufferThreshold = 0;
  // Read progress is tied to the buffer reporting bytes as consumed, not to their arrival. Code
  // that moves bytes past this buffer, such as ReadStreamIntoFile, therefore has to call DoWork
  // itself.
  FInputBuffer =
      std::make_unique<TIdBuffer>([this](TObject* ASender, int32_t ABytes) { InputBytesConsumed(ASender, ABytes); });
  FDefStringEncoding = ASCIITextEncoding();
}

void TIdIOHandler::Open() {
  // The handler counts as closed while leftovers of an earlier connection are dropped; FOpened is
  // set last, once the flags and both buffers are fresh.
  FOpened = false;
  FReceiveErrorOnClose = 0;
  FClosedGracefully = false;
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

void TIdIOHandler::Close() {
  // Runs even when the intercept's Disconnect raises, so the handler ends up closed on every path.
  // The input buffer is left alone, which keeps bytes that already arrived readable after a close.
  const auto cleanup = ScopeExit([this] {
    FOpened = false;
    WriteBufferClear();
  });
  if (FIntercept != nullptr) FIntercept->Disconnect();
}

bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  // A close by the peer counts only once the input is used up: with 10 unread bytes an open
  // handler still answers true, and after they are read it answers false.
  return FOpened && !(FClosedGracefully && FInputBuffer->Size() == 0);
}

// The base has no source to poll. A handler with a real source must override this, or each wait in
// FillInputBuffer ends as a time-out.
bool TIdIOHandler::Readable(int32_t) { return false; }

bool TIdIOHandler::CheckForDataOnSource(int32_t ATimeout) {
  // Taken before Connected, because that check may itself bring input into the buffer in a derived
  // handler; such bytes count as data found and spare the wait below.
  const int32_t before = FInputBuffer->Size();
  if (!Connected()) return false;
  if (FInputBuffer->Size() > before) return true;
  return FillInputBuffer(false, ATimeout, false) > 0;
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  // The intercept is not owned. The notification link is what lets Notification clear the pointer
  // when the intercept is destroyed, so it has to move along with the pointer.
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept != nullptr) FreeNotification(FIntercept);
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TIdComponent::Notification(AComponent, Operation);
}

void TIdIOHandler::SetDefStringEncoding(const IIdTextEncodingPtr& AValue) {
  // A null value selects DefaultTextEncoding, not the ASCII encoding that InitializeComponent
  // starts with.
  FDefStringEncoding = AValue ? AValue : DefaultTextEncoding();
}

IIdTextEncodingPtr TIdIOHandler::ResolveEncoding(const IIdTextEncodingPtr& AByteEncoding) const {
  // The encoding given with the call wins, then the handler's default, then ASCII, so callers get
  // an encoding even before the default is set.
  if (AByteEncoding) return AByteEncoding;
  if (FDefStringEncoding) return FDefStringEncoding;
  return ASCIITextEncoding();
}

void TIdIOHandler::InputBytesConsumed(TObject*, int32_t ABytes) { DoWork(wmRead, ABytes); }

void TIdIOHandler::RaiseClosedGracefully() { throw EIdConnClosedGracefully(RSConnectionClosedGracefully); }

// ---------------------------------------------------------------------------
// Filling the input buffer

int32_t TIdIOHandler::ResolveTimeout(int32_t ATimeout) const {
  if (ATimeout != TimeoutDefault) return ATimeout;
  // An unset read time-out, -1 or 0, means waiting without limit, while 5000 is used as it is. An
  // explicit ATimeout of 0 has already returned above and stays a poll.
  return FReadTimeOut == -1 || FReadTimeOut == 0 ? TimeoutInfinite : FReadTimeOut;
}

// Fallback for sources that only fill a byte array: receives into FReceiveBlock and copies. The
// result may exceed ALength although no more than ALength bytes are copied, so the caller has to
// cap it. Zero and negative results pass through for FillInputBuffer to interpret.
int32_t TIdIOHandler::ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) {
  FReceiveBlock.resize(static_cast<size_t>(std::max(ALength, 0)));
  const int32_t n = ReceiveFromSource(FReceiveBlock);
  if (n > 0) std::memcpy(ABuffer, FReceiveBlock.data(), static_cast<size_t>(std::min(n, ALength)));
  return n;
}

// The base cannot move bytes directly between connection and file; this answer sends
// ReadStreamIntoFile back to the copy through memory.
int32_t TIdIOHandler::ReceiveFromSourceToFile(intptr_t, int32_t, int32_t&) { return IdFileMoveNotOffered; }

int32_t TIdIOHandler::SendToTargetFromFile(intptr_t, int32_t, int32_t&) { return IdFileMoveNotOffered; }

// Adds at most one received block per call. Answers the bytes added (after the intercept), 0 when
// the connection is closed or has no source, and -1 on a time-out; the two flags turn the last two
// into exceptions. Callers loop until they have enough.
int32_t TIdIOHandler::FillInputBuffer(bool ARaiseExceptionIfDisconnected, int32_t ATimeout,
                                      bool ARaiseExceptionOnTimeout) {
  ATimeout = ResolveTimeout(ATimeout);
  CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  if (!HasSource()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
    return 0;
  }
  // A source that can say "nothing yet" is asked before any wait: data that
  // is already there costs no wait call.
  bool waitFirst = !ReceivesWithoutWaiting();
  for (;;) {
    if (waitFirst && !Readable(ATimeout)) {
      if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
      return -1;
    }
    // Only the first pass may skip the wait. Without this, a source that keeps saying "nothing
    // yet" would be asked in a busy loop.
    waitFirst = true;
    int32_t count = 0;
    bool swallowed = false;
    // Tested again although it was checked before the loop, since the handler may have been closed
    // during the wait. Without the raise flag the count stays 0 and is handled below like a close.
    if (!FOpened) {
      if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
    } else if (!HasSource()) {
      if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket(RSClosedSocketDisconnected);
    } else {
      int32_t blockSize = std::max(FRecvBufferSize, 1);
      // WaitForInput sets this limit for exact reads: with a block size of 32768 and a limit of
      // 100, only 100 bytes are asked for.
      if (FReceiveLimit > 0) blockSize = std::min(blockSize, FReceiveLimit);
      if (FIntercept != nullptr) {
        FReceiveBlock.resize(static_cast<size_t>(blockSize));
        count = ReceiveFromSource(FReceiveBlock);
        if (count > blockSize) count = blockSize;
        if (count > 0) {
          // The intercept gets its own copy because it may change the length. The count is then
          // taken from what it leaves, so 100 received bytes that shrink to 80 are returned as 80.
          TIdBytes block(FReceiveBlock.begin(), FReceiveBlock.begin() + count);
          FIntercept->Receive(block);
          count = static_cast<int32_t>(std::min<size_t>(block.size(), static_cast<size_t>(MaxInt)));
          // An intercept that keeps a block to itself (waiting for more)
          // leaves nothing to add; that is not the peer closing.
          swallowed = count == 0;
          FInputBuffer->Write(std::move(block));
        }
      } else {
        // Received straight into the input buffer's storage, which stays
        // allocated between blocks.
        FInputBuffer->SetKeepWhenEmpty(std::max(FRecvBufferSize, 1));
        // The reserved space becomes part of the buffer only through CommitAppend, so an error or
        // a close leaves its contents as they were.
        uint8_t* free = FInputBuffer->PrepareAppend(blockSize);
        count = ReceiveFromSourceInto(free, blockSize);
        if (count > blockSize) count = blockSize;
        if (count > 0) FInputBuffer->CommitAppend(count);
      }
    }
    // The next pass waits the full ATimeout again, so an intercept that keeps swallowing blocks
    // can stretch the call beyond one time-out.
    if (swallowed) continue;
    if (count < 0) {
      const int32_t error = CheckIOError(count);
      if (error == Id_WSAEWOULDBLOCK) {
        // Nothing has arrived yet. A zero wait could only say the same.
        if (ATimeout != 0) continue;
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      if (error == Id_WSAETIMEDOUT) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      // Any other error ends the connection. It is raised at once only when no input is left
      // unread; otherwise the buffered bytes can still be read first, and FReceiveErrorOnClose
      // lets ReadStream tell a broken connection from a proper close.
      FClosedGracefully = true;
      FReceiveErrorOnClose = error;
      Close();
      if (FInputBuffer->Size() == 0 && ARaiseExceptionIfDisconnected) RaiseIOError(error);
      count = 0;
    }
    // Receiving zero bytes is how a stream socket reports that the peer has closed; swallowed
    // blocks and waits have already left through continue.
    if (count == 0) FClosedGracefully = true;
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    if (count != 0) return count;
    if (!HasSource()) return 0;
  }
}

// ---------------------------------------------------------------------------
// Reading

void TIdIOHandler::WaitForInput(int32_t AByteCount, bool AExactly) {
  // The limit must not outlive this call, or later fills would keep receiving in tiny blocks. The
  // scope guard also covers a raised time-out or close.
  const auto unlimit = ScopeExit([this] { FReceiveLimit = 0; });
  while (FInputBuffer->Size() < AByteCount) {
    // Worked out anew on each pass: with 1000 bytes wanted and 600 buffered the next receive is
    // capped at 400, so nothing beyond the wanted bytes enters the buffer.
    if (AExactly) FReceiveLimit = AByteCount - FInputBuffer->Size();
    const int32_t n = FillInputBuffer(false, TimeoutDefault, true);
    if (n <= 0 || FInputBuffer->Size() < AByteCount) CheckForDisconnect(true, true);
  }
}

// A positive count waits until that many bytes are there. A negative count takes whatever the
// buffer holds after one fill. Zero returns at once and leaves VBuffer untouched, even without
// AAppend.
void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend) {
  if (AByteCount == 0) return;
  if (AByteCount > 0) {
    WaitForInput(AByteCount);
  } else {
    // A time-out is not raised here, so the call can end with an empty buffer and deliver no
    // bytes.
    FillInputBuffer(false, FReadTimeOut, false);
    CheckForDisconnect(true, true);
    AByteCount = FInputBuffer->Size();
  }
  FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
}

uint8_t TIdIOHandler::ReadByte() {
  TIdBytes b;
  ReadBytes(b, 1, false);
  return b[0];
}

uint16_t TIdIOHandler::ReadWord(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 2, false);
  return static_cast<uint16_t>(FromBytes(b, AConvert));
}

// The same two bytes reread as signed: FF FE in network order is 0xFFFE and becomes -2.
int16_t TIdIOHandler::ReadSmallInt(bool AConvert) { return static_cast<int16_t>(ReadWord(AConvert)); }

uint32_t TIdIOHandler::ReadLongWord(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 4, false);
  return static_cast<uint32_t>(FromBytes(b, AConvert));
}

int32_t TIdIOHandler::ReadLongInt(bool AConvert) { return static_cast<int32_t>(ReadLongWord(AConvert)); }

int64_t TIdIOHandler::ReadInt64(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 8, false);
  return static_cast<int64_t>(FromBytes(b, AConvert));
}

Char TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr enc = ResolveEncoding(AByteEncoding);
  // Upper bound for the loop, so input that never decodes cannot make it read on without end.
  const int32_t maxBytes = std::max(enc->GetMaxByteCount(2), 1);
  TIdBytes bytes;
  TIdWideChars chars;
  while (static_cast<int32_t>(bytes.size()) < maxBytes) {
    // Adds one byte at a time and decodes all of them again until something other than U+FFFD, the
    // replacement character, comes out. In UTF-8 the byte C3 alone is incomplete; C3 A9 gives
    // U+00E9 and ends the loop. Reading single bytes leaves those of the next character in the
    // buffer.
    ReadBytes(bytes, 1, true);
    chars = enc->GetChars(bytes);
    for (Char c : chars)
      if (c != 0xFFFD) return chars[0];
  }
  return chars.empty() ? Char(0) : chars[0];
}

String TIdIOHandler::ReadString(int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding) {
  // Unlike in ReadBytes, a negative count does not mean "what is there"; it gives an empty string
  // without reading.
  if (ABytes <= 0) return String();
  TIdBytes b;
  ReadBytes(b, ABytes, false);
  return ResolveEncoding(AByteEncoding)->GetString(b);
}

void TIdIOHandler::ReadStrings(TStrings& ADest, int32_t AReadLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
  // A negative argument means the peer sends the count first, as Write for a string list does with
  // AWriteLinesCount. If that count is negative too, no line is read.
  if (AReadLinesCount < 0) AReadLinesCount = ReadLongInt();
  for (int32_t i = 0; i < AReadLinesCount; ++i) ADest.Add(ReadLn(AByteEncoding));
}

String TIdIOHandler::ReadLn(const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(u"\n", TimeoutDefault, -1, AByteEncoding);
}

String TIdIOHandler::ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(ATerminator, TimeoutDefault, -1, AByteEncoding);
}

String TIdIOHandler::ReadLn(const String& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                            const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr enc = ResolveEncoding(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  // An empty terminator is replaced by LF, because a search for nothing could not find the end of
  // a line.
  const String terminator = ATerminator.empty() ? String(u"\n") : ATerminator;
  const TIdBytes termBytes = enc->GetBytes(terminator);
  const int32_t termLen = static_cast<int32_t>(termBytes.size());
  const bool plainLF = terminator == u"\n";

  FReadLnSplit = false;
  FReadLnTimedOut = false;
  const uint32_t startTicks = TickCount32();
  int32_t pos = -1;
  int32_t searchStart = 0;
  for (;;) {
    const int32_t size = FInputBuffer->Size();
    if (size > 0) {
      // Searches only from searchStart, so a long line arriving in many blocks is not scanned from
      // its beginning each time.
      pos = searchStart < size ? FInputBuffer->IndexOf(termBytes, searchStart) : -1;
      // Steps back by the terminator's length less one, since a terminator may be cut between two
      // blocks: with 10 bytes buffered and a two-byte terminator the next search starts at 9.
      searchStart = std::max(size - termLen + 1, 0);
    }
    // Too long: the terminator lies beyond the limit, or has not come yet
    // although it could no longer start within the limit. Deciding as soon
    // as that is certain keeps a peer that never ends its line from filling
    // memory; the outcome is the one the terminator would have given.
    const bool tooLong = AMaxLineLength > 0 && (pos > AMaxLineLength || (pos < 0 && searchStart > AMaxLineLength));
    // With a limit of 100 and LF as terminator, a line of exactly 100 bytes passes; an LF at
    // offset 101, or 101 bytes without any LF, is too long.
    if (tooLong) {
      // Raised before anything is taken out, so the overlong line is still in the input buffer
      // afterwards.
      if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
      FReadLnSplit = true;
      // The rest of the line stays buffered and is what the next call reads; FReadLnSplit tells
      // the caller that this was only a part.
      return FInputBuffer->ExtractToString(AMaxLineLength, enc);
    }
    if (pos >= 0) break;
    CheckForDisconnect(true, true);
    FReadLnTimedOut = FillInputBuffer(true, ATimeout, false) == -1;
    // FillInputBuffer starts its wait afresh for each block, so a peer sending a byte now and then
    // could stretch the call without end. This measures the whole call instead. A negative
    // ATimeout has no such overall limit.
    if (!FReadLnTimedOut && ATimeout >= 0 &&
        TickDifference(startTicks, TickCount32()) >= static_cast<uint32_t>(ATimeout))
      FReadLnTimedOut = true;
    // An empty result can mean a time-out or an empty line; only FReadLnTimedOut tells them apart.
    // The bytes received so far stay buffered for the next call.
    if (FReadLnTimedOut) return String();
  }
  int32_t lineLen = pos;
  // Lines ending in LF also lose a CR before it. For "ab" CR LF the LF is at 3 and byte 2 is the
  // CR, so the line has length 2, while 4 bytes are removed below. With other terminators a CR
  // stays in the line.
  if (plainLF && pos > 0 && FInputBuffer->PeekByte(pos - 1) == 13) --lineLen;
  // Decoded directly from the buffer's storage, so this has to come before Remove.
  String line = lineLen > 0 ? enc->GetString(FInputBuffer->Data(), lineLen) : String();
  FInputBuffer->Remove(pos + termLen);
  return line;
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLnRFC(VMsgEnd, u"\n", u".", AByteEncoding);
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim,
                               const IIdTextEncodingPtr& AByteEncoding) {
  String line = ReadLn(ALineTerminator, AByteEncoding);
  // Compared before the leading dot is stripped; otherwise a data line sent as ".." would turn
  // into "." and pass for the end of the message.
  if (line == ADelim) {
    VMsgEnd = true;
    return line;
  }
  VMsgEnd = false;
  // Undoes the doubling done by WriteLnRFC: "..a" becomes ".a". This looks for dots whatever
  // ADelim is.
  if (line.size() >= 2 && line[0] == u'.' && line[1] == u'.') line.erase(0, 1);
  return line;
}

String TIdIOHandler::ReadLnSplit(bool& AWasSplit, const String& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                                 const IIdTextEncodingPtr& AByteEncoding) {
  // Switches the handler to splitting for this one read. The guard restores the old action even
  // when ReadLn raises, in which case AWasSplit is not set.
  const TIdMaxLineAction old = FMaxLineAction;
  FMaxLineAction = maSplit;
  const auto cleanup = ScopeExit([&] { FMaxLineAction = old; });
  String line = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
  AWasSplit = FReadLnSplit;
  return line;
}

String TIdIOHandler::ReadLnWait(int32_t AFailCount, const IIdTextEncodingPtr& AByteEncoding) {
  // Blank lines count as failed attempts, so an AFailCount of zero or less raises without reading.
  for (int32_t attempts = 0; attempts < AFailCount; ++attempts) {
    String line = Trim(ReadLn(AByteEncoding));
    if (!line.empty()) return line;
    // ReadLn answers a time-out with an empty string too; without this check each time-out would
    // merely use up an attempt.
    if (FReadLnTimedOut) throw EIdReadTimeout(RSReadTimeout);
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(RSReadLnWaitMaxAttemptsExceeded);
}

// Takes the length from AByteCount or, when that is -1 and AReadUntilDisconnect is not set, from a
// prefix sent by the peer. A non-negative AByteCount is obeyed even with AReadUntilDisconnect set.
// Bytes go first from the input buffer, then straight into a file if the source offers that, and
// otherwise chunk by chunk through the buffer.
void TIdIOHandler::ReadStream(TStream& AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
  int64_t size;
  if (AByteCount != -1 || AReadUntilDisconnect) {
    size = AByteCount;
  } else {
    // Eight bytes of length with FLargeStream, four without, matching the prefix Write puts before
    // a stream. Both ends must agree on this setting, or the data is misread.
    size = FLargeStream ? ReadInt64() : static_cast<int64_t>(ReadLongInt());
  }
  if (size >= 0) {
    const int64_t pos = AStream.Position();
    // Tested by subtraction because pos + size could itself overflow, for instance at position 10
    // with the largest 64-bit size.
    if (std::numeric_limits<int64_t>::max() - pos < size) throw EIdIOHandlerStreamDataTooLarge(RSDataTooLarge);
    // Pre-sizing is only a hint for the stream; a size (possibly announced by
    // the peer) that the stream cannot hold is reported, not a crash.
    try {
      AStream.SetSize(pos + size);
    } catch (const std::bad_alloc&) {
      throw EIdIOHandlerStreamDataTooLarge(RSDataTooLarge);
    } catch (const std::length_error&) {
      throw EIdIOHandlerStreamDataTooLarge(RSDataTooLarge);
    }
    // Resizing may have moved the position; the data has to start where the caller left the
    // stream.
    AStream.SetPosition(pos);
  }
  const bool untilDisconnect = size < 0;

  BeginWork(wmRead, untilDisconnect ? 0 : size);
  // Runs on each way out. It also cuts off the unused part of the pre-sizing: a stream grown from
  // 0 to 1000 bytes that received only 300 ends with a size of 300.
  const auto cleanup = ScopeExit([&] {
    EndWork(wmRead);
    const int64_t position = AStream.Position();
    if (AStream.Size() > position) AStream.SetSize(position);
  });
  // Bytes already buffered precede those still on the connection, so they are stored first.
  // ReadStreamIntoFile also depends on this, as it declines while the buffer holds anything.
  const int32_t buffered = FInputBuffer->Size();
  if (buffered > 0) {
    const int32_t n = untilDisconnect ? buffered : static_cast<int32_t>(std::min<int64_t>(size, buffered));
    if (n > 0) {
      FInputBuffer->ExtractToStream(AStream, n);
      if (!untilDisconnect) size -= n;
    }
  }
  const int32_t chunkSize = std::max(FRecvBufferSize, 1);
  if (auto* file = dynamic_cast<THandleStream*>(&AStream)) {
    // The size is passed by reference. When the direct path stops halfway it has been reduced to
    // what is left, and the loop below carries on from there.
    if (ReadStreamIntoFile(*file, size, untilDisconnect, chunkSize)) return;
  }
  // What did arrive of a chunk when the read stopped short.
  auto takeArrived = [&](int32_t ALen) {
    FInputBuffer->ExtractToStream(AStream, std::min(ALen, FInputBuffer->Size()));
  };
  // A long read wakes once per half chunk instead of once per packet, which
  // also spares a loopback sender a wake-up per packet: on loopback that
  // took a quarter off the time per GiB. The mark is checked again after
  // chunks 1, 2, 4, 8 ... (it may grow with the receive buffer) and goes
  // when the read ends, so later short reads (replies, lines) are not held.
  const bool marked = FIntercept == nullptr && (untilDisconnect || size > chunkSize);
  const int32_t mark = chunkSize / 2;
  const auto unmark = ScopeExit([&] {
    if (marked) SetReceiveLowWater(0);
  });
  int64_t chunks = 0;
  if (marked) SetReceiveLowWater(mark);
  for (;;) {
    // The last chunk is only as long as needed: 70000 bytes in chunks of 32768 come as 32768,
    // 32768 and 4464.
    const int32_t len = untilDisconnect ? chunkSize : static_cast<int32_t>(std::min<int64_t>(chunkSize, size));
    if (len <= 0) break;
    bool closed = false;
    try {
      WaitForInput(len, true);
    } catch (const EIdConnClosedGracefully&) {
      // With a known size a close means data is missing, so the part that came is kept and the
      // exception goes on. Until disconnect, the same close is the expected end.
      if (!untilDisconnect) {
        takeArrived(len);
        throw;
      }
      closed = true;
    } catch (...) {
      takeArrived(len);
      throw;
    }
    if (closed) {
      takeArrived(len);
      // Only a proper close ends the data; a connection that broke
      // (reset, aborted) would otherwise pass for a complete transfer.
      if (FReceiveErrorOnClose != 0) RaiseIOError(FReceiveErrorOnClose);
      break;
    }
    // The chunk goes from the input buffer straight into the stream:
    // the same single extraction (and progress event) as reading it
    // into a chunk first, without the extra copy.
    FInputBuffer->ExtractToStream(AStream, len);
    TIdAntiFreezeBase::DoProcess(true, false);
    if (!untilDisconnect) size -= len;
    ++chunks;
    if (marked && (chunks & (chunks - 1)) == 0) SetReceiveLowWater(mark);
  }
}

// Moves bytes from the connection into the file without the input buffer. True means the transfer
// is finished; false means the caller must continue through memory, with VSize already reduced by
// what was moved. Failures are raised.
bool TIdIOHandler::ReadStreamIntoFile(THandleStream& AFile, int64_t& VSize, bool AUntilDisconnect, int32_t AChunk) {
  // An intercept has to see each block, and buffered bytes have to reach the file before newer
  // ones, so either rules out the direct path.
  if (FIntercept != nullptr || !FOpened || !HasSource() || FInputBuffer->Size() != 0) return false;
  const intptr_t handle = static_cast<intptr_t>(AFile.Handle());
  const int32_t timeout = ResolveTimeout(TimeoutDefault);
  // Moved into the file but not reported yet: progress goes out per chunk,
  // as when the chunks leave the input buffer, and what came of a chunk
  // before a failure is reported before the failure is raised.
  int32_t moved = 0;
  auto report = [&] {
    if (moved > 0) DoWork(wmRead, moved);
    moved = 0;
  };
  for (;;) {
    if (!AUntilDisconnect && VSize <= 0) {
      report();
      return true;
    }
    // Several moves may fill one chunk: with a chunk of 32768 and 30000 moved, 2768 are asked for
    // next. This keeps progress events at chunk size however small the packets are.
    int32_t want = AChunk - moved;
    if (!AUntilDisconnect) want = static_cast<int32_t>(std::min<int64_t>(want, VSize));
    int32_t fileError = 0;
    const int32_t n = ReceiveFromSourceToFile(handle, want, fileError);
    if (n == IdFileMoveNotOffered) {
      // The rest goes through memory, VSize telling how much is left.
      report();
      return false;
    }
    if (n > 0) {
      moved += n;
      if (!AUntilDisconnect) VSize -= n;
      if (moved == AChunk) {
        report();
        TIdAntiFreezeBase::DoProcess(true, false);
      }
      continue;
    }
    report();
    // The file could not take them: what writing them through memory says.
    if (n == IdFileMoveFileFailed) throw EWriteError(u"Stream write error");
    if (n == 0) {
      FClosedGracefully = true;
      // A read of a known size cut short raises; one until disconnect ends.
      CheckForDisconnect(!AUntilDisconnect, true);
      return true;
    }
    const int32_t error = CheckIOError(n);
    // Nothing has arrived yet, so wait up to the read time-out and try again; each wait gets the
    // full time.
    if (error == Id_WSAEWOULDBLOCK) {
      if (Readable(timeout)) continue;
      throw EIdReadTimeout(RSReadTimeout);
    }
    if (error == Id_WSAETIMEDOUT) throw EIdReadTimeout(RSReadTimeout);
    // Only a proper close ends the data: a broken connection raises.
    FClosedGracefully = true;
    FReceiveErrorOnClose = error;
    Close();
    RaiseIOError(error);
  }
}

void TIdIOHandler::Discard(int64_t AByteCount) {
  if (AByteCount <= 0) return;
  BeginWork(wmRead, AByteCount);
  const auto cleanup = ScopeExit([&] { EndWork(wmRead); });
  for (;;) {
    // Takes what is buffered but no more than is left to discard, capped so that a 64-bit count
    // fits the buffer's 32-bit sizes. With 5000000000 to go and 4096 buffered, 4096 are removed.
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(std::min<int64_t>(AByteCount, MaxInt), FInputBuffer->Size()));
    if (n > 0) {
      FInputBuffer->Remove(n);
      AByteCount -= n;
    }
    if (AByteCount <= 0) break;
    if (FillInputBuffer(false, TimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
  }
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  const auto cleanup = ScopeExit([&] { EndWork(wmRead); });
  FInputBuffer->Clear();
  try {
    for (;;) {
      // The loop has no exit of its own: it runs until the closed connection makes a check raise.
      // EIdConnClosedGracefully is therefore the normal end here, and other exceptions pass on to
      // the caller.
      if (FillInputBuffer() <= 0)
        CheckForDisconnect(true, true);
      else
        FInputBuffer->Clear();
      TIdAntiFreezeBase::DoProcess(true, false);
    }
  } catch (const EIdConnClosedGracefully&) {
    FInputBuffer->Clear();
  } catch (...) {
    FInputBuffer->Clear();
    throw;
  }
}

void TIdIOHandler::Capture(TStream& ADest, const IIdTextEncodingPtr& AByteEncoding) {
  int32_t n = 0;
  CaptureLines(&ADest, n, AByteEncoding, true, u".");
}

void TIdIOHandler::Capture(TStream& ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  int32_t n = 0;
  CaptureLines(&ADest, n, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::Capture(TStream& ADest, int32_t& VLineCount, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(&ADest, VLineCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::Capture(TStrings& ADest, const IIdTextEncodingPtr& AByteEncoding) {
  int32_t n = 0;
  CaptureLines(&ADest, n, AByteEncoding, true, u".");
}

void TIdIOHandler::Capture(TStrings& ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  int32_t n = 0;
  CaptureLines(&ADest, n, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TIdIOHandler::Capture(TStrings& ADest, int32_t& VLineCount, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(&ADest, VLineCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

// Shared body of the Capture overloads: reads lines until ADelim and adds them to a string list or
// writes them to a stream. VLineCount is kept up to date line by line, so it tells how many were
// accepted even when a later line raises.
void TIdIOHandler::CaptureLines(TObject* ADest, int32_t& VLineCount, const IIdTextEncodingPtr& AByteEncoding,
                                bool AUsesDotTransparency, const String& ADelim) {
  VLineCount = 0;
  auto* strings = dynamic_cast<TStrings*>(ADest);
  auto* stream = dynamic_cast<TStream*>(ADest);
  if (strings == nullptr && stream == nullptr) throw EIdObjectTypeNotSupported(RSObjectTypeNotSupported);
  // Resolved once, so lines are decoded and written back with the same encoding even if the
  // handler's default changes in between.
  const IIdTextEncodingPtr enc = ResolveEncoding(AByteEncoding);
  BeginWork(wmRead, 0);
  const auto cleanup = ScopeExit([&] { EndWork(wmRead); });
  for (;;) {
    String line = ReadLn(enc);
    // Compared before the dot is stripped, so a data line sent as ".." does not end the capture.
    // The delimiter itself is neither counted nor stored.
    if (line == ADelim) break;
    if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines)
      throw EIdMaxCaptureLineExceeded(RSMaximumNumberOfCaptureLineExceeded);
    if (AUsesDotTransparency && line.size() >= 2 && line[0] == u'.' && line[1] == u'.') line.erase(0, 1);
    ++VLineCount;
    if (strings != nullptr) {
      strings->Add(line);
    } else {
      // ReadLn removed the line end, so each line is stored with CR LF even if the peer sent a
      // bare LF.
      const TIdBytes bytes = enc->GetBytes(line + u"\r\n");
      stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  }
}

String TIdIOHandler::WaitFor(const String& AString, bool ARemoveFromBuffer, bool AInclusive,
                             const IIdTextEncodingPtr& AByteEncoding, int32_t ATimeout) {
  // An empty text counts as found at once, without reading anything.
  if (AString.empty()) return String();
  const IIdTextEncodingPtr enc = ResolveEncoding(AByteEncoding);
  const TIdBytes bytes = enc->GetBytes(AString);
  const int32_t len = static_cast<int32_t>(bytes.size());
  int32_t searchStart = 0;
  int32_t pos;
  for (;;) {
    const int32_t size = FInputBuffer->Size();
    pos = size > 0 && searchStart < size ? FInputBuffer->IndexOf(bytes, searchStart) : -1;
    if (pos >= 0) break;
    // Keeps the last bytes in the search, since the text may be cut between two blocks: with 10
    // bytes buffered and a four-byte text the next search starts at 7.
    searchStart = std::max(size - len + 1, 0);
    // A time-out or a close raises here. ATimeout applies to each fill, not to the whole wait.
    FillInputBuffer(true, ATimeout, true);
  }
  String result;
  // The text before the match leaves the buffer in each case; the flags decide about the match
  // itself. With "abcOK!" buffered and "OK" awaited, both flags give "abcOK" and leave "!", while
  // neither gives "abc" and leaves "OK!".
  if (AInclusive && ARemoveFromBuffer) {
    result = FInputBuffer->ExtractToString(pos + len, enc);
  } else {
    result = FInputBuffer->ExtractToString(pos, enc);
    if (ARemoveFromBuffer) FInputBuffer->Remove(len);
    // The match stays in the buffer, so the result gets a copy of the text that was searched for.
    if (AInclusive) result += AString;
  }
  return result;
}

String TIdIOHandler::InputLn(const String& AMask, bool AEcho, int32_t ATabWidth, int32_t AMaxLineLength,
                             const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr enc = ResolveEncoding(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  String line;
  for (;;) {
    const Char c = ReadChar(enc);
    if (c == u'\n') break;
    if (static_cast<int32_t>(line.size()) > AMaxLineLength) continue;
    switch (c) {
      case 8:  // backspace
        // With an empty line nothing is echoed either, so the user cannot erase what stands before
        // the input on the terminal.
        if (!line.empty()) {
          line.pop_back();
          // Steps back, overwrites the character with a space and steps back again, which wipes it
          // from the terminal.
          if (AEcho) Write(String(u"\b \b"), enc);
        }
        break;
      case 9:  // tab
        if (ATabWidth <= 0) {
          line += c;
          if (AEcho) Write(c, enc);
        } else {
          // Fills up to the next tab stop: with a width of 8, a line of 3 characters gets 5 spaces
          // and one of 8 gets 8 more.
          const size_t spaces = static_cast<size_t>(ATabWidth) - line.size() % static_cast<size_t>(ATabWidth);
          line.append(spaces, u' ');
          if (AEcho) Write(String(spaces, u' '), enc);
        }
        break;
      // Carriage return and escape are dropped without echo; only the line feed ends the input.
      case 13:
      case 27:
        break;
      default:
        line += c;
        if (AEcho) {
          // The whole mask is sent once per character typed, so the input itself does not appear
          // on the terminal.
          if (!AMask.empty())
            Write(AMask, enc);
          else
            Write(c, enc);
        }
    }
  }
  while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n')) line.pop_back();
  if (AEcho) WriteLn(enc);
  return line;
}

String TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding) {
  BeginWork(wmRead, 0);
  const auto cleanup = ScopeExit([&] { EndWork(wmRead); });
  if (Connected()) {
    try {
      // Only 0, a closed connection, ends the loop. A time-out answers -1, so a silent peer is
      // polled again every 250 milliseconds for as long as it stays connected.
      while (FillInputBuffer(false, 250, false) != 0) {
      }
    } catch (...) {
      // The input that did arrive is the result.
    }
  }
  return InputBufferAsString(AByteEncoding);
}

String TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding) {
  // Takes everything out, so a second call gives only what arrived in between.
  return FInputBuffer->ExtractToString(FInputBuffer->Size(), ResolveEncoding(AByteEncoding));
}

void TIdIOHandler::InputBufferToStream(TStream& AStream, int32_t AByteCount) {
  FInputBuffer->ExtractToStream(AStream, AByteCount);
}

// ---------------------------------------------------------------------------
// Writing

void TIdIOHandler::Write(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  const int32_t count = AvailableLength(ABuffer, ALength, AOffset);
  if (count < 1) return;
  // Without a write buffer the bytes go out at once; with one they are only collected until the
  // threshold, a flush or WriteBufferClose sends them.
  if (FWriteBuffer == nullptr) {
    WriteDirect(ABuffer, count, AOffset);
    return;
  }
  FWriteBuffer->Write(ABuffer, count, AOffset);
  // Sends whole portions and keeps the rest: with a threshold of 1000 and 2500 bytes collected,
  // two portions go out and 500 stay. The buffer is tested on each pass because a flush fires
  // progress events, whose handlers could close it.
  while (FWriteBufferThreshold > 0 && FWriteBuffer != nullptr && FWriteBuffer->Size() >= FWriteBufferThreshold)
    WriteBufferFlush(FWriteBufferThreshold);
}

void TIdIOHandler::Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  if (AOut.empty()) return;
  Write(ResolveEncoding(AByteEncoding)->GetBytes(AOut));
}

void TIdIOHandler::Write(Char AValue, const IIdTextEncodingPtr& AByteEncoding) {
  Write(String(1, AValue), AByteEncoding);
}

// The braces make an array holding this one byte; parentheses would make one of AValue zero bytes.
void TIdIOHandler::Write(uint8_t AValue) { Write(TIdBytes{AValue}); }

void TIdIOHandler::Write(uint16_t AValue, bool AConvert) {
  Write(AConvert ? NetworkBytes(AValue, 2) : HostBytes(AValue, 2));
}

// The cast keeps the bit pattern, so -2 goes out in network order as FF FE, which ReadSmallInt
// turns back into -2.
void TIdIOHandler::Write(int16_t AValue, bool AConvert) { Write(static_cast<uint16_t>(AValue), AConvert); }

void TIdIOHandler::Write(uint32_t AValue, bool AConvert) {
  Write(AConvert ? NetworkBytes(AValue, 4) : HostBytes(AValue, 4));
}

void TIdIOHandler::Write(int32_t AValue, bool AConvert) { Write(static_cast<uint32_t>(AValue), AConvert); }

void TIdIOHandler::Write(int64_t AValue, bool AConvert) {
  const uint64_t v = static_cast<uint64_t>(AValue);
  Write(AConvert ? NetworkBytes(v, 8) : HostBytes(v, 8));
}

void TIdIOHandler::Write(TStrings& AValue, bool AWriteLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
  // Opens a buffer of its own only when none is active, since WriteBufferOpen would throw away
  // what the caller has collected. A caller's buffer is neither flushed nor closed here.
  const bool wasBuffering = WriteBufferingActive();
  if (!wasBuffering) WriteBufferOpen();
  try {
    if (AWriteLinesCount) Write(AValue.Count());
    for (int32_t i = 0; i < AValue.Count(); ++i) WriteLn(AValue.Strings(i), AByteEncoding);
    if (!wasBuffering) WriteBufferClose();
  } catch (...) {
    if (!wasBuffering) {
      try {
        // Lines not yet sent are dropped. A further failure is ignored so that the caller gets the
        // original exception.
        WriteBufferCancel();
      } catch (...) {
      }
    }
    throw;
  }
}

void TIdIOHandler::Write(TStream& AStream, int64_t ASize, bool AWriteByteCount) {
  // For a stream of 100 bytes at position 40, a negative size sends the remaining 60, zero rewinds
  // and sends all 100, and 25 sends 25 bytes from position 40.
  if (ASize < 0) {
    ASize = AStream.Size() - AStream.Position();
  } else if (ASize == 0) {
    AStream.SetPosition(0);
    ASize = AStream.Size();
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(ASize);
    } else {
      // Raised before anything is sent, so the peer is not left with a wrong length.
      if (ASize > MaxInt) throw EIdIOHandlerRequiresLargeStream(RSRequiresLargeStream);
      Write(static_cast<int32_t>(ASize));
    }
  }
  BeginWork(wmWrite, ASize);
  const auto cleanup = ScopeExit([&] { EndWork(wmWrite); });
  if (auto* file = dynamic_cast<THandleStream*>(&AStream)) {
    if (WriteStreamFromFile(*file, ASize)) return;
  }
  const int32_t chunkSize = std::max(FSendBufferSize, 1);
  // Never larger than the data to send, so a small stream does not allocate a full send buffer.
  TIdBytes chunk(static_cast<size_t>(std::min<int64_t>(chunkSize, std::max<int64_t>(ASize, 1))));
  while (ASize > 0) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(chunk.size()), ASize);
    const int64_t got = AStream.Read(chunk.data(), want);
    // The stream ended before ASize bytes. Returning quietly would leave the peer waiting for
    // bytes it may have been told to expect.
    if (got <= 0) throw EIdNoDataToRead(RSNoDataToRead);
    Write(chunk, static_cast<int32_t>(got), 0);
    ASize -= got;
  }
}

bool TIdIOHandler::WriteStreamFromFile(THandleStream& AFile, int64_t& VSize) {
  // The direct path would bypass an intercept, and it would overtake bytes still waiting in an
  // open write buffer.
  if (VSize <= 0 || FIntercept != nullptr || FWriteBuffer != nullptr || !FOpened || !HasSource()) return false;
  CheckForDisconnect(true, true);
  const intptr_t handle = static_cast<intptr_t>(AFile.Handle());
  const int32_t chunkSize = std::max(FSendBufferSize, 1);
  while (VSize > 0) {
    int32_t fileError = 0;
    const int32_t n =
        SendToTargetFromFile(handle, static_cast<int32_t>(std::min<int64_t>(chunkSize, VSize)), fileError);
    // The rest goes through memory, from where the kernel stopped.
    if (n == IdFileMoveNotOffered) return false;
    // A file that ends early or cannot be read: what reading it says.
    if (n == 0 || n == IdFileMoveFileFailed) throw EIdNoDataToRead(RSNoDataToRead);
    if (n < 0) RaiseSendError(n);
    TIdAntiFreezeBase::DoProcess(false, false);
    // Checked before the progress report, so a lost connection is raised instead of being counted
    // as progress.
    CheckForDisconnect(true, false);
    DoWork(wmWrite, n);
    // Kept up to date on each pass, so that after a return of false the caller knows how much is
    // still to be sent from the file's current position.
    VSize -= n;
  }
  return true;
}

void TIdIOHandler::RaiseSendError(int32_t AResult) {
  const int32_t error = CheckIOError(AResult);
  // A time-out leaves the connection open. Any other send error marks it as ended and closes it
  // before raising, so later calls see it as closed.
  if (error != Id_WSAETIMEDOUT) {
    FClosedGracefully = true;
    Close();
  }
  RaiseIOError(error);
  // An override that returned would otherwise let the send go on.
  RaiseClosedGracefully();
}

void TIdIOHandler::WriteLn(const IIdTextEncodingPtr& AEncoding) { WriteLn(String(), AEncoding); }

void TIdIOHandler::WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  Write(AOut + u"\r\n", AByteEncoding);
}

void TIdIOHandler::WriteLnRFC(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  // Doubles a leading dot so that a data line "." goes out as ".." and cannot be taken for the end
  // of the message; ReadLnRFC removes the extra dot.
  if (!AOut.empty() && AOut[0] == u'.')
    WriteLn(u"." + AOut, AByteEncoding);
  else
    WriteLn(AOut, AByteEncoding);
}

void TIdIOHandler::WriteRFCStrings(TStrings& AStrings, bool AWriteTerminator, const IIdTextEncodingPtr& AByteEncoding) {
  for (int32_t i = 0; i < AStrings.Count(); ++i) WriteLnRFC(AStrings.Strings(i), AByteEncoding);
  // Sent with WriteLn on purpose: WriteLnRFC would double the dot and the peer would never see the
  // end.
  if (AWriteTerminator) WriteLn(u".", AByteEncoding);
}

int64_t TIdIOHandler::WriteFile(const String& AFile, bool) {
  if (!FileExists(AFile)) throw EIdFileNotFound(FormatInvariant(RSFileNotFound, {AFile}));
  TIdReadFileExclusiveStream stream(AFile);
  const int64_t size = stream.Size();
  Write(stream);
  return size;
}

void TIdIOHandler::WriteBufferOpen(int32_t AThreshold) {
  // Opening again discards bytes collected but not sent. A threshold of zero or less means no
  // automatic flush.
  if (FWriteBuffer != nullptr)
    FWriteBuffer->Clear();
  else
    FWriteBuffer = std::make_unique<TIdBuffer>();
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int32_t AByteCount) {
  if (FWriteBuffer == nullptr || FWriteBuffer->Size() == 0) return;
  TIdBytes bytes;
  // The bytes leave the buffer before they are sent, so a failed send does not leave them there to
  // be sent a second time.
  FWriteBuffer->ExtractToBytes(bytes, AByteCount, false);
  WriteDirect(bytes);
}

void TIdIOHandler::WriteBufferClose() {
  // The buffer goes away even when the flush raises; after that, writes go straight to the target.
  const auto cleanup = ScopeExit([&] { FWriteBuffer.reset(); });
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferCancel() {
  // Emptied first, so that the flush inside WriteBufferClose finds nothing to send.
  WriteBufferClear();
  WriteBufferClose();
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer != nullptr) FWriteBuffer->Clear();
}

// Sends the bytes in as many steps as the target needs, after the intercept has seen them all as
// one block. Returns only when everything was accepted; a failure or a close raises.
void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  CheckForDisconnect(true, true);
  const int32_t count = AvailableLength(ABuffer, ALength, AOffset);
  if (count < 1) return;
  const TIdBytes* source = &ABuffer;
  int32_t position = AOffset;
  int32_t remaining = count;
  TIdBytes filtered;
  if (FIntercept != nullptr) {
    // The intercept works on a copy, since it may change both contents and length while the
    // caller's buffer is constant. From here on the length of the filtered block counts; if it is
    // empty, nothing is sent.
    filtered.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + count);
    FIntercept->Send(filtered);
    source = &filtered;
    position = 0;
    remaining = static_cast<int32_t>(std::min<size_t>(filtered.size(), static_cast<size_t>(MaxInt)));
  }
  while (remaining > 0) {
    int32_t n = SendToTarget(*source, position, remaining);
    if (n < 0) RaiseSendError(n);
    if (n > remaining) n = remaining;
    TIdAntiFreezeBase::DoProcess(false, false);
    if (n == 0) FClosedGracefully = true;
    CheckForDisconnect(true, false);
    // A target that takes nothing and a check that lets it pass (unread input
    // keeps the connection "connected") would otherwise spin here forever.
    if (n == 0) RaiseClosedGracefully();
    // Progress counts the bytes the target accepted, which with an intercept may differ from the
    // number the caller passed.
    DoWork(wmWrite, n);
    // A target may take only part: with 1000 bytes left and 400 accepted, the next pass sends the
    // remaining 600 from 400 further on.
    position += n;
    remaining -= n;
  }
}

}  // namespace vlk
