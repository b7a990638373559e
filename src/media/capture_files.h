#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "page_api/command.h"

// The capture file commands that sit directly on the captures folder: piecewise crash-safe writes, whole
// reads of small captures, and the sound-track check of recordings.
namespace kestrovia::media {

// A whole-file read answers in one response held in memory; anything larger must go through the media
// scheme, which serves ranges.
inline constexpr std::uintmax_t kMediaReadMaxBytes = 512ull * 1024 * 1024;
// The part of a "moov" box read into memory; real movie headers are far smaller.
inline constexpr std::uint64_t kMoovReadMaxBytes = 64ull * 1024 * 1024;

// Creates or truncates `path` (0666 before the umask) and writes all of `bytes`; Io on any failure.
core::VoidResult write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Whether an MP4 or QuickTime file has a sound track: a "soun" handler in any track of the first "moov"
// box. None when the file cannot be read or its top-level boxes do not lead to a "moov".
std::optional<bool> mp4_has_sound_track(const std::filesystem::path& path);

// media_write, media_read and media_has_audio.
void register_capture_file_commands(page_api::CommandTable& table);

}  // namespace kestrovia::media
