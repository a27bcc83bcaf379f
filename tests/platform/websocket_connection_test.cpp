// The channel socket's WebSocket connection over real loopback sockets: a
// raw TCP client on one side, the connection under test on the other.
#include "platform/linux/websocket.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t cap = 32 * 1024 * 1024;
constexpr int stall_ms = 300;
constexpr WebSocketLimits limits{.largest_text = 256, .largest_unsent = cap, .longest_stall_ms = stall_ms};

const std::string upgrade_request =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string upgrade_answer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A masked frame from the client; payloads of up to 125 bytes.
std::string client_frame(std::uint8_t first, std::string_view payload) {
  const std::string mask = "\x11\x22\x33\x44";
  std::string frame{char(first), char(0x80 | payload.size())};
  frame += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
  return frame;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class WebSocketConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      connection_ = gate_ ? new WebSocketConnection(socket, limits_, gate_, &owner_)
                          : new WebSocketConnection(socket, limits_, &owner_);
      QObject::connect(connection_, &WebSocketConnection::text_received, [this](const std::string& text) {
        texts_.push_back(text);
        if (text == admitted_text_) connection_->admit(limits_);
      });
      QObject::connect(connection_, &WebSocketConnection::disconnected, [this] { ++disconnections_; });
    });
    connect_client();
  }

  void connect_client() {
    // The client's own socket reads little ahead: what it leaves unread stays unsent.
    client_.setReadBufferSize(4096);
    client_.connectToHost(QHostAddress::LocalHost, server_.serverPort());
    ASSERT_TRUE(
        wait_until([this] { return connection_ && client_.state() == QAbstractSocket::ConnectedState; }));
  }

  void reconnect() {
    client_.abort();
    delete std::exchange(connection_, nullptr);
    texts_.clear();
    received_.clear();
    disconnections_ = 0;
    connect_client();
  }

  // Sends bytes one piece at a time, each given its turn of the event loop.
  void send_in_pieces(const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      client_.write(bytes.data() + at, qint64(std::min(piece, bytes.size() - at)));
      client_.flush();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // Waits until the client has read at least size bytes; all it has read.
  std::string read_at_least(std::size_t size) {
    wait_until([&] {
      received_ += client_.readAll().toStdString();
      return received_.size() >= size;
    });
    return received_;
  }

  // Whether the server closes the connection; what came before the end is kept.
  bool client_closed() {
    return wait_until([this] {
      received_ += client_.readAll().toStdString();
      return client_.state() == QAbstractSocket::UnconnectedState;
    });
  }

  void open() {
    client_.write(upgrade_request.data(), qint64(upgrade_request.size()));
    ASSERT_EQ(read_at_least(upgrade_answer.size()), upgrade_answer);
    received_.clear();
  }

  WebSocketLimits limits_ = limits;
  OriginCheck gate_;           // when set, the connection waits to be let in
  std::string admitted_text_;  // the first message that lets it in
  QObject owner_;
  QTcpServer server_;
  QTcpSocket client_;
  WebSocketConnection* connection_ = nullptr;
  std::vector<std::string> texts_;
  int disconnections_ = 0;
  std::string received_;
};

TEST_F(WebSocketConnectionTest, ATokenInPiecesArrivesAndPingAndCloseAreAnswered) {
  send_in_pieces(upgrade_request, 7);
  ASSERT_EQ(read_at_least(upgrade_answer.size()), upgrade_answer);
  received_.clear();

  send_in_pieces(client_frame(0x81, "the token"), 3);
  ASSERT_TRUE(wait_until([this] { return !texts_.empty(); }));
  EXPECT_EQ(texts_, std::vector<std::string>{"the token"});

  client_.write(QByteArray::fromStdString(client_frame(0x89, "hi")));
  EXPECT_EQ(read_at_least(4), "\x8a\x02hi");
  received_.clear();

  client_.write(QByteArray::fromStdString(client_frame(0x88,
                                                       "\x03\xe8"
                                                       "bye")));
  EXPECT_EQ(read_at_least(4), "\x88\x02\x03\xe8");
  EXPECT_TRUE(client_closed());
  EXPECT_EQ(disconnections_, 1);
}

TEST_F(WebSocketConnectionTest, RefusedHandshakesGetTheirStatusAndAreClosed) {
  struct Case {
    std::string name, request, status;
  };
  const std::string version_8 = [] {
    std::string request = upgrade_request;
    request.replace(request.find("Version: 13"), 11, "Version: 8");
    return request;
  }();
  const std::vector<Case> cases = {
      {"no upgrade", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"another version", version_8, "HTTP/1.1 426 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    client_.write(c.request.data(), qint64(c.request.size()));
    const std::string answer = read_at_least(c.status.size());
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_TRUE(client_closed());
    if (c.status == "HTTP/1.1 426 ") {
      EXPECT_NE(received_.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << received_;
    }
    EXPECT_TRUE(texts_.empty());
  }
}

TEST_F(WebSocketConnectionTest, AReservedCloseCodeIsAnsweredAsAProtocolError) {
  open();
  client_.write(QByteArray::fromStdString(client_frame(0x88, "\x03\xed")));  // 1005
  EXPECT_EQ(read_at_least(4), "\x88\x02\x03\xea");                           // 1002
  EXPECT_TRUE(client_closed());
}

TEST_F(WebSocketConnectionTest, AGatedConnectionTakesOneMessageFromAnOriginItAdmits) {
  gate_ = [](std::string_view origin) { return origin == "http://page.example"; };
  admitted_text_ = "the token";
  const auto request_from = [](std::string_view origin_line) {
    std::string request = upgrade_request;
    return request.insert(request.size() - 2, origin_line);
  };
  const std::string from_page = request_from("Origin: http://page.example\r\n");
  const std::string ping = client_frame(0x89, "hi");
  struct Case {
    std::string name, request, frames;
    bool forbidden;  // answered 403; else let through the handshake, then dropped
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"another origin", request_from("Origin: http://127.0.0.2\r\n"), "", true, {}},
      {"no origin", upgrade_request, "", true, {}},
      {"a ping first, never answered", from_page, ping, false, {}},
      {"another first message", from_page, client_frame(0x81, "a guess") + ping, false, {"a guess"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    client_.write(QByteArray::fromStdString(c.request + c.frames));
    EXPECT_TRUE(client_closed());
    EXPECT_EQ(received_.starts_with("HTTP/1.1 403 "), c.forbidden) << received_;
    EXPECT_EQ(received_.find("\x8a"), std::string::npos) << "a pong";
    EXPECT_EQ(texts_, c.texts);
  }

  SCOPED_TRACE("let in");
  reconnect();
  client_.write(QByteArray::fromStdString(from_page + client_frame(0x81, "the token") + ping));
  ASSERT_TRUE(wait_until([this] { return read_at_least(1).find("\x8a\x02hi") != std::string::npos; }, 5000));
  EXPECT_EQ(connection_->origin(), "http://page.example");
  const std::size_t before = received_.size();
  connection_->send_text("to the page");
  EXPECT_EQ(read_at_least(before + 13).substr(before), "\x81\x0bto the page");
  EXPECT_EQ(disconnections_, 0);
}

TEST_F(WebSocketConnectionTest, FramesItDoesNotTakeAbortTheConnection) {
  struct Case {
    std::string name, frame;
  };
  const std::vector<Case> cases = {
      {"unmasked", std::string("\x81\x05token", 7)},
      {"binary", client_frame(0x82, "bytes")},
      {"too long", std::string("\x81\xfe\x10\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    open();
    client_.write(c.frame.data(), qint64(c.frame.size()));
    EXPECT_TRUE(client_closed());
    EXPECT_EQ(received_, "");
    EXPECT_TRUE(texts_.empty());
  }
}

TEST_F(WebSocketConnectionTest, MessagesArriveWholeAndInOrder) {
  open();
  QByteArray bytes(300 * 1024, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  connection_->send_text("{\"c\":1}");
  connection_->send_binary(bytes);
  connection_->send_text("");

  const std::string expected = std::string("\x81\x07{\"c\":1}") +
                               std::string("\x82\x7f\0\0\0\0\0\x04\xb0\0", 10) + bytes.toStdString() +
                               std::string("\x81\0", 2);
  EXPECT_EQ(read_at_least(expected.size()), expected);
}

// A frame of a capture's size is in the kernel's hands when the send
// returns: it does not wait for the event loop's next turn, nor leave in
// pieces over several turns.
TEST_F(WebSocketConnectionTest, AMessageLeavesInTheCallThatSendsIt) {
  open();
  QTcpSocket* socket = connection_->findChild<QTcpSocket*>();
  const QByteArray bytes(300 * 1024, 'f');
  const std::string head = "{\"c\":1,\"x\":0}";
  connection_->send_text(head);
  connection_->send_binary(bytes);
  EXPECT_EQ(socket->bytesToWrite(), 0);
  const std::size_t frames = 2 + head.size() + 10 + std::size_t(bytes.size());
  EXPECT_EQ(read_at_least(frames).size(), frames);
}

// Nothing the client leaves unread piles up in the process past a bound:
// a client that stops reading is dropped once it has taken nothing for a
// while, and one that takes too little once the bytes waiting pass the cap.
TEST_F(WebSocketConnectionTest, AClientThatStopsReadingLosesItsConnection) {
  open();
  // More than the kernel's buffers on both sides take.
  const QByteArray bytes(300 * 1024, 'b');
  for (int sent = 0; sent < 60; ++sent) connection_->send_binary(bytes);
  QElapsedTimer since_send;
  since_send.start();
  ASSERT_TRUE(wait_until([this] { return disconnections_ == 1; }, 10 * stall_ms));
  EXPECT_GE(since_send.elapsed(), stall_ms - 50);
  connection_->send_text("after the end");  // nothing, and no crash
  EXPECT_EQ(disconnections_, 1);
}

TEST_F(WebSocketConnectionTest, BytesWaitingForASlowClientStopAtTheCap) {
  limits_.longest_stall_ms = 60000;  // however slowly a loaded machine runs the loop
  reconnect();
  open();
  const QByteArray bytes(300 * 1024, 'b');
  QTcpSocket* socket = connection_->findChild<QTcpSocket*>();
  qint64 most_unsent = 0;
  for (int sent = 0; sent < 400 && disconnections_ == 0; ++sent) {
    connection_->send_binary(bytes);
    if (disconnections_ == 0) most_unsent = std::max(most_unsent, socket->bytesToWrite());
    client_.read(1024);  // takes a little, so the connection never stalls
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  EXPECT_EQ(disconnections_, 1) << "120 MB sent to a client that reads next to nothing";
  EXPECT_LE(std::size_t(most_unsent), cap);
  EXPECT_GT(std::size_t(most_unsent), cap - 2 * std::size_t(bytes.size()));
}

}  // namespace
}  // namespace platform
