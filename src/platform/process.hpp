// Starting other programs and reading this process's own command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starts argv[0] (searched on PATH when it has no slash) with argv, without a
// shell and without waiting; the child is reaped by the platform. False when
// it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// This process's arguments, its program path first.
std::vector<std::string> process_arguments();

// The running executable's full path.
std::optional<std::string> executable_path();

// The process's working folder.
std::string current_folder();

}  // namespace platform
