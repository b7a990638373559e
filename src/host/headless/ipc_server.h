#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_error.h"
#include "host/host_core.h"

namespace kestrovia::host {

// The headless host's outside surface: a Unix socket (mode 0600) on which each line a client sends is
// one JSON request and each line it receives is one answer or one event. See the README for the
// protocol. A fetch whose body is streamed is answered in several lines (a head, body chunks of at most
// 1 MiB, an end); other lines may come between them, never inside one.
//
// Each client has a reader thread of its own; everything written to the clients goes out through one
// I/O thread that writes only what a socket takes without waiting, so a client that stops reading holds
// up nobody: it only fills its own bounded queue, and is cut off once that overflows.
class IpcServer {
 public:
  // The longest request line, its newline excluded: the largest raw body a page sends in one piece (a
  // video frame of 256 MiB and its 24-byte header) in base64, with room for the rest of the request.
  static constexpr std::size_t kMaxLineBytes = (268'435'480 + 2) / 3 * 4 + 1024 * 1024;
  // What a client may have waiting to be sent before it counts as fallen behind and is cut off. One
  // line is always taken whatever its size; this bounds what piles up behind it.
  static constexpr std::size_t kMaxBacklogBytes = 64 * 1024 * 1024;
  // Clients served at once; fewer when the descriptor limit is low.
  static constexpr std::size_t kMaxClients = 256;

  struct Limits {
    std::size_t max_line_bytes = kMaxLineBytes;
    std::size_t max_backlog_bytes = kMaxBacklogBytes;
    std::size_t max_clients = kMaxClients;
  };

  explicit IpcServer(HostCore& host);
  IpcServer(HostCore& host, Limits limits);
  ~IpcServer();

  core::VoidResult listen(const std::filesystem::path& path);
  void stop();

  // The socket may accept before the application has set itself up: from hold_requests() (called before
  // listen) until release_requests(), each client's requests wait, in order, so that none is answered
  // from a state that set-up has yet to make. Requests still waiting at stop() are dropped.
  void hold_requests();
  void release_requests();

  // Takes one output line (without its newline); answers false once the client can take no more, so a
  // long answer stops early.
  using LineWriter = std::function<bool(std::string)>;

  // Handles one request line and hands each output line to `write` (used by tests in process too).
  void handle_line(std::string_view line, const LineWriter& write);

  // How many clients are connected (for tests and diagnostics).
  std::size_t client_count();

 private:
  struct Client;
  struct Waker;
  // Sends a streamed response: the client's own queue when there is one, else line by line to `write`.
  using StreamSink = std::function<void(const Json& id, HttpResponse response)>;

  void dispatch_line(std::string_view line, const LineWriter& write, const StreamSink& stream);
  void io_loop();
  void accept_ready();
  void broadcast(const std::string& line);
  void read_loop(const std::shared_ptr<Client>& client);
  bool reap_finished();
  void join_clients();

  HostCore& host_;
  Limits limits_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::shared_ptr<Waker> waker_;
  std::thread io_thread_;
  std::mutex clients_mutex_;
  std::list<std::shared_ptr<Client>> clients_;
  std::size_t max_clients_ = kMaxClients;
  int listener_id_ = 0;
  int script_listener_id_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex held_mutex_;
  std::condition_variable released_;
  std::atomic<bool> held_{false};
  // Waits while requests are held; false once the server stops.
  bool wait_released();
  // Accepting pauses while descriptors have run out. Guarded by accept_mutex_: the I/O thread accepts, and so
  // does a broadcast, so that a client whose connect() has returned hears every event sent after it.
  std::mutex accept_mutex_;
  std::chrono::milliseconds accept_backoff_{0};
  std::chrono::steady_clock::time_point accept_resume_{};
  std::chrono::steady_clock::time_point last_refusal_log_{};
};

}  // namespace kestrovia::host
