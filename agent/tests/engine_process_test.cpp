#include "EngineProcess.h"
#include "log_lines.h"
#include "qt_test_app.h"

#include "orv/testing/event_log.h"
#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using orv::EngineProcess;

namespace {

// The threads that reported each death of the child, in order.
struct DeathLog : orv::testing::EventLog<std::thread::id> {
  // The death callback that records them.
  std::function<void()> recorder() {
    return [this] { add(std::this_thread::get_id()); };
  }
};

void killChild(std::int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

// Bounds that only catch a hang: many times what the step takes even on a
// busy machine.
constexpr auto kHang = 30s;

}  // namespace

TEST(EngineProcess, WatchdogReportsAKilledChildAndARestartStartsANewOne) {
  orv::testing::app();
  orv::testing::CapturedSystemLog log;
  DeathLog deaths;
  EngineProcess engine(deaths.recorder());
  EXPECT_FALSE(engine.hasWatchdog());

  ASSERT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::Started);
  const auto first = engine.pid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(EngineProcess::isAlive(first));
  EXPECT_TRUE(engine.hasWatchdog());
  EXPECT_EQ(orv::testing::priorityOf(log, "Engine process has started\n"), 6);

  killChild(first);
  // Checked every 3 s; the bound only catches a watchdog that never reports.
  ASSERT_TRUE(deaths.waitForCount(1, kHang));
  EXPECT_NE(deaths.events()[0], std::this_thread::get_id());
  EXPECT_EQ(engine.pid(), 0);
  EXPECT_EQ(orv::testing::priorityOf(log, "Engine process died\n"), 6);
  EXPECT_TRUE(engine.hasWatchdog());  // kept after the death

  ASSERT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::Started);
  const auto second = engine.pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(EngineProcess::isAlive(second));
  killChild(second);
  EXPECT_TRUE(deaths.waitForCount(2, kHang));
}

TEST(EngineProcess, SecondStartWhileTheChildLivesIsRefusedAtOnce) {
  orv::testing::app();
  DeathLog deaths;
  EngineProcess engine(deaths.recorder());
  ASSERT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::Started);
  const auto pid = engine.pid();

  // Refused while the child still runs: a start that waited for the
  // watchdog would return only after the child (60 s) had died.
  EXPECT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::AlreadyRunning);
  EXPECT_TRUE(EngineProcess::isAlive(pid));
  EXPECT_TRUE(deaths.events().empty());
  EXPECT_EQ(engine.pid(), pid);
  killChild(pid);
  EXPECT_TRUE(deaths.waitForCount(1, kHang));
}

TEST(EngineProcess, FailedStartLeavesNoPidAndNoWatchdog) {
  orv::testing::app();
  orv::testing::CapturedSystemLog log;
  DeathLog deaths;
  EngineProcess engine(deaths.recorder(), 50ms);
  EXPECT_EQ(engine.start("/nonexistent/ORVANE_Agent", {}), EngineProcess::StartResult::Failed);
  EXPECT_EQ(engine.pid(), 0);
  EXPECT_FALSE(engine.hasWatchdog());
  EXPECT_EQ(orv::testing::priorityOf(log, "Failed to create engine process\n"), 3);
  EXPECT_FALSE(deaths.waitForCount(1, 300ms));
}

TEST(EngineProcess, LivenessProbe) {
  EXPECT_TRUE(EngineProcess::isAlive(::getpid()));
  // 0 and -1 would address whole process groups.
  EXPECT_FALSE(EngineProcess::isAlive(0));
  EXPECT_FALSE(EngineProcess::isAlive(-1));
  EXPECT_FALSE(EngineProcess::isAlive(std::int64_t(1) << 40));
}

TEST(EngineProcess, StartAfterAnUnnoticedDeathDoesNotWaitForTheOldWatchdog) {
  orv::testing::app();
  DeathLog deaths;
  // A watchdog that sleeps an hour between checks: a start that waited for
  // it rather than waking it would hang far beyond the bound below.
  EngineProcess engine(deaths.recorder(), std::chrono::hours(1));
  ASSERT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::Started);
  const auto first = engine.pid();
  killChild(first);
  ASSERT_TRUE(orv::testing::waitFor([&] { return !EngineProcess::isAlive(first); }, 20000));

  // The watchdog is still asleep; the new start wakes and replaces it.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::Started);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kHang);
  const auto second = engine.pid();
  EXPECT_NE(second, first);
  // The replaced watchdog left without reporting its child's death (start
  // joins it before it returns)...
  EXPECT_TRUE(deaths.events().empty());
  // ...and a new one watches the new child: a start meanwhile is refused.
  EXPECT_EQ(engine.start("/bin/sleep", {"60"}), EngineProcess::StartResult::AlreadyRunning);
  killChild(second);
}
