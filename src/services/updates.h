#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/app_error.h"
#include "core/http.h"
#include "core/json.h"
#include "host/app.h"

// The update flow: checks of the update feed, the download and verification of a signed archive, its
// installation in place of the running copy's files, and the hold-back of all of it while a recording is
// busy. One managed state, `Updates`, carries the phase; `update://state` carries it to the update window.
namespace kestrovia::services {

inline constexpr std::string_view kUpdatesTarget = "kestrovia_lib::updates";

enum class UpdatePhase { Idle, Checking, UpToDate, Failed, Available, Downloading, Waiting, Installing, Ready };
enum class UpdateFailure { Offline, Download, Unverified, Install };

std::string_view update_phase_text(UpdatePhase phase);
std::string_view update_failure_text(UpdateFailure reason);

struct UpdateOffer {
  std::string version;
  std::string notes;
};

// Where updates come from and where they go. Made at start-up from the configuration and the way the
// running copy was installed; tests point it at a loopback feed and a folder of their own.
struct UpdaterConfig {
  std::string feed_url;    // placeholders filled in
  std::string public_key;  // minisign public key, as the configuration holds it
  std::string current_version;
  core::http::Options http;
  std::uint64_t max_archive_bytes = 1ull << 30;
  // What an archive may unpack to in all (the free space of the install folder's file system bounds it
  // too): a small signed archive must not fill the disk.
  std::uint64_t max_unpacked_bytes = 4ull << 30;
  // An AppImage-style single file to replace, or else the installed prefix whose files the archive holds.
  std::optional<std::filesystem::path> appimage;
  std::filesystem::path install_root;
  // The program a relaunch runs once an update is installed: the AppImage, or the prefix's program.
  std::filesystem::path program;
  std::filesystem::path staging;  // where archives download to (its part files are swept at start)
};

// The schedule's timings and clock; tests shorten them and give a clock of their own.
struct UpdateTimings {
  std::chrono::milliseconds first_check{30000};
  std::chrono::milliseconds period{21600000};
  std::chrono::milliseconds progress_interval{250};
  std::function<std::uint64_t()> now_ms;  // system clock in milliseconds; none: the real one
};

struct UpdateTask {
  std::uint64_t id = 0;
  core::http::AbortFlag abort;
};

// What a check of the feed answered: nothing newer, an update, or an error.
struct FeedUpdate {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};
struct NothingNewer {};
using FeedAnswer = std::variant<NothingNewer, FeedUpdate>;

struct Updates {
  // ---- guarded by mutex (the updates lock; taken before any of the recording state's locks) ----
  std::mutex mutex;
  UpdatePhase phase = UpdatePhase::Idle;
  bool manual = false;                            // of the checking phase
  std::uint64_t received = 0;                     // of the downloading phase
  std::optional<std::uint64_t> total;             // of the downloading phase
  UpdateFailure reason = UpdateFailure::Offline;  // of the failed phase
  std::optional<UpdateOffer> offer;
  bool check_held = false;
  std::optional<std::chrono::steady_clock::time_point> last_progress_emit;
  std::optional<UpdateTask> install_task;
  std::uint64_t next_task_id = 1;

  // ---- set at start-up, read-only afterwards ----
  UpdaterConfig config;
  UpdateTimings timings;

  // ---- the schedule thread ----
  std::mutex schedule_mutex;
  std::condition_variable schedule_wake;
  bool schedule_stop = false;
  std::thread schedule;

  ~Updates();
};

// The config for the running copy: the configured feed and key (the environment may name another
// service or key), and the install form (KESTROVIA_INSTALL_ROOT, else $APPIMAGE, else the prefix of the
// running program).
UpdaterConfig updater_config_for_running_copy(const core::Paths& paths);

// The status record of the pages, as JSON.
Json updates_status(host::App& app);
void updates_emit_state(host::App& app);

void updates_spawn_check(host::App& app);
void updates_check(host::App& app, bool manual);
void updates_recording_started(host::App& app);
void updates_after_recording(host::App& app);
void updates_remind_later(host::App& app);

// Page commands' work (main thread).
void update_install(host::App& app);
void update_cancel(host::App& app);
void update_later(host::App& app);
void update_skip(host::App& app);
core::VoidResult update_relaunch(host::App& app);
core::VoidResult update_fit(host::App& app, double width, double height);

void updates_start_schedule(host::App& app);
void updates_stop_schedule(host::App& app);
// At exit: the schedule stops and a running download is aborted.
void updates_shutdown(host::App& app);

// The feed and the archive, as the updater does them (blocking; run on the blocking pool).
core::Result<FeedAnswer> updater_check(const UpdaterConfig& config, const core::http::Headers& headers);
// Whether a failure is about the signature, apart from every other failure.
struct UpdaterError {
  bool signature = false;
  std::string message;
};
// Downloads the archive into the staging folder under a part name, verifies its signature (by the key,
// and for the offered version, newer than the running one: the signed comment's "version:" field) and
// only then gives it its final name, which is returned.
std::expected<std::filesystem::path, UpdaterError> updater_download(
    const UpdaterConfig& config, const FeedUpdate& update, const core::http::Headers& headers,
    const std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>& progress,
    core::http::AbortFlag abort);
// Verifies the signature once more and replaces the installed files with the archive's. The archive
// must be signed for `version` (the feed's), and that version newer than the running one; the download
// checks the same.
std::expected<void, UpdaterError> updater_install(const UpdaterConfig& config, const std::filesystem::path& archive,
                                                  const std::string& signature, std::string_view version);

// Removes what an installation that did not live to finish left in the install folder: its hidden
// staging folders (".kestrovia-update-<uuid>") and an AppImage's part file. Nothing else is touched.
void updater_sweep(const UpdaterConfig& config);

// Semantic versions compared by precedence; false when either does not parse.
bool version_newer(std::string_view candidate, std::string_view current);

// Registers `Updates` (before the setup hook) with the running copy's config.
core::VoidResult updates_register(host::App& app);

}  // namespace kestrovia::services
