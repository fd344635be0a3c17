/*
 * Implements assignment between persistent objects and the ownership tree of components. A
 * target's Assign passes itself to the source's AssignTo, and the base AssignTo raises. Components
 * hold raw pointers to their owner, children and notification partners; inserting, removing and
 * destroying update both ends of those links, and deleting a component also deletes its children.
 */
#include "platform/rtl/Objects.h"

#include <algorithm>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"

namespace vlk {

void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    Source->AssignTo(this);
    return;
  }
  // Assigning nothing: same error as the classic runtime.
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {u"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent* Dest) const {
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {ClassName(), Dest ? Dest->ClassName() : String(u"nil")}));
}

TComponent::TComponent(TComponent* AOwner) {
  // Runs while only the TComponent part exists, so the owner's opInsert sees a component whose
  // derived constructors have not run yet.
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Set before any callback, so a component notified below can see it through HasState.
  FComponentState |= csDestroying;
  // Tell everyone watching us, then drop their links to us.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    // Both ends are unlinked before the callback. Testing empty() each round, instead of
    // iterating, tolerates callbacks that change the list.
    other->RemoveNotificationLink(this);
    other->Notification(this, opRemove);
  }
  // Destroy what we own, last created first.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    FComponents.pop_back();
    // With FOwner cleared, the child's destructor does not call back into RemoveComponent on this
    // dying owner.
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::SetDesigning(bool value) {
  if (value)
    FComponentState |= csDesigning;
  else
    FComponentState &= ~static_cast<uint32_t>(csDesigning);
}

void TComponent::FreeNotification(TComponent* AComponent) {
  // Linking both ways means whichever dies first tells the other; the two searches keep repeated
  // calls from adding duplicates.
  if (AComponent == nullptr || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  RemoveNotificationLink(AComponent);
  AComponent->RemoveNotificationLink(this);
}

void TComponent::RemoveNotificationLink(TComponent* AComponent) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  // A component sits in one owner's list at a time. Re-inserting it into the same owner moves it
  // to the end, with opRemove sent before opInsert.
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, opInsert);
}

// Detaches without deleting, so the caller becomes responsible for AComponent. A component not in
// the list changes nothing and sends no notification.
void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  AComponent->FOwner = nullptr;
  Notification(AComponent, opRemove);
}

void TComponent::Destroy(TComponent* AComponent) {
  // The destructor takes the component out of its owner's list.
  delete AComponent;
}

void TComponent::Loaded() { FComponentState &= ~static_cast<uint32_t>(csLoading); }

void TComponent::Notification(TComponent*, TOperation) {}

void FinishLoading(TComponent& AComponent) { AComponent.Loaded(); }

void RaiseInvalidCast() { throw EInvalidCast(u"Invalid class typecast"); }

}  // namespace vlk
