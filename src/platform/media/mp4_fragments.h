#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/app_error.h"

// The box layout of a fragmented MP4 file, read from its top-level box headers only (a few small reads,
// whatever the file's size): whether it was written in fragments, whether its writer finished it, and
// where its last complete fragment ends.
namespace kestrovia::platform::media {

struct Mp4Fragments {
  // Its index announces fragments ("mvex"), a fragment ("moof") follows, or it holds nothing but its
  // header, if that (a fragmented writer sends its index out with the first fragment).
  bool fragmented = false;
  bool finished = false;        // it ends with the fragment index ("mfra") that a finished writer appends
  std::uint64_t fragments = 0;  // complete fragments: a "moof" followed by its whole "mdat"
  // The end of the last box a player can use (the index, or the last complete fragment); what follows is
  // a fragment its writer did not complete.
  std::uint64_t playable_end = 0;
  std::uint64_t size = 0;    // of the file
  bool marked = false;       // its index holds the mark asked about (Mp4WriterOptions::mark)
  bool header_only = false;  // nothing but its header, if that: no index, no media
};

// Io when the file cannot be opened or read; Capture when it is neither empty nor begins like an MP4 file.
// `mark`: looked for in the index (which a fragmented file keeps small) when not empty.
core::Result<Mp4Fragments> mp4_fragments(const std::filesystem::path& path, std::string_view mark = {});

// Cuts off what follows the last complete fragment of a fragmented file that its writer did not finish
// (a fragment half written when the process died), so that every reader takes the file. Nothing happens
// to a finished or unfragmented file. Answers the layout as it is afterwards.
core::Result<Mp4Fragments> mp4_cut_unfinished_tail(const std::filesystem::path& path);

}  // namespace kestrovia::platform::media
