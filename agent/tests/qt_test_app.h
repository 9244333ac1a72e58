// Helpers for the agent's Qt tests.
#pragma once

#include "orv/testing/eventually.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <map>

namespace orv::testing {

// The QApplication that tests/main.cpp builds for the whole test binary.
inline QApplication& app() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  application->setQuitOnLastWindowClosed(false);
  return *application;
}

// Runs the event loop until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return orv::testing::eventually(condition, std::chrono::milliseconds(timeoutMs), [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  });
}

// Deletes what deleteLater() left behind.
inline void flushDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// Starts the program with these variables on top of this process's
// environment. The QProcess kills it, if it still runs, when it goes.
inline void startProcess(QProcess& process, const QString& program, const QStringList& arguments,
                         const std::map<QString, QString>& environment = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment) env.insert(name, value);
  process.setProcessEnvironment(env);
  process.start(program, arguments);
}

// Takes the place of the browser: every URL the agent opens lands here.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  UrlCatcher() {
    for (const char* scheme : {"http", "https"})
      QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~UrlCatcher() override {
    for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  QStringList urls;

 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

}  // namespace orv::testing
