#pragma once

#include <filesystem>
#include <vector>

#include "core/app_error.h"

// Joins MP4 segments one after another into one MP4 without re-encoding (a stream copy).
namespace kestrovia::platform::media {

// Every audio and video stream continues from where the previous segment's same stream ended:
// a segment's packets are moved by that stream's running end, so each stream's timestamps run on
// without gap or overlap. The segments must carry the same streams with the same parameters (codec,
// size, sample rate, channels, codec headers), as segments of one recording do.
//
// Every segment is opened and checked before `output` is created. A segment that cannot be read,
// holds no packets or does not match the first is an error naming it; nothing is skipped, the caller
// decides. `output` is written directly (replacing what is there) and removed again when the join
// fails after it was created; it must not be one of the segments.
//
// Errors: Invalid for no segments or an output that is a segment; Io for files that cannot be
// opened or written (FFmpeg's sentence); Capture for unreadable or mismatched media.
core::VoidResult mp4_join(const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output);

}  // namespace kestrovia::platform::media
