// Runs a simulated device until interrupted:
//   device_simulator <scenario-file> [port] [--address A] [--fault F] [--fault-page P]
// Prints the port it listens on (useful with port 0) on its own line.
#include "DeviceSimulator.h"

#include <csignal>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: device_simulator <scenario-file> [port] [--address A] "
               "[--fault none|refuse|hangup|stall|404|garbage|endless] [--fault-page /page.htm]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath;
  std::optional<unsigned long> port;
  std::string address = "127.0.0.1";
  std::optional<devsim::Fault> fault;
  std::string faultPage;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--address" || arg == "--fault" || arg == "--fault-page") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--address") {
        address = value;
      } else if (arg == "--fault-page") {
        faultPage = value;
      } else if (!(fault = devsim::faultFromName(value))) {
        return usage();
      }
    } else if (scenarioPath.empty() && arg.rfind("--", 0) != 0) {
      scenarioPath = arg;
    } else if (!port && arg.rfind("--", 0) != 0) {
      try {
        std::size_t used = 0;
        port = std::stoul(arg, &used);
        if (used != arg.size() || *port > 65535) return usage();
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (scenarioPath.empty()) return usage();

  // Wait for the stop signals synchronously: block them before the I/O
  // thread exists so it inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    devsim::DeviceSimulator simulator(devsim::Scenario::fromFile(scenarioPath),
                                      static_cast<unsigned short>(port.value_or(0)), address);
    if (fault) {
      if (faultPage.empty())
        simulator.setFault(*fault);
      else
        simulator.setFault(faultPage, *fault);
    }
    std::cout << simulator.port() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << "device_simulator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
