// Starting other programs and reading this process's own command line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// Starts argv[0] with argv and does not wait for it. A program with a slash
// is that very file; one without is searched on PATH. The file is executed
// itself, never handed to a shell: one of no executable format fails with
// ENOEXEC. The child gets this process's environment, the descriptors 0 to 2
// only, no blocked signals and the default action for every signal; the
// platform reaps it. The error is the system's, from the child's exec
// included; a reaper thread that cannot be started is fatal.
std::expected<void, std::error_code> start_program(const std::vector<std::string>& argv);

// start_program, true when the program was started.
bool spawn_detached(const std::vector<std::string>& argv);

// This process's arguments, its program path first.
std::vector<std::string> process_arguments();

// The running executable's full path.
std::optional<std::string> executable_path();

// The process's working folder.
std::string current_folder();

}  // namespace platform
