// The roots of every component of the network library: two-phase
// construction (the platform constructor, then InitializeComponent with the
// class defaults) and the version every component reports.
#pragma once

#include "platform/rtl/Objects.h"

namespace vlk {

// Create<T>() / CreateOwned<T>(owner) construct and then call the virtual
// InitializeComponent, so stored settings applied afterwards override the
// defaults it sets.
class TIdInitializerComponent : public TComponent {
 public:
  explicit TIdInitializerComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  String ClassName() const override { return u"TIdInitializerComponent"; }
};

class TIdBaseComponent : public TIdInitializerComponent {
 public:
  explicit TIdBaseComponent(TComponent* AOwner = nullptr) : TIdInitializerComponent(AOwner) {}

  // The library version every component reports.
  String Version() const { return u"1.0.0"; }
  String ClassName() const override { return u"TIdBaseComponent"; }

 protected:
  bool IsBeingLoaded() const { return HasState(csLoading); }
  bool IsDesigning() const { return HasState(csDesigning); }
};

}  // namespace vlk
