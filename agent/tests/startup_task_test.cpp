#include "StartupTask.h"

#include "log_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects what the task posts to the splash.
class RecordingWindow : public QBRSplashWindow::IWindow {
 public:
  void postMessage(const QString& text) override {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(text.toStdString());
  }
  int runTask(IWindow*) override { return 0; }
  std::mutex m;
  std::vector<std::string> messages;
};

struct TaskRun {
  std::vector<std::string> messages;
  std::vector<std::pair<Clock::duration, bool>> engineStarts;  // when, master
  std::vector<std::pair<Clock::duration, std::string>> errors;
  Clock::duration total{};
};

// attachAt: when the agent becomes attached (negative: never);
// attachAfterEngineStart: attached as soon as the local engine was started.
TaskRun runTask(int mode, std::chrono::milliseconds pass, std::chrono::milliseconds attachAt,
                bool attachAfterEngineStart = false) {
  RecordingWindow window;
  TaskRun run;
  const auto start = Clock::now();
  std::atomic<bool> engineStarted{false};
  orv::StartupContext context;
  context.mode = mode;
  context.pass = pass;
  context.masterWait = 4 * pass;
  context.attachedAddress = [&]() -> std::string {
    const bool byTime = attachAt.count() >= 0 && Clock::now() - start >= attachAt;
    return byTime || (attachAfterEngineStart && engineStarted) ? "198.18.0.2:8080" : "";
  };
  context.startEngineProcess = [&](bool master) {
    run.engineStarts.emplace_back(Clock::now() - start, master);
    engineStarted = true;
  };
  context.reportError = [&](const std::string& text) {
    run.errors.emplace_back(Clock::now() - start, text);
  };
  EXPECT_EQ(orv::runStartupTask(&window, context), 0);
  run.total = Clock::now() - start;
  run.messages = window.messages;
  return run;
}

const std::string kConnected = "Connected to ORVANE server. Please wait...";

}  // namespace

TEST(StartupTask, SlaveWithoutServerReportsAfterAboutFourSeconds) {
  orv::testing::CapturedSystemLog log;
  const TaskRun run = runTask(2, 1000ms, -1ms);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].second, "Could not find ORVANE server in the network");
  EXPECT_GE(run.errors[0].first, 3900ms);
  EXPECT_LT(run.errors[0].first, 5000ms);
  EXPECT_LT(run.total, 5000ms);  // the task ends with the report
  EXPECT_TRUE(run.engineStarts.empty());
  EXPECT_EQ(run.messages,
            std::vector<std::string>{"Slave: Looking for ORVANE Server in the network..."});
  EXPECT_EQ(orv::testing::priorityOf(log, "Looking for ORVANE Engine in the network...\n"), 6);
  EXPECT_EQ(orv::testing::priorityOf(log, "Could not find ORVANE engine in the network\n"), 6);
}

TEST(StartupTask, HybridStartsItsEngineInPassThreeAndEndsOnceAttached) {
  orv::testing::CapturedSystemLog log;
  const TaskRun run = runTask(4, 1000ms, -1ms, /*attachAfterEngineStart=*/true);
  ASSERT_EQ(run.engineStarts.size(), 1u);
  EXPECT_FALSE(run.engineStarts[0].second);
  EXPECT_GE(run.engineStarts[0].first, 3900ms);
  EXPECT_LT(run.engineStarts[0].first, 5000ms);
  EXPECT_TRUE(run.errors.empty());
  // Attached from pass 4 on: the task ends there, about 5 s after its start.
  EXPECT_GE(run.total, 4900ms);
  EXPECT_LT(run.total, 6000ms);
  const std::vector<std::string> expected = {"Hybrid: Looking for ORVANE Server in the network...",
                                             "Starting ORVANE local server. Please wait...",
                                             kConnected};
  EXPECT_EQ(run.messages, expected);
  EXPECT_EQ(orv::testing::priorityOf(
                log, "Starting ORVANE Engine process as agent mode has been set to \"Hybrid\"\n"),
            6);
}

TEST(StartupTask, PassesByMode) {
  struct Case {
    const char* label;
    int mode;
    std::chrono::milliseconds attachAt;
    int passesUntilEnd;  // in units of one pass
    std::vector<std::string> messages;
    std::vector<bool> engineStarts;
    size_t errors;
  };
  const std::vector<Case> cases = {
      {"slave, server found at once: splash stays until pass 4",
       2,
       0ms,
       5,
       {"Slave: Looking for ORVANE Server in the network...", kConnected, kConnected, kConnected,
        kConnected, kConnected},
       {},
       0},
      {"hybrid, server found at once: no local engine",
       4,
       0ms,
       5,
       {"Hybrid: Looking for ORVANE Server in the network...", kConnected, kConnected, kConnected,
        kConnected, kConnected},
       {},
       0},
      {"hybrid, nothing ever attached: 16 passes",
       4,
       -1ms,
       16,
       {"Hybrid: Looking for ORVANE Server in the network...",
        "Starting ORVANE local server. Please wait..."},
       {false},
       0},
      {"master starts its engine and waits",
       1,
       -1ms,
       4,
       {"Master: Creating ORVANE local server in the network..."},
       {true},
       0},
      {"unknown mode does nothing", 3, -1ms, 0, {}, {}, 0},
  };
  const auto pass = 60ms;
  for (const auto& c : cases) {
    const TaskRun run = runTask(c.mode, pass, c.attachAt);
    EXPECT_EQ(run.messages, c.messages) << c.label;
    std::vector<bool> starts;
    for (const auto& s : run.engineStarts) starts.push_back(s.second);
    EXPECT_EQ(starts, c.engineStarts) << c.label;
    EXPECT_EQ(run.errors.size(), c.errors) << c.label;
    EXPECT_GE(run.total, c.passesUntilEnd * pass - 5ms) << c.label;
    EXPECT_LT(run.total, (c.passesUntilEnd + 1) * pass + 200ms) << c.label;
  }
}
