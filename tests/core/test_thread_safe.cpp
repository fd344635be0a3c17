/*
 * Checks the locked integer, boolean and list wrappers through their public methods. Apart from
 * one test that increments from four threads, the cases run on a single thread and check return
 * values, item order and ownership. The list tests use stack objects as items where the list must
 * not free them, and a counting type where freeing has to be observed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/IdThreadSafe.h"

namespace vlk {
namespace {

TEST(ThreadSafeInteger, IncrementAndDecrementReturnThePreviousValue) {
  TIdThreadSafeInteger v;
  EXPECT_EQ(v.Value(), 0);
  v.SetValue(5);
  EXPECT_EQ(v.Increment(), 5);
  EXPECT_EQ(v.Value(), 6);
  EXPECT_EQ(v.Decrement(3), 6);
  EXPECT_EQ(v.Value(), 3);
  // Returns 3 and leaves 13, which the next Decrement returns before leaving 12.
  EXPECT_EQ(v.Increment(10), 3);
  EXPECT_EQ(v.Decrement(), 13);
  EXPECT_EQ(v.Value(), 12);
  // Wraps like a 32-bit register instead of invoking undefined overflow.
  v.SetValue(INT32_MAX);
  EXPECT_EQ(v.Increment(), INT32_MAX);
  EXPECT_EQ(v.Value(), INT32_MIN);
}

TEST(ThreadSafeInteger, ConcurrentIncrementsAreNotLost) {
  TIdThreadSafeInteger v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&v] {
      for (int i = 0; i < 10000; ++i) v.Increment();
    });
  // The threads hold v by reference, so they must all end before it is read or destroyed. 4 x
  // 10000 gives 40000 only if no two increments overlap.
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Value(), 40000);
}

TEST(ThreadSafeBoolean, ToggleReturnsTheNewValue) {
  TIdThreadSafeBoolean b;
  EXPECT_FALSE(b.Value());
  EXPECT_TRUE(b.Toggle());
  EXPECT_TRUE(b.Value());
  EXPECT_FALSE(b.Toggle());
  b.SetValue(true);
  EXPECT_TRUE(b.Value());
}

// Counts how many of its instances are alive.
class TCounted : public TObject {
 public:
  explicit TCounted(int& alive) : FAlive(alive) { ++FAlive; }
  ~TCounted() override { --FAlive; }

 private:
  // The counter must outlive each instance, since the destructor writes to it.
  int& FAlive;
};

TEST(ThreadSafeList, PopTakesTheLastAndPullTheFirst) {
  TObject a, b, c;
  TIdThreadSafeList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_FALSE(list.IsCountLessThan(0u));
  list.Assign(std::vector<TObject*>{&a, &b, &c});
  EXPECT_EQ(list.Count(), 3);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_TRUE(list.IsCountLessThan(4u));
  EXPECT_FALSE(list.IsCountLessThan(3u));
  EXPECT_EQ(list.Pop(), &c);
  EXPECT_EQ(list.Pull(), &a);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Pull(), &b);
  EXPECT_TRUE(list.IsEmpty());
  // The static form answers true for a null list even with limit 0, unlike an empty list above.
  EXPECT_TRUE(TIdThreadSafeList::IsCountLessThan(nullptr, 0u));
}

TEST(ThreadSafeList, AssignFromAnotherLockedListKeepsOrderAndReplaces) {
  TObject a, b, x;
  TIdThreadSafeList source, target;
  source.Add(&a);
  source.Add(&b);
  target.Add(&x);
  target.Assign(source);
  EXPECT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Pull(), &a);
  EXPECT_EQ(target.Pull(), &b);
  EXPECT_EQ(source.Count(), 2);
  // Assigning a list to itself keeps its items.
  source.Assign(static_cast<TThreadList<TObject*>&>(source));
  EXPECT_EQ(source.Count(), 2);
}

TEST(ThreadSafeObjectList, FreesItsItemsOnlyWhenItOwnsThem) {
  int alive = 0;
  TCounted keep1(alive), keep2(alive);
  {
    TIdThreadSafeObjectList list;
    EXPECT_FALSE(list.OwnsObjects());
    list.Add(&keep1);
    list.Add(&keep2);
  }
  // Both items are on the stack, so a list that freed them would destroy them twice.
  EXPECT_EQ(alive, 2);
  {
    TIdThreadSafeObjectList list;
    list.SetOwnsObjects(true);
    list.Add(new TCounted(alive));
    list.Add(new TCounted(alive));
    EXPECT_EQ(alive, 4);
  }
  EXPECT_EQ(alive, 2);
  TIdThreadSafeObjectList list;
  list.Add(new TCounted(alive));
  // Frees the item although ownership was never switched on: alive goes from 3 back to 2.
  list.ClearAndFree();
  EXPECT_EQ(alive, 2);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace vlk
