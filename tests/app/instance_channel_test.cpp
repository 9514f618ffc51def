// The running instance and a later start in one process, over a real local socket in a
// private folder: requests that arrive, and input that is ignored.
#include "app/ui/instance_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <filesystem>
#include <fstream>
#include <future>

#include "fixtures/process.h"
#include "qt_app.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InstanceChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QtApp();
    std::ofstream(path_) << "left by an instance that crashed";
    server_.OnOpenConversation = [this](const TXmppUri& uri) { opened_.push_back(uri); };
    server_.OnShowMainWindow = [this] { ++shown_; };
    ASSERT_TRUE(server_.Listen()) << server_.ErrorString().toStdString();
  }

  // The other side blocks on its own thread (and gives up after its own time-outs) while
  // this one runs the server's event loop.
  template <typename T>
  T Pump(std::future<T> other) {
    while (other.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    return other.get();
  }
  bool Send(const std::optional<TXmppUri>& open) {
    return Pump(
        std::async(std::launch::async, [&] { return SendToInstance(name_, open, 5s, 5s); }));
  }
  // Sends raw bytes; what the server answered before it closed the connection.
  std::string Raw(const QByteArray& bytes) {
    return Pump(std::async(std::launch::async, [&] {
      QLocalSocket socket;
      socket.connectToServer(name_);
      if (!socket.waitForConnected(5000)) return std::string("not connected");
      socket.write(bytes);
      QByteArray answer;
      while (socket.waitForReadyRead(10000)) answer += socket.readAll();
      return answer.toStdString();
    }));
  }

  fixtures::TempDir dir_{"channel"};
  const fs::path path_ = dir_ / "quillet1_unique_id.socket";
  const QString name_ =
      InstanceChannelName(QString::fromStdString((dir_ / "quillet1_unique_id.lock").string()));
  TInstanceServer server_{name_};
  std::vector<TXmppUri> opened_;
  int shown_ = 0;
};

TEST_F(InstanceChannel, OpensAConversationOrShowsTheWindow) {
  ASSERT_EQ(name_.toStdString(), path_.string());
  ASSERT_TRUE(fs::is_socket(path_));
  // Only this user may talk to the running instance.
  EXPECT_EQ(fs::status(path_).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  const TXmppUri romeo{"romeo@example.org/balcony", "hi there;\nwherefore?"};
  EXPECT_TRUE(Send(romeo));
  EXPECT_EQ(opened_, std::vector<TXmppUri>{romeo});
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(Send(std::nullopt));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(InstanceChannel, MalformedRequestsAreDroppedWithoutAnAnswer) {
  using namespace std::string_literals;
  const QByteArray overlong(kMaxInstanceRequest + 100, 'a');
  for (const QByteArray& bytes : {
           QByteArray("hello\n"),
           QByteArray("Show\n"),
           QByteArray("show \n"),
           QByteArray("open romeo@example.org\n"),
           QByteArray("open xmpp:romeo@\n"),
           QByteArray("open xmpp://guest@example.com/romeo@example.org\n"),
           QByteArray::fromStdString("open xmpp:romeo@example.org\0\n"s),
           QByteArray("open xmpp:romeo@example.org?message;body=%ZZ\n"),
           "open xmpp:" + overlong + "@example.org\n",
           overlong,
       }) {
    EXPECT_EQ(Raw(bytes), "") << bytes.left(80).toStdString();
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(shown_, 0);
  // One request per connection: what follows the first line is not read.
  EXPECT_EQ(Raw("show\nopen xmpp:romeo@example.org\n"), "ok\n");
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(opened_.empty());
  // The server is still there for a proper request.
  const TXmppUri juliet{"juliet@example.com", ""};
  EXPECT_TRUE(Send(juliet));
  EXPECT_EQ(opened_, std::vector<TXmppUri>{juliet});
}

TEST(InstanceChannelClient, NobodyListening) {
  testing::QtApp();
  fixtures::TempDir dir("channel");
  const QString name = QString::fromStdString((dir / "quillet1_unique_id.socket").string());
  EXPECT_FALSE(SendToInstance(name, std::nullopt, 200ms, 200ms));
}

}  // namespace
}  // namespace quillet::app
