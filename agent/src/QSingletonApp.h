// One tray agent per user account: the first instance listens on a local
// socket, later ones connect to it and hand over a 4-byte request.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <functional>

class QSingletonApp : public QObject {
  Q_OBJECT
 public:
  using callback = std::function<void(const QByteArray&)>;

  explicit QSingletonApp(const QString& key);
  ~QSingletonApp() override;

  bool isFirstInstance() const { return !running_; }
  // Writes the bytes to the running instance and waits until they have left
  // this process (up to 1 s), so a sender that exits right after loses nothing.
  bool send(const QByteArray& bytes);
  void setCallback(callback cb) { callback_ = std::move(cb); }

  // Where the socket of a key lives: a folder of this user's own that no
  // other account can enter, so no one else can reach or squat the name.
  static QString socketPath(const QString& key);

 private slots:
  void onNewConnection();
  void onReadyRead();

 private:
  // Hands the request (at most 4 bytes; fewer when the peer sent no more in
  // time) to the callback and closes the connection; once per connection.
  void finish(QLocalSocket* connection);

  QLocalSocket* socket_;
  QLocalServer* server_;
  bool running_ = false;
  callback callback_;
};

// The 4-byte request: a 32-bit integer in the machine's byte order.
constexpr qint32 kRequestOpenWebApp = 0;
QByteArray makeInstanceRequest(qint32 request);
// False when the message is shorter than 4 bytes.
bool readInstanceRequest(const QByteArray& message, qint32* request);

// The second instance's part: ask the first to open the web application,
// give it a second, and return the exit status (0).
int handOverToFirstInstance(QSingletonApp& guard);
