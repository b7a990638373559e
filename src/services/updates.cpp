/*
 * Runs the update cycle: automatic and manual checks of the feed, download and install of an
 * offered update on a worker, and the state shown in the "update" window. One Updates object in
 * the app's state holds the phase, offer, progress and current install task behind its mutex, and
 * each change is followed by updates_emit_state, which pushes updates_status to that window. Each
 * download runs as an UpdateTask with an id and an abort flag, and it moves the phase only while
 * it is still install_task, so a cancel, a recording start or a newer install leaves older tasks
 * powerless. The recording engine calls updates_recording_started and updates_after_recording to
 * hold work back while capture is busy; settings are read from and remembered in the Store.
 */
#include "services/updates.h"

#include <algorithm>
#include <cmath>

#include "capture/capture_state.h"
#include "capture/recording_engine.h"
#include "core/log.h"
#include "services/downloads.h"
#include "services/store.h"
#include "page_api/display_frames.h"
#include "page_api/restart.h"
#include "page_api/windows.h"

namespace kestrovia::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowLabel = "update";
// One day: 24 × 60 × 60 × 1000 = 86400000 ms.
constexpr std::uint64_t kRemindLaterMs = 86400000;
constexpr size_t kNotesLimit = 5000;

std::shared_ptr<Updates> updates_of(host::App& app) {
  return app.states.try_get<Updates>();
}

// timings.now_ms, when set, replaces the clock; otherwise wall-clock milliseconds since the epoch,
// clamped to 0 for earlier times.
std::uint64_t now_ms(const Updates& u) {
  if (u.timings.now_ms) return u.timings.now_ms();
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

struct UpdateSettings {
  // Automatic checks are on when the store exists but holds no valid setting.
  bool automatic = true;
  std::optional<std::string> skipped;
  std::optional<std::uint64_t> remind_at;
  std::optional<std::string> install_id;
};

UpdateSettings read_settings(host::App& app) {
  auto store = app.states.try_get<Store>();
  // Without a store, automatic is false, so the schedule never starts a check.
  if (!store) return UpdateSettings{false, {}, {}, {}};
  UpdateSettings out;
  auto text = store_get_json(*store, std::vector<std::string>{"kestrovia_update_auto", "kestrovia_update_skipped",
                                                              "kestrovia_update_remind_at", "kestrovia_install_id"});
  // A failed read, a parse failure or a non-object keeps the defaults.
  if (!text) return out;
  auto json = core::parse_json(*text);
  if (!json || !json->is_object()) return out;
  if (auto it = json->find("kestrovia_update_auto"); it != json->end() && it->is_boolean())
    out.automatic = it->get<bool>();
  if (auto it = json->find("kestrovia_update_skipped"); it != json->end() && it->is_string()) {
    out.skipped = it->get<std::string>();
  }
  // Only an unsigned number counts; a negative or fractional remind time is ignored.
  if (auto it = json->find("kestrovia_update_remind_at"); it != json->end() && it->is_number_unsigned()) {
    out.remind_at = it->get<std::uint64_t>();
  }
  if (auto it = json->find("kestrovia_install_id"); it != json->end() && it->is_string()) {
    out.install_id = it->get<std::string>();
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  // Only the six ASCII whitespace characters count as space.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, then cut to its first 5000 characters (not bytes).
std::string clean_notes(std::string_view notes) {
  notes = trim_space(notes);
  size_t count = 0;
  for (size_t i = 0; i < notes.size(); ++i) {
    // A byte not of the form 10xxxxxx starts a character; reaching the 5001st start cuts just
    // before it, so no UTF-8 character is split. Text of 5001 two-byte characters is cut at byte
    // 10000.
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) != 0x80) {
      if (count == kNotesLimit) return std::string(notes.substr(0, i));
      ++count;
    }
  }
  return std::string(notes);
}

core::http::Headers feed_headers(host::App& app) {
  core::http::Headers out;
  auto settings = read_settings(app);
  if (settings.install_id) {
    auto id = trim_space(*settings.install_id);
    // The header is sent only when the install id is non-blank after trimming.
    if (!id.empty()) out.emplace_back("X-Kestrovia-Install", std::string(id));
  }
  return out;
}

void remember(host::App& app, const Json& object) {
  auto store = app.states.try_get<Store>();
  if (!store) return;
  std::string text = object.dump();
  // Written through store_apply_json, so windows also get a change event; a failure is only
  // logged.
  if (auto written = store_apply_json(app, *store, text); !written) {
    core::log_warn(kUpdatesTarget, "updates: could not remember {}: {}", text, written.error().message);
  }
}

void open_update_window(host::App& app, bool focus) {
  // The window work is posted to the main thread, and whether the window exists is checked there
  // when it runs.
  app.main().post([&app, focus] {
    if (!app.host.window(kWindowLabel)) {
      std::optional<std::string> query;
      // A window opened without focus gets the "focus=0" query; an existing one is raised only
      // when focus is asked.
      if (!focus) query = "focus=0";
      if (auto opened = page_api::open_window(app, page_api::WindowKind::Update, std::string(kWindowLabel), query); !opened) {
        core::log_error(kUpdatesTarget, "updates: could not open the window: {}", opened.error().message);
      }
    } else if (focus) {
      (void)app.host.unminimize(kWindowLabel);
      (void)app.host.show(kWindowLabel);
      (void)app.host.set_focus(kWindowLabel);
    }
  });
}

void close_update_window(host::App& app) {
  app.main().post([&app] {
    if (app.host.window(kWindowLabel)) (void)app.host.close(kWindowLabel);
  });
}

bool is_current(const Updates& u, std::uint64_t task) {
  // Nothing is current once install_task is cleared, so every report of a dropped task is ignored.
  return u.install_task && u.install_task->id == task;
}

// A failure reported by an install task moves only its own download or installation.
void fail_task(host::App& app, Updates& u, std::uint64_t task, UpdateFailure reason) {
  {
    std::lock_guard lock(u.mutex);
    // A failure moves only Downloading or Installing, and only for the current task; anything else
    // is left as it is.
    if ((u.phase == UpdatePhase::Downloading || u.phase == UpdatePhase::Installing) && is_current(u, task)) {
      u.phase = UpdatePhase::Failed;
      u.reason = reason;
    }
  }
  updates_emit_state(app);
}

bool aborted(const UpdateTask& task) {
  // Acquire pairs with the release stores that set the flag.
  return task.abort->load(std::memory_order_acquire);
}

void drop_archive(const fs::path& archive) {
  std::error_code ignored;
  fs::remove(archive, ignored);
}

// The feed is asked again before downloading, and its present answer becomes the offer, not the
// one stored earlier.
void install_task_body(host::App& app, const std::shared_ptr<Updates>& u, const UpdateTask& task) {
  auto headers = feed_headers(app);
  auto answer = updater_check(u->config, headers);
  // Abort is checked after each long step; an aborted task returns without touching the state or
  // emitting.
  if (aborted(task)) return;
  if (!answer) {
    core::log_warn(kUpdatesTarget, "updates: check before download failed: {}", answer.error().message);
    return fail_task(app, *u, task.id, UpdateFailure::Download);
  }
  if (std::holds_alternative<NothingNewer>(*answer)) {
    core::log_warn(kUpdatesTarget, "updates: the offered update is no longer offered");
    return fail_task(app, *u, task.id, UpdateFailure::Download);
  }
  const auto& update = std::get<FeedUpdate>(*answer);
  {
    std::lock_guard lock(u->mutex);
    // A task that is no longer current does not replace the offer.
    if (is_current(*u, task.id)) u->offer = UpdateOffer{update.version, clean_notes(update.notes)};
  }
  updates_emit_state(app);

  auto progress = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    bool emit = false;
    {
      std::lock_guard lock(u->mutex);
      if (!is_current(*u, task.id)) return;
      if (u->phase == UpdatePhase::Downloading) {
        // Bytes are counted only while Downloading, adding each piece and stopping at UINT64_MAX
        // instead of wrapping.
        u->received = piece > UINT64_MAX - u->received ? UINT64_MAX : u->received + piece;
        if (total) u->total = total;
      }
      auto now = std::chrono::steady_clock::now();
      // At most one event per progress_interval; spawn_install resets last_progress_emit, so a new
      // task's first piece emits at once.
      if (!u->last_progress_emit || now - *u->last_progress_emit >= u->timings.progress_interval) {
        u->last_progress_emit = now;
        emit = true;
      }
    }
    if (emit) updates_emit_state(app);
  };
  auto archive = updater_download(u->config, update, headers, progress, task.abort);
  // An aborted download's archive is deleted even when it completed.
  if (aborted(task)) {
    if (archive) drop_archive(*archive);
    return;
  }
  if (!archive) {
    // A signature error becomes Unverified; any other download error becomes Download.
    if (archive.error().signature) {
      core::log_error(kUpdatesTarget, "updates: {} is not signed with Kestrovia's key: {}", update.version,
                      archive.error().message);
      return fail_task(app, *u, task.id, UpdateFailure::Unverified);
    }
    core::log_warn(kUpdatesTarget, "updates: download failed: {}", archive.error().message);
    return fail_task(app, *u, task.id, UpdateFailure::Download);
  }
  // If capture became busy during the download, the archive is dropped and the phase moves to
  // Waiting; updates_after_recording later starts a whole new task.
  if (capture::capture_busy(app)) {
    // Held back: the next end of a recording starts over, re-check and download included.
    drop_archive(*archive);
    {
      std::lock_guard lock(u->mutex);
      if (u->phase == UpdatePhase::Downloading && is_current(*u, task.id)) u->phase = UpdatePhase::Waiting;
    }
    return updates_emit_state(app);
  }
  {
    std::lock_guard lock(u->mutex);
    // The phase is checked again under the lock: a task cancelled or moved to Waiting while
    // downloading drops its archive and stops here.
    if (u->phase != UpdatePhase::Downloading || !is_current(*u, task.id)) {
      drop_archive(*archive);
      return;
    }
    u->phase = UpdatePhase::Installing;
  }
  updates_emit_state(app);
  std::expected<void, UpdaterError> installed;
  // An exception from updater_install is caught here so the archive is deleted before the failure
  // is reported.
  try {
    installed = updater_install(u->config, *archive, update.signature, update.version);
  } catch (const std::exception& e) {
    drop_archive(*archive);
    core::log_error(kUpdatesTarget, "updates: install task failed: {}", e.what());
    return fail_task(app, *u, task.id, UpdateFailure::Install);
  }
  // The archive is deleted once installation has returned, whatever its result.
  drop_archive(*archive);
  if (!installed) {
    if (installed.error().signature) return fail_task(app, *u, task.id, UpdateFailure::Unverified);
    core::log_error(kUpdatesTarget, "updates: install failed: {}", installed.error().message);
    return fail_task(app, *u, task.id, UpdateFailure::Install);
  }
  core::log_info(kUpdatesTarget, "updates: installed; it starts with the next launch");
  {
    std::lock_guard lock(u->mutex);
    // Ready is what update_relaunch requires before it restarts.
    if (u->phase == UpdatePhase::Installing && is_current(*u, task.id)) u->phase = UpdatePhase::Ready;
  }
  updates_emit_state(app);
}

// The new id is taken under the lock and the previous task replaced there; the previous task is
// aborted after the lock is released, and its later reports fail is_current.
void spawn_install(host::App& app, const std::shared_ptr<Updates>& u) {
  std::optional<UpdateTask> previous;
  UpdateTask task;
  {
    std::lock_guard lock(u->mutex);
    task = UpdateTask{u->next_task_id++, core::http::make_abort_flag()};
    u->last_progress_emit.reset();
    previous = std::exchange(u->install_task, task);
  }
  if (previous) previous->abort->store(true, std::memory_order_release);
  // The worker holds the shared_ptr, so the Updates object lives while the task runs; an exception
  // escaping the body is reported as an Install failure.
  app.runtime.spawn_long([&app, u, task] {
    try {
      install_task_body(app, u, task);
    } catch (const std::exception& e) {
      core::log_error(kUpdatesTarget, "updates: install task failed: {}", e.what());
      fail_task(app, *u, task.id, UpdateFailure::Install);
    }
  });
}

// Resets the byte counts for a new download; every caller holds u.mutex.
void set_downloading(Updates& u) {
  u.phase = UpdatePhase::Downloading;
  u.received = 0;
  u.total.reset();
}

void schedule_loop(host::App& app, std::shared_ptr<Updates> u) {
  core::set_thread_name("updates-schedule");
  // Returns false once schedule_stop is set, true when the delay ran out without it.
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(u->schedule_mutex);
    return !u->schedule_wake.wait_for(lock, d, [&] { return u->schedule_stop; });
  };
  // The first check waits first_check, each later one period.
  if (!wait(u->timings.first_check)) return;
  while (true) {
    auto settings = read_settings(app);
    bool busy = capture::capture_busy(app);
    auto now = now_ms(*u);
    if (settings.automatic) {
      // While capture is busy the check is only held; updates_after_recording runs it later.
      if (busy) {
        std::lock_guard lock(u->mutex);
        u->check_held = true;
      } else if (!settings.remind_at || now >= *settings.remind_at) {
        // The check runs on its own worker, so a slow feed does not delay the schedule.
        app.runtime.spawn_long([&app] { updates_check(app, false); });
      }
    }
    if (!wait(u->timings.period)) return;
  }
}

}  // namespace

Updates::~Updates() {
  {
    std::lock_guard lock(schedule_mutex);
    schedule_stop = true;
  }
  schedule_wake.notify_all();
  if (schedule.joinable()) {
    // The schedule may hold the last reference itself when the registry goes first.
    if (schedule.get_id() == std::this_thread::get_id()) {
      // Joining its own thread would throw std::system_error, so the thread is detached instead.
      schedule.detach();
    } else {
      schedule.join();
    }
  }
}

// Text forms sent to the update window; a value outside the listed ones falls back to "idle".
std::string_view update_phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::UpToDate: return "upToDate";
    case UpdatePhase::Failed: return "failed";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Waiting: return "waiting";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Ready: return "ready";
  }
  return "idle";
}

std::string_view update_failure_text(UpdateFailure reason) {
  switch (reason) {
    case UpdateFailure::Offline: return "offline";
    case UpdateFailure::Download: return "download";
    case UpdateFailure::Unverified: return "unverified";
    case UpdateFailure::Install: return "install";
  }
  // A value outside the listed ones falls back to "offline".
  return "offline";
}

// Snapshot for the window: phase text, running version and busy flag always; the version in any
// phase from Failed to Ready when an offer exists, notes only in Failed and Available, byte counts
// only while Downloading, reason only when Failed.
Json updates_status(host::App& app) {
  // capture_busy is read before u->mutex is taken.
  bool busy = capture::capture_busy(app);
  Json out = Json::object();
  auto u = updates_of(app);
  std::string current(u ? u->config.current_version : std::string());
  if (!u) {
    out["phase"] = "idle";
    out["current"] = current;
    out["busy"] = busy;
    return out;
  }
  std::lock_guard lock(u->mutex);
  auto phase = u->phase;
  out["phase"] = update_phase_text(phase);
  out["current"] = current;
  bool shows_version = phase == UpdatePhase::Failed || phase == UpdatePhase::Available ||
                       phase == UpdatePhase::Downloading || phase == UpdatePhase::Waiting ||
                       phase == UpdatePhase::Installing || phase == UpdatePhase::Ready;
  if (shows_version && u->offer) out["version"] = u->offer->version;
  if ((phase == UpdatePhase::Failed || phase == UpdatePhase::Available) && u->offer) out["notes"] = u->offer->notes;
  if (phase == UpdatePhase::Downloading) {
    out["received"] = u->received;
    if (u->total) out["total"] = *u->total;
  }
  if (phase == UpdatePhase::Failed) out["reason"] = update_failure_text(u->reason);
  out["busy"] = busy;
  return out;
}

void updates_emit_state(host::App& app) {
  app.events().emit_to(kWindowLabel, "update://state", updates_status(app));
}

namespace {

// Takes the check on, unless one runs already or an update is on its way (a manual check then only brings the
// window forward); false when refused.
bool begin_check(host::App& app, Updates& u, bool manual) {
  bool refused = false;
  {
    std::lock_guard lock(u.mutex);
    // Checking and every phase with an update in flight refuse; Idle, UpToDate, Failed and
    // Available start a check.
    switch (u.phase) {
      case UpdatePhase::Checking:
      case UpdatePhase::Downloading:
      case UpdatePhase::Waiting:
      case UpdatePhase::Installing:
      case UpdatePhase::Ready: refused = true; break;
      default: u.phase = UpdatePhase::Checking; u.manual = manual;
    }
  }
  // A refused manual check still brings the window forward and emits the state.
  if (manual) open_update_window(app, true);
  updates_emit_state(app);
  return !refused;
}

void finish_check(host::App& app, bool manual) {
  auto u = updates_of(app);
  if (!u) return;
  // The feed is asked without u->mutex held.
  auto answer = updater_check(u->config, feed_headers(app));
  // The check time is stored whether or not the check succeeded.
  remember(app, Json{{"kestrovia_update_last_checked", now_ms(*u)}});
  if (!answer) {
    core::log_warn(kUpdatesTarget, "updates: check failed: {}", answer.error().message);
    {
      std::lock_guard lock(u->mutex);
      // Only a check still in Checking changes phase: a failed manual one shows Offline, an
      // automatic one returns quietly to Idle.
      if (u->phase == UpdatePhase::Checking) {
        if (u->manual) {
          u->phase = UpdatePhase::Failed;
          u->reason = UpdateFailure::Offline;
        } else {
          u->phase = UpdatePhase::Idle;
        }
      }
    }
    return updates_emit_state(app);
  }
  auto settings = read_settings(app);
  auto now = now_ms(*u);
  bool opened_automatically = false;
  {
    std::lock_guard lock(u->mutex);
    // The offer is updated whatever the phase; the phase moves only if still Checking.
    bool manual_result = u->phase == UpdatePhase::Checking && u->manual;
    bool checking = u->phase == UpdatePhase::Checking;
    if (std::holds_alternative<NothingNewer>(*answer)) {
      u->offer.reset();
      if (checking) u->phase = manual_result ? UpdatePhase::UpToDate : UpdatePhase::Idle;
    } else {
      const auto& update = std::get<FeedUpdate>(*answer);
      // Due means no remind time or one already passed, and a version other than the skipped one.
      // With "2.0" skipped and offered, an automatic check ends Idle while a manual one shows
      // Available.
      bool due = (!settings.remind_at || now >= *settings.remind_at) && settings.skipped != update.version;
      u->offer = UpdateOffer{update.version, clean_notes(update.notes)};
      if (checking) {
        u->phase = manual_result || due ? UpdatePhase::Available : UpdatePhase::Idle;
        // Only an automatic check that finds a due update opens the window, unfocused.
        opened_automatically = !manual && u->phase == UpdatePhase::Available;
      }
    }
  }
  if (opened_automatically) open_update_window(app, false);
  updates_emit_state(app);
}

}  // namespace

// The person's check is taken on or refused as they ask, from the state then; only the feed's answer is
// awaited on a worker. (Decided on the worker, a check asked during a download and run after its cancel
// would start anew.)
void updates_spawn_check(host::App& app) {
  auto u = updates_of(app);
  if (!u || !begin_check(app, *u, true)) return;
  app.runtime.spawn_long([&app] { finish_check(app, true); });
}

// Runs the whole check on the calling thread; the schedule and the after-recording path call it on
// their own workers.
void updates_check(host::App& app, bool manual) {
  auto u = updates_of(app);
  if (u && begin_check(app, *u, manual)) finish_check(app, manual);
}

void updates_recording_started(host::App& app) {
  auto u = updates_of(app);
  if (!u) return;
  std::optional<UpdateTask> task;
  {
    std::lock_guard lock(u->mutex);
    // Only Downloading moves to Waiting and has its task aborted; an Installing task goes on.
    if (u->phase == UpdatePhase::Downloading) {
      u->phase = UpdatePhase::Waiting;
      task = std::exchange(u->install_task, std::nullopt);
    }
  }
  if (task) task->abort->store(true, std::memory_order_release);
  updates_emit_state(app);
}

void updates_after_recording(host::App& app) {
  auto u = updates_of(app);
  // Nothing happens while another recording keeps capture busy.
  if (!u || capture::capture_busy(app)) return;
  bool held, was_waiting;
  {
    std::lock_guard lock(u->mutex);
    // The held flag is cleared even when a waiting download resumes instead, so that held check is
    // dropped.
    held = std::exchange(u->check_held, false);
    was_waiting = u->phase == UpdatePhase::Waiting;
    // Waiting resumes as a fresh download with zeroed byte counts.
    if (was_waiting) set_downloading(*u);
  }
  if (was_waiting) {
    spawn_install(app, u);
  } else if (held) {
    app.runtime.spawn_long([&app] { updates_check(app, false); });
  }
  updates_emit_state(app);
}

void updates_remind_later(host::App& app) {
  auto u = updates_of(app);
  if (!u) return;
  bool store_time = false;
  {
    std::lock_guard lock(u->mutex);
    // UpToDate and Failed are dismissed without a stored time; only Available stores one, and
    // other phases are left alone.
    if (u->phase == UpdatePhase::UpToDate || u->phase == UpdatePhase::Failed) {
      u->phase = UpdatePhase::Idle;
    } else if (u->phase == UpdatePhase::Available) {
      u->phase = UpdatePhase::Idle;
      store_time = true;
    }
  }
  // At now = 1000 ms, remind_at becomes 86401000.
  if (store_time) remember(app, Json{{"kestrovia_update_remind_at", now_ms(*u) + kRemindLaterMs}});
}

void update_install(host::App& app) {
  auto u = updates_of(app);
  if (!u) return;
  bool start = false;
  {
    std::lock_guard lock(u->mutex);
    bool busy = capture::capture_busy(app);
    // A retry is allowed after a Download, Unverified or Install failure; an Offline failure came
    // from a check and has nothing to install.
    bool retry = u->phase == UpdatePhase::Failed && u->reason != UpdateFailure::Offline;
    if ((u->phase == UpdatePhase::Available || retry) && u->offer) {
      // While busy the phase becomes Waiting with no task; updates_after_recording starts it.
      if (busy) {
        u->phase = UpdatePhase::Waiting;
      } else {
        set_downloading(*u);
        start = true;
      }
    }
  }
  if (start) spawn_install(app, u);
  updates_emit_state(app);
}

void update_cancel(host::App& app) {
  auto u = updates_of(app);
  if (!u) return;
  std::optional<UpdateTask> task;
  {
    std::lock_guard lock(u->mutex);
    if (u->phase == UpdatePhase::Downloading || u->phase == UpdatePhase::Waiting) {
      // Cancel returns to Available with the offer kept; Installing cannot be cancelled here.
      u->phase = UpdatePhase::Available;
      task = std::exchange(u->install_task, std::nullopt);
    }
  }
  if (task) task->abort->store(true, std::memory_order_release);
  updates_emit_state(app);
}

void update_later(host::App& app) {
  updates_remind_later(app);
  close_update_window(app);
}

void update_skip(host::App& app) {
  auto u = updates_of(app);
  if (u) {
    std::optional<std::string> version;
    {
      std::lock_guard lock(u->mutex);
      if (u->phase == UpdatePhase::Available) {
        u->phase = UpdatePhase::Idle;
        if (u->offer) version = u->offer->version;
      }
    }
    // The stored version is what finish_check's due test compares against.
    if (version) remember(app, Json{{"kestrovia_update_skipped", *version}});
  }
  close_update_window(app);
}

core::VoidResult update_relaunch(host::App& app) {
  auto u = updates_of(app);
  bool go = false;
  if (u) {
    std::lock_guard lock(u->mutex);
    // capture_busy is read here while u->mutex is held.
    go = u->phase == UpdatePhase::Ready && !capture::capture_busy(app);
  }
  if (!go) return core::fail(core::AppError::invalid("nothing to relaunch into, or a recording is busy"));
  // The running program's file is the replaced one: the restart runs the installed program.
  if (!u->config.program.empty()) page_api::set_restart_program(u->config.program);
  app.host.request_restart();
  return {};
}

core::VoidResult update_fit(host::App& app, double width, double height) {
  // Clamped to 320–720 by 100–600: a request of 1000 × 50 becomes 720 × 100.
  width = std::min(std::max(width, 320.0), 720.0);
  height = std::min(std::max(height, 100.0), 600.0);
  auto info = app.host.window(kWindowLabel);
  if (!info) return {};
  auto shell_error = [](const core::AppError& e) { return core::fail(core::AppError::shell(e.message)); };
  host::Size size{width, height};
  // A visible window is resized, then placed at its outer position divided by the scale factor (1
  // when the scale is not positive): (400, 200) at scale 2 becomes (200, 100).
  if (info->visible) {
    auto at = app.host.outer_position(kWindowLabel);
    if (!at) return shell_error(at.error());
    auto scale = app.host.scale_factor(kWindowLabel);
    if (!scale) return shell_error(scale.error());
    if (auto r = app.host.set_size(kWindowLabel, size); !r) return shell_error(r.error());
    double s = *scale > 0 ? *scale : 1.0;
    if (auto r = app.host.set_position(kWindowLabel, host::Position{at->first / s, at->second / s}); !r) {
      return shell_error(r.error());
    }
    return {};
  }
  if (auto r = app.host.set_size(kWindowLabel, size); !r) return shell_error(r.error());
  auto displays = page_api::display_frames(app);
  if (!displays.empty()) {
    const auto& d = displays.front();
    // A hidden window is centred on the first display: x 0, width 1440, window 720 gives x =
    // floor(360) = 360.
    host::Position centre{std::floor(d.x + (d.width - width) / 2), std::floor(d.y + (d.height - height) / 2)};
    if (auto r = app.host.set_position(kWindowLabel, centre); !r) return shell_error(r.error());
  }
  return {};
}

void updates_start_schedule(host::App& app) {
  auto u = updates_of(app);
  // Does nothing when a schedule already runs.
  if (!u || u->schedule.joinable()) return;
  {
    std::lock_guard lock(u->schedule_mutex);
    // The stop flag is cleared so a schedule stopped before can start again.
    u->schedule_stop = false;
  }
  try {
    u->schedule = std::thread([&app, u] { schedule_loop(app, u); });
  } catch (const std::system_error& e) {
    core::log_error(kUpdatesTarget, "updates: could not start the schedule: {}", e.what());
  }
}

void updates_stop_schedule(host::App& app) {
  auto u = updates_of(app);
  if (!u) return;
  {
    std::lock_guard lock(u->schedule_mutex);
    u->schedule_stop = true;
  }
  u->schedule_wake.notify_all();
  // No join when called on the schedule thread itself.
  if (u->schedule.joinable() && u->schedule.get_id() != std::this_thread::get_id()) u->schedule.join();
}

void updates_shutdown(host::App& app) {
  updates_stop_schedule(app);
  // A download under way ends now instead of holding the exit up until its time-out.
  if (auto u = updates_of(app)) {
    std::optional<UpdateTask> task;
    {
      std::lock_guard lock(u->mutex);
      // The task is copied, not cleared, and the phase is left as it is.
      task = u->install_task;
    }
    if (task) task->abort->store(true, std::memory_order_release);
  }
}

core::VoidResult updates_register(host::App& app) {
  auto u = std::make_shared<Updates>();
  // The config comes first; both sweeps use its paths before the object is registered.
  u->config = updater_config_for_running_copy(app.paths);
  // Archives of a download that the application did not live to finish.
  remove_partial_downloads(u->config.staging);
  // And what an installation killed part-way left in the install folder.
  updater_sweep(u->config);
  // A registration failure is returned and the engine hooks stay unset.
  if (auto r = app.states.manage(u); !r) return r;
  // The recording engine calls these two functions when a recording starts and after one ends.
  auto& neighbours = capture::recording_engine(app).neighbours;
  neighbours.updates_recording_started = updates_recording_started;
  neighbours.updates_after_recording = updates_after_recording;
  return {};
}

}  // namespace kestrovia::services
