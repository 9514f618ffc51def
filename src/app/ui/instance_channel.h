// The one instance per user listens on a local socket beside its lock; a later start hands
// its request over (open a conversation, or just show the main window) and ends.
//
// Wire: one request per connection, one line of ASCII: "show" or "open " followed by the
// address in canonical form; the first instance answers "ok" once it has acted. Anything
// else, or a line longer than kMaxInstanceRequest, is dropped without an answer.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/xmppuri.h"

class QLocalServer;
class QLocalSocket;

namespace quillet::app {

inline constexpr qsizetype kMaxInstanceRequest = 16 + kMaxXmppUri;

// The socket's path for a lock file's path: the same folder and per-user name.
QString InstanceChannelName(const QString& lock_path);

class TInstanceServer : public QObject {
 public:
  explicit TInstanceServer(QString name, QObject* parent = nullptr);
  ~TInstanceServer() override;

  // Call only while holding the instance lock: a socket left by a crashed instance is
  // removed first. The socket is readable and writable by this user only.
  bool Listen();
  QString ErrorString() const;

  std::function<void(const TXmppUri&)> OnOpenConversation;
  std::function<void()> OnShowMainWindow;

 private:
  void Accept();
  void Read(QLocalSocket* socket);

  QString name_;
  QLocalServer* server_;
};

// Hands the request to the instance listening on `name` (nullopt: show its main window).
// True once it answered "ok"; false when it could not be reached within `connect_timeout`
// or did not answer within `answer_timeout` (it may still be starting up). Blocks.
bool SendToInstance(const QString& name, const std::optional<TXmppUri>& open,
                    std::chrono::milliseconds connect_timeout,
                    std::chrono::milliseconds answer_timeout);

}  // namespace quillet::app
