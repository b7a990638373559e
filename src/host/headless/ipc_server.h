#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app_error.h"
#include "host/headless/headless_host.h"

namespace kestrovia::host {

// The headless host's outside surface: a Unix socket (mode 0600) on which each line a client sends is
// one JSON request and each line it receives is one answer or one event. See the README for the
// protocol. A fetch whose body is streamed is answered in several lines (a head, body chunks of at most
// 1 MiB, an end); other lines may come between them, never inside one.
class IpcServer {
 public:
  explicit IpcServer(HeadlessHost& host);
  ~IpcServer();

  core::VoidResult listen(const std::filesystem::path& path);
  void stop();

  // Takes one output line (without its newline); answers false once the client can take no more, so a
  // long answer stops early.
  using LineWriter = std::function<bool(std::string)>;

  // Handles one request line and hands each output line to `write` (used by tests in process too).
  void handle_line(std::string_view line, const LineWriter& write);

 private:
  struct Client {
    int fd = -1;
    std::mutex write_mutex;
    std::thread reader;
    std::atomic<bool> open{true};
    std::atomic<bool> finished{false};  // the reader has returned
    bool write_line(std::string line);
  };

  void accept_loop();
  void broadcast(const std::string& line);
  void read_loop(const std::shared_ptr<Client>& client);
  void join_clients();
  void reap_finished_locked();

  HeadlessHost& host_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex clients_mutex_;
  std::list<std::shared_ptr<Client>> clients_;
  int listener_id_ = 0;
  int script_listener_id_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrovia::host
