/*
 * TInstanceServer accepts connections on a local socket, reads one newline-ended request from
 * each, calls the matching callback, answers "ok" and disconnects. SendToInstance is the other
 * end: it keeps trying to connect until its deadline, writes one request and waits for that
 * answer.
 */
#include "app/ui/instance_channel.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <string_view>

namespace quillet::app {
namespace {

constexpr std::string_view kShow = "show";
constexpr std::string_view kOpen = "open ";
constexpr char kOk[] = "ok\n";
// A client that connects and never finishes its line does not keep its socket open.
constexpr int kIdleMs = 10000;

}  // namespace

QString InstanceChannelName(const QString& lock_path) {
  QString base = lock_path;
  // "a.lock" becomes "a.socket"; a path without ".lock" just gets ".socket" added.
  if (base.endsWith(".lock")) base.chop(5);
  return base + ".socket";
}

TInstanceServer::TInstanceServer(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
}

TInstanceServer::~TInstanceServer() = default;

bool TInstanceServer::Listen() {
  QLocalServer::removeServer(name_);
  return server_->listen(name_);
}

QString TInstanceServer::ErrorString() const {
  return server_->errorString();
}

void TInstanceServer::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // The buffer holds one byte more than the limit, so peek can see that a line is too long
    // without reading without bound.
    socket->setReadBufferSize(kMaxInstanceRequest + 1);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Parented to the socket: once the socket is deleted, this timer no longer fires.
    QTimer::singleShot(kIdleMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    // Handles bytes that are already buffered when the connection is taken.
    Read(socket);
  }
}

void TInstanceServer::Read(QLocalSocket* socket) {
  if (socket->state() != QLocalSocket::ConnectedState) return;
  // peek leaves the bytes in the buffer, so a line that comes in pieces builds up across readyRead
  // calls.
  const QByteArray pending = socket->peek(kMaxInstanceRequest + 1);
  const qsizetype end = pending.indexOf('\n');
  if (end < 0) {
    // More than kMaxInstanceRequest bytes without a newline is dropped, with no answer.
    if (pending.size() > kMaxInstanceRequest) socket->abort();
    return;
  }
  // One request per connection: whatever follows the line is not read.
  disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
  // The line excludes the newline; a trailing "\r" stays in it, so "show\r" matches nothing and is
  // dropped.
  const std::string_view line(pending.constData(), static_cast<size_t>(end));
  std::optional<TXmppUri> open;
  if (line.starts_with(kOpen)) {
    open = ParseXmppUri(line.substr(kOpen.size()));
    if (!open) {
      socket->abort();
      return;
    }
  } else if (line != kShow) {
    socket->abort();
    return;
  }
  // Without a callback set, the request is still answered "ok".
  if (open && OnOpenConversation) OnOpenConversation(*open);
  if (!open && OnShowMainWindow) OnShowMainWindow();
  socket->write(kOk);
  socket->disconnectFromServer();
}

bool SendToInstance(const QString& name, const std::optional<TXmppUri>& open,
                    std::chrono::milliseconds connect_timeout,
                    std::chrono::milliseconds answer_timeout) {
  QLocalSocket socket;
  // The running instance takes its lock a moment before it listens.
  const QDeadlineTimer connecting(connect_timeout);
  while (true) {
    socket.connectToServer(name);
    // A refused or absent server fails at once; the loop then waits 50 ms and tries again until
    // the connect deadline passes.
    if (socket.waitForConnected(static_cast<int>(connecting.remainingTime()))) break;
    if (connecting.hasExpired()) return false;
    QThread::msleep(50);
  }
  const QByteArray request = QByteArray::fromStdString(
      open ? std::string(kOpen) + FormatXmppUri(*open) + "\n" : std::string(kShow) + "\n");
  socket.write(request);
  const QDeadlineTimer answering(answer_timeout);
  // Waits in pieces until a whole line is buffered or the answer deadline passes.
  while (!socket.canReadLine()) {
    if (answering.hasExpired() ||
        !socket.waitForReadyRead(static_cast<int>(answering.remainingTime()))) {
      return false;
    }
  }
  // readLine's limit counts a terminating null, so it reads at most the three bytes of "ok\n" and
  // compares them.
  return socket.readLine(sizeof kOk) == kOk;
}

}  // namespace quillet::app
