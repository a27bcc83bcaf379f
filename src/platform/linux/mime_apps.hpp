// The user's choice of handlers in mimeapps.list, as the XDG desktop reads it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Makes desktop_id (a desktop entry's file name) the default handler of each
// scheme's x-scheme-handler type in the list at path: the type's key in
// [Default Applications] is set to it, and it goes first in the key's list in
// [Added Associations], the other handlers kept behind it; it leaves the
// key's list in [Removed Associations], if it is there. The rest of the
// file (other groups and keys, comments) stays. The file is written at most
// once, and not at all when nothing changes. A list that is a symbolic link,
// not a regular file, or that cannot be read or parsed is left alone.
std::expected<void, std::string> set_default_scheme_handlers(const std::filesystem::path& path,
                                                             const std::string& desktop_id,
                                                             const std::vector<std::string>& schemes);

}  // namespace platform
