#include "capture/recording_recovery.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "capture/watchdog.h"
#include "core/log.h"
#include "media/media_dir.h"
#include "platform/media/mp4_fragments.h"
#include "platform/media/mp4_probe.h"

namespace kestrovia::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Copying even an hour of video takes well under this; it only bounds a copy that hangs.
constexpr std::chrono::milliseconds kRecoveryTimeout = 10min;

struct NameParts {
  std::string id;
  std::size_t segment = 1;  // 1 for "{id}.mp4", k for "{id}.part{k}.mp4", 0 for "{id}.joined.mp4"
};

std::optional<NameParts> parse_name(std::string_view name) {
  constexpr std::string_view kMp4 = ".mp4";
  constexpr std::string_view kJoined = ".joined.mp4";
  if (!name.ends_with(kMp4) || name.size() == kMp4.size()) return std::nullopt;
  if (name.ends_with(kJoined) && name.size() > kJoined.size()) {
    return NameParts{std::string(name.substr(0, name.size() - kJoined.size())), 0};
  }
  std::string_view stem = name.substr(0, name.size() - kMp4.size());
  if (auto dot = stem.rfind(".part"); dot != std::string_view::npos && dot > 0) {
    std::string_view digits = stem.substr(dot + 5);
    std::size_t k = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && k >= 2) {
      return NameParts{std::string(stem.substr(0, dot)), k};
    }
  }
  return NameParts{std::string(stem), 1};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::vector<fs::path> recording_file_candidates(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (parse_name(name) && media::is_media_file_name(name)) out.push_back(it->path());
  }
  return out;
}

std::vector<InterruptedRecording> find_interrupted_recordings(const std::vector<fs::path>& files) {
  struct Found {
    std::map<std::size_t, fs::path> segments;
    std::vector<fs::path> leftovers;
    bool ours = false;        // a segment carries the recording outputs' mark
    bool unfinished = false;  // a segment's writer never finished it
    bool all_empty = true;    // every segment holds its header at most
  };
  std::map<std::string, Found> by_id;
  for (const auto& path : files) {
    auto parts = parse_name(path.filename().string());
    std::error_code ec;
    if (!parts || !fs::is_regular_file(path, ec)) continue;  // gone since it was listed
    Found& found = by_id[parts->id];
    if (parts->segment == 0) {
      found.leftovers.push_back(path);
      continue;
    }
    found.segments[parts->segment] = path;
    if (auto layout = platform::media::mp4_fragments(path, platform::kScreenRecordingMark)) {
      found.ours = found.ours || layout->marked;
      found.unfinished = found.unfinished || (layout->fragmented && !layout->finished);
      found.all_empty = found.all_empty && layout->header_only;
    } else {
      found.all_empty = false;
    }
  }
  std::vector<InterruptedRecording> out;
  for (auto& [id, found] : by_id) {
    // Other programs write fragmented files too (a page's camera recording, an imported clip): only a
    // recording output's own segments are taken for a recording that never stopped. A segment that died
    // before its first fragment holds no mark yet: a marked sibling tells whose it is, and files that
    // hold nothing at all cost nobody anything when they go.
    const bool empty = !found.segments.empty() && found.all_empty;
    if (found.leftovers.empty() && !(found.ours && found.unfinished) && !empty) continue;
    InterruptedRecording r{id, {}, std::move(found.leftovers)};
    for (auto& [k, path] : found.segments) r.segments.push_back(std::move(path));
    out.push_back(std::move(r));
  }
  return out;
}

bool recover_interrupted_recording(const InterruptedRecording& recording, const fs::path& folder,
                                   const SegmentJoinTools& tools) {
  // A joined file of a save that was cut short is incomplete; the segments it came from are all still there.
  for (const auto& leftover : recording.leftovers) remove_quietly(leftover);
  std::vector<fs::path> with_content;
  for (const auto& segment : recording.segments) {
    auto layout = platform::media::mp4_cut_unfinished_tail(segment);
    if (!layout) {
      // Not ours to judge: a file that cannot be read is left as it is, and so is the recording.
      core::log_error(kCaptureTarget, "capture: the recording {} that was cut short could not be read back: {}: {}",
                      recording.id, media::path_text(segment), layout.error().message);
      return false;
    }
    if (layout->fragmented && layout->fragments == 0) {
      remove_quietly(segment);  // began, but died before its first fragment: nothing in it
      continue;
    }
    with_content.push_back(segment);
  }
  if (with_content.empty()) {
    core::log_warn(kCaptureTarget,
                   "capture: the recording {} ended before anything of it was written; its files are gone",
                   recording.id);
    return false;
  }
  if (auto failed = join_segments(with_content, recording.id, folder, kRecoveryTimeout, tools)) {
    core::log_error(kCaptureTarget, "capture: the recording {} that was cut short could not be put back together: {}",
                    recording.id, *failed);
    return false;
  }
  const fs::path final_path = folder / recording_file_name(recording.id);
  double seconds = 0;
  if (tools.duration) {
    if (auto d = tools.duration(final_path)) seconds = *d;
  }
  core::log_warn(kCaptureTarget,
                 "capture: the recording {} was cut short when Kestrovia ended unexpectedly; what was recorded ({:.1f} "
                 "s) is saved as {}",
                 recording.id, seconds, recording_file_name(recording.id));
  return true;
}

void recover_interrupted_recordings(host::App& app, std::vector<fs::path> folders) {
  // The names are listed now, before any recording can start, so that the files of one that runs later
  // are never taken for leftovers; reading and joining the files waits for the blocking pool.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> listed;
  for (auto& f : folders) {
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return media::same_path(l.first, f); })) {
      continue;
    }
    auto files = recording_file_candidates(f);
    listed.emplace_back(std::move(f), std::move(files));
  }
  app.runtime.spawn_blocking([listed = std::move(listed)] {
    // Already on the blocking pool: the copies run here, one after another.
    const auto tools = SegmentJoinTools::standard();
    for (const auto& [folder, files] : listed) {
      for (const auto& recording : find_interrupted_recordings(files)) {
        recover_interrupted_recording(recording, folder, tools);
      }
    }
  });
}

}  // namespace kestrovia::capture
