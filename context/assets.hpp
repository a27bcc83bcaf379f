// The local pages compiled into the program: each file of dist/ stored as one brotli
// stream under its key ("/" and the file name) in a perfect-hash table made at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/context.hpp"

namespace drav_desktop_lib {

// The table the platform serves on the local asset origin. Its lookup takes the
// request's path ("/connect.html") and finds a page only under exactly its key: no
// index page, no query, no other spelling. Callable from any thread.
platform::AssetTable asset_table();

// One local page as the build stored it.
struct StoredAsset {
  const char* name;  // the key
  const char* content_type;
  const unsigned char* data;  // one brotli stream
  std::size_t size;           // of the stream
  std::size_t original_size;  // of the file
};

// The stored page under exactly this key, or null.
const StoredAsset* find_stored_asset(std::string_view key);

// Every stored page, in no particular order.
std::vector<const StoredAsset*> stored_assets();

// Decompresses one whole brotli stream that must expand to exactly original_size
// bytes; none for a damaged stream or any other size.
std::optional<std::vector<std::uint8_t>> decompress_asset(std::span<const std::uint8_t> stream,
                                                          std::size_t original_size);

}  // namespace drav_desktop_lib
