#include "capture/audio_tree.hpp"

namespace drav_desktop_lib {

bool in_process_tree(const ParentMap& parents, std::uint32_t pid, std::uint32_t root) {
  if (root == 0) return false;
  // Each step goes one parent up; more steps than processes means a loop
  // (a map read while processes came and went).
  for (std::size_t step = 0; step <= parents.size(); ++step) {
    if (pid == root) return true;
    if (pid == 0) return false;
    auto parent = parents.find(pid);
    if (parent == parents.end()) return false;
    pid = parent->second;
  }
  return false;
}

bool hears_process(const ParentMap& parents, std::uint32_t pid, std::uint32_t target, bool is_window) {
  return in_process_tree(parents, pid, target) == is_window;
}

}  // namespace drav_desktop_lib
