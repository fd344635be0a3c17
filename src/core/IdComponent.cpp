/*
 * Holds a socket stack reference for the life of a component and reports its progress and status
 * through events. BeginWork, DoWork and EndWork share one level and count per work mode, so nested
 * brackets raise a single begin and a single end event. With a work target set, all three calls go
 * to that component instead.
 */
#include "core/IdComponent.h"

#include "core/IdResourceStringsCore.h"
#include "stack/IdStack.h"

namespace vlk {

// ReportStatus indexes this table with the TIdStatus value, so the entries must keep the order of
// that enumeration.
const std::array<String, 9> StatusTexts = {
    RSStatusResolving, RSStatusConnecting, RSStatusConnected, RSStatusDisconnecting, RSStatusDisconnected,
    RSStatusText,      RSStatusText,       RSStatusText,      RSStatusText,
};

TIdComponent::~TIdComponent() {
  // Owned components (released by the inherited destruction) hold their own
  // references, so releasing ours here keeps the stack alive long enough.
  if (FStackUsageHeld) TIdStack::DecUsage();
}

void TIdComponent::InitializeComponent() {
  TIdBaseComponent::InitializeComponent();
  TIdStack::IncUsage();
  FStackUsageHeld = true;
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  ++info.Level;
  // Only the outermost bracket sets the maximum and resets the count; the ASize of a nested one is
  // ignored.
  if (info.Level == 1) {
    info.Max = ASize;
    info.Count = 0;
    if (FOnWorkBegin) FOnWorkBegin(this, AWorkMode, ASize);
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  if (info.Level < 1) return;
  // Added as unsigned, because signed overflow would be undefined.
  info.Count = static_cast<int64_t>(static_cast<uint64_t>(info.Count) + static_cast<uint64_t>(ACount));
  if (FOnWork) FOnWork(this, AWorkMode, info.Count);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // Lower the level before the event, so a handler that raises still
  // leaves the bracket closed.
  const bool outermost = info.Level == 1;
  --info.Level;
  if (outermost && FOnWorkEnd) FOnWorkEnd(this, AWorkMode);
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
  if (AValue == FWorkTarget) return;
  if (FWorkTarget != nullptr) RemoveFreeNotification(FWorkTarget);
  FWorkTarget = AValue;
  // Asks to be told when the target is destroyed, so Notification can clear the pointer before
  // another work call follows it.
  if (FWorkTarget != nullptr) FreeNotification(FWorkTarget);
}

void TIdComponent::ReportStatus(TIdStatus AStatus) {
  if (!FOnStatus) return;
  FOnStatus(this, AStatus, Format(StatusTexts[AStatus], {String()}));
}

void TIdComponent::ReportStatus(TIdStatus AStatus, std::initializer_list<FormatArg> AArgs) {
  if (!FOnStatus) return;
  FOnStatus(this, AStatus, Format(StatusTexts[AStatus], AArgs));
}

void TIdComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FWorkTarget) FWorkTarget = nullptr;
  TIdBaseComponent::Notification(AComponent, Operation);
}

}  // namespace vlk
