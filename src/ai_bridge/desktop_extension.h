#pragma once

#include <filesystem>
#include <string>

#include "core/app_error.h"

namespace kestrovia::host {
struct App;
}

// How assistant clients start kestrovia-mcp: the program beside the running executable, and a
// desktop-extension bundle that names it.
namespace kestrovia::ai_bridge {

// The kestrovia-mcp beside `executable`, or the sentence that tells the person what is wrong.
core::Result<std::filesystem::path> connect_find_server(const std::filesystem::path& executable);
core::Result<std::filesystem::path> running_executable();

// The launcher script of the bundle: the server path quoted for the shell.
std::string launcher_script(const std::string& server_path);
// The bundle's manifest text.
std::string extension_manifest(const std::string& version);

// Builds "kestrovia.mcpb" for `server` in the cache folder's "ai-assistants" and hands it to the desktop to
// open.
core::VoidResult install_desktop_extension(host::App& app, const std::string& version,
                                           const std::filesystem::path& server);

}  // namespace kestrovia::ai_bridge
