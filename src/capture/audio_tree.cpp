#include "capture/audio_tree.hpp"

namespace drav_desktop_lib {

namespace {
// Deeper than any process tree: more steps mean a loop (parents read while
// processes came and went).
constexpr int most_steps = 4'096;
}  // namespace

ParentOf parents_in(const ParentMap& parents) {
  return [&parents](std::uint32_t pid) -> std::optional<std::uint32_t> {
    const auto found = parents.find(pid);
    if (found == parents.end()) return std::nullopt;
    return found->second;
  };
}

bool in_process_tree(const ParentOf& parent_of, std::uint32_t pid, std::uint32_t root) {
  if (root == 0) return false;
  for (int step = 0; step < most_steps; ++step) {
    if (pid == root) return true;
    if (pid == 0) return false;
    const auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

bool hears_process(const ParentOf& parent_of, std::uint32_t pid, std::uint32_t target, bool is_window) {
  return in_process_tree(parent_of, pid, target) == is_window;
}

}  // namespace drav_desktop_lib
