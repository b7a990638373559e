#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/segments_join.h"
#include "host/app.h"

// What a recording that never stopped leaves in its captures folder when the application dies while
// recording: its segments ("{id}.mp4", "{id}.part{k}.mp4"), written in fragments, the last one without
// its end, and perhaps a half-written "{id}.joined.mp4" of a save that was under way. At the next start
// they are put together into the one "{id}.mp4" that a stop would have saved.
namespace kestrovia::capture {

struct InterruptedRecording {
  std::string id;
  std::vector<std::filesystem::path> segments;   // in order: "{id}.mp4" (when there), then the parts by number
  std::vector<std::filesystem::path> leftovers;  // "{id}.joined.mp4" of a save cut short
};

// The files in `folder` whose names a recording's files could have: a directory listing, nothing read.
std::vector<std::filesystem::path> recording_file_candidates(const std::filesystem::path& folder);

// The recordings among `files` (as listed before any recording started) that never stopped: a segment
// carries the recording outputs' mark and one of them is a fragmented MP4 whose writer did not finish
// it, or every segment holds nothing, or a joined file was left. Reads a few box headers per file.
std::vector<InterruptedRecording> find_interrupted_recordings(const std::vector<std::filesystem::path>& files);

// Cuts each segment's unfinished last fragment, drops the segments that hold nothing and joins the rest
// into "{id}.mp4" in `folder` (a plain MP4); no part or joined file is left when it succeeds. Logs what it
// did. Answers whether a recording was saved.
bool recover_interrupted_recording(const InterruptedRecording& recording, const std::filesystem::path& folder,
                                   const SegmentJoinTools& tools = SegmentJoinTools::standard());

// Lists each folder's candidate files now (before any recording can start), then finds and recovers the
// interrupted recordings among them on the blocking pool: copying a long recording takes a while.
void recover_interrupted_recordings(host::App& app, std::vector<std::filesystem::path> folders);

}  // namespace kestrovia::capture
