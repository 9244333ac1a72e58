#include "RestartPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(RestartPolicy, RestartsThenGivesUpOnADeathWithin30000Ms) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> deaths;  // ms since start
    std::vector<bool> restarts;
  } cases[] = {
      {"first death restarts", {0}, {true}},
      {"dies again 10 s later: given up", {0, 10000}, {true, false}},
      {"exactly 30 000 ms counts as too soon", {0, 30000}, {true, false}},
      {"lived 31 s: restarted again", {0, 31000}, {true, true}},
      {"measured from the last restart", {0, 31000, 50000, 90000}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    std::int64_t now = 0;
    orv::RestartPolicy policy([&] { return now; });
    std::vector<bool> got;
    for (auto t : c.deaths) {
      now = t;
      got.push_back(policy.tryRestart());
    }
    EXPECT_EQ(got, c.restarts) << c.label;
  }
}

TEST(RestartPolicy, RealClockRestartsFirstAndRefusesAtOnceAfter) {
  orv::RestartPolicy policy;
  EXPECT_TRUE(policy.tryRestart());
  EXPECT_FALSE(policy.tryRestart());
}
