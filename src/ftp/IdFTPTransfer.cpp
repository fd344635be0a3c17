// File transfers: Get, Put, StoreUnique, the resume probe, the retrieve and
// store routines with their fixed command order, the end-of-transfer
// processing and Abort.
#include "compress/IdZLibCompressorBase.h"
#include "core/IdExceptionCore.h"
#include "ftp/IdFTP.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/ScopeExit.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStackConsts.h"

namespace vlk {

namespace {
// What RETR, STOR, STOU, APPE, LIST, NLST (RFC 959) and MLSD (RFC 3659)
// may answer before the data moves, in either mode. Every other code ends
// the transfer as an error: a refusal (4xx, 5xx) must never look like an
// empty file or an empty folder.
const std::vector<int16_t> kTransferPreliminary{110, 125, 150};
const std::vector<int16_t> kFinal{226, 225, 250};
const std::vector<int16_t> kAbortFirst{225, 226, 250, 426, 450, 451, 425, 550, 552};
const std::vector<int16_t> kAbortSecond{226, 225};
const std::vector<int16_t> kAbortThird{226, 426, 450, 451, 425, 550};

String FileNameOnly(const String& APath) {
  size_t p = APath.find_last_of(u"/\\");
  return p == String::npos ? APath : APath.substr(p + 1);
}

String RestCommand(TStream* AStream) { return Format(u"REST %d", {AStream->Position()}); }
}  // namespace

// ---------------------------------------------------------------------------
// Events

void TIdFTP::FireBeforeGet() {
  if (FOnBeforeGet) FOnBeforeGet(this);
}
void TIdFTP::FireAfterGet(TStream* AStream) {
  if (FOnAfterGet) FOnAfterGet(this, AStream);
}
void TIdFTP::FireBeforePut(TStream* AStream) {
  if (FOnBeforePut) FOnBeforePut(this, AStream);
}
void TIdFTP::FireAfterPut() {
  if (FOnAfterPut) FOnAfterPut(this);
}

// ---------------------------------------------------------------------------
// Public transfers

void TIdFTP::Get(const String& ASourceFile, TStream* ADest, bool AResume) {
  SwitchSSCNOff();
  bool resume = AResume && ResumeSupported();
  FireBeforeGet();
  RunRetrieveTransfer(u"RETR " + ASourceFile, ADest, resume);
  FireAfterGet(ADest);
}

void TIdFTP::Get(const String& ASourceFile, const String& ADestFile, bool ACanOverwrite, bool AResume) {
  bool resume = AResume && ResumeSupported();
  std::unique_ptr<TStream> dest;
  if (ACanOverwrite && !resume) {
    DeleteFile(ADestFile);
    dest = std::make_unique<TIdFileCreateStream>(ADestFile);
  } else if (!ACanOverwrite && resume) {
    dest = std::make_unique<TIdAppendFileStream>(ADestFile);
  } else if (FileExists(ADestFile)) {
    throw EIdFTPFileAlreadyExists(RSFTPFileAlreadyExists);
  } else {
    dest = std::make_unique<TIdFileCreateStream>(ADestFile);
  }
  Get(ASourceFile, dest.get(), resume);
}

void TIdFTP::Put(TStream* ASource, const String& ADestFile, bool AAppend, int64_t AStartPos) {
  if (ADestFile.empty()) throw EIdFTPUploadFileNameCanNotBeEmpty(RSFTPFileNameCanNotBeEmpty);
  if (AStartPos > -1) ASource->SetPosition(AStartPos);
  FireBeforePut(ASource);
  if (AAppend) {
    RunStoreTransfer(u"APPE " + ADestFile, ASource, false, false);
  } else {
    RunStoreTransfer(u"STOR " + ADestFile, ASource, AStartPos == -1, AStartPos > -1);
  }
  FireAfterPut();
}

void TIdFTP::Put(const String& ASourceFile, const String& ADestFile, bool AAppend, int64_t AStartPos) {
  String dest = ADestFile.empty() ? FileNameOnly(ASourceFile) : ADestFile;
  TIdReadFileNonExclusiveStream source(ASourceFile);
  Put(&source, dest, AAppend, AStartPos);
}

void TIdFTP::StoreUnique(TStream* ASource, int64_t AStartPos) {
  if (AStartPos > -1) ASource->SetPosition(AStartPos);
  FireBeforePut(ASource);
  RunStoreTransfer(u"STOU", ASource, AStartPos == -1, false);
  FireAfterPut();
}

void TIdFTP::StoreUnique(const String& ASourceFile, int64_t AStartPos) {
  TIdReadFileExclusiveStream source(ASourceFile);
  StoreUnique(&source, AStartPos);
}

bool TIdFTP::ResumeSupported() {
  if (!FNegotiated.ResumeTested) {
    FNegotiated.ResumeTested = true;
    FNegotiated.CanResume = SendCmd(u"REST 1") == 350;
    SendCmd(u"REST 0");
  }
  return FNegotiated.CanResume;
}

void TIdFTP::SwitchSSCNOff() {
  if (FNegotiated.SSCNOn) SendCmd(u"SSCN OFF", 200);
}

void TIdFTP::CheckCompressorReady() {
  if (FNegotiated.CurrentTransferMode != dmDeflate) return;
  if (FCompressor == nullptr) throw EIdFTPMissingCompressor(RSFTPMissingCompressor);
  if (!FCompressor->IsReady()) throw EIdFTPCompressorNotReady(RSFTPCompressorNotReady);
}

void TIdFTP::ReceiveData(TStream* ADest, bool AResume) {
  // The announced size is the file's: it matches the bytes on the wire only
  // for a whole binary download sent as it is.
  const bool whole = !AResume && FTransferType == ftBinary && FNegotiated.CurrentTransferMode == dmStream;
  const int64_t announced = whole ? AnnouncedSizeOfReplyText(LastCmdResult()->Text().Text()) : -1;
  auto* ssl = dynamic_cast<TIdSSLIOHandlerSocketBase*>(DataIOHandler());
  if (ssl != nullptr && !ssl->PassThrough() && whole) ssl->SetExpectedSize(announced);
  const int64_t start = ADest->Position();
  ReadDataToStream(ADest);
  // A data connection that ends early looks like a complete one on a plain
  // socket; the size the server announced tells them apart. More than
  // announced is fine (a file still growing).
  const int64_t received = ADest->Position() - start;
  if (announced >= 0 && received < announced && !FAbortFlag->Value()) {
    throw EIdFTPIncompleteTransfer(Format(RSFTPIncompleteTransfer, {received, announced}));
  }
}

void TIdFTP::ReadDataToStream(TStream* ADest) {
  TIdIOHandler* io = DataIOHandler();
  if (io == nullptr) return;
  try {
    if (FNegotiated.CurrentTransferMode == dmDeflate) {
      FCompressor->DecompressFTPFromIO(*io, *ADest, FZLibWindowBits);
    } else {
      io->ReadStream(*ADest, -1, true);
    }
  } catch (const EIdException&) {
    // After Abort the data connection ends however it ends (reset, cut
    // short compressed data); the replies to ABOR say how the transfer went.
    if (!FAbortFlag->Value()) throw;
  }
}

void TIdFTP::WriteStreamToData(TStream* ASource, bool AFromBeginning, bool ASwallowClosedSocket) {
  TIdIOHandler* io = DataIOHandler();
  if (io == nullptr) return;
  try {
    if (FNegotiated.CurrentTransferMode == dmDeflate) {
      // The compressor reads from the stream's position; a whole-stream
      // store sends everything, wherever the caller left the position.
      if (AFromBeginning) ASource->SetPosition(0);
      FCompressor->CompressFTPToIO(*ASource, *io, static_cast<TIdCompressionLevel>(FZLibCompressionLevel),
                                   FZLibWindowBits, FZLibMemLevel, FZLibStratagy);
    } else {
      io->Write(*ASource, AFromBeginning ? 0 : -1, false);
    }
  } catch (const EIdSocketError& e) {
    // The server may close the data connection as soon as it has what it
    // wants; the final reply tells whether the store worked.
    if (FAbortFlag->Value()) return;
    if (!ASwallowClosedSocket || e.LastError() != Id_WSAENOTSOCK) throw;
  } catch (const EIdException&) {
    if (!FAbortFlag->Value()) throw;
  }
}

void TIdFTP::DisconnectDataChannel() {
  if (FDataChannel == nullptr) return;
  try {
    FDataChannel->Disconnect(false);
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------
// The two routines

void TIdFTP::NegotiatePassiveAddress(const String& ACommand, String& VIP, uint16_t& VPort) {
  AnnouncePreTransfer(ACommand);
  if (FNegotiated.UsingExtDataPort) {
    RequestEPSVAddress(VIP, VPort);
  } else {
    RequestPASVAddress(VIP, VPort);
  }
}

void TIdFTP::RunPassiveExchange(const std::function<void()>& AExchange) {
  try {
    const auto disconnect = ScopeExit([this] { DisconnectDataChannel(); });
    AExchange();
  } catch (...) {
    FinishFailedTransfer();
    throw;
  }
  CompleteDataTransfer();
}

void TIdFTP::RunActiveExchange(const std::function<void()>& AExchange) {
  try {
    AExchange();
  } catch (...) {
    FinishFailedTransfer();
    throw;
  }
  CompleteDataTransfer();
}

void TIdFTP::RunRetrieveTransfer(const String& ACommand, TStream* ADest, bool AResume) {
  // A name that would break the command line is refused before the address
  // commands that lead up to it.
  CheckCommandText(ACommand);
  FAbortFlag->SetValue(false);
  CheckCompressorReady();
  ReportStatus(ftpTransfer, {String(RSFTPStatusStartTransfer)});
  if (FPassive) {
    String ip;
    uint16_t port = 0;
    NegotiatePassiveAddress(ACommand, ip, port);
    RunPassiveExchange([&] {
      OpenPassiveDataChannel(ip, port);
      if (AResume) SendCmd(RestCommand(ADest), 350);
      SendCmd(ACommand, kTransferPreliminary);
      if (FDataChannel != nullptr) {
        StartDataProtection();
        ReceiveData(ADest, AResume);
      }
    });
    return;
  }
  if (!CreateActiveDataChannel()) {
    // Without a socket there is nothing to listen on; the commands still go,
    // and so does the end of the transfer with its final reply.
    if (AResume) SendCmd(RestCommand(ADest), 350);
    SendCmd(ACommand, kTransferPreliminary);
    CompleteDataTransfer();
    return;
  }
  RunActiveExchange([&] {
    PrepareActiveDataChannel();
    if (AResume) SendCmd(RestCommand(ADest), 350);
    SendCmd(ACommand, kTransferPreliminary);
    AcceptActiveDataChannel();
    StartDataProtection();
    ReceiveData(ADest, AResume);
  });
}

void TIdFTP::RunStoreTransfer(const String& ACommand, TStream* ASource, bool AFromBeginning, bool AResume) {
  CheckCommandText(ACommand);
  FAbortFlag->SetValue(false);
  CheckCompressorReady();
  SwitchSSCNOff();
  ReportStatus(ftpTransfer, {String(RSFTPStatusStartTransfer)});
  if (FPassive) {
    String ip;
    uint16_t port = 0;
    NegotiatePassiveAddress(ACommand, ip, port);
    if (AResume) SendCmd(RestCommand(ASource), 350);
    // Some servers open their side only once they have the command, so it
    // goes first and its reply is read after the connection is up.
    WriteCommand(ACommand);
    RunPassiveExchange([&] {
      try {
        OpenPassiveDataChannel(ip, port);
      } catch (const EIdException&) {
        // A server that refuses the command may close its side before we
        // get there. Its answer is already on the way: read it, so that a
        // refusal is reported with the server's text and the next command
        // gets its own reply.
        GetResponse(kTransferPreliminary);
        throw;
      }
      GetResponse(kTransferPreliminary);
      if (FDataChannel != nullptr) {
        StartDataProtection();
        WriteStreamToData(ASource, AFromBeginning, true);
      }
    });
    return;
  }
  if (!CreateActiveDataChannel()) {
    if (AResume) SendCmd(RestCommand(ASource), 350);
    SendCmd(ACommand, kTransferPreliminary);
    CompleteDataTransfer();
    return;
  }
  RunActiveExchange([&] {
    PrepareActiveDataChannel();
    if (AResume) SendCmd(RestCommand(ASource), 350);
    SendCmd(ACommand, kTransferPreliminary);
    AcceptActiveDataChannel();
    StartDataProtection();
    WriteStreamToData(ASource, AFromBeginning, false);
  });
}

void TIdFTP::FinishFailedTransfer() {
  if (FDataChannel == nullptr) return;
  // The end-of-transfer processing always runs once the data connection
  // exists, but the failure that ended the transfer is what the caller
  // needs to see, not a follow-up error (such as the read time-out of a
  // final reply that never comes after an accept time-out).
  try {
    CompleteDataTransfer();
  } catch (const std::exception&) {
  }
}

void TIdFTP::CompleteDataTransfer() {
  NotifyDataConnectionClosing();
  {
    std::lock_guard<std::mutex> lock(FDataChannelLock);
    if (FDataChannel != nullptr) {
      FDataIOHandler.reset();
      FDataChannel.reset();
    }
  }
  // Only a preliminary reply to the transfer command is followed by the
  // transfer's final reply. A refusal ends it here; so does a completion
  // code where the preliminary one belongs, or a transfer that failed before
  // its command was answered: waiting for a reply that is not coming would
  // only end in the read time-out and a closed connection.
  const int32_t kind = LastCmdResult()->NumericCode() / 100;
  if (kind >= 3 || (kind == 2 && !FAbortFlag->Value())) {
    ReportStatus(ftpAborted, {String(RSFTPStatusAbortTransfer)});
    return;
  }
  ReportStatus(ftpReady, {String(RSFTPStatusDoneTransfer)});
  if (!FAbortFlag->Value()) {
    GetResponse(kFinal);
    return;
  }
  ReadAbortReplies();
  ReportStatus(ftpAborted, {String(RSFTPStatusAbortTransfer)});
}

void TIdFTP::ReadAbortReplies() {
  GetInternalResponse(nullptr);
  if (LastCmdResult()->NumericCode() / 100 == 1) {
    // A preliminary code cannot answer ABOR: it is the end of the transfer
    // under the wrong code. pure-ftpd does this when the data connection
    // broke before it saw ABOR: its statistics line comes coded 150 and the
    // answer to ABOR ("226 Since you see this ABOR must've succeeded") is
    // the only reply that follows. Waiting for a second one after that 226
    // would run into the read time-out.
    GetResponse(kAbortSecond);
    return;
  }
  int16_t first = CheckResponse(static_cast<int16_t>(LastCmdResult()->NumericCode()), kAbortFirst);
  if (first == 226 || first == 426 || first == 450 || first == 451 || first == 425 || first == 550) {
    GetResponse(kAbortSecond);
  }
  if (first == 226 && IOHandler()->CheckForDataOnSource(10)) GetResponse(kAbortThird);
}

void TIdFTP::Abort() {
  bool inTransfer;
  {
    std::lock_guard<std::mutex> lock(FDataChannelLock);
    inTransfer = FDataChannel != nullptr;
  }
  // Raised before the data connection is cut, so the transferring thread
  // cannot reach the end-of-transfer processing without seeing it.
  if (inTransfer) FAbortFlag->SetValue(true);
  // Only a write here: this may run on another thread than the transfer, and
  // asking Connected would read from the control connection.
  if (IOHandler() != nullptr && IOHandler()->Opened()) IOHandler()->WriteLn(u"ABOR");
  KillDataChannel();
  if (!inTransfer) GetResponse(-1);
}

void TIdFTP::KillDataChannel() {
  std::lock_guard<std::mutex> lock(FDataChannelLock);
  if (FDataChannel == nullptr) return;
  if (auto* server = dynamic_cast<TIdSimpleServer*>(FDataChannel.get())) server->Abort();
  // Cut, not closed: the transferring thread still uses the socket.
  TIdIOHandlerSocket* socket = FDataChannel->Socket();
  if (socket != nullptr && socket->Binding() != nullptr) socket->Binding()->AbortConnection();
}

}  // namespace vlk
