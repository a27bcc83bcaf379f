// Page commands: a call from a page, its one-shot answer, its arguments and
// the channels over which a command streams to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace platform {

struct AnswerSlot;

// Answers one call, once, from any thread. A responder dropped without an
// answer rejects the call, so no page promise is ever left pending.
class Responder {
 public:
  explicit Responder(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  void resolve(const nlohmann::json& value) const;
  // Answers with JSON text as written, for records whose member order counts.
  void resolve_json_text(std::string_view json) const;
  void reject(std::string error) const;
  // The platform's record of the call.
  const std::shared_ptr<AnswerSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

struct Invoke {
  AppHandle app;
  std::string command;
  nlohmann::json args;        // always an object
  std::string webview_label;  // the calling web view's (and its window's) label
  Responder responder;
};

// The command handler (platform/app.hpp) gets the admitted calls on the
// event-loop thread; false leaves a call it does not know to the platform,
// which rejects it.

// The platform's rejection texts.
std::string unknown_command_text(std::string_view command);
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem);

// Argument readers: an error is the platform's argument-error text.
std::expected<std::string, std::string> string_arg(const Invoke& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string_arg(const Invoke& call,
                                                                           std::string_view key);
std::expected<bool, std::string> bool_arg(const Invoke& call, std::string_view key);
std::expected<nlohmann::json, std::string> value_arg(const Invoke& call, std::string_view key);
std::expected<std::uint64_t, std::string> u64_arg(const Invoke& call, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64_arg(const Invoke& call,
                                                                          std::string_view key);

// A channel to a callback the page registered, named in an argument by the
// channel prefix and the callback's id. Sends may come from any thread and
// fail once the page that registered the callback, or the callback, is gone.
class Channel {
 public:
  std::expected<void, std::string> send(const nlohmann::json& message);
  std::expected<void, std::string> send_bytes(std::span<const std::byte> bytes);
  // Tells the page the channel ended.
  void end();
  // Whether the document that registered the callback, and the callback, still live: false
  // for good once the page navigated, reloaded, lost its renderer or its window closed.
  bool reaches_page() const;

  struct Target;
  explicit Channel(std::shared_ptr<Target> target) : target_(std::move(target)) {}

 private:
  std::shared_ptr<Target> target_;
};

inline constexpr std::string_view channel_prefix = "__drav_channel__:";

// The callback id of a channel reference; none for any other text.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

std::expected<Channel, std::string> channel_arg(const Invoke& call, std::string_view key);

// JSON text with each escaped lone surrogate ("\ud800" without its pair, as a
// page's JSON.stringify writes a text cut inside a pair) written as U+FFFD
// instead, so that such a text reads as any other.
std::string replace_lone_surrogates(std::string_view json);

}  // namespace platform
