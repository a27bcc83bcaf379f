// The settings reader takes any bytes; what it accepts survives a write and
// a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto config = drav_desktop_lib::parse_settings(input);
  if (drav_desktop_lib::parse_settings(drav_desktop_lib::serialize_settings(config)) != config) std::abort();
  return 0;
}
