// The set-up routine: settings, shell state and the main window.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/config.hpp"
#include "lib/material.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace drav_desktop_lib {

inline constexpr std::string_view base_browser_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";

// The capabilities that depend on the desktop the shell runs on.
struct DesktopCapabilities {
  bool capture_exclusion = false;  // a window can be kept out of screen captures
  bool tray = false;               // a tray would show the icon
};

// The compact JSON object that replaces __DRAV_INFO__ in the page bridge.
std::string bridge_info_text(std::string_view version, std::string_view platform_name,
                             std::uint32_t os_build, DesktopCapabilities desktop);

std::string browser_args(bool hardware_acceleration);

// A material is in use from build 22621 on, for any text but "none".
bool material_in_use(std::uint32_t os_build, std::string_view material);

// Puts the material on the main window when one is in use at start.
void apply_start_material(std::uint32_t os_build, std::string_view material, const Backdrop& main);

// The page bridge with every __DRAV_INFO__ replaced by info.
std::string bridge_script(std::string_view info);

platform::WindowOptions main_window_options(platform::AppHandle app, const Config& settings,
                                            platform::WindowUrl page, std::string init_script, bool material);

std::expected<void, std::string> run_setup(platform::AppHandle app);

}  // namespace drav_desktop_lib
