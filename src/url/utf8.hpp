// Bytes read as UTF-8 text, the way the URL Standard decodes them.
#pragma once

#include <string>
#include <string_view>

namespace url {

// bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace url
