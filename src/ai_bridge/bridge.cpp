/*
 * Builds the application side of the assistant bridge and starts, stops and quits its socket
 * listener. bridge_new puts the socket path, the job queue, the allowed clients from the store and
 * the hooks into one Bridge; the listener copies those hooks through ListenerConfig when
 * bridge_set_running starts it. The listener sits behind listener_mutex, and the quitting and
 * changing atomics decide whether a start may run or must be thrown away. Jobs open the "agent"
 * worker window on the main thread, and a generation counter lets a later job cancel an idle-close
 * timer armed earlier. Tool calls are batched into usage analytics on the blocking pool and
 * drained at quit.
 */
#include "ai_bridge/bridge.h"

#include <cmath>

#include "ai_bridge/identity.h"
#include "ai_bridge/store_io.h"
#include "capture/capture_state.h"
#include "capture/telemetry.h"
#include "common/socket_path.h"
#include "config/app_config.h"
#include "core/log.h"
#include "core/paths.h"
#include "host/app.h"
#include "services/analytics.h"
#include "services/store.h"
#include "page_api/window_kind.h"
#include "page_api/windows.h"

namespace kestrovia::ai_bridge {

namespace {

using K = common::FailureKind;

// A version that parses as semver is written in its normalized form; otherwise the raw constant is
// used.
std::string app_version_text() {
  auto parsed = config::parse_semver(config::kVersion);
  return parsed ? parsed->to_string() : std::string(config::kVersion);
}

// The data home the socket path rule starts from: the parent of the application's data folder.
std::optional<std::string> socket_path_for(const host::App& app) {
  // With no data folder there is no socket path, so bridge_set_running later refuses to start with
  // the socket path error.
  if (app.paths.data_dir.empty()) return std::nullopt;
  return common::assistant_socket_path(app.paths.data_dir.parent_path().string(), app.paths.temp_dir.string(),
                                       core::kIdentifier);
}

// Runs on the main thread, posted by the queue's open hook. It does nothing once the Bridge state
// is gone, and fails the job as Off when the listener is stopped.
void open_assistant_worker(host::App& app, const WorkerJob& job) {
  auto bridge = app.states.try_get<Bridge>();
  if (!bridge) return;
  if (!bridge->running()) {
    bridge->queue->fail_queued(job.id, Failure{K::Off, ""});
    return;
  }
  // An idle-close timer armed before this job must not close the window that is about to serve it.
  bridge_cancel_worker_close(*bridge);
  auto opened = page_api::open_window(app, page_api::WindowKind::Agent, "agent", std::nullopt);
  if (!opened) {
    bridge->queue->fail_queued(job.id, Failure{K::Failed, "Kestrovia could not start its assistant worker."});
    return;
  }
  app.events().emit_to("agent", "ai://job", worker_job_json(job));
}

// A pointer hint of an assistant's own recording, answered on the connection's thread.
std::expected<Json, Failure> assistant_recording_control(host::App& app, ConsentState& consent, RecordingSlot& slot,
                                                         const ClientInfo& client, const Json& args) {
  // The blocked-session check runs before the allow-list check, and both refusals give the same
  // Consent failure with no text.
  auto identity = consent_client_kind(client.client);
  if (consent_is_blocked(consent, client)) return std::unexpected(Failure{K::Consent, ""});
  if (!consent_is_allowed(consent, identity.id)) return std::unexpected(Failure{K::Consent, ""});
  std::optional<std::string> owner;
  {
    // The slot lock is held only to copy the recording id, never while capture state is read.
    std::lock_guard lock(slot.mutex);
    if (slot.recording) owner = slot.recording->id;
  }
  std::optional<std::string> running;
  if (auto state = app.states.try_get<capture::CaptureState>()) running = capture::capture_recording_owner(*state);
  // A hint is taken only when the recording this assistant started is the one capture reports as
  // running. For example, slot id "a" and running owner "b" gives the Invalid failure.
  if (!owner || !running || *owner != *running) {
    return std::unexpected(
        Failure{K::Invalid, "No recording started by an assistant is running. Call start_recording first."});
  }
  if (!args.is_object()) return std::unexpected(Failure{K::Invalid, ""});
  // Any key other than x, y and kind rejects the whole call.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() != "x" && it.key() != "y" && it.key() != "kind") return std::unexpected(Failure{K::Invalid, ""});
  }
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // Rejects NaN, infinity and any magnitude of 100000 or more: 99999.5 passes, -100000 fails.
    if (!std::isfinite(v) || std::fabs(v) >= 100000) return std::nullopt;
    return v;
  };
  auto x = number("x");
  auto y = number("y");
  auto kind = args.find("kind");
  if (!x || !y || kind == args.end() || !kind->is_string() || (*kind != "move" && *kind != "click")) {
    return std::unexpected(Failure{K::Invalid, ""});
  }
  switch (capture::telemetry_add_pointer_hint({*x, *y}, *kind == "click")) {
    case capture::HintOutcome::NotRecording:
      return std::unexpected(Failure{K::Invalid, "The recording is paused or not running."});
    case capture::HintOutcome::Outside:
      return std::unexpected(Failure{
          K::Invalid,
          "That point is outside what is being recorded. Use screen points inside the recorded window or display."});
    // A hint sent too soon after the last one is not an error; the answer only reports that it was
    // not kept.
    case capture::HintOutcome::TooSoon: return Json{{"kept", false}};
    case capture::HintOutcome::Kept: break;
  }
  return Json{{"kept", true}};
}

// Tool calls reach usage analytics from the blocking pool, those that came meanwhile in one go: writing the
// analytics file takes far longer than a call, and a connection never waits for it.
class UsageReporter : public std::enable_shared_from_this<UsageReporter> {
 public:
  explicit UsageReporter(host::App& app) : app_(app) {}

  // Only the caller that finds scheduled_ false spawns a run; later calls just append to the batch
  // that run will take.
  void add(services::Tracked event) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      batch_.push_back(std::move(event));
      start = !scheduled_;
      scheduled_ = true;
    }
    // shared_from_this keeps the reporter alive until run returns, which needs the reporter to be
    // owned by a shared_ptr, as bridge_new does.
    if (start) app_.runtime.spawn_blocking([self = shared_from_this()] { self->run(); });
  }

  // What has not been written yet, written now (at quit, when the pool may no longer run a task).
  void drain() {
    std::vector<services::Tracked> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(batch_);
    }
    write(taken);
  }

 private:
  // scheduled_ is cleared under the same lock that finds the batch empty, so an event added
  // afterwards always sees false and spawns a new run.
  void run() {
    while (true) {
      std::vector<services::Tracked> taken;
      {
        std::lock_guard lock(mutex_);
        if (batch_.empty()) {
          scheduled_ = false;
          return;
        }
        taken.swap(batch_);
      }
      write(taken);
    }
  }

  void write(const std::vector<services::Tracked>& events) {
    if (events.empty()) return;
    // Without the Analytics state the events are dropped.
    auto analytics = app_.states.try_get<services::Analytics>();
    if (!analytics) return;
    // The queued event is emitted only when the enqueue reports success.
    if (services::analytics_enqueue(*analytics, events, analytics->now())) {
      app_.events().emit(services::kAnalyticsQueued, nullptr);
    }
  }

  host::App& app_;
  std::mutex mutex_;
  std::vector<services::Tracked> batch_;
  bool scheduled_ = false;
};

}  // namespace

core::Result<std::shared_ptr<Bridge>> bridge_new(host::App& app) {
  // Creation fails without a home folder, and later when the stored client list cannot be read.
  if (app.paths.home.empty()) return core::fail(core::AppError::shell("the home folder is unknown"));
  auto bridge = std::make_shared<Bridge>();
  bridge->version = app_version_text();
  bridge->socket_path = socket_path_for(app);
  host::App* handle = &app;
  // The queue's open hook only posts to the main thread. A post that is refused fails the job at
  // once with the worker message.
  bridge->queue = std::make_shared<JobQueue>([handle](const WorkerJob& job) -> std::optional<Failure> {
    if (!handle->main().post([handle, job] { open_assistant_worker(*handle, job); })) {
      return Failure{K::Failed, "Kestrovia could not start its assistant worker."};
    }
    return std::nullopt;
  });
  auto stored = store_read_key(app, "kestrovia_ai_clients");
  if (!stored) return core::fail(stored.error());
  bridge->consent = std::make_shared<ConsentState>();
  bridge->consent->allowed = clients_from_stored(*stored);
  bridge->recording = std::make_shared<RecordingSlot>();
  // Pages are told the bridge state changed; the event carries no payload.
  bridge->state_changed = [handle] { handle->events().emit("ai://state", nullptr); };
  auto usage = std::make_shared<UsageReporter>(app);
  // The client name is reduced to its usage kind before it reaches analytics.
  bridge->tool_called = [usage](const std::string& tool, const std::string& client, std::string_view outcome) {
    services::Properties properties = {{"client", Json(consent_client_kind(client).usage)},
                                       {"outcome", Json(std::string(outcome))},
                                       {"tool", Json(tool)}};
    usage->add(services::Tracked{"ai_tool_called", std::move(properties)});
  };
  bridge->flush_usage = [usage] { usage->drain(); };
  // The hook holds the consent and recording slot through shared_ptr copies, so it keeps them
  // alive after the Bridge lets go of them.
  bridge->pointer_hint = [handle, consent = bridge->consent, slot = bridge->recording](const ClientInfo& client,
                                                                                       const Json& args) {
    return assistant_recording_control(*handle, *consent, *slot, client, args);
  };
  return bridge;
}

core::VoidResult bridge_start_if_enabled(host::App& app) {
  auto enabled = services::store_get_bool(app, "kestrovia_ai_enabled", false);
  if (!enabled) return core::fail(enabled.error());
  // Off is a success that starts nothing. A listener that fails to start is logged and still
  // returns success.
  if (!*enabled) return {};
  auto bridge = app.states.try_get<Bridge>();
  if (!bridge) return {};
  if (auto started = bridge_set_running(*bridge, true); !started) {
    core::log_warn(kLogTarget, "assistant bridge not started: {}", started.error().message);
  }
  return {};
}

core::VoidResult bridge_set_running(Bridge& bridge, bool on) {
  // A second call while one is running gets the "changing" error; Release clears the flag on every
  // return path.
  if (bridge.changing.exchange(true)) {
    return core::fail(core::AppError::invalid("AI Assistants is changing; try again shortly."));
  }
  struct Release {
    Bridge& b;
    ~Release() { b.changing.store(false); }
  } release{bridge};
  if (bridge.quitting.load(std::memory_order_acquire))
    return core::fail(core::AppError::invalid("Kestrovia is quitting."));
  // Asking for the state the bridge is already in is a no-op.
  if (bridge.running() == on) return {};
  if (!on) {
    std::unique_ptr<Listener> taken;
    {
      std::lock_guard lock(bridge.listener_mutex);
      // The listener is taken out under the lock and stopped outside it, so joining its threads
      // never holds listener_mutex.
      taken = std::move(bridge.listener);
    }
    bridge_listener_stop(std::move(taken));
    return {};
  }
  if (!bridge.socket_path) {
    return core::fail(
        core::AppError::invalid("The assistant socket path is too long. Use a shorter temporary directory."));
  }
  auto consent = bridge.consent;
  ListenerConfig config{*bridge.socket_path,
                        bridge.queue,
                        bridge.version,
                        bridge.tool_called,
                        bridge.state_changed,
                        [consent](const common::Hello& hello) { return !consent_is_blocked(*consent, hello.hello); },
                        bridge.pointer_hint,
                        bridge.timings};
  // Listening happens outside the lock, so bridge_quit can run meanwhile.
  auto listener = bridge_listen(std::move(config));
  if (!listener) return core::fail(core::AppError::io(listener.error().message));
  std::unique_ptr<Listener> leftover;
  {
    std::lock_guard lock(bridge.listener_mutex);
    // If quit arrived during the listen, bridge_quit has already taken the old listener, so the
    // new one is stopped instead of stored. Otherwise it replaces whatever listener is there.
    if (bridge.quitting.load(std::memory_order_acquire)) {
      leftover = std::move(*listener);
    } else {
      leftover = std::move(bridge.listener);
      bridge.listener = std::move(*listener);
    }
  }
  bridge_listener_stop(std::move(leftover));
  return {};
}

core::VoidResult bridge_save_setting(host::App& app, std::string_view key, bool value) {
  // When the write fails, its error is returned and no state event is emitted.
  if (auto saved = store_write_quiet(app, key, value); !saved) return saved;
  app.events().emit("ai://state", nullptr);
  return {};
}

void bridge_quit(host::App& app) {
  auto bridge = app.states.try_get<Bridge>();
  if (!bridge) return;
  // Setting quitting first makes a concurrent bridge_set_running refuse, or discard the listener
  // it just opened.
  bridge->quitting.store(true, std::memory_order_release);
  std::unique_ptr<Listener> taken;
  {
    std::lock_guard lock(bridge->listener_mutex);
    taken = std::move(bridge->listener);
  }
  bridge_listener_stop(std::move(taken));
  // Waiting jobs are failed only after the listener is stopped; usage is drained last, on this
  // thread.
  bridge->queue->fail_waiting_jobs();
  bridge_cancel_worker_close(*bridge);
  if (bridge->flush_usage) bridge->flush_usage();
}

// The idle close is cancelled by moving the generation on: a timer of an older generation does nothing.
void bridge_cancel_worker_close(Bridge& bridge) {
  // Any timer holding an older generation now finds a mismatch and does nothing.
  bridge.worker_generation.fetch_add(1);
}

void bridge_arm_worker_close(host::App& app, Bridge& bridge) {
  bridge_cancel_worker_close(bridge);
  // A timer is armed only while the queue is idle; a busy queue just cancels.
  if (!bridge.queue->idle()) return;
  std::uint64_t generation = bridge.worker_generation.load();
  std::weak_ptr<Bridge> weak = app.states.try_get<Bridge>();
  host::App* handle = &app;
  // The timer posts to the main thread, which checks again that the Bridge exists, the generation
  // still matches and the queue is idle. For example, a timer armed at generation 5 finds 6 after
  // a job opened the worker, and leaves the window open.
  app.runtime.after(bridge.timings.worker_idle_close, [handle, weak, generation] {
    handle->main().post([handle, weak, generation] {
      auto b = weak.lock();
      if (!b || b->worker_generation.load() != generation || !b->queue->idle()) return;
      // The result of the close is discarded.
      if (handle->host.window("agent")) (void)handle->host.close("agent");
    });
  });
}

std::vector<Client> connected_clients(Bridge& bridge) {
  std::vector<ClientInfo> presence;
  {
    // listener_mutex is taken before registry_mutex. Consent is checked only after both locks are
    // released.
    std::lock_guard lock(bridge.listener_mutex);
    if (!bridge.listener) return {};
    auto& shared = *bridge.listener->shared;
    std::lock_guard registry(shared.registry_mutex);
    for (const auto& [n, entry] : shared.registry) {
      // Only presence (watch) entries whose hello was accepted count.
      if (entry.watch && entry.client) presence.push_back(*entry.client);
    }
  }
  std::vector<Client> out;
  for (const auto& info : presence) {
    if (consent_is_blocked(*bridge.consent, info)) continue;
    auto identity = consent_client_kind(info.client);
    bool seen = false;
    // Two sessions of the same client kind give a single entry, the first one seen.
    for (const auto& c : out) seen = seen || c.id == identity.id;
    if (!seen) out.push_back({identity.id, identity.name});
  }
  return out;
}

}  // namespace kestrovia::ai_bridge
