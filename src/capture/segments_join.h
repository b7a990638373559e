#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

// A paused recording is several MP4 files, one per segment: "{id}.mp4", then "{id}.part{k}.mp4". When the
// recording is saved they become the one "{id}.mp4" that the library shows, copied without re-encoding.
namespace kestrovia::capture {

inline constexpr std::string_view kJoinTarget = "kestrovia_lib::capture::join";

struct SegmentJoinTools {
  // Copies the segments, in order, into one file (a stream copy).
  std::function<core::VoidResult(const std::vector<std::filesystem::path>& segments,
                                 const std::filesystem::path& output)>
      copy;
  // A file's duration in seconds; an error when it cannot be read as media.
  std::function<core::Result<double>(const std::filesystem::path&)> duration;
  // Whether a file still carries its index in fragments, as it was written while recording; such a file
  // is copied once more into a plain MP4 when it becomes the recording. Empty: files are taken as they are.
  std::function<bool(const std::filesystem::path&)> fragmented;
  // Where the copy runs: somewhere it may go on after the join has stopped waiting for it (the blocking
  // pool). Empty: on the calling thread, without a time limit.
  std::function<void(std::function<void()>)> spawn;

  // The stream copy, the probe and the box reader of the media layer; `spawn` left empty.
  static SegmentJoinTools standard();
};

// The file names of a recording's files in the captures folder.
std::string recording_file_name(std::string_view id);                     // "{id}.mp4"
std::string segment_file_name(std::string_view id, std::size_t k);        // "{id}.mp4" for 1, else "{id}.part{k}.mp4"
std::string joined_file_name(std::string_view id);                        // "{id}.joined.mp4"
std::string telemetry_file_name(std::string_view id);                     // "{id}.telemetry.json"

// Puts the segments (in order; of fewer than two with content, the one with content is put in place and
// made plain) together as "{id}.mp4" in `folder`. The joined file is written as "{id}.joined.mp4" and
// moved onto "{id}.mp4" before any segment is removed, so a failure at
// any point leaves a whole recording: either the joined one, or the first segment with the other parts
// beside it. Never fails the save by itself: answers at most a failure text for the recording's
// `interrupted`. The copy is waited for at most `timeout`.
std::optional<std::string> join_segments(const std::vector<std::filesystem::path>& segments, std::string_view id,
                                         const std::filesystem::path& folder, std::chrono::milliseconds timeout,
                                         const SegmentJoinTools& tools = SegmentJoinTools::standard());

// Makes the recording "{id}.mp4" in `folder` a plain MP4 when it is still in the fragments it was written
// in: copied into "{id}.joined.mp4", which then takes its place. A copy that fails or takes longer than
// `timeout` leaves the fragmented file, which plays as it is, and is logged.
void finish_recording_file(std::string_view id, const std::filesystem::path& folder, std::chrono::milliseconds timeout,
                           const SegmentJoinTools& tools = SegmentJoinTools::standard());

// Renames `from` to `to`; unless `may_replace`, fails rather than replace a file at `to`.
core::VoidResult move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                 bool may_replace);

}  // namespace kestrovia::capture
