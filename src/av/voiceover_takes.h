#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "av/voiceover_recorder.h"
#include "core/app_error.h"
#include "core/json.h"
#include "host/app.h"

namespace kestrovia::media {
class MediaDir;
}
namespace kestrovia::page_api {
class CommandTable;
}

// Voice-over takes: at most one per window label, recorded into "{name}.part" in the captures folder
// and moved onto the name when kept.
namespace kestrovia::av {

// The media file-name rule holds already; a voice-over name also holds ".audio-" with a stem before it
// and a suffix after it that has no ".", and no "..".
bool is_voice_over_name(std::string_view name);

// The lead answered on keep: the recorder's measured lead when it has one of at most 2000 ms, else the
// part of the file that the time from the start's answer to the stop does not account for.
std::uint64_t choose_lead(std::optional<std::uint64_t> measured, std::uint64_t duration_ms, std::uint64_t wall_ms);

class Takes {
 public:
  struct Take {
    std::unique_ptr<Recorder> recorder;
    std::filesystem::path part_path;
    std::filesystem::path final_path;
    std::chrono::steady_clock::time_point started;
  };
  // A window that goes while its microphone opens leaves its take abandoned: the start then discards it.
  struct Opening {
    bool abandoned = false;
  };
  using Entry = std::variant<Opening, std::shared_ptr<Take>>;

  // The recorder's waits (tests shorten them).
  RecorderTimings timings;

  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;

  std::vector<std::string> labels();
};

// {"startedAtMs"} once the take records.
core::Result<Json> voice_over_start(host::App& app, Takes& takes, const media::MediaDir& dir, const std::string& label,
                                    const std::string& filename, const std::optional<std::string>& device_id);
// {"durationMs", "leadMs"} when kept, null when discarded.
core::Result<Json> take_stop(Takes& takes, const std::string& label, bool keep);
// Discards the label's take if one records; never fails.
void voice_over_discard(Takes& takes, const std::string& label);
// The label's window has gone: a take that records is discarded, one that is still opening is discarded as
// soon as its microphone has opened. Never fails.
void voice_over_window_gone(Takes& takes, const std::string& label);

void register_voice_over_commands(page_api::CommandTable& table);

}  // namespace kestrovia::av
