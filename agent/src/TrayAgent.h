// The tray agent's start-up, run by main() when no engine mode is chosen
// (after the application, the command line and the configuration).
#pragma once

class QApplication;

namespace orv {

int runTrayAgent(QApplication& application);

}  // namespace orv
