// Parsing never fails in a way other than "no URL", and what it writes
// parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = url::parse(input);
  if (!parsed) return 0;
  const std::string href = parsed->href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)parsed->origin();
  (void)url::join(href, "/channels/@me");
  return 0;
}
