/*
 * Tests orv::runStartupTask through a StartupContext whose callbacks the test supplies. runTask
 * builds that context so each wait moves a simulated clock instead of sleeping. attachedAddress
 * reports attachment either from a moment on that clock or once the engine was started. Every
 * engine start, error and posted message is recorded with its moment, and the cases compare that
 * record with what each mode should do. The last case leaves wait at its default and measures real
 * elapsed time.
 */
#include "StartupTask.h"

#include "log_lines.h"

#include <gtest/gtest.h>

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
  // Guarded by m, so a post and a later read of messages never overlap.
  void postMessage(const QString& text) override {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(text.toStdString());
  }
  // Runs nothing; the tests call orv::runStartupTask directly and pass this window to it.
  int runTask(IWindow*) override { return 0; }
  std::mutex m;
  std::vector<std::string> messages;
};

// Moments on the clock the test drives: the task's waits move it on and
// nothing sleeps, so a busy machine changes no count and no moment.
struct TaskRun {
  std::vector<std::string> messages;
  // Each start holds its moment on the simulated clock and the master flag given to
  // startEngineProcess.
  std::vector<std::pair<std::chrono::milliseconds, bool>> engineStarts;  // when, master
  std::vector<std::pair<std::chrono::milliseconds, std::string>> errors;
  std::vector<std::chrono::milliseconds> waits;
  // The simulated time when the task returned, i.e. the sum of all waits.
  std::chrono::milliseconds total{};
};

// attachAt: when the agent becomes attached (negative: never);
// attachAfterEngineStart: attached as soon as the local engine was started.
TaskRun runTask(int mode, std::chrono::milliseconds pass, std::chrono::milliseconds attachAt,
                bool attachAfterEngineStart = false) {
  RecordingWindow window;
  TaskRun run;
  std::chrono::milliseconds now{0};
  bool engineStarted = false;
  orv::StartupContext context;
  context.mode = mode;
  context.pass = pass;
  // Keeps the default ratio (1000 ms pass, 4000 ms master wait) for any pass length.
  context.masterWait = 4 * pass;
  // Records the wait and advances the simulated clock instead of sleeping, so a busy machine
  // cannot change any count.
  context.wait = [&](std::chrono::milliseconds time) {
    run.waits.push_back(time);
    now += time;
  };
  context.attachedAddress = [&]() -> std::string {
    // attachAt 0ms attaches from the first query on; -1ms never attaches by time.
    const bool byTime = attachAt.count() >= 0 && now >= attachAt;
    // An empty address means not attached.
    return byTime || (attachAfterEngineStart && engineStarted) ? "198.18.0.2:8080" : "";
  };
  context.startEngineProcess = [&](bool master) {
    run.engineStarts.emplace_back(now, master);
    engineStarted = true;
  };
  context.reportError = [&](const std::string& text) { run.errors.emplace_back(now, text); };
  // Every mode is expected to return 0, including a failed search.
  EXPECT_EQ(orv::runStartupTask(&window, context), 0);
  run.total = now;
  run.messages = window.messages;
  return run;
}

const std::string kConnected = "Connected to ORVANE server. Please wait...";

}  // namespace

TEST(StartupTask, SlaveWithoutServerReportsAfterAboutFourSeconds) {
  orv::testing::CapturedSystemLog log;
  // Slave mode, 1000 ms passes, never attached: four waits of 1000 ms, then the error at 4000 ms,
  // which also ends the task.
  const TaskRun run = runTask(2, 1000ms, -1ms);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].second, "Could not find ORVANE server in the network");
  EXPECT_EQ(run.errors[0].first, 4000ms);
  EXPECT_EQ(run.total, 4000ms);  // the task ends with the report
  EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>(4, 1000ms));
  EXPECT_TRUE(run.engineStarts.empty());
  EXPECT_EQ(run.messages,
            std::vector<std::string>{"Slave: Looking for ORVANE Server in the network..."});
  // Priority 6 is syslog's informational level.
  EXPECT_EQ(orv::testing::priorityOf(log, "Looking for ORVANE Engine in the network...\n"), 6);
  EXPECT_EQ(orv::testing::priorityOf(log, "Could not find ORVANE engine in the network\n"), 6);
}

TEST(StartupTask, HybridStartsItsEngineInPassThreeAndEndsOnceAttached) {
  orv::testing::CapturedSystemLog log;
  // Attachment appears only after the engine start, so four passes (4000 ms) run before the start
  // and one more pass ends the task at 5000 ms.
  const TaskRun run = runTask(4, 1000ms, -1ms, /*attachAfterEngineStart=*/true);
  ASSERT_EQ(run.engineStarts.size(), 1u);
  EXPECT_FALSE(run.engineStarts[0].second);
  EXPECT_EQ(run.engineStarts[0].first, 4000ms);
  EXPECT_TRUE(run.errors.empty());
  // Attached from pass 4 on: the task ends there, 5 s after its start.
  EXPECT_EQ(run.total, 5000ms);
  EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>(5, 1000ms));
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
    // Multiplied by pass to give the expected total, e.g. 16 × 60 ms = 960 ms.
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
  // Nothing really sleeps, so a short pass only keeps the simulated moments small.
  const auto pass = 60ms;
  for (const auto& c : cases) {
    const TaskRun run = runTask(c.mode, pass, c.attachAt);
    EXPECT_EQ(run.messages, c.messages) << c.label;
    std::vector<bool> starts;
    for (const auto& s : run.engineStarts) starts.push_back(s.second);
    EXPECT_EQ(starts, c.engineStarts) << c.label;
    EXPECT_EQ(run.errors.size(), c.errors) << c.label;
    EXPECT_EQ(run.total, c.passesUntilEnd * pass) << c.label;
  }
}

// The agent's own task waits in real time: one second a pass, four for the
// master. A run with short passes takes at least its passes (no upper
// bound but one that catches a hang).
TEST(StartupTask, WaitsInRealTimeByDefault) {
  // A default-built context shows the real-time values the agent uses.
  const orv::StartupContext defaults;
  EXPECT_EQ(defaults.pass, 1000ms);
  EXPECT_EQ(defaults.masterWait, 4000ms);

  orv::testing::CapturedSystemLog log;
  RecordingWindow window;
  orv::StartupContext context;
  context.mode = 2;
  context.pass = 20ms;
  // No server ever attaches, so slave mode runs its four passes and reports one error.
  context.attachedAddress = [] { return std::string(); };
  context.startEngineProcess = [](bool) {};
  int errors = 0;
  context.reportError = [&](const std::string&) { ++errors; };
  const auto start = Clock::now();
  EXPECT_EQ(orv::runStartupTask(&window, context), 0);
  const auto took = Clock::now() - start;
  EXPECT_EQ(errors, 1);
  // Real waits here: four passes of 20 ms give a lower bound of 80 ms.
  EXPECT_GE(took, 4 * 20ms);
  EXPECT_LT(took, 60s);
}
