#pragma once

#include <atomic>
#include <chrono>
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
// schemes. The web views reach such addresses through this proxy, a SOCKS5 proxy on a loopback port: it
// answers "http://<scheme>.localhost/<path>" of the schemes it is given by handing the request to that
// scheme's handler, and refuses everything else.
//
// Only the web views may use it: every connection must give the user name and password made for this run
// (the web views' network layer sends them with each connection; the proxy's address that carries them is
// never written anywhere), and connections of other users are refused at once. A connection has a deadline
// for its whole greeting and request head; until it has sent them it waits among a bounded number of such
// connections, the oldest dropped for a new one, and never takes the place of a connection being answered.
class LoopbackProxy {
 public:
  using Fetch = std::function<void(HttpRequest, HttpResponder)>;

  static constexpr std::size_t kMaxConnections = 32;  // being answered at once
  static constexpr std::size_t kMaxPending = 64;      // still greeting or sending their request head
  static constexpr std::size_t kMaxHead = 16 * 1024;
  static constexpr std::chrono::milliseconds kHeadDeadline{5000};

  LoopbackProxy(Fetch fetch, std::set<std::string> schemes, std::chrono::milliseconds head_deadline = kHeadDeadline);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // Listens on 127.0.0.1 and answers the port.
  core::Result<int> start();
  // Ends every connection and joins every thread.
  void stop();

  // "socks5://<user>:<password>@127.0.0.1:<port>", for the web views' proxy settings once started.
  std::string proxy_url() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  struct Connection {
    int fd = -1;
    std::string scheme;
    std::string head;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Pending;

  void accept_loop();
  // Takes a waiting connection through the greeting, the credential, the address it asks for and its
  // request head as far as what it sent goes: Ready once the head is complete, Drop when it is refused.
  enum class Step { More, Drop, Ready };
  Step advance(Pending& pending) const;
  void answer(Pending& pending);
  void serve(Connection& connection);
  void reap_locked();

  Fetch fetch_;
  std::set<std::string> schemes_;
  const std::chrono::milliseconds head_deadline_;
  const std::string user_;
  const std::string password_;
  int port_ = 0;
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
