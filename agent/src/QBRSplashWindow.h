// Frameless modal splash that shows a picture, a status line and the version
// while a task runs on a worker thread. The caller blocks in run() until the
// task has ended; the task talks to the window only through postMessage().
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QThread>

#include <functional>

namespace QBRSplashWindow {

class IWindow {
 public:
  virtual void postMessage(const QString& text) = 0;
  virtual int runTask(IWindow* window) = 0;

  int result = 0;

 protected:
  ~IWindow() = default;
};

using Task = std::function<int(IWindow*)>;

class Instance : public QDialog, public IWindow {
  Q_OBJECT
 public:
  explicit Instance(QWidget* parent);

  void postMessage(const QString& text) override;
  int runTask(IWindow* window) override;

  const QPixmap* pixmap = nullptr;
  QString message;
  QString version;
  Task task;

 signals:
  void signalMessage(QString text);

 public slots:
  void slotMessage(QString text);
  // The worker is done: from now on the window may close.
  void slotTaskFinished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public:
  // Escape would end the modal loop while the task still uses this window.
  void reject() override;

 private:
  bool taskFinished_ = false;
};

class WorkerThread : public QThread {
  Q_OBJECT
 public:
  explicit WorkerThread(IWindow* window) : window_(window) {}

 signals:
  void finished();

 protected:
  void run() override;

 private:
  IWindow* window_;
};

// Shows the splash (size at 96 dpi) and returns the task's result once the
// task has ended.
int run(QWidget* parent, const QSize& size, const QPixmap* pixmap, const QString& version,
        Task task);

}  // namespace QBRSplashWindow
