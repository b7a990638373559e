/*
 * Keeps at most one voice-over take per window label and runs it from the start through to keep or
 * discard. voice_over_start checks the name and puts an Opening placeholder under the label while
 * holding the lock. It then opens the recorder into "{name}.part" outside the lock, since that
 * blocks, and finally swaps in the Take, unless the window went away in the meantime. take_stop
 * removes the entry, finishes and releases the recorder, then either deletes the part file or
 * renames it onto the final name and works out the lead. The page commands run this work on the
 * blocking pool.
 */
#include "av/voiceover_takes.h"

#include <system_error>

#include "core/log.h"
#include "media/media_dir.h"
#include "page_api/blocking.h"
#include "page_api/command.h"

namespace kestrovia::av {

namespace {

constexpr std::string_view kTarget = "kestrovia_lib::capture::voice_over";
constexpr std::uint64_t kLeadLimitMs = 2000;

// Appends to the whole name: "a.m4a" becomes "a.m4a.part".
std::filesystem::path part_of(const std::filesystem::path& final_path) {
  auto part = final_path;
  part += ".part";
  return part;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Wall-clock milliseconds since the epoch; a clock set before the epoch gives 0.
std::uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// "take.audio-1" passes, and so does "a.b.audio-1". "take.audio-1.m4a" fails because the suffix
// holds a dot, ".audio-1" fails for lack of a stem, and "take.audio-" fails because the suffix is
// empty. The first ".audio-" is the one that counts.
bool is_voice_over_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  const auto at = name.find(".audio-");
  if (at == std::string_view::npos || at == 0) return false;
  const auto suffix = name.substr(at + 7);
  return !suffix.empty() && suffix.find('.') == std::string_view::npos;
}

// Measured 70 gives 70. Measured 2500 or none, with duration 5200 and wall 5000, gives 200. A
// duration shorter than the wall time gives 0.
std::uint64_t choose_lead(std::optional<std::uint64_t> measured, std::uint64_t duration_ms, std::uint64_t wall_ms) {
  const std::uint64_t length_based = duration_ms > wall_ms ? duration_ms - wall_ms : 0;
  return measured && *measured <= kLeadLimitMs ? *measured : length_based;
}

// Copies the labels under the lock, in the map's sorted order.
std::vector<std::string> Takes::labels() {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& [label, entry] : entries) out.push_back(label);
  return out;
}

core::Result<Json> voice_over_start(host::App& app, Takes& takes, const media::MediaDir& dir, const std::string& label,
                                    const std::string& filename, const std::optional<std::string>& device_id) {
  auto final_path = media::media_path(dir, filename);
  if (!final_path) return core::fail(final_path.error());
  if (!is_voice_over_name(filename)) {
    return core::fail(core::AppError::invalid(fmt::format("not a voice-over file name: {}", filename)));
  }
  const auto part_path = part_of(*final_path);
  {
    // The check and the reservation share one lock, so two starts on one label cannot both pass.
    // exists reports false when it fails to look.
    std::lock_guard lock(takes.mutex);
    if (takes.entries.contains(label)) {
      return core::fail(core::AppError::busy("a voice-over is already recording in this window"));
    }
    std::error_code ec;
    if (std::filesystem::exists(*final_path, ec)) {
      return core::fail(core::AppError::invalid(fmt::format("{} already exists", filename)));
    }
    takes.entries.emplace(label, Takes::Opening{});
  }
  // Done only after the label is reserved, so no other start on this label is using the part file.
  remove_quietly(part_path);  // left by an interrupted run

  // Runs on the recorder's thread; it holds app by reference and label by copy.
  auto on_ended = [&app, label] {
    core::log_info(kTarget, "voice-over: the take in {} ended by itself ({})", label, "device-lost");
    app.events().emit_to(label, "voice-over://ended", Json{{"reason", "device-lost"}});
  };
  // Blocks up to start_wait outside the lock, so voice_over_window_gone can mark the placeholder
  // meanwhile.
  auto recorder = recorder_open(app, part_path, device_id, on_ended, takes.timings);
  if (!recorder) {
    {
      std::lock_guard lock(takes.mutex);
      takes.entries.erase(label);
    }
    remove_quietly(part_path);
    return core::fail(recorder.error());
  }
  auto take = std::make_shared<Takes::Take>();
  take->recorder = std::move(*recorder);
  take->part_path = part_path;
  take->final_path = *final_path;
  // Taken after the first buffer is already in the file, so audio from before this instant counts
  // toward the lead.
  take->started = std::chrono::steady_clock::now();
  bool abandoned = false;
  {
    std::lock_guard lock(takes.mutex);
    // The Opening is still there: none of the functions here that meet an Opening ever erase it.
    auto& entry = takes.entries[label];
    abandoned = std::holds_alternative<Takes::Opening>(entry) && std::get<Takes::Opening>(entry).abandoned;
    if (abandoned) {
      takes.entries.erase(label);
    } else {
      entry = take;
    }
  }
  // The teardown runs outside the lock because finishing waits up to finish_wait.
  if (abandoned) {
    // Nobody is left to stop it: the microphone must not go on recording.
    (void)recorder_finish(*take->recorder);
    recorder_release(*take->recorder);
    remove_quietly(part_path);
    return core::fail(core::AppError::cancelled("the window of the voice-over has closed"));
  }
  return Json{{"startedAtMs", wall_ms_now()}};
}

core::Result<Json> take_stop(Takes& takes, const std::string& label, bool keep) {
  std::shared_ptr<Takes::Take> take;
  {
    std::lock_guard lock(takes.mutex);
    auto it = takes.entries.find(label);
    if (it == takes.entries.end()) {
      return core::fail(core::AppError::invalid("no voice-over is recording in this window"));
    }
    if (std::holds_alternative<Takes::Opening>(it->second)) {
      return core::fail(core::AppError::busy("the microphone is still opening"));
    }
    take = std::get<std::shared_ptr<Takes::Take>>(it->second);
    takes.entries.erase(it);
  }
  // Measured before recorder_finish, whose wait must not count as recorded time.
  const auto wall_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - take->started).count());
  auto outcome = recorder_finish(*take->recorder);
  const auto measured = take->recorder->measured_lead();
  recorder_release(*take->recorder);

  // A discard deletes the part file whatever the outcome and answers null.
  if (!keep) {
    remove_quietly(take->part_path);
    return Json(nullptr);
  }
  if (!outcome) {
    remove_quietly(take->part_path);
    return core::fail(outcome.error());
  }
  const std::uint64_t duration_ms = *outcome;
  std::error_code ec;
  std::filesystem::rename(take->part_path, take->final_path, ec);
  if (ec) {
    remove_quietly(take->part_path);
    return core::fail(core::AppError::io(ec));
  }
  // Only logged; it is the same length-based figure that choose_lead falls back to.
  const std::uint64_t length_based = duration_ms > wall_ms ? duration_ms - wall_ms : 0;
  const std::uint64_t lead = choose_lead(measured, duration_ms, wall_ms);
  core::log_info(kTarget,
                 "voice-over: kept {} ms, {} ms of it from before the start answered (measured {}, length-based {})",
                 duration_ms, lead, measured ? fmt::format("Some({})", *measured) : std::string("None"), length_based);
  return Json{{"durationMs", duration_ms}, {"leadMs", lead}};
}

void voice_over_discard(Takes& takes, const std::string& label) {
  {
    std::lock_guard lock(takes.mutex);
    auto it = takes.entries.find(label);
    // An Opening is left alone here; voice_over_window_gone marks it instead.
    if (it == takes.entries.end() || std::holds_alternative<Takes::Opening>(it->second)) return;
  }
  (void)take_stop(takes, label, false);
}

void voice_over_window_gone(Takes& takes, const std::string& label) {
  {
    std::lock_guard lock(takes.mutex);
    auto it = takes.entries.find(label);
    // A stop that got there first leaves no entry, and then nothing is done.
    if (it == takes.entries.end()) return;
    if (auto* opening = std::get_if<Takes::Opening>(&it->second)) {
      opening->abandoned = true;
      return;
    }
  }
  voice_over_discard(takes, label);
}

void register_voice_over_commands(page_api::CommandTable& table) {
  using page_api::AppHandle;
  using page_api::Deferred;
  using page_api::Respond;

  // The label comes from the calling window, so each window can only reach its own take.
  table.add(page_api::async_command(
      "voice_over_start",
      [](host::App& app, page_api::CallingWindow window, std::string filename, std::optional<std::string> device_id,
         media::MediaDir& dir, Takes& takes, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(app, respond, "the voice-over could not start: {}",
                                       [&app, &dir, &takes, label = window.label, filename, device_id]() {
                                         return voice_over_start(app, takes, dir, label, filename, device_id);
                                       });
      },
      AppHandle{}, page_api::Window{}, page_api::Arg<std::string>{"filename"}, page_api::OptionalArg<std::string>{"deviceId"},
      page_api::State<media::MediaDir>{}, page_api::State<Takes>{}, Respond{}));

  table.add(page_api::async_command(
      "voice_over_stop",
      [](host::App& app, page_api::CallingWindow window, bool keep, Takes& takes, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(
            app, respond, "the voice-over could not stop: {}",
            [&takes, label = window.label, keep]() { return take_stop(takes, label, keep); });
      },
      AppHandle{}, page_api::Window{}, page_api::Arg<bool>{"keep"}, page_api::State<Takes>{}, Respond{}));
}

}  // namespace kestrovia::av
