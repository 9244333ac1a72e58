#include "QSingletonApp.h"

#include "rvlog/rvlog.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kConnectTimeoutMs = 500;
constexpr int kWriteTimeoutMs = 1000;
// A connection has this long to deliver its request; then it is closed, so
// connections that send nothing cannot pile up.
constexpr int kRequestTimeoutMs = 1000;
constexpr qint64 kRequestSize = sizeof(qint32);
const char kDoneProperty[] = "orvRequestDone";

// A folder only this user may use: created 0700, and accepted only when it
// is a real folder (no link) that belongs to us and is closed to others.
bool privateFolder(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

QString runtimeFolder() {
  // XDG_RUNTIME_DIR is per user and private by definition.
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && privateFolder(xdg)) return QString::fromLocal8Bit(xdg);
  const QByteArray own =
      QFile::encodeName(QDir::tempPath()) + "/orvane-" + QByteArray::number(::getuid());
  if (privateFolder(own)) return QFile::decodeName(own);
  RV_LOG(RV_LOG_ERROR, "No private folder for the single-instance socket (%s)\n", own.constData());
  return QString();
}

}  // namespace

QString QSingletonApp::socketPath(const QString& key) {
  const QString folder = runtimeFolder();
  return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key;
}

QSingletonApp::QSingletonApp(const QString& key)
    : socket_(new QLocalSocket()), server_(new QLocalServer()) {
  const QString name = socketPath(key);
  if (name.isEmpty()) return;  // no guard rather than a guard others control

  socket_->connectToServer(name, QIODevice::ReadWrite);
  if (socket_->waitForConnected(kConnectTimeoutMs)) {
    running_ = true;
    return;
  }

  server_->setSocketOptions(QLocalServer::UserAccessOption);
  bool listening = server_->listen(name);
  if (!listening && server_->serverError() == QAbstractSocket::AddressInUseError) {
    // Nobody answered on it, so the socket was left by an agent that
    // crashed; without this one crash would switch the guard off for good.
    QLocalServer::removeServer(name);
    listening = server_->listen(name);
  }
  if (!listening) {
    RV_LOG(RV_LOG_ERROR, "Single-instance socket %s: %s\n", qPrintable(name),
           qPrintable(server_->errorString()));
  }
  connect(server_, &QLocalServer::newConnection, this, &QSingletonApp::onNewConnection);
}

QSingletonApp::~QSingletonApp() {
  callback_ = nullptr;
  // Connections still open go with the server and must not call back here.
  for (QLocalSocket* connection : server_->findChildren<QLocalSocket*>())
    connection->disconnect(this);
  delete server_;
  delete socket_;
}

bool QSingletonApp::send(const QByteArray& bytes) {
  if (socket_->write(bytes) != bytes.size()) return false;
  while (socket_->bytesToWrite() > 0) {
    if (!socket_->waitForBytesWritten(kWriteTimeoutMs)) return false;
  }
  return true;
}

void QSingletonApp::onNewConnection() {
  while (QLocalSocket* connection = server_->nextPendingConnection()) {
    connect(connection, &QLocalSocket::readyRead, this, &QSingletonApp::onReadyRead);
    connect(connection, &QLocalSocket::disconnected, this,
            [this, connection] { finish(connection); });
    // The timer belongs to the connection and goes with it.
    QTimer::singleShot(kRequestTimeoutMs, connection, [this, connection] { finish(connection); });
  }
}

void QSingletonApp::onReadyRead() {
  auto* connection = qobject_cast<QLocalSocket*>(sender());
  if (connection == nullptr || !callback_) return;
  // The request may arrive in pieces.
  if (connection->bytesAvailable() >= kRequestSize) finish(connection);
}

void QSingletonApp::finish(QLocalSocket* connection) {
  if (connection->property(kDoneProperty).toBool()) return;
  connection->setProperty(kDoneProperty, true);
  // Bytes that arrive while no callback is set are not read.
  const QByteArray request = callback_ ? connection->read(kRequestSize) : QByteArray();
  connection->abort();
  connection->deleteLater();
  if (callback_ && !request.isEmpty()) callback_(request);
}

QByteArray makeInstanceRequest(qint32 request) {
  return QByteArray(reinterpret_cast<const char*>(&request), sizeof request);
}

bool readInstanceRequest(const QByteArray& message, qint32* request) {
  if (message.size() < static_cast<int>(sizeof(qint32))) return false;
  std::memcpy(request, message.constData(), sizeof(qint32));
  return true;
}

int handOverToFirstInstance(QSingletonApp& guard) {
  if (!guard.send(makeInstanceRequest(kRequestOpenWebApp))) {
    RV_LOG(RV_LOG_WARNING, "Could not reach the running agent\n");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
