#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "host/app.h"
#include "page_api/command.h"

// Subject masks: which pixels of a picture belong to its foreground subject, cached as PNG files in the
// application cache per version of the capture (its size and modification time), so the work is done once.
namespace kestrovia::media {

inline constexpr std::string_view kSubjectTarget = "kestrovia_lib::subject";

// The masks folder; fixed after start-up, so it needs no lock.
class MaskDir {
 public:
  explicit MaskDir(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

 private:
  const std::filesystem::path folder_;
};

// One mask: width x height bytes, 255 fully subject, 0 background.
struct SubjectMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> alpha;
};

// "<name>-<bytes>-<modifiedMs>".
std::string subject_cache_key(std::string_view name, std::uint64_t bytes, std::uint64_t modified_ms);

// The start-up step: "subject-masks" in the application cache, made and opened to the pages (a refusal of
// the scope is only logged).
core::Result<std::shared_ptr<MaskDir>> subject_init(host::App& app);

// Deletes every cache file of the capture (every entry beginning with "<file>-"). A missing folder or a
// file that vanishes meanwhile is no error.
core::VoidResult subject_masks_remove(const std::filesystem::path& masks, std::string_view file);
// The same for each name, logging a failure and going on.
void subject_masks_remove_many(const std::filesystem::path& masks, const std::vector<std::string>& files);

// The mask of the picture at `path`, or none when nothing in it stands out as a subject.
core::Result<std::optional<SubjectMask>> find_subject(const std::filesystem::path& path);

// Writes the mask as an 8-bit grey-and-alpha PNG (white, the mask as alpha).
core::VoidResult write_mask_png(const std::filesystem::path& path, const SubjectMask& mask);

// subject_mask.
void register_subject_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
