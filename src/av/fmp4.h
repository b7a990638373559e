#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/app_error.h"

// Sample durations of fragmented MP4 recordings that wrapped below zero (and so read as huge unsigned
// values) are set to 1, in place. Only the fragment headers ("moof") that held such a duration are
// written back, each as a whole, so the rest of the file is never touched.
namespace kestrovia::av {

inline constexpr std::string_view kFmp4Target = "kestrovia_lib::fmp4";
// A fragment header larger than this is left alone: it is read into memory whole.
inline constexpr std::uint64_t kMaxMoofBytes = 4u * 1024 * 1024;

// Repairs the durations inside one "moof" payload (the box without its header) held in memory; answers
// how many it rewrote.
std::uint32_t repair_moof_payload(std::span<unsigned char> payload);

// Answers the number of durations rewritten, or Io with the system's text. Blocks the calling thread;
// the file is flushed to disk once at the end when something changed.
core::Result<std::uint32_t> fmp4_repair_durations(const std::filesystem::path& path);

}  // namespace kestrovia::av
