// Which sound an audio capture hears, by the process that plays it: for a
// window, the window's process and every process below it; for a screen,
// every process outside the shell's own tree.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace drav_desktop_lib {

// Process id to its parent's id.
using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Whether `pid` is `root` or one of its descendants. No process is in the
// tree of 0 (the window's process was gone when the capture started).
bool in_process_tree(const ParentMap& parents, std::uint32_t pid, std::uint32_t root);

// Whether a capture of `target` hears what `pid` plays: `target`'s tree for
// a window; for a screen, all but the tree of `target` (the shell itself).
bool hears_process(const ParentMap& parents, std::uint32_t pid, std::uint32_t target, bool is_window);

// The parents of the processes running now.
ParentMap read_process_parents();

}  // namespace drav_desktop_lib
