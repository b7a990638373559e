#pragma once

#include <filesystem>

namespace kestrovia::page_api {

// The program a restart runs, with the same arguments: the running program's own file, unless an update
// installed another program in its place and asked for the restart (the running file is then a deleted
// one). Process-wide: it outlives the application it was set in.
void set_restart_program(std::filesystem::path program);
std::filesystem::path restart_program();

}  // namespace kestrovia::page_api
