// The channel socket's server over real loopback sockets: who gets in, how
// many strangers it keeps, when it listens, and its pause when the process
// is out of descriptors.
#include "platform/linux/channel_sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/websocket.hpp"

namespace platform {
namespace {

constexpr std::string_view page_origin = "http://page.example";
constexpr StrangerLimits short_limits{.token_wait_ms = 400, .most_waiting = 3};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // What the event loop deletes later, as it would under exec().
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

std::string handshake(std::string_view origin) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
         std::string(origin) + "\r\n\r\n";
}

// A masked text frame of up to 125 bytes, as a page sends its token.
std::string text_frame(std::string_view text) {
  const std::string mask = "\x0a\x0b\x0c\x0d";
  std::string frame{'\x81', char(0x80 | text.size())};
  frame += mask;
  for (std::size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ mask[i % 4]);
  return frame;
}

// A client of the server, as a page or a stranger.
struct Client {
  QTcpSocket socket;
  std::string received;

  explicit Client(int port) { socket.connectToHost(QHostAddress::LocalHost, quint16(port)); }
  void send(const std::string& bytes) { socket.write(bytes.data(), qint64(bytes.size())); }
  void read() { received += socket.readAll().toStdString(); }
  bool closed() {
    read();
    return socket.state() == QAbstractSocket::UnconnectedState;
  }
};

std::shared_ptr<PageLink> make_link(std::string token) {
  auto link = std::make_shared<PageLink>();
  link->token = std::move(token);
  return link;
}

std::function<std::string()> origin_of(std::string_view origin) {
  return [origin = std::string(origin)] { return origin; };
}

class ChannelSocketsTest : public testing::Test {
 protected:
  QObject owner_;
  ChannelSockets* sockets_ = new ChannelSockets(&owner_, short_limits);
};

TEST_F(ChannelSocketsTest, ListensOnlyWhileATokenIsOutstandingOrAPageIsConnected) {
  EXPECT_FALSE(sockets_->listening());
  auto link = make_link(std::string(64, 'a'));
  const int port = sockets_->expect(link, origin_of(page_origin));
  ASSERT_NE(port, 0);
  EXPECT_TRUE(sockets_->listening());

  Client page(port);
  page.send(handshake(page_origin) + text_frame(link->token));
  ASSERT_TRUE(wait_until([&] { return link->socket != nullptr; }));
  EXPECT_TRUE(sockets_->listening()) << "while the page is connected";

  sockets_->forget(*link);
  EXPECT_TRUE(wait_until([&] { return page.closed() && !sockets_->listening(); }));

  // A new document; it goes before it connects, and the next connection
  // finds nobody waiting for one.
  auto next = make_link(std::string(64, 'b'));
  const int next_port = sockets_->expect(next, origin_of(page_origin));
  ASSERT_NE(next_port, 0);
  EXPECT_TRUE(sockets_->listening());
  next->end();
  Client stranger(next_port);
  EXPECT_TRUE(wait_until([&] { return !sockets_->listening(); }));
  EXPECT_TRUE(wait_until([&] { return stranger.closed(); }));
}

TEST_F(ChannelSocketsTest, OnlyTheDocumentsOwnOriginAndTokenGetIn) {
  auto page = make_link(std::string(64, 'p'));
  auto other = make_link(std::string(64, 'o'));
  const int port = sockets_->expect(page, origin_of(page_origin));
  ASSERT_EQ(sockets_->expect(other, origin_of("http://other.example")), port);
  struct Case {
    std::string name, origin, token;
    bool forbidden;
  };
  const std::vector<Case> cases = {
      {"a frame of another origin", "http://127.0.0.2:4000", page->token, true},
      {"an opaque origin", "null", page->token, true},
      {"the other document's token", std::string(page_origin), other->token, false},
      {"a guessed token", std::string(page_origin), std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(handshake(c.origin) + text_frame(c.token));
    EXPECT_TRUE(wait_until([&] { return client.closed(); }));
    EXPECT_EQ(client.received.starts_with("HTTP/1.1 403 "), c.forbidden) << client.received;
    EXPECT_EQ(page->socket, nullptr);
    EXPECT_EQ(other->socket, nullptr);
  }
  // Each token lets in one connection once: the other document's was spent.
  Client late(port);
  late.send(handshake("http://other.example") + text_frame(other->token));
  EXPECT_TRUE(wait_until([&] { return late.closed(); }));
  EXPECT_EQ(other->socket, nullptr);

  Client own(port);
  own.send(handshake(page_origin) + text_frame(page->token));
  EXPECT_TRUE(wait_until([&] { return page->socket != nullptr; }));
}

// Idle strangers cost a handful of descriptors, never more, and none of
// them for long: the page that comes after them still gets in.
TEST_F(ChannelSocketsTest, StrangersAreFewAndShortLived) {
  auto link = make_link(std::string(64, 'a'));
  const int port = sockets_->expect(link, origin_of(page_origin));
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(std::make_unique<Client>(port));
    strangers.back()->send("GET / HTTP/1.1\r\n");  // and never the rest
  }
  std::size_t most_waiting = 0;
  wait_until(
      [&] {
        most_waiting = std::max(most_waiting, sockets_->waiting());
        return false;
      },
      200);
  EXPECT_EQ(most_waiting, short_limits.most_waiting);

  Client page(port);
  page.send(handshake(page_origin) + text_frame(link->token));
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(wait_until(
      [&] {
        most_waiting = std::max(most_waiting, sockets_->waiting());
        return link->socket != nullptr;
      },
      20000));
  EXPECT_EQ(most_waiting, short_limits.most_waiting);
  // The first strangers were dropped at their deadline.
  EXPECT_TRUE(wait_until([&] { return strangers.front()->closed(); }));
}

// Out of descriptors, the server pauses, and takes up the waiting
// connections again once descriptors are free.
TEST_F(ChannelSocketsTest, AcceptingResumesOnceDescriptorsAreFreeAgain) {
  auto link = make_link(std::string(64, 'a'));
  const int port = sockets_->expect(link, origin_of(page_origin));
  // Connected before the descriptors run out, and unseen by the server
  // until its loop runs.
  const int page = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(page, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(quint16(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(page, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = handshake(page_origin) + text_frame(link->token);
  ASSERT_EQ(send(page, request.data(), request.size(), 0), ssize_t(request.size()));

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const int spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  rlimit lowered = before;
  lowered.rlim_cur = rlim_t(spare) + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(spare)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  wait_until([] { return false; }, 300);
  EXPECT_EQ(link->socket, nullptr);
  EXPECT_EQ(sockets_->waiting(), 0u);

  for (int fd : taken) close(fd);
  close(spare);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(wait_until([&] { return link->socket != nullptr; }));
  close(page);
}

}  // namespace
}  // namespace platform
