#include "platform/thread.hpp"
#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/fatal.hpp"

extern char** environ;

namespace platform {

namespace {

std::error_code system_error_code(int error) { return std::error_code(error, std::generic_category()); }

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool have_attributes = false;
  bool have_actions = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }

  // 0 or the error number.
  int prepare() {
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) return rc;
    have_attributes = true;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The calling thread's mask and this process's ignored signals (SIGPIPE,
    // for one) are not the child's business.
    if (int rc = posix_spawnattr_setsigmask(&attributes, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attributes, &all); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0)
      return rc;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    have_actions = true;
    // Descriptors opened without close-on-exec (a lock file, a socket) would
    // otherwise live on in the child and in whatever it starts.
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<void, std::error_code> start_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(system_error_code(ENOENT));
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);

  SpawnSetup setup;
  if (const int rc = setup.prepare(); rc != 0) return std::unexpected(system_error_code(rc));
  // glibc runs the child with CLONE_VFORK and gives the exec's error as the
  // result (reaping that child itself); neither call falls back to /bin/sh.
  const bool search = argv.front().find('/') == std::string::npos;
  pid_t child = -1;
  const int rc = search
                     ? ::posix_spawnp(&child, raw[0], &setup.actions, &setup.attributes, raw.data(), environ)
                     : ::posix_spawn(&child, raw[0], &setup.actions, &setup.attributes, raw.data(), environ);
  if (rc != 0) return std::unexpected(system_error_code(rc));
  start_thread("drav-reaper", [child] { reap(child); });
  return {};
}

bool spawn_detached(const std::vector<std::string>& argv) { return start_program(argv).has_value(); }

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

std::optional<std::string> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

std::string current_folder() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

}  // namespace platform
