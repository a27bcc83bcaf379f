#include "lib/capture_sources.hpp"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/main_window.hpp"
#include "platform/json_text.hpp"

namespace drav_desktop_lib {

namespace {
constexpr std::string_view thumb_width_key = "thumbWidth";
}

std::expected<std::uint32_t, std::string> thumb_width_arg(const platform::Invoke& call) {
  const auto width = platform::optional_u64_arg(call, thumb_width_key);
  if (!width) return std::unexpected(width.error());
  if (!*width) return default_thumb_width;
  if (**width > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(platform::argument_error_text(call.command, thumb_width_key,
                                                         "invalid value: integer `" +
                                                             std::to_string(**width) +
                                                             "`, expected a whole number up to 4294967295"));
  return static_cast<std::uint32_t>(**width);
}

std::string capture_sources_json(std::span<const CaptureSource> sources) {
  auto list = nlohmann::ordered_json::array();
  for (const CaptureSource& source : sources) {
    nlohmann::ordered_json entry;
    entry["id"] = source.id;
    entry["kind"] = source.kind;
    entry["name"] = source.name;
    entry["app"] = source.app;
    entry["thumb"] = source.thumb ? nlohmann::ordered_json(*source.thumb) : nlohmann::ordered_json(nullptr);
    entry["width"] = source.width;
    entry["height"] = source.height;
    entry["primary"] = source.primary;
    list.push_back(std::move(entry));
  }
  return platform::compact_json(list);
}

platform::Task<void> capture_sources(platform::Invoke call) {
  const auto thumb_width = thumb_width_arg(call);
  if (!thumb_width) {
    call.responder.reject(thumb_width.error());
    co_return;
  }
  if (const auto allowed = require_main_window(call.webview_label); !allowed) {
    call.responder.reject(allowed.error());
    co_return;
  }
  std::vector<CaptureSource> sources;
  try {
    sources = co_await platform::blocking(list_capture_sources, *thumb_width);
  } catch (const std::exception& failure) {
    call.responder.reject(failure.what());
    co_return;
  } catch (...) {
    call.responder.reject("the capture source listing failed");
    co_return;
  }
  call.responder.resolve_json_text(capture_sources_json(sources));
}

}  // namespace drav_desktop_lib
