// The URL-scheme plugin: registers the program as the desktop's handler of
// its schemes, and tells the program about links it is started with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace platform {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// The schemes come from the packaged plugin configuration
// ("deep-link" -> "desktop" -> "schemes").
Plugin deep_link_plugin();

// Registers every configured scheme for the user: the installed desktop entry
// of the program's identifier when there is one, else a hidden one that
// starts this executable with the link, made the default handler of
// x-scheme-handler/<scheme>. Stops at the first scheme that fails.
std::expected<void, std::string> deep_link_register_all(AppHandle app);

// The links of a registered scheme the program was started with; none when
// there are none.
std::optional<std::vector<std::string>> deep_link_current(AppHandle app);

// A second launch's arguments: when they are the program path and exactly one
// link of a registered scheme, that link becomes the current one and
// deep_link_event is raised with the JSON array of it, before this returns.
void deep_link_handle_arguments(AppHandle app, const std::vector<std::string>& args);

}  // namespace platform
