#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"

namespace kestrovia::shell {

// The application-level events of the event loop, on the main thread: the Dock icon clicked without a
// visible window, files opened with the application, exit requests and the final exit.
void on_run_event(host::App& app, host::RunEvent& event);

// A second launch handed over its arguments (the program path first) and its working folder. Runs on a
// runtime thread.
// `activation`: the desktop's token for the launch (empty when none); the window opened for it comes
// forward with it.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation = {});

// The page command: asks the event loop to end with the restart code; the program starts again once
// everything has shut down.
void app_relaunch(host::App& app);

// The local file a URL opened with the application names, when its extension is one of the accepted
// pictures (png, jpg, jpeg, gif, webp) or videos (mp4, mov, m4v, webm), in any letter case.
std::optional<std::filesystem::path> opened_file_path(std::string_view url);

// What the media library does with one opened file: registers it among the picked files and appends its
// record to the opened files. Answers false, without an error, for a path that is not a regular file.
using OpenedFileSink = std::function<core::Result<bool>(const std::filesystem::path&)>;

// Hands every accepted file of the event to the library and opens the studio to take them when at least
// one was kept.
void accept_opened_files(host::App& app, const std::vector<std::string>& urls, const OpenedFileSink& add);

}  // namespace kestrovia::shell
