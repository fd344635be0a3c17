// The object model: TObject root, TPersistent with Assign, and TComponent with
// owner, component state and free notifications; plus the two-phase creation
// helpers (construct, then the virtual InitializeComponent).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rtl/Strings.h"

namespace vlk {

class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  // Derived classes that are shown in messages override this.
  virtual String ClassName() const { return u"TObject"; }
};

class TPersistent : public TObject {
 public:
  // Copies Source into this object. The base asks the source to AssignTo us,
  // which raises "Cannot assign a %s to a %s" when nobody knows how.
  virtual void Assign(const TPersistent* Source);
  String ClassName() const override { return u"TPersistent"; }

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
};

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,
  csDesigning = 1u << 1,
  csDestroying = 1u << 2,
  csReading = 1u << 3,
};
using TComponentState = uint32_t;

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;

  // Second construction phase; overrides call the inherited one first.
  virtual void InitializeComponent() {}

  TComponent* Owner() const { return FOwner; }
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TComponent* Components(int32_t Index) const { return FComponents.at(static_cast<size_t>(Index)); }

  const String& Name() const { return FName; }
  void SetName(const String& value) { FName = value; }

  TComponentState ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag f) const { return (FComponentState & f) != 0; }
  // Applying stored settings: set csLoading, apply, then Loaded() clears it.
  void BeginLoading() { FComponentState |= csLoading; }
  void SetDesigning(bool value);

  // Ask to be told (Notification with opRemove) when AComponent is destroyed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  // Removes an owned component from its owner and destroys it.
  static void Destroy(TComponent* AComponent);

  String ClassName() const override { return u"TComponent"; }

 protected:
  virtual void Loaded();
  virtual void Notification(TComponent* AComponent, TOperation Operation);

  TComponentState FComponentState = 0;

 private:
  void RemoveNotificationLink(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  String FName;
  std::vector<TComponent*> FComponents;    // owned
  std::vector<TComponent*> FFreeNotifies;  // two-way links
  friend void FinishLoading(TComponent&);
};

// Ends the loading phase started by BeginLoading (calls the virtual Loaded).
void FinishLoading(TComponent& AComponent);

namespace detail {
template <typename T>
concept HasInitializeComponent = requires(T& t) {
  t.InitializeComponent();
};
}  // namespace detail

// Creates an object without an owner: construct, then InitializeComponent.
template <typename T, typename... Args>
std::unique_ptr<T> Create(Args&&... args) {
  std::unique_ptr<T> p(new T(std::forward<Args>(args)...));
  if constexpr (detail::HasInitializeComponent<T>) p->InitializeComponent();
  return p;
}

// Creates a component owned by AOwner, which destroys it with itself.
template <typename T, typename... Args>
T* CreateOwned(TComponent& AOwner, Args&&... args) {
  std::unique_ptr<T> p(new T(&AOwner, std::forward<Args>(args)...));
  p->InitializeComponent();
  return p.release();
}

// Checked downcast in the style of "as": raises EInvalidCast on mismatch.
[[noreturn]] void RaiseInvalidCast();
template <typename T, typename U>
T* As(U* p) {
  if (p == nullptr) return nullptr;
  if (T* r = dynamic_cast<T*>(p)) return r;
  RaiseInvalidCast();
}

}  // namespace vlk
