// Counts open descriptors and threads when a test starts and checks at its
// end that none were left behind.
#pragma once

#include <gtest/gtest.h>

#include "stack/IdStack.h"
#include "support/Loopback.h"

namespace vlk::test {

class NothingLeftBehind {
 public:
  NothingLeftBehind() : fds_(CountOpenFds()), threads_(CountThreads()) {}
  ~NothingLeftBehind() {
    EXPECT_EQ(CountOpenFds(), fds_) << "descriptors left open";
    EXPECT_EQ(CountThreads(), threads_) << "threads left running";
  }
  NothingLeftBehind(const NothingLeftBehind&) = delete;
  NothingLeftBehind& operator=(const NothingLeftBehind&) = delete;

 private:
  TIdStackUsage stack_;  // first: keeps the stack's own descriptors out of the count
  int fds_;
  int threads_;
};

}  // namespace vlk::test
