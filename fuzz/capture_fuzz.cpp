// A capture's start options and source id come from the page: any bytes read
// as either never crash, a source id that reads writes back to itself, and
// options that read always give settings a stream can use.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "capture/start_options.hpp"

namespace {

using namespace drav_desktop_lib;

std::string written(const SourceId& id) {
  if (const auto* screen = std::get_if<ScreenSourceId>(&id)) return "screen:" + std::to_string(screen->index);
  return "window:" + std::to_string(std::get<WindowSourceId>(id).handle);
}

void check_source_id(std::string_view text) {
  const auto id = parse_source_id(text);
  if (!id) return;
  if (parse_source_id(written(*id)) != id) std::abort();
}

void check_options(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  const auto options = read_start_options(value);
  if (!options) {
    if (options.error().empty()) std::abort();  // every refusal says what was wrong
    return;
  }
  const StreamSettings settings = clamp_options(*options);
  if (settings.fps < 1 || settings.fps > 60 || settings.max_height < 240 || settings.max_height > 2160 ||
      settings.quality < 40 || settings.quality > 95)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_source_id(text);
  check_options(text);
  return 0;
}
