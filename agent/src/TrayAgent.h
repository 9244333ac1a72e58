#pragma once

class QApplication;

namespace orv {

// The tray agent's start-up, after the steps every mode shares; returns the
// process's exit status.
int runTrayAgent(QApplication& application);

}  // namespace orv
