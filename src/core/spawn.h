#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace kestrovia::core {

struct SpawnOptions {
  // A program name without a slash is looked up on PATH, as a shell would.
  bool search_path = false;
  // The folder it runs in; empty: this process's own.
  std::filesystem::path working_folder;
  // Standard input from /dev/null instead of this process's.
  bool null_input = false;
  // Standard output to /dev/null instead of this process's.
  bool null_output = false;
  // Standard error to /dev/null instead of this process's.
  bool null_errors = false;
  // A session of its own, so that an interrupt typed at this process's terminal does not reach it.
  bool new_session = false;
};

// Every program this process runs starts here. The child gets a clean start whatever the starting
// thread holds: no blocked signal, every signal at its default action, and only descriptors 0, 1 and 2.
// Answers the child's id (the caller waits for it), or the error of the start itself, such as a program
// that does not exist.
Result<pid_t> spawn_program(const std::vector<std::string>& args, const SpawnOptions& options = {});

// Waits for a child started by spawn_program and answers its wait status.
Result<int> wait_program(pid_t pid);

// Starts a program that lives on its own: nobody waits for its answer, and it may outlive this process.
// A thread of its own reaps it when it ends, so it never lingers as a zombie.
VoidResult start_program_detached(const std::vector<std::string>& args, SpawnOptions options = {});

}  // namespace kestrovia::core
