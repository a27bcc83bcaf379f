// Window materials: the system backdrop (dark mica or acrylic) behind the
// main window's page, chosen by the page and kept in the settings.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell.hpp"
#include "platform/commands.hpp"
#include "platform/window.hpp"

namespace drav_desktop_lib {

// Materials are offered from this Windows build on.
inline constexpr std::uint32_t first_material_build = 22621;
inline constexpr platform::Rgba acrylic_tint{14, 18, 32, 140};

// The backdrop operations on one window, each giving success or an error.
struct Backdrop {
  using Result = std::expected<void, std::string>;
  std::function<Result()> clear_mica;
  std::function<Result()> clear_acrylic;
  std::function<Result(platform::Rgba tint)> apply_acrylic;
  std::function<Result(bool dark)> apply_mica;
};

// The platform's backdrop of a window.
Backdrop window_backdrop(const platform::Window& window);

// Clears both materials, then puts on "acrylic" or "mica" (dark); any other
// text leaves the window without one. Failures are ignored.
void apply_material(const Backdrop& backdrop, std::string_view material);
void apply_material(const platform::Window& window, std::string_view material);

// set_material's work and answer, for a caller window on a Windows build
// (0 where there is none); main is the main window's backdrop, when open.
nlohmann::json change_material(Shell& shell, std::string_view caller_label, std::uint32_t os_build,
                               std::string_view material, const std::optional<Backdrop>& main);

// The page command.
void set_material(platform::Invoke& call);

}  // namespace drav_desktop_lib
