#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <sys/types.h>

#include "ai_bridge/consent.h"
#include "ai_bridge/job_queue.h"
#include "common/wire.h"
#include "core/app_error.h"
#include "core/json.h"

namespace kestrovia::host {
struct App;
}

// The application side of the assistant connection: the managed bridge state, its socket listener with
// one thread per connection, and the start, stop and quit of it.
namespace kestrovia::ai_bridge {

using namespace std::chrono_literals;

inline constexpr std::size_t kConnectionLimit = 16;
// Connections the listener holds without a slot: those whose hello has not arrived yet and those waiting for
// a slot. Past it the connection that has been silent longest is answered and closed.
inline constexpr std::size_t kPendingLimit = 64;
inline constexpr const char* kLogTarget = "kestrovia_lib::ai_bridge";

// Every wait of the bridge, so that tests can shorten them.
struct BridgeTimings {
  std::chrono::milliseconds receive_timeout = 15s;
  std::chrono::milliseconds send_timeout = 5s;
  // How long a connection whose hello has arrived waits for one of the 16 slots before it is closed unanswered.
  std::chrono::milliseconds slot_wait = 60s;
  // A job connection writes "Waiting for Kestrovia" after this long without a line.
  std::chrono::milliseconds progress_interval = 10s;
  // A job the worker page has not answered by then is failed, so that the queue moves on.
  std::chrono::milliseconds job_deadline = 10min;
  // publish_recording and publish_screenshot wait up to 15 minutes for the person to press Publish, then for the
  // studio to export the recording and queue the upload.
  std::chrono::milliseconds publish_job_deadline = 45min;
  std::chrono::milliseconds worker_idle_close = 60s;
  std::chrono::milliseconds dialog_timeout = 120s;
  std::chrono::milliseconds dialog_poll = 250ms;
};

struct AssistantRecording {
  std::string id;
  std::chrono::steady_clock::time_point started;
  bool camera = false;
};

struct RecordingSlot {
  std::mutex mutex;
  std::optional<AssistantRecording> recording;
};

using ToolCalledHook =
    std::function<void(const std::string& tool, const std::string& client, std::string_view outcome)>;
using StateChangeHook = std::function<void()>;
using HelloCheck = std::function<bool(const common::Hello&)>;
using PointerHintHook = std::function<std::expected<Json, Failure>(const ClientInfo&, const Json&)>;

// One admitted connection: the client once its hello was accepted, and a duplicate of its descriptor that
// lets Settings or the stop shut it down from another thread.
class ConnectionEntry {
 public:
  explicit ConnectionEntry(int end_fd) : end_fd_(end_fd) {}
  ConnectionEntry(ConnectionEntry&& other) noexcept;
  ConnectionEntry& operator=(ConnectionEntry&&) = delete;
  ~ConnectionEntry();
  void end() const;
  // Ends reading only: a connection that waits for a job's outcome can still write it before it closes.
  void end_reading() const;

  std::optional<ClientInfo> client;
  bool watch = false;

 private:
  int end_fd_;
};

struct ListenerShared {
  std::string version;
  std::shared_ptr<JobQueue> queue;
  ToolCalledHook tool_called;
  StateChangeHook state_changed;
  HelloCheck hello_check;
  PointerHintHook pointer_hint;
  BridgeTimings timings;
  std::atomic<std::uint64_t> next_connection{0};
  std::mutex registry_mutex;
  std::unordered_map<std::uint64_t, ConnectionEntry> registry;
  std::atomic<bool> stopping{false};
  // Written whenever a connection gives its slot back, so that the listener admits the next one waiting.
  int slot_freed = -1;
};

struct Listener {
  std::string path;
  std::shared_ptr<ListenerShared> shared;
  ino_t inode = 0;
  std::thread thread;
  int wake = -1;
};

struct ListenerConfig {
  std::string path;
  std::shared_ptr<JobQueue> queue;
  std::string version;
  ToolCalledHook tool_called;
  StateChangeHook state_changed;
  HelloCheck hello_check;
  PointerHintHook pointer_hint;
  BridgeTimings timings;
};

// Prepares the private socket folder and socket, then starts the accept thread. The errors carry the
// listener's sentences ("Another assistant bridge is listening", ...) or the system's text.
core::Result<std::unique_ptr<Listener>> bridge_listen(ListenerConfig config);
// Ends every connection, joins every thread and removes the socket file when it is still ours.
void bridge_listener_stop(std::unique_ptr<Listener> listener);

// What the listener read of a connection before handing it to its thread: the bytes so far (its hello
// line at least, unless the stream ended or failed first) and whether reading failed.
struct EarlyInput {
  std::string bytes;
  bool failed = false;
};

// Serves one connection until it is finished; owns `fd`. The slot is given back as soon as the last line is
// written, before the call is reported.
void bridge_serve_connection(int fd, std::uint64_t number, ListenerShared& shared, EarlyInput early = {});
// Removes the connection's registry entry (announcing the end of a presence connection) and tells the
// listener a slot is free.
void bridge_release_slot(ListenerShared& shared, std::uint64_t number);

// Whether a folder may hold the socket: a real directory (not a link) owned by this user.
bool private_folder(const std::string& folder);

// The managed state of the assistant bridge.
class Bridge {
 public:
  std::string version;
  std::optional<std::string> socket_path;
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<ConsentState> consent;
  std::shared_ptr<RecordingSlot> recording;
  BridgeTimings timings;

  ToolCalledHook tool_called;
  StateChangeHook state_changed;
  PointerHintHook pointer_hint;
  // Writes the tool calls reported but not yet handed to usage analytics; run at quit.
  std::function<void()> flush_usage;
  // Whether a path is one of the files the application exported or saved lately; set at start-up by the
  // library's export folder. Unset, no exported file passes the path check.
  std::function<bool(const std::filesystem::path&)> recently_saved;
  // Tells the person a copy was saved (title, the copy, the window it comes from); set at start-up with the
  // library's saved-file notice. Unset, a copy is saved without a notification.
  std::function<void(const std::string&, const std::filesystem::path&, const std::string&)> file_saved;
  // Registers an assistant's input picture or sound for the pages and answers its token; set at start-up by
  // the library's picked files. Unset, jobs that name such a file are refused.
  std::function<std::optional<std::tuple<std::string, std::string, std::string, std::uint64_t>>(
      const std::filesystem::path&)>
      register_picked;
  // Whether a scrolling capture runs; set at start-up by the scrolling capture. Unset, none runs.
  std::function<bool()> scroll_capture_running;

  std::mutex listener_mutex;
  std::unique_ptr<Listener> listener;

  std::atomic<std::uint64_t> worker_generation{0};
  std::atomic<bool> changing{false};
  std::atomic<bool> quitting{false};

  bool running() {
    std::lock_guard lock(listener_mutex);
    return listener != nullptr;
  }
};

// Builds the bridge state: the socket path, the allowed clients from the store, the queue and the hooks.
core::Result<std::shared_ptr<Bridge>> bridge_new(host::App& app);
// Starts the listener when AI Assistants is on; a listener that does not start is only logged.
core::VoidResult bridge_start_if_enabled(host::App& app);
core::VoidResult bridge_set_running(Bridge& bridge, bool on);
core::VoidResult bridge_save_setting(host::App& app, std::string_view key, bool value);
// The exit steps: quitting, the listener stopped, the waiting jobs failed, the idle close cancelled.
void bridge_quit(host::App& app);

void bridge_cancel_worker_close(Bridge& bridge);
void bridge_arm_worker_close(host::App& app, Bridge& bridge);

// The clients connected now (presence connections of sessions that are not blocked), one per id.
std::vector<Client> connected_clients(Bridge& bridge);

}  // namespace kestrovia::ai_bridge
