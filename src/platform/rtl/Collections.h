// Collections of persistent items owned by the collection, and a list guarded
// by a lock for sharing between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rtl/Objects.h"

namespace vlk {

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* ACollection) : FCollection(ACollection) {}
  TCollection* Collection() const { return FCollection; }
  // 0-based position in the collection; -1 when not in one.
  int32_t Index() const;
  int32_t ID() const { return FID; }
  String ClassName() const override { return u"TCollectionItem"; }

 protected:
  // Tells the collection that this item's settings changed.
  void Changed();

 private:
  friend class TCollection;
  TCollection* FCollection;
  int32_t FID = 0;
};

class TCollection : public TPersistent {
 public:
  using TItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;

  explicit TCollection(TItemFactory AItemFactory);
  ~TCollection() override;

  template <typename TItem>
  static TItemFactory ItemClass() {
    return [](TCollection* c) { return std::unique_ptr<TCollectionItem>(new TItem(c)); };
  }

  TCollectionItem* Add();
  TCollectionItem* Insert(int32_t Index);
  // Appends an item built by the caller (for collections whose items come in
  // several classes); the collection takes ownership.
  TCollectionItem* AddItem(std::unique_ptr<TCollectionItem> AItem);
  void Delete(int32_t Index);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCollectionItem* Items(int32_t Index) const;
  int32_t IndexOf(const TCollectionItem* Item) const;
  void Assign(const TPersistent* Source) override;
  // The object this collection belongs to (TOwnedCollection gives its owner).
  virtual TPersistent* GetOwner() const { return nullptr; }
  String ClassName() const override { return u"TCollection"; }

 protected:
  virtual void Update(TCollectionItem*) {}

 private:
  friend class TCollectionItem;
  TItemFactory FItemFactory;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
  int32_t FNextID = 0;
};

class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* AOwner, TItemFactory AItemFactory)
      : TCollection(std::move(AItemFactory)), FOwner(AOwner) {}
  TPersistent* GetOwner() const override { return FOwner; }

 private:
  TPersistent* FOwner;
};

// A list shared between threads: LockList returns the guarded vector and
// holds the lock until UnlockList.
template <typename T>
class TThreadList {
 public:
  std::vector<T>& LockList() {
    FLock.lock();
    return FList;
  }
  void UnlockList() { FLock.unlock(); }
  void Add(const T& Item) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FList.push_back(Item);
  }
  void Remove(const T& Item) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (auto it = FList.begin(); it != FList.end(); ++it)
      if (*it == Item) {
        FList.erase(it);
        return;
      }
  }
  void Clear() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FList.clear();
  }

 private:
  std::recursive_mutex FLock;
  std::vector<T> FList;
};

}  // namespace vlk
