#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/wire.h"
#include "core/json.h"

// Every file and folder an assistant names in a job is checked, and rewritten into a form the worker page
// can trust, before the page sees the job.
namespace kestrovia::ai_bridge {

// A picked file as the pages know it.
struct PickedFile {
  std::string token;
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
};
// Registers an input file for the pages; nothing when it cannot.
using PickRegister = std::function<std::optional<PickedFile>(const std::filesystem::path&)>;

std::optional<common::Failure> prepare_job_args(const std::string& tool, Json& args, const std::filesystem::path& home,
                                                const std::filesystem::path& data_dir, const PickRegister& pick);

}  // namespace kestrovia::ai_bridge
