// The record the program hands the platform once, before the application exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/acl.hpp"

namespace platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

// One local page, decompressed.
struct Asset {
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// The local pages served on the local asset origin.
struct AssetTable {
  std::function<std::optional<Asset>(std::string_view path)> find;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part); none on any other text.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;
  nlohmann::ordered_json plugins;
};

struct PackagedContext {
  AppConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package_info;
  AccessTables access;  // the command permission tables
};

// The local asset origin: where local pages load.
inline constexpr std::string_view local_asset_scheme = "drav-app";
inline constexpr std::string_view local_asset_host = "local";

// The full address of a local page path such as "connect.html".
std::string local_page_url(std::string_view path);

}  // namespace platform
