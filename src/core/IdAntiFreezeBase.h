// The hook that blocking waits consult so that a user interface thread can
// keep processing its messages. At most one instance exists per process; the
// concrete class supplies Process.
#pragma once

#include <cstdint>

#include "core/IdBaseComponent.h"

namespace vlk {

class TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  explicit TIdAntiFreezeBase(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdAntiFreezeBase() override;

  // Registers this instance as the process's anti-freeze (raises EIdException
  // when one already exists, outside design time) and sets the defaults.
  void InitializeComponent() override;

  // The live instance is there, active, and the caller is the main thread.
  static bool ShouldUse();
  // Gives the anti-freeze its turn when it should be used and the caller is
  // idle, or the instance does not wait for idle, or AOverride.
  static void DoProcess(bool AIdle = true, bool AOverride = false);
  // Sleeps ATimeout ms; on the main thread with an active anti-freeze the
  // sleep is cut into IdleTimeOut slices with DoProcess after each.
  static void Sleep(uint32_t ATimeout);

  // Pumps the user interface's messages.
  virtual void Process() = 0;

  bool Active() const { return FActive; }
  void SetActive(bool AValue) { FActive = AValue; }
  bool ApplicationHasPriority() const { return FApplicationHasPriority; }
  void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority = AValue; }
  uint32_t IdleTimeOut() const { return FIdleTimeOut; }
  void SetIdleTimeOut(uint32_t AValue) { FIdleTimeOut = AValue; }
  bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
  void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

  String ClassName() const override { return u"TIdAntiFreezeBase"; }

 protected:
  bool FActive = true;
  bool FApplicationHasPriority = true;
  uint32_t FIdleTimeOut = 250;
  bool FOnlyWhenIdle = true;
};

// The single live anti-freeze, or nullptr.
extern TIdAntiFreezeBase* GlobalAntiFreeze;

}  // namespace vlk
