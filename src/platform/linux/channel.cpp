// Channels deliver messages to a page callback. A sender on any thread checks
// that the document and its callback still live and posts the message to the
// event-loop thread, never waiting for it. There it goes over the document's
// channel socket when it has one (bytes as a text head and a binary message
// of the bytes alone), else through the web channel (bytes as base64 text).
#include <QByteArray>
#include <cstring>

#include "platform/commands.hpp"
#include "platform/json_text.hpp"
#include "platform/linux/app_state.hpp"
#include "platform/linux/ipc.hpp"
#include "platform/linux/websocket.hpp"

namespace platform {

struct Channel::Target {
  AppHandle app;
  std::string label;
  std::shared_ptr<PageLink> link;  // none when the caller had no document
  std::uint32_t callback;
  std::atomic<std::uint64_t> next_index{0};
};

namespace {

std::string dump(const nlohmann::json& value) { return compact_json(value); }

std::unexpected<std::string> gone() {
  return std::unexpected(std::string("the page or its callback is gone"));
}

bool live(const Channel::Target& target) {
  return target.link && target.link->alive() && target.link->has_callback(target.callback);
}

// Runs send with the document's record on the event-loop thread, when the
// document is still the window's.
template <typename Send>
void post(const Channel::Target& target, Send send) {
  target.app.run_on_main(
      [app = target.app, label = target.label, link = target.link, send = std::move(send)] {
        WindowRecord* record = find_window_record(*app.raw(), label);
        if (record && record->page_link == link && link->alive()) send(*record, *link);
      });
}

void send_text(WindowRecord& record, PageLink& link, std::uint32_t callback, const std::string& envelope) {
  const std::string head = "{\"c\":" + std::to_string(callback) + ",\"m\":";
  if (link.socket) {
    link.socket->send_text(head + envelope + "}");
    return;
  }
  Q_EMIT record.bridge->deliver(QString::fromStdString("{\"d\":" + std::to_string(link.document) + "," +
                                                       head.substr(1) + envelope + "}"));
}

QByteArray bytes_of(std::span<const std::byte> bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Over the socket, the head {c, x} as text, then the bytes as they are.
void send_bytes_now(WindowRecord& record, PageLink& link, std::uint32_t callback, std::uint64_t index,
                    const QByteArray& bytes) {
  const std::string head = "{\"c\":" + std::to_string(callback) + ",\"x\":" + std::to_string(index);
  // A page that reads too little loses its connection on the way (later
  // messages then go by the web channel); the sends after it do nothing.
  if (WebSocketConnection* socket = link.socket) {
    socket->send_text(head + "}");
    socket->send_binary(bytes);
    return;
  }
  Q_EMIT record.bridge->deliver(
      QString::fromStdString("{\"d\":" + std::to_string(link.document) + "," + head.substr(1) + ",\"s\":\"") +
      QString::fromLatin1(bytes.toBase64()) + QStringLiteral("\"}"));
}

}  // namespace

std::expected<void, std::string> Channel::send(const nlohmann::json& message) {
  if (!live(*target_)) return gone();
  const std::uint64_t index = target_->next_index++;
  post(*target_, [callback = target_->callback, envelope = dump({{"index", index}, {"message", message}})](
                     WindowRecord& record, PageLink& link) { send_text(record, link, callback, envelope); });
  return {};
}

std::expected<void, std::string> Channel::send_bytes(std::span<const std::byte> bytes) {
  if (!live(*target_)) return gone();
  const std::uint64_t index = target_->next_index++;
  post(*target_,
       [callback = target_->callback, index, data = bytes_of(bytes)](WindowRecord& record, PageLink& link) {
         send_bytes_now(record, link, callback, index, data);
       });
  return {};
}

bool Channel::reaches_page() const { return live(*target_); }

void Channel::end() {
  if (!live(*target_)) return;
  const std::uint64_t index = target_->next_index.load();
  post(*target_, [callback = target_->callback, envelope = dump({{"end", true}, {"index", index}})](
                     WindowRecord& record, PageLink& link) { send_text(record, link, callback, envelope); });
}

std::expected<Channel, std::string> channel_arg(const Invoke& call, std::string_view key) {
  auto text = string_arg(call, key);
  if (!text) return std::unexpected(text.error());
  auto id = parse_channel_id(*text);
  if (!id) return std::unexpected(argument_error_text(call.command, key, "not a channel reference"));
  // The calling document, as the call was made: reading it needs no turn
  // of the event loop, and a channel never reaches a later document.
  std::shared_ptr<PageLink> link = calling_document(call.responder);
  return Channel(std::make_shared<Channel::Target>(call.app, call.webview_label, std::move(link), *id));
}

}  // namespace platform
