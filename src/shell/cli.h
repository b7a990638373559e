#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrovia::shell {

// What the command line asks of this launch.
struct CommandLine {
  // Every argument but the program and `--headless-ipc PATH`, in order: what start-up reads
  // (`--background`, `--headless`) and what a second launch hands over to the running copy.
  std::vector<std::string> args;
  std::optional<std::string> ipc_path;
};

// The outcome of reading the command line: the launch's options, or the exit code of a launch that
// ends at once (`--help` and `--version` print to standard output and end with 0; an unknown option or
// a missing value prints the error and the usage to standard error and ends with 2).
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exit_code = 0;
};

ParsedCommandLine parse_command_line(int argc, char** argv);

// The usage text `--help` prints.
std::string usage_text();

}  // namespace kestrovia::shell
