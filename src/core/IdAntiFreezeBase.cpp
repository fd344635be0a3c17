/*
 * Lets blocking waits on the main thread give turns to the single registered anti-freeze.
 * InitializeComponent publishes the instance in GlobalAntiFreeze and installs the socket wait
 * hooks, and the static methods then work through that pointer. The destructor clears it, after
 * which the hooks find no instance and the idle timeout falls back to 250.
 */
#include "core/IdAntiFreezeBase.h"

#include "core/IdResourceStringsCore.h"
#include "global/IdException.h"
#include "platform/rtl/WinApi.h"
#include "stack/IdSocketHandle.h"

namespace vlk {

TIdAntiFreezeBase* GlobalAntiFreeze = nullptr;

namespace {
uint32_t CurrentIdleTimeOut() { return GlobalAntiFreeze != nullptr ? GlobalAntiFreeze->IdleTimeOut() : 250; }
}  // namespace

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  if (GlobalAntiFreeze == this) GlobalAntiFreeze = nullptr;
}

void TIdAntiFreezeBase::InitializeComponent() {
  TIdBaseComponent::InitializeComponent();
  if (!IsDesigning()) {
    if (GlobalAntiFreeze != nullptr) throw EIdException(RSOnlyOneAntiFreeze);
    GlobalAntiFreeze = this;
    // The socket waits below us consult the anti-freeze through these.
    TIdSocketWaitHooks hooks;
    hooks.ShouldUse = &TIdAntiFreezeBase::ShouldUse;
    hooks.DoProcess = &TIdAntiFreezeBase::DoProcess;
    hooks.IdleTimeOut = &CurrentIdleTimeOut;
    SetSocketWaitHooks(hooks);
  }
  FActive = true;
  FApplicationHasPriority = true;
  FIdleTimeOut = 250;
  FOnlyWhenIdle = true;
}

bool TIdAntiFreezeBase::ShouldUse() {
  return GlobalAntiFreeze != nullptr && IsMainThreadId(GetCurrentThreadId()) && GlobalAntiFreeze->Active();
}

void TIdAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
  if (ShouldUse() && (AIdle || !GlobalAntiFreeze->OnlyWhenIdle() || AOverride)) GlobalAntiFreeze->Process();
}

void TIdAntiFreezeBase::Sleep(uint32_t ATimeout) {
  if (!ShouldUse()) {
    ::vlk::Sleep(ATimeout);
    return;
  }
  // The pointer and the timeout are read again each round because Process may change either. With
  // 250 and an ATimeout of 600 the sleeps are 250, 250 and 100. Zero must skip the loop, since
  // slices of 0 would never end it.
  while (GlobalAntiFreeze != nullptr && GlobalAntiFreeze->IdleTimeOut() > 0 &&
         GlobalAntiFreeze->IdleTimeOut() < ATimeout) {
    const uint32_t slice = GlobalAntiFreeze->IdleTimeOut();
    ::vlk::Sleep(slice);
    DoProcess(true, false);
    ATimeout -= slice;
  }
  ::vlk::Sleep(ATimeout);
  DoProcess(true, false);
}

}  // namespace vlk
