/*
 * Sends a connection's bytes either straight through the socket handler or through a TLS engine,
 * depending on fPassThrough, which the read, write and file-move overrides test on each call. An
 * engine derives from the handler and supplies the encrypted transfers, the handshake and cloning,
 * whose base versions raise the abstract-call error. Changing the mode on a connected socket first
 * refuses unread input, so an engine's setter must run the base one before its handshake. The
 * registry is one collection shared by the process.
 */
#include "tls/IdSSL.h"

#include "platform/rtl/Exceptions.h"

namespace vlk {

const TIdIOHandlerClass& TIdSSLIOHandlerSocketBase::ClassType() {
  static const TIdIOHandlerClass type(u"TIdSSLIOHandlerSocketBase", &TIdIOHandlerStack::ClassType(), nullptr);
  return type;
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdSSLIOHandlerSocketBase::Clone() { AbstractError(); }

void TIdSSLIOHandlerSocketBase::SetPassThrough(bool Value) {
  // Setting the current value again is no switch and leaves buffered input alone. The check
  // precedes the assignment, so a refusal leaves the old mode in place.
  if (Value != fPassThrough && BindingAllocated()) RefuseInputAcrossSwitch();
  fPassThrough = Value;
}

void TIdSSLIOHandlerSocketBase::RefuseInputAcrossSwitch() {
  if (InputBufferIsEmpty()) return;
  // The bytes are dropped before the close so that no later read can deliver them under the new
  // mode.
  FInputBuffer->Clear();
  Close();
  throw EIdTLSInputAcrossSwitch(RSTLSInputAcrossSwitch);
}

void TIdSSLIOHandlerSocketBase::StartSSL() { AbstractError(); }

int32_t TIdSSLIOHandlerSocketBase::ReceiveEncrypted(TIdBytes&) { AbstractError(); }

int32_t TIdSSLIOHandlerSocketBase::SendEncrypted(const TIdBytes&, int32_t, int32_t) { AbstractError(); }

int32_t TIdSSLIOHandlerSocketBase::ReceiveFromSource(TIdBytes& VBuffer) {
  if (fPassThrough) return TIdIOHandlerStack::ReceiveFromSource(VBuffer);
  return ReceiveEncrypted(VBuffer);
}

int32_t TIdSSLIOHandlerSocketBase::ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) {
  if (fPassThrough) return TIdIOHandlerStack::ReceiveFromSourceInto(ABuffer, ALength);
  // Protected data: the base's copy out of ReceiveFromSource (which decrypts),
  // not the socket's own receive that the stack's version would make.
  return TIdIOHandler::ReceiveFromSourceInto(ABuffer, ALength);  // NOLINT(bugprone-parent-virtual-call)
}

int32_t TIdSSLIOHandlerSocketBase::ReceiveFromSourceToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) {
  if (!fPassThrough) return IdFileMoveNotOffered;
  return TIdIOHandlerStack::ReceiveFromSourceToFile(AFile, ALength, VFileError);
}

int32_t TIdSSLIOHandlerSocketBase::SendToTargetFromFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) {
  if (!fPassThrough) return IdFileMoveNotOffered;
  return TIdIOHandlerStack::SendToTargetFromFile(AFile, ALength, VFileError);
}

bool TIdSSLIOHandlerSocketBase::ReceivesWithoutWaiting() {
  return fPassThrough && TIdIOHandlerStack::ReceivesWithoutWaiting();
}

void TIdSSLIOHandlerSocketBase::SetReceiveLowWater(int32_t ABytes) {
  // A mark of 1 or less passes in protected mode too, so one set earlier in clear text can be
  // taken back; a mark of 4096 is ignored there.
  if (fPassThrough || ABytes <= 1) TIdIOHandlerStack::SetReceiveLowWater(ABytes);
}

int32_t TIdSSLIOHandlerSocketBase::SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  if (fPassThrough) return TIdIOHandlerStack::SendToTarget(ABuffer, AOffset, ALength);
  return SendEncrypted(ABuffer, AOffset, ALength);
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLBase::MakeClientIOHandler(TObject*) {
  return MakeClientIOHandler();
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLBase::MakeClientIOHandler() { AbstractError(); }

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLBase::MakeFTPSvrPort() { AbstractError(); }

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLBase::MakeFTPSvrPasv() { AbstractError(); }

void TIdSSLRegEntry::Assign(const TPersistent* Source) {
  // The cast gives null for a null source as well as for another type, and both go to the base.
  if (auto* s = dynamic_cast<const TIdSSLRegEntry*>(Source)) {
    FProductName = s->FProductName;
    FVendor = s->FVendor;
    FCopyright = s->FCopyright;
    FDescription = s->FDescription;
    FURL = s->FURL;
    FClientClass = s->FClientClass;
    FServerClass = s->FServerClass;
    return;
  }
  TCollectionItem::Assign(Source);
}

TIdSSLRegistry& GSSLRegistry() {
  static TIdSSLRegistry registry;
  return registry;
}

}  // namespace vlk
