// Which desktop entry handles the program's URL schemes: the installed one
// where the program is installed, else a hidden one of the user's that
// starts the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The key that marks an entry as the program's own hidden handler.
inline constexpr std::string_view scheme_handler_mark = "X-DRAV-URL-Handler";

// The hidden handler's text: it starts executable with the link, shows icon,
// and declares x-scheme-handler/<scheme> for each scheme.
std::string scheme_handler_entry(std::string_view name, std::string_view executable, std::string_view icon,
                                 const std::vector<std::string>& schemes);

// Whether text is a hidden handler the program wrote: one that carries the
// mark, or one of exactly the six keys that earlier versions wrote.
bool is_own_scheme_handler(const std::string& text);

// Settles desktop_id (a file name) in user_folder, the user's applications
// folder. When an installed entry of that id exists (in user_folder and not
// the program's own, or in one of system_folders), it is the handler: an own
// hidden entry in user_folder, which would hide it from menus, is removed.
// Otherwise own_text is written there, unless it is there already.
std::expected<void, std::string> settle_scheme_handler_entry(
    const std::filesystem::path& user_folder, const std::vector<std::filesystem::path>& system_folders,
    const std::string& desktop_id, const std::string& own_text);

}  // namespace platform
