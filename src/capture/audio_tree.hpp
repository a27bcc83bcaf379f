// Which sound an audio capture hears, by the process that plays it: for a
// window, the window's process and every process below it; for a screen,
// every process outside the shell's own tree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace drav_desktop_lib {

// The parent of a process; none when it is not known (it has ended).
using ParentOf = std::function<std::optional<std::uint32_t>(std::uint32_t)>;

// Process id to its parent's id.
using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// The parents of a map.
ParentOf parents_in(const ParentMap& parents);

// Whether `pid` is `root` or one of its descendants, walking up from `pid`.
// No process is in the tree of 0 (the window's process was gone when the
// capture started).
bool in_process_tree(const ParentOf& parent_of, std::uint32_t pid, std::uint32_t root);

// Whether a capture of `target` hears what `pid` plays: `target`'s tree for
// a window; for a screen, all but the tree of `target` (the shell itself).
bool hears_process(const ParentOf& parent_of, std::uint32_t pid, std::uint32_t target, bool is_window);

// The parent of a running process, read as it is now.
std::optional<std::uint32_t> read_process_parent(std::uint32_t pid);

}  // namespace drav_desktop_lib
