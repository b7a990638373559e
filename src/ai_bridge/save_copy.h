#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai_bridge/bridge.h"
#include "core/app_error.h"

// Copies of an assistant's results in a folder the assistant named with `save_to`, and the rule that keeps
// those folders inside the person's home, away from hidden folders, Library and the application's own data.
namespace kestrovia::ai_bridge {

// The folder an assistant named, resolved inside `home`; nothing when it may not be used.
std::optional<std::filesystem::path> fence_home_path(std::string_view folder, const std::filesystem::path& home,
                                                     const std::filesystem::path& data_dir);
// The job's save folder: nothing without `save_to`, an Invalid error for a folder it may not use.
core::Result<std::optional<std::filesystem::path>> job_save_folder(host::App& app, const WorkerJob& job);

// Copies `source` into `folder` under `file_name`, or "{stem} {n}{extension}" for the first free n.
core::Result<std::filesystem::path> save_copy_file(const std::filesystem::path& source,
                                                   const std::filesystem::path& folder, const std::string& file_name);
// "Screenshot saved" for a picture's extension, else "Recording saved".
std::string_view saved_copy_kind(const std::filesystem::path& copy);

core::Result<std::string> save_job_copy(host::App& app, Bridge& bridge, const std::string& label, const std::string& id,
                                        const std::string& name, const std::string& file_name, bool exported);

}  // namespace kestrovia::ai_bridge
