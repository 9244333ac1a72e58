#pragma once

#include <QStringList>
#include <QtGlobal>

class QCoreApplication;

namespace orv {

// Reads "--server", "--serverd", "--master" and "--apid", each with an integer
// value. "serverd" is read only when "server" is absent. An unknown option or
// a missing value ends the process with status 1 (the parser's own exit).
void parseCommandLine(QCoreApplication& application, bool* server, bool* serverd, bool* master,
                      qint64* apid);

// The same for a given argument list (the program name first).
void parseCommandLine(const QStringList& arguments, bool* server, bool* serverd, bool* master,
                      qint64* apid);

}  // namespace orv
