#include "EngineModes.h"

#include "Agent.h"

#include <QApplication>

#include <chrono>
#include <thread>

namespace orv {

namespace {
constexpr std::chrono::seconds kParentProbeInterval{10};
}

int runEngineServer(QApplication& application, bool master) {
  // The engine has said why on standard error; a script or a supervisor
  // learns it from the status.
  if (!Agent::instance().initEngine(master)) return 1;
  return application.exec();
}

int runEngineProcess(bool master, qint64 apid) {
  Agent& agent = Agent::instance();
  if (!agent.initEngine(master)) return 0;
  while (Agent::isProcessAlive(apid)) std::this_thread::sleep_for(kParentProbeInterval);
  agent.uninitEngine();
  return 0;
}

}  // namespace orv
