// The timer: fires OnTimer every Interval milliseconds while enabled, from
// the application's message loop (so on the main thread, between events).
#pragma once

#include <cstdint>

#include "platform/ui/Controls.h"

namespace vlk {

class TTimer : public TComponent {
 public:
  using TComponent::TComponent;
  ~TTimer() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t value);
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TNotifyEvent handler) { FOnTimer = std::move(handler); }
  String ClassName() const override { return u"TTimer"; }

  // Called by the message loop when the interval has passed.
  void DoTimer();

 private:
  void Restart();

  bool FEnabled = true;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
};

}  // namespace vlk
