/*
 * Checks the event and lifetime behaviour of TIdComponent and the single-instance rule of
 * TIdAntiFreezeBase. Work progress is reported inside brackets opened by BeginWork and closed by
 * EndWork, with a nesting level and a running total for each mode; TWorkLog turns the resulting
 * events into text that can be compared as a list. Further tests cover forwarding to a work
 * target, handlers that raise, and status messages. The anti-freeze test relies on process-wide
 * state, the registered instance, and so checks that it is absent before and after.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/IdAntiFreezeBase.h"
#include "core/IdComponent.h"
#include "global/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

namespace vlk {
namespace {

// Exposes the protected status report.
class TReporter : public TIdComponent {
 public:
  using TIdComponent::ReportStatus;
  using TIdComponent::TIdComponent;
};

// Records the work events of one component as text.
struct TWorkLog {
  std::vector<std::string> Events;
  // The handlers capture this, so the log must stay at its address while the component can still
  // raise work events. The mode is written as its number, 0 for wmRead and 1 for wmWrite, and
  // attaching replaces handlers set earlier.
  void Attach(TIdComponent& c) {
    c.SetOnWorkBegin([this](TObject*, TWorkMode m, int64_t max) {
      Events.push_back("begin " + std::to_string(m) + " " + std::to_string(max));
    });
    c.SetOnWork([this](TObject*, TWorkMode m, int64_t n) {
      Events.push_back("work " + std::to_string(m) + " " + std::to_string(n));
    });
    c.SetOnWorkEnd([this](TObject*, TWorkMode m) { Events.push_back("end " + std::to_string(m)); });
  }
};

using Log = std::vector<std::string>;

TEST(Component, VersionDefaultsAndTheStackUsage) {
  const int32_t before = StackUsageCount;
  {
    // The inner scope ends the component's life before the last check, which expects both usages,
    // its own and that of the owned component, to be returned.
    auto c = Create<TIdComponent>();
    EXPECT_EQ(c->Version(), u"1.0.0");
    EXPECT_EQ(c->WorkTarget(), nullptr);
    EXPECT_EQ(StackUsageCount, before + 1);
    // An owned component holds its own usage and is released with its owner.
    CreateOwned<TIdComponent>(*c);
    EXPECT_EQ(StackUsageCount, before + 2);
  }
  EXPECT_EQ(StackUsageCount, before);
}

TEST(Component, OnlyTheOutermostBracketAnnouncesAndEnds) {
  auto c = Create<TIdComponent>();
  TWorkLog log;
  log.Attach(*c);
  c->BeginWork(wmRead, 500);
  c->BeginWork(wmRead, 7);  // nested: silent, the outer maximum stays
  c->DoWork(wmRead, 100);
  // This lowers the level from 2 to 1 and raises no event. The total is kept as well, so the next
  // two calls report 200 and 300 and not 100 again.
  c->EndWork(wmRead);
  c->DoWork(wmRead, 100);
  c->DoWork(wmRead, 100);
  c->EndWork(wmRead);
  c->DoWork(wmRead, 100);  // no open bracket: ignored
  EXPECT_EQ(log.Events, (Log{"begin 0 500", "work 0 100", "work 0 200", "work 0 300", "end 0"}));
}

TEST(Component, ModesAreCountedSeparately) {
  auto c = Create<TIdComponent>();
  TWorkLog log;
  log.Attach(*c);
  c->DoWork(wmWrite, 5);
  c->BeginWork(wmRead, 0);
  c->DoWork(wmWrite, 5);  // only a read bracket is open
  c->BeginWork(wmWrite, 10);
  c->DoWork(wmWrite, 4);
  // The 4 bytes just written do not count here: reading has its own total and reports 1.
  c->DoWork(wmRead, 1);
  c->EndWork(wmWrite);
  c->EndWork(wmRead);
  // A fresh bracket starts counting from zero again.
  c->BeginWork(wmRead, 0);
  c->DoWork(wmRead, 3);
  c->EndWork(wmRead);
  EXPECT_EQ(log.Events, (Log{"begin 0 0", "begin 1 10", "work 1 4", "work 0 1", "end 1", "end 0", "begin 0 0",
                             "work 0 3", "end 0"}));
}

TEST(Component, AnUnmatchedEndSilencesTheNextBegin) {
  auto c = Create<TIdComponent>();
  TWorkLog log;
  log.Attach(*c);
  c->EndWork(wmRead);       // level -1
  c->BeginWork(wmRead, 9);  // level 0: no announcement
  c->DoWork(wmRead, 1);     // level below 1: ignored
  // The level drops from 0 to -1. An end is announced when the outermost bracket closes, and no
  // bracket was ever properly open, so this stays silent too.
  c->EndWork(wmRead);
  EXPECT_TRUE(log.Events.empty());
}

TEST(Component, WorkTargetReceivesEverythingUntilClearedOrDestroyed) {
  auto inner = Create<TIdComponent>();
  auto outer = Create<TIdComponent>();
  TWorkLog innerLog, outerLog;
  innerLog.Attach(*inner);
  outerLog.Attach(*outer);
  std::vector<TObject*> senders;
  // This replaces the OnWork handler that outerLog had set, which is why outerLog shows a begin
  // and an end but no work entry. The sender recorded is the target, not the component on which
  // DoWork was called.
  outer->SetOnWork([&](TObject* s, TWorkMode, int64_t) { senders.push_back(s); });
  inner->SetWorkTarget(outer.get());
  inner->BeginWork(wmRead, 50);
  inner->DoWork(wmRead, 20);
  inner->EndWork(wmRead);
  EXPECT_TRUE(innerLog.Events.empty());
  EXPECT_EQ(outerLog.Events, (Log{"begin 0 50", "end 0"}));
  EXPECT_EQ(senders, (std::vector<TObject*>{outer.get()}));

  inner->SetWorkTarget(nullptr);
  inner->BeginWork(wmWrite, 1);
  EXPECT_EQ(innerLog.Events, (Log{"begin 1 1"}));
  // The bracket is closed before the target changes. Calls go to whichever target is set at that
  // moment, so switching in between would send the begin and the end to different components.
  inner->EndWork(wmWrite);

  inner->SetWorkTarget(outer.get());
  outer.reset();  // destroying the target clears the reference
  EXPECT_EQ(inner->WorkTarget(), nullptr);
  inner->BeginWork(wmRead, 2);
  EXPECT_EQ(innerLog.Events.back(), "begin 0 2");
}

TEST(Component, ARaisingHandlerStillLeavesTheCountersUpdated) {
  auto c = Create<TIdComponent>();
  int64_t seen = 0;
  c->SetOnWork([&](TObject*, TWorkMode, int64_t n) {
    seen = n;
    throw EIdException(u"handler failed");
  });
  c->BeginWork(wmRead, 0);
  EXPECT_THROW(c->DoWork(wmRead, 10), EIdException);
  // The second call must see 20: the total is raised before the handler runs, so the first
  // exception did not lose its 10 bytes.
  EXPECT_THROW(c->DoWork(wmRead, 10), EIdException);
  EXPECT_EQ(seen, 20);
  c->SetOnWorkEnd([](TObject*, TWorkMode) { throw EIdException(u"end failed"); });
  EXPECT_THROW(c->EndWork(wmRead), EIdException);
  // The bracket is closed all the same: a new one announces itself.
  bool begun = false;
  c->SetOnWorkBegin([&](TObject*, TWorkMode, int64_t) { begun = true; });
  // If the raising end handler had left the level at 1, this call would be a nested one and begun
  // would stay false.
  c->BeginWork(wmRead, 0);
  EXPECT_TRUE(begun);
}

TEST(Component, StatusTexts) {
  auto c = Create<TReporter>();
  c->ReportStatus(hsDisconnected);  // no handler: nothing happens
  std::vector<String> texts;
  std::vector<TIdStatus> statuses;
  c->SetOnStatus([&](TObject*, TIdStatus s, const String& t) {
    statuses.push_back(s);
    texts.push_back(t);
  });
  c->ReportStatus(hsDisconnected);
  c->ReportStatus(hsResolving, {String(u"ftp.example.org")});
  // Without an argument the host part of the text is simply empty, hence "Resolving hostname ."
  // with nothing before the full stop.
  c->ReportStatus(hsResolving);
  c->ReportStatus(hsConnecting, {String(u"127.0.0.1")});
  c->ReportStatus(hsConnected);
  c->ReportStatus(hsDisconnecting);
  // For this status the argument is the entire text. The ftpAborted call that follows passes none
  // and so yields an empty string.
  c->ReportStatus(ftpTransfer, {String(u"Transferring")});
  c->ReportStatus(ftpAborted);
  EXPECT_EQ(texts,
            (std::vector<String>{u"Disconnected.", u"Resolving hostname ftp.example.org.", u"Resolving hostname .",
                                 u"Connecting to 127.0.0.1.", u"Connected.", u"Disconnecting.", u"Transferring", u""}));
  EXPECT_EQ(statuses.front(), hsDisconnected);
  EXPECT_EQ(statuses.back(), ftpAborted);
}

// Counts its turns.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  // Doing nothing but counting makes Calls show exactly how many DoProcess requests got through
  // the conditions.
  void Process() override { ++Calls; }
  int Calls = 0;
};

TEST(AntiFreeze, OnlyOneInstanceAndOnlyOnTheMainThread) {
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  TIdAntiFreezeBase::DoProcess(true, true);  // no instance: nothing
  {
    auto af = Create<TCountingAntiFreeze>();
    EXPECT_EQ(GlobalAntiFreeze, af.get());
    EXPECT_EQ(af->IdleTimeOut(), 250u);
    // Socket waits below the component layer reach it through the hooks.
    const TIdSocketWaitHooks hooks = SocketWaitHooks();
    ASSERT_NE(hooks.ShouldUse, nullptr);
    EXPECT_TRUE(hooks.ShouldUse());
    EXPECT_EQ(hooks.IdleTimeOut(), 250u);
    EXPECT_TRUE(af->OnlyWhenIdle());
    // The refused constructor must not touch the registration, otherwise GlobalAntiFreeze would be
    // left null or pointing at a destroyed object.
    try {
      Create<TCountingAntiFreeze>();
      FAIL() << "a second instance was accepted";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"Only one TIdAntiFreeze can exist per application.");
    }
    EXPECT_EQ(GlobalAntiFreeze, af.get());  // the first stays registered

    TIdAntiFreezeBase::DoProcess(false, false);  // not idle, waits for idle
    EXPECT_EQ(af->Calls, 0);
    // With OnlyWhenIdle set, a turn needs the first argument (idle) or the second (override) to be
    // true. Each of these two calls meets one of the conditions, which gives 2 turns.
    TIdAntiFreezeBase::DoProcess(false, true);
    TIdAntiFreezeBase::DoProcess(true, false);
    EXPECT_EQ(af->Calls, 2);
    af->SetOnlyWhenIdle(false);
    TIdAntiFreezeBase::DoProcess(false, false);
    EXPECT_EQ(af->Calls, 3);

    af->SetIdleTimeOut(20);
    af->Calls = 0;
    TIdAntiFreezeBase::Sleep(50);  // 20 + 20 + 10, a turn after each
    EXPECT_EQ(af->Calls, 3);

    // Off the main thread ShouldUse is false and Sleep gives no turns, so the count stays at 3.
    // Joining before Calls is read also keeps the plain int from being accessed by two threads at
    // once.
    std::thread other([] {
      EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
      TIdAntiFreezeBase::Sleep(5);
    });
    other.join();
    EXPECT_EQ(af->Calls, 3);

    // Inactive beats both arguments: even an idle call with the override gets no turn.
    af->SetActive(false);
    TIdAntiFreezeBase::DoProcess(true, true);
    EXPECT_EQ(af->Calls, 3);
  }
  EXPECT_EQ(GlobalAntiFreeze, nullptr);
}

}  // namespace
}  // namespace vlk
