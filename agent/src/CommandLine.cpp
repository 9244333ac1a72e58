#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>

namespace orv {

void parseCommandLine(QCoreApplication& application, bool* server, bool* serverd, bool* master,
                      qint64* apid) {
  parseCommandLine(application.arguments(), server, serverd, master, apid);
}

void parseCommandLine(const QStringList& arguments, bool* server, bool* serverd, bool* master,
                      qint64* apid) {
  *server = false;
  *serverd = false;
  *master = false;
  *apid = 0;
  try {
    QCommandLineParser parser;
    const QCommandLineOption serverOption("server", QString(), "server", QString());
    const QCommandLineOption serverdOption("serverd", QString(), "serverd", QString());
    const QCommandLineOption masterOption("master", QString(), "master", QString());
    const QCommandLineOption apidOption("apid", QString(), "apid", QString());
    parser.addOption(serverOption);
    parser.addOption(serverdOption);
    parser.addOption(masterOption);
    parser.addOption(apidOption);
    parser.process(arguments);

    if (parser.isSet(serverOption)) {
      *server = parser.value(serverOption).toInt(nullptr, 10) != 0;
    } else if (parser.isSet(serverdOption)) {
      *serverd = parser.value(serverdOption).toInt(nullptr, 10) != 0;
    }
    if (parser.isSet(masterOption)) *master = parser.value(masterOption).toInt(nullptr, 10) != 0;
    if (parser.isSet(apidOption)) *apid = static_cast<qint64>(parser.value(apidOption).toInt());
  } catch (const std::exception&) {
    // A parser that throws leaves the defaults: the process runs as tray agent.
    *server = *serverd = *master = false;
    *apid = 0;
  }
}

}  // namespace orv
