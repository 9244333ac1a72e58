#include "TrayAgent.h"

#include <QApplication>

#include <cstdio>

namespace orv {

int runTrayAgent(QApplication&) {
  std::fprintf(stderr, "The tray agent is not available yet; start the engine server with --serverd 1\n");
  return 1;
}

}  // namespace orv
