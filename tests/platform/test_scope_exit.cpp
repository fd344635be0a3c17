// The scope-exit helper: the cleanup runs however the scope ends, a failing
// cleanup never hides the failure that ended the scope, and it does raise
// after a normal end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rtl/ScopeExit.h"

namespace vlk {
namespace {

struct Case {
  const char* name;
  bool bodyFails;
  bool cleanupFails;
  bool released;
  std::string outcome;  // what leaves the scope
  bool cleanupRan;
};

TEST(ScopeExit, CleanupRunsHoweverTheScopeEnds) {
  const Case cases[] = {
      {"normal end", false, false, false, "ok", true},
      {"the body fails", true, false, false, "body", true},
      {"both fail: the body's failure leaves", true, true, false, "body", true},
      {"only the cleanup fails: it leaves", false, true, false, "cleanup", true},
      {"released: nothing runs", false, false, true, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::string outcome = "ok";
    try {
      auto cleanup = ScopeExit([&] {
        ran = true;
        if (c.cleanupFails) throw std::runtime_error("cleanup");
      });
      if (c.released) cleanup.Release();
      if (c.bodyFails) throw std::runtime_error("body");
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(ran, c.cleanupRan);
  }
}

}  // namespace
}  // namespace vlk
