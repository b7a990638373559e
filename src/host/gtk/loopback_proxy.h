#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/app_error.h"
#include "host/http.h"

namespace kestrovia::host::gtk {

// WebKitGTK's media player does not load custom URI schemes, so a <video> takes its file from
// "http://media.localhost/...", the form the pages' security policy names for hosts without custom
// schemes. The web views use this proxy, on a loopback port, for plain-http requests: it answers the
// addresses "http://<scheme>.localhost/<path>" of the schemes it is given, by handing them to those schemes'
// handlers, and refuses everything else. Only processes of the same user may connect.
class LoopbackProxy {
 public:
  using Fetch = std::function<void(HttpRequest, HttpResponder)>;

  LoopbackProxy(Fetch fetch, std::set<std::string> schemes);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // Listens on 127.0.0.1 and answers the port.
  core::Result<int> start();
  // Ends every connection and joins every thread.
  void stop();

  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxHead = 16 * 1024;

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Connection& connection);
  void reap_locked();

  Fetch fetch_;
  std::set<std::string> schemes_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
};

// True when the TCP connection from 127.0.0.1:`peer_port` to `local_port` belongs to a process of the
// user running this one (read from the kernel's socket table).
bool loopback_peer_is_same_user(int peer_port, int local_port);

}  // namespace kestrovia::host::gtk
