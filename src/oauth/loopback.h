#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

// The native half of a browser sign-in: listening sockets on the loopback and a tiny HTTP server that
// waits for the provider's redirect. Shared by the generic sign-in commands and the Facebook login.
namespace kestrovia::oauth {

// Set (never cleared) when a newer sign-in replaces the waiting one.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The pending sign-in of the generic flow; at most one waits at a time.
struct OAuthState {
  std::mutex mutex;
  CancelFlag pending;
};

// A new flag that is now the pending one; the flag it replaces is set.
CancelFlag oauth_replace_pending(OAuthState& state);

// One or two non-blocking listening sockets (IPv4 first), closed when the object goes.
class ListenSockets {
 public:
  ListenSockets() = default;
  explicit ListenSockets(std::vector<int> fds) : fds_(std::move(fds)) {}
  ListenSockets(ListenSockets&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  ListenSockets& operator=(ListenSockets&& other) noexcept;
  ListenSockets(const ListenSockets&) = delete;
  ListenSockets& operator=(const ListenSockets&) = delete;
  ~ListenSockets() { close(); }

  const std::vector<int>& fds() const { return fds_; }
  // Takes ownership of one more socket.
  void add(int fd) { fds_.push_back(fd); }
  // The local port of the first socket.
  core::Result<std::uint16_t> port() const;
  void close();

 private:
  std::vector<int> fds_;
};

// Opens the sockets the redirect address needs: 127.0.0.1 on `port` (0: a free port chosen by the
// system), and for the host "localhost" also ::1 on the same port, since a browser may resolve that name
// to either. A port taken on any address the redirect can reach is refused, so another program never
// receives the sign-in code. A system without IPv6 only listens on IPv4.
core::Result<ListenSockets> oauth_listen_loopback(std::uint16_t port, std::string_view host = "localhost");

struct ServeTimings {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds pass_sleep{50};       // at most between two looks at the cancel flag
  std::chrono::milliseconds receive_timeout{5000};  // for a connection's whole request head
};

// Serves the sockets until one redirect to "/" carries a code or an error and exactly the expected state;
// answers the browser with a short page and returns that request's target ("/?code=...&state=..."). Other
// requests are answered (404 or 400) and the wait goes on. Connections are served side by side; those of
// another user are closed unanswered, and one whose head has not come whole in time is closed. The error
// is a sentence. Blocks its thread.
std::expected<std::string, std::string> oauth_serve_redirect(const ListenSockets& sockets,
                                                             std::string_view expected_state, const CancelFlag& cancel,
                                                             ServeTimings timings = {});

// The owner of the TCP socket whose ends are `local` and `remote`, read from a table in the form of
// /proc/net/tcp or /proc/net/tcp6 (the ends in its notation: "0100007F:1F90"); none when no row has them.
std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view local, std::string_view remote);

// application/x-www-form-urlencoded pairs of a query, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// The whole page sent to the browser for a heading and a sentence.
std::string redirect_page(std::string_view heading, std::string_view sentence);

}  // namespace kestrovia::oauth
