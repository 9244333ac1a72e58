#include "CommandLine.h"
#include "Config.h"
#include "EngineModes.h"
#include "TrayAgent.h"

#include <QApplication>

#include <cstdlib>

namespace {

// Without a display (a server, a container) the engine modes still build
// the widgets application they share with the tray agent: give Qt its
// display-less platform instead of letting it abort.
// DISPLAY and WAYLAND_DISPLAY only mean something to X11 and Wayland: the
// macOS window server is always there and never named in the environment.
void chooseDisplaylessPlatform() {
#ifndef __APPLE__
  if (std::getenv("QT_QPA_PLATFORM") || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
    return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  chooseDisplaylessPlatform();
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);

  bool server = false;
  bool serverd = false;
  bool master = false;
  qint64 apid = 0;
  orv::parseCommandLine(application, &server, &serverd, &master, &apid);

  orv::Config::instance().load(nullptr);
  orv::Config::instance().removeStaleTemporaryFiles();

  if (serverd) return orv::runEngineServer(application, master);
  if (server) return orv::runEngineProcess(master, apid);
  return orv::runTrayAgent(application);
}
