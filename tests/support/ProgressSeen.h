// What an end-to-end run saw of the updater's progress bar, checked one way
// for every front end: the bar moved while the bytes came.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vlk::test {

// ASeen: every fill share (0..1) read off the screen, in order. Several
// partial states, in order, never going back. Call it under
// ASSERT_NO_FATAL_FAILURE to stop the test when too few were seen.
inline void ExpectBarFilledInSteps(const std::vector<double>& ASeen) {
  std::vector<double> partial;
  for (double p : ASeen)
    if (p > 0.02 && p < 0.98) partial.push_back(p);
  ASSERT_GE(partial.size(), 3u) << ::testing::PrintToString(ASeen);
  EXPECT_TRUE(std::is_sorted(partial.begin(), partial.end())) << ::testing::PrintToString(ASeen);
  EXPECT_LT(partial.front(), partial.back());
}

}  // namespace vlk::test
