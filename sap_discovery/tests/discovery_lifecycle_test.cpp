#include "DiscoverySap_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Starting joins the SAP group on every interface, so these cases run in the
// tests' network only.
TEST(DiscoverySapLifecycle, StopWithoutStartAndSecondStartAreHarmless) {
  if (!std::getenv("ORV_NETNS_PEER")) GTEST_SKIP() << "the tests' network is not up";
  testing::internal::CaptureStdout();
  DiscoverySap first("{\"StartId\":0}");
  first.stop();
  EXPECT_EQ(C_.load(), nullptr);
  ASSERT_EQ(first.start(nullptr), 0);
  EXPECT_EQ(C_.load(), &first);
  EXPECT_EQ(first.start(nullptr), -1);  // once per instance
  {
    DiscoverySap second("{\"StartId\":0}");
    EXPECT_EQ(second.start(nullptr), -1);  // one started instance per process
  }
  EXPECT_EQ(C_.load(), &first);
  first.stop();
  EXPECT_EQ(C_.load(), nullptr);
  first.stop();
  testing::internal::GetCapturedStdout();
}

}  // namespace
