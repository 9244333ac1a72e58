#include "QBRSplashWindow.h"

#include "UiScale.h"

#include <QCloseEvent>
#include <QPainter>
#include <QPointer>

namespace QBRSplashWindow {

Instance::Instance(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::FramelessWindowHint);
  connect(this, &Instance::signalMessage, this, &Instance::slotMessage, Qt::AutoConnection);
}

void Instance::postMessage(const QString& text) { emit signalMessage(text); }

int Instance::runTask(IWindow* window) { return task ? task(window) : 0; }

void Instance::slotMessage(QString text) {
  message = text;
  repaint();
}

void Instance::slotTaskFinished() {
  taskFinished_ = true;
  close();
}

void Instance::closeEvent(QCloseEvent* event) {
  if (!taskFinished_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void Instance::reject() {
  if (taskFinished_) QDialog::reject();
}

void Instance::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  if (pixmap != nullptr) painter.drawPixmap(QRect(0, 0, w, h), *pixmap);

  const QColor textColour(240, 240, 240, 255);
  painter.setPen(textColour);
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRect(orv::scaled(7), h - orv::scaled(17), w, h), Qt::AlignLeft, message);

  painter.setPen(textColour);
  font.setBold(false);
  painter.setFont(font);
  painter.drawText(QRect(orv::scaled(7), h - orv::scaled(38), w - orv::scaled(14), h),
                   Qt::AlignRight, version);
}

void WorkerThread::run() {
  window_->result = window_->runTask(window_);
  emit finished();
}

int run(QWidget* parent, const QSize& size, const QPixmap* pixmap, const QString& version,
        Task task) {
  auto* window = new Instance(parent);
  orv::resizeScaled(window, size.width(), size.height());
  window->pixmap = pixmap;
  window->version = version;
  window->task = std::move(task);

  auto* thread = new WorkerThread(window);
  QObject::connect(thread, &WorkerThread::finished, window, &Instance::slotTaskFinished);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start(QThread::InheritPriority);

  QPointer<WorkerThread> guard(thread);
  window->exec();
  // exec() normally ends through slotTaskFinished, after the result was
  // written. Should the whole application be told to quit meanwhile, wait
  // for the task: it still holds the window.
  if (guard && !guard->isFinished()) guard->wait();
  const int result = static_cast<QBRSplashWindow::IWindow*>(window)->result;
  if (parent == nullptr) window->deleteLater();
  return result;
}

}  // namespace QBRSplashWindow
