#include "StartupTask.h"

#include "rvlog/rvlog.h"

namespace orv {
namespace {

constexpr int kPasses = 16;
// A found server keeps the splash up until this pass at least.
constexpr int kFirstPassToEnd = 4;
// Without a server by this pass, Hybrid starts its engine and Slave gives up.
constexpr int kDecisionPass = 3;

}  // namespace

int runStartupTask(QBRSplashWindow::IWindow* window, const StartupContext& context) {
  switch (context.mode) {
    case 1:
      window->postMessage("Master: Creating ORVANE local server in the network...");
      RV_LOG(RV_LOG_INFO,
             "Starting ORVANE Engine process as agent mode has been set to \"Master\"\n");
      context.startEngineProcess(true);
      context.wait(context.masterWait);
      return 0;
    case 2:
    case 4: break;
    default: return 0;
  }

  const bool hybrid = context.mode == 4;
  RV_LOG(RV_LOG_INFO, "Looking for ORVANE Engine in the network...\n");
  window->postMessage(QString(hybrid ? "Hybrid: " : "Slave: ") +
                      "Looking for ORVANE Server in the network...");
  for (int pass = 0; pass < kPasses; ++pass) {
    context.wait(context.pass);
    const std::string address = context.attachedAddress();
    if (!address.empty()) {
      window->postMessage("Connected to ORVANE server. Please wait...");
      if (pass >= kFirstPassToEnd) return 0;
      continue;
    }
    if (pass == kDecisionPass) {
      RV_LOG(RV_LOG_INFO, "Could not find ORVANE engine in the network\n");
      if (hybrid) {
        RV_LOG(RV_LOG_INFO,
               "Starting ORVANE Engine process as agent mode has been set to \"Hybrid\"\n");
        window->postMessage("Starting ORVANE local server. Please wait...");
        context.startEngineProcess(false);
      } else {
        context.reportError("Could not find ORVANE server in the network");
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace orv
