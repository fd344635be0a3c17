/*
 * Checks who frees a component, when references to it are cleared, how string lists split and join
 * text, and how a collection builds and copies its items. Probe carries the component tests: its
 * destructor writes to the log behind gLog, while Watch and Notification keep its pointer to
 * another component from outliving that component. gLog is shared by all probes, so a test that
 * sets it must clear it before its own vector goes away.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/Collections.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/StringLists.h"

using namespace vlk;

namespace {
// While this is null, probes die without logging, so the other tests need no log.
std::vector<String>* gLog = nullptr;

class Probe : public TComponent {
 public:
  explicit Probe(TComponent* AOwner, String tag) : TComponent(AOwner), FTag(std::move(tag)) {}
  ~Probe() override {
    if (gLog) gLog->push_back(u"free " + FTag);
  }
  // Has to run after construction: a virtual call from the base constructor would not reach this
  // override, and the member initializer would then set Initialized back to false.
  void InitializeComponent() override {
    TComponent::InitializeComponent();
    Initialized = true;
  }
  void Watch(TComponent* other) {
    FWatched = other;
    // Asks other to report its end to this object, which arrives in Notification. Null only clears
    // the reference.
    if (other) other->FreeNotification(this);
  }
  TComponent* Watched() const { return FWatched; }
  bool Initialized = false;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    // The call can concern a different component or operation, so both are compared before the
    // pointer is dropped.
    if (Operation == opRemove && AComponent == FWatched) FWatched = nullptr;
  }

 private:
  String FTag;
  TComponent* FWatched = nullptr;
};
}  // namespace

TEST(Component, OwnerFreesOwnedAndCreationIsTwoPhase) {
  std::vector<String> log;
  gLog = &log;
  {
    auto owner = Create<Probe>(nullptr, String(u"owner"));
    EXPECT_TRUE(owner->Initialized);
    Probe* a = CreateOwned<Probe>(*owner, String(u"a"));
    Probe* b = CreateOwned<Probe>(*owner, String(u"b"));
    EXPECT_TRUE(a->Initialized);
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(b->Owner(), owner.get());
    // An owned component freed early must also leave its owner's list, or the owner would free it
    // a second time.
    TComponent::Destroy(a);
    EXPECT_EQ(owner->ComponentCount(), 1);
  }
  gLog = nullptr;
  // "free owner" comes before "free b" because Probe's destructor body runs first and the base
  // destructor frees the remaining components afterwards.
  EXPECT_EQ(log, (std::vector<String>{u"free a", u"free owner", u"free b"}));
}

TEST(Component, FreeNotificationClearsReferenceBothWays) {
  auto watcher = Create<Probe>(nullptr, String(u"w"));
  {
    auto target = Create<Probe>(nullptr, String(u"t"));
    watcher->Watch(target.get());
    EXPECT_EQ(watcher->Watched(), target.get());
  }
  EXPECT_EQ(watcher->Watched(), nullptr);
  // The watcher dying first must not leave a dangling link in the target.
  auto target = Create<Probe>(nullptr, String(u"t2"));
  {
    auto w2 = Create<Probe>(nullptr, String(u"w2"));
    w2->Watch(target.get());
  }
  target.reset();  // would touch freed memory under the sanitizer if the link stayed
  SUCCEED();
}

TEST(Component, LoadingStateEndsWithLoaded) {
  auto c = Create<Probe>(nullptr, String(u"c"));
  c->BeginLoading();
  EXPECT_TRUE(c->HasState(csLoading));
  FinishLoading(*c);
  EXPECT_FALSE(c->HasState(csLoading));
}

TEST(StringList, TextSplitsAndJoins) {
  TStringList l;
  // Mixes all three line endings. Text() joins with CR LF whatever came in, and adds one after the
  // last line too.
  l.SetText(u"a\r\nb\nc\rd");
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l.Strings(3), u"d");
  EXPECT_EQ(l.Text(), u"a\r\nb\r\nc\r\nd\r\n");
  // The second break ends an empty line and does not start a third, so the count is 2.
  l.SetText(u"x\r\n\r\n");
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.IndexOf(u"X"), 0);
  l.Insert(0, u"k=v");
  EXPECT_EQ(l.Values(u"K"), u"v");
  EXPECT_THROW(l.Strings(5), EListError);
  TStringList copy;
  copy.Assign(&l);
  EXPECT_TRUE(copy.Equals(l));
  EXPECT_THROW(copy.Assign(nullptr), EConvertError);
}

namespace {
class Item : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  String Value;
  void Assign(const TPersistent* Source) override {
    // The cast gives null for a null or foreign source, and the base class then decides what
    // happens.
    if (auto* s = dynamic_cast<const Item*>(Source))
      Value = s->Value;
    else
      TCollectionItem::Assign(Source);
  }
};
}  // namespace

TEST(Collection, AddInsertDeleteAssign) {
  // The collection creates its items itself from this class, which is what makes the static_casts
  // to Item valid.
  TCollection c(TCollection::ItemClass<Item>());
  static_cast<Item*>(c.Add())->Value = u"one";
  static_cast<Item*>(c.Insert(0))->Value = u"zero";
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(static_cast<Item*>(c.Items(1))->Value, u"one");
  EXPECT_EQ(c.Items(1)->Index(), 1);
  TCollection d(TCollection::ItemClass<Item>());
  d.Assign(&c);
  EXPECT_EQ(static_cast<Item*>(d.Items(0))->Value, u"zero");
  c.Delete(0);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_THROW(c.Items(3), EListError);
}
