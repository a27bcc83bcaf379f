#include "context/assets.hpp"

#include <brotli/decode.h>

#include <string>

#include "platform/fatal.hpp"

namespace drav_desktop_lib {

std::optional<std::vector<std::uint8_t>> decompress_asset(std::span<const std::uint8_t> stream,
                                                          std::size_t original_size) {
  // One byte more than expected, so that a stream which expands further fails
  // instead of being cut off at the stored size.
  std::vector<std::uint8_t> bytes(original_size + 1);
  std::size_t size = bytes.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, bytes.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != original_size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

platform::AssetTable asset_table() {
  return platform::AssetTable{[](std::string_view path) -> std::optional<platform::Asset> {
    const StoredAsset* stored = find_stored_asset(path);
    if (!stored) return std::nullopt;
    auto bytes = decompress_asset({stored->data, stored->size}, stored->original_size);
    // The build made these streams and the tests expand every one of them.
    if (!bytes) platform::fatal(std::string("the compiled-in page ") + stored->name + " does not expand");
    return platform::Asset{stored->content_type, std::move(*bytes)};
  }};
}

}  // namespace drav_desktop_lib
