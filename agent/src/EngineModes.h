#pragma once

#include <QtGlobal>

class QApplication;

namespace orv {

// "--serverd 1": the engine in this process, the Qt event loop until the
// process is ended from outside. Returns the exit status: 1 when the engine
// could not start.
int runEngineServer(QApplication& application, bool master);

// "--server 1": the engine in this process until the tray agent that started
// it (apid) is gone; checked every 10 s. Returns the exit status (always 0:
// the tray's watchdog looks only at whether the process lives).
int runEngineProcess(bool master, qint64 apid);

}  // namespace orv
