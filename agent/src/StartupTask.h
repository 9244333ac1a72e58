// The start-up task of each agent mode, run on the splash's worker thread.
// The agent hands it what it needs, so the timing can be tested on its own.
#pragma once

#include "QBRSplashWindow.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace orv {

struct StartupContext {
  int mode = 4;  // 1 Master, 2 Slave, 4 Hybrid
  // Copy of the attached server's address, taken under the agent's mutex.
  std::function<std::string()> attachedAddress;
  std::function<void(bool master)> startEngineProcess;
  // `error` on every listener of the agent.
  std::function<void(const std::string& text)> reportError;
  std::chrono::milliseconds pass = std::chrono::seconds(1);
  std::chrono::milliseconds masterWait = std::chrono::seconds(4);
  // How the task waits out a pass or the master's wait. Tests put in a clock
  // of their own, so the passes are counted, not timed.
  std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  };
};

int runStartupTask(QBRSplashWindow::IWindow* window, const StartupContext& context);

}  // namespace orv
