// The update feed reader takes any bytes from the network: it never fails
// other than by offering nothing, what it offers has an installer name the
// download may use, and the version order stays a strict order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/feed.hpp"

namespace {

using namespace drav_desktop_lib;

void check_offer(std::string_view text) {
  const auto update = read_update_feed(text);
  if (!update) return;
  if (!is_installer_name(update->path)) std::abort();
  const FeedFields fields = read_feed_fields(text);
  if (fields.path != update->path || fields.version != update->version || fields.sha512 != update->sha512 ||
      fields.size != update->size)
    std::abort();
}

void check_lossy(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  // Well-formed text comes back unchanged.
  if (utf8_lossy(text) != text) std::abort();
}

void check_version_order(std::string_view text) {
  const std::size_t half = text.size() / 2;
  const std::string_view a = text.substr(0, half), b = text.substr(half);
  if (is_newer_version(a, b) && is_newer_version(b, a)) std::abort();
  if (is_newer_version(a, a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = utf8_lossy(input);
  check_offer(text);
  check_lossy(input);
  check_version_order(input);
  return 0;
}
