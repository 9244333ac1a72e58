// The tray agent's start-up, run by main() when no engine mode is chosen
// (after the application, the command line and the configuration).
#pragma once

#include <QFont>

class QApplication;

namespace orv {

// The font the tray agent gives every widget.
QFont agentFont();

int runTrayAgent(QApplication& application);

}  // namespace orv
