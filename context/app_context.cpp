#include "context/app_context.hpp"

#include <algorithm>

#include "context/packaged_config.hpp"
#include "context/permissions.hpp"
#include "platform/fatal.hpp"
#include "platform/icon.hpp"

extern "C" const unsigned char drav_app_icon_png[];
extern "C" const unsigned long drav_app_icon_png_size;

namespace drav_desktop_lib {
namespace {

nlohmann::ordered_json scheme_list() {
  auto schemes = nlohmann::ordered_json::array();
  for (const auto scheme : url_schemes) schemes.push_back(scheme);
  return schemes;
}

platform::AppConfig packaged_config() {
  return platform::AppConfig{
      .product_name = std::string(product_name),
      .version = std::string(version_text),
      .identifier = std::string(app_identifier),
      .frontend_dist = "../dist",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.png", "icons/icon.ico"},
      .plugins = {{"deep-link", {{"desktop", {{"schemes", scheme_list()}}}}}},
  };
}

std::optional<platform::RgbaImage> default_window_icon() {
  const platform::LogicalSize reported = platform::system_icon_size();
  const int width = icon_side(reported.width);
  const int height = icon_side(reported.height);
  auto bitmaps = platform::decode_icon_image({drav_app_icon_png, drav_app_icon_png_size}, width, height);
  if (!bitmaps) return std::nullopt;
  std::optional<std::span<const std::uint8_t>> mask;
  if (bitmaps->mask_bgra) mask = *bitmaps->mask_bgra;
  auto rgba = icon_rgba(bitmaps->colour_bgra, mask);
  if (!rgba) return std::nullopt;
  return platform::RgbaImage{bitmaps->width, bitmaps->height, std::move(*rgba)};
}

platform::PackageInfo package_info() {
  auto version = platform::parse_semver(version_text);
  if (!version) platform::fatal("the packaged version does not parse");
  return platform::PackageInfo{
      .name = std::string(product_name),
      .version = *version,
      .authors = "",
      .description = "Lightweight DRAV desktop shell on WebView2 and WebEngine.",
      .package_name = "drav-desktop",
  };
}

}  // namespace

int icon_side(int reported) { return reported < 1 ? 32 : reported; }

std::optional<std::vector<std::uint8_t>> icon_rgba(std::span<const std::uint8_t> colour_bgra,
                                                   std::optional<std::span<const std::uint8_t>> mask_bgra) {
  std::vector<std::uint8_t> pixels(colour_bgra.begin(), colour_bgra.end());
  const std::size_t count = pixels.size() / 4;
  bool has_alpha = false;
  for (std::size_t i = 0; i < count && !has_alpha; ++i) has_alpha = pixels[i * 4 + 3] != 0;
  if (!has_alpha) {
    if (!mask_bgra) return std::nullopt;
    const std::size_t covered = std::min(count, mask_bgra->size() / 4);
    for (std::size_t i = 0; i < covered; ++i) pixels[i * 4 + 3] = (*mask_bgra)[i * 4] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < count; ++i) std::swap(pixels[i * 4], pixels[i * 4 + 2]);
  return pixels;
}

platform::PackagedContext build_app_context(platform::AssetTable assets) {
  platform::PackagedContext context;
  context.config = packaged_config();
  context.assets = std::move(assets);
  context.default_window_icon = default_window_icon();
  context.package_info = package_info();
  context.access = build_access_tables();
  return context;
}

}  // namespace drav_desktop_lib
