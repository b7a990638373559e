#include "oauth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "host/url.h"

namespace kestrovia::oauth {

namespace {

constexpr std::string_view kLogTarget = "kestrovia_lib::oauth";
// Connections read at once; more wait in the listening sockets' backlog.
constexpr size_t kMaxConnections = 64;

std::string system_message(int err) {
  return std::strerror(err);
}

std::string in_use_sentence(std::uint16_t port) {
  return fmt::format("port {} is in use by another app, so the sign-in cannot come back", port);
}

// A bound, listening socket or the errno of the failing call.
std::expected<int, int> listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // A fixed port must be usable again at once after an earlier sign-in closed its connection (TIME_WAIT);
  // on Linux this still refuses a port that another socket listens on.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The answers are a few kilobytes, which a new connection's send buffer takes whole: a peer that does not
// read gets what fits and no more, so it holds nobody up.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One end of a TCP socket in the notation of /proc/net/tcp and tcp6: the address as the kernel prints it
// (each 32-bit word of it in memory order, as %08X) and the port in hex.
std::optional<std::string> table_end(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::uint32_t word = 0;
    std::memcpy(&word, &a.sin_addr, sizeof word);
    return fmt::format("{:08X}:{:04X}", word, ntohs(a.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::string out;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, reinterpret_cast<const char*>(&a.sin6_addr) + i * 4, sizeof word);
      out += fmt::format("{:08X}", word);
    }
    return out + fmt::format(":{:04X}", ntohs(a.sin6_port));
  }
  return std::nullopt;
}

// The user of the process at the other end of an accepted loopback connection. TCP carries no credentials
// (SO_PEERCRED is for Unix sockets), but the kernel's table of this network's sockets names each socket's
// owner: the peer's socket is the one whose local end is our remote end and whose remote end is ours.
std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return std::nullopt;
  }
  auto ours = table_end(local);
  auto theirs = table_end(remote);
  if (!ours || !theirs) return std::nullopt;
  const char* table_path = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table_path);
  if (!in) return std::nullopt;
  std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return tcp_socket_owner(table, *theirs, *ours);
}

std::string response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

struct Handled {
  bool ends = false;
  std::string target;
};

// Answers a request head that has come whole (or as much of it as came before the connection ended).
Handled answer_head(int fd, std::string_view head, std::string_view expected_state) {
  std::string text = utf8_lossy(head);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }

  auto not_found = [&] {
    send_all(fd, response("404 Not Found", ""));
    return Handled{};
  };
  if (words.size() < 2 || words[0] != "GET") return not_found();
  const std::string target(words[1]);
  auto url = host::parse_url("http://loopback" + target);
  if (!target.starts_with('/') || !url || url->path != "/") return not_found();
  auto pairs = parse_query_pairs(url->query.value_or(""));
  bool has_code_or_error = false;
  int states = 0;
  bool state_matches = false;
  for (const auto& [name, value] : pairs) {
    if (name == "code" || name == "error") has_code_or_error = true;
    if (name == "state") {
      ++states;
      state_matches = value == expected_state;
    }
  }
  if (!has_code_or_error) return not_found();
  if (states != 1 || !state_matches) {
    send_all(fd,
             response("400 Bad Request", redirect_page("Not accepted", "This sign-in was not started by Kestrovia.")));
    return Handled{};
  }
  if (target.find("error=") != std::string::npos) {
    send_all(fd, response("200 OK", redirect_page("Not connected",
                                                  "The connection was not approved. You can close this tab and "
                                                  "return to Kestrovia.")));
  } else {
    send_all(fd, response("200 OK", redirect_page("Connected", "You can close this tab and return to Kestrovia.")));
  }
  return Handled{true, target};
}

}  // namespace

CancelFlag oauth_replace_pending(OAuthState& state) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state.mutex);
  if (state.pending) state.pending->store(true);
  state.pending = flag;
  return flag;
}

ListenSockets& ListenSockets::operator=(ListenSockets&& other) noexcept {
  if (this != &other) {
    close();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

void ListenSockets::close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

core::Result<std::uint16_t> ListenSockets::port() const {
  if (fds_.empty()) return std::unexpected(core::AppError::io("no listening socket"));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fds_.front(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(core::AppError::io(system_message(errno)));
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

core::Result<ListenSockets> oauth_listen_loopback(std::uint16_t port, std::string_view host) {
  auto v4 = listen_on(AF_INET, port);
  if (!v4) {
    if (v4.error() == EADDRINUSE) return std::unexpected(core::AppError::invalid(in_use_sentence(port)));
    return std::unexpected(core::AppError::io(system_message(v4.error())));
  }
  ListenSockets sockets({*v4});
  auto bound = sockets.port();
  if (!bound) return std::unexpected(bound.error());
  if (host == "localhost") {
    auto v6 = listen_on(AF_INET6, *bound);
    if (v6) {
      sockets.add(*v6);
    } else if (v6.error() == EADDRINUSE) {
      // Another program holds ::1 on this port: a browser that resolves localhost there would hand it the
      // sign-in code.
      return std::unexpected(core::AppError::invalid(in_use_sentence(port == 0 ? *bound : port)));
    }
  }
  for (int fd : sockets.fds()) {
    if (!set_nonblocking(fd, true)) return std::unexpected(core::AppError::io(system_message(errno)));
  }
  return sockets;
}

std::optional<uid_t> tcp_socket_owner(std::string_view table, std::string_view local, std::string_view remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", a heading line first.
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size() && fields.size() < 8) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      if (end > pos) fields.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    if (fields.size() < 8 || fields[1] != local || fields[2] != remote) continue;
    uid_t uid = 0;
    auto [end, err] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (err != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> oauth_serve_redirect(const ListenSockets& sockets,
                                                             std::string_view expected_state, const CancelFlag& cancel,
                                                             ServeTimings timings) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timings.deadline;
  // Connections are served side by side, each within its own time for the whole request head, so a
  // connection that says nothing holds up neither the browser's redirect nor anything else.
  struct Connection {
    int fd;
    std::string head;
    Clock::time_point deadline;
  };
  std::vector<Connection> connections;
  struct Closer {
    std::vector<Connection>& list;
    ~Closer() {
      for (auto& c : list) ::close(c.fd);
    }
  } closer{connections};
  std::vector<pollfd> fds;
  const uid_t me = ::geteuid();
  for (;;) {
    if (cancel && cancel->load()) return std::unexpected(std::string("the sign-in was replaced by another"));
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string("the sign-in was not finished in time"));
    std::erase_if(connections, [&](const Connection& c) {
      if (now < c.deadline) return false;
      ::close(c.fd);
      return true;
    });

    const bool accepting = connections.size() < kMaxConnections;
    fds.clear();
    for (int listener : sockets.fds()) fds.push_back({accepting ? listener : -1, POLLIN, 0});
    for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    // The flag is looked at every pass; the next deadline ends a wait too.
    auto wake = std::min(now + timings.pass_sleep, deadline);
    for (const auto& c : connections) wake = std::min(wake, c.deadline);
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait_ms, 0))) < 0 && errno != EINTR) {
      return std::unexpected(fmt::format("the sign-in could not be received: {}", system_message(errno)));
    }

    const size_t listeners = sockets.fds().size();
    for (size_t i = 0; i < connections.size(); ++i) {
      if (fds[listeners + i].revents == 0) continue;
      auto& c = connections[i];
      bool whole = false;
      char buffer[8192];
      for (;;) {
        if (c.head.size() >= sizeof buffer) {
          whole = true;
          break;
        }
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer - c.head.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          whole = true;
          break;
        }
        c.head.append(buffer, static_cast<size_t>(n));
        if (c.head.find("\r\n\r\n") != std::string::npos) {
          whole = true;
          break;
        }
      }
      if (!whole) continue;
      Handled handled = answer_head(c.fd, c.head, expected_state);
      ::close(c.fd);
      c.fd = -1;
      if (handled.ends) {
        std::erase_if(connections, [](const Connection& k) { return k.fd < 0; });
        return handled.target;
      }
    }
    std::erase_if(connections, [](const Connection& k) { return k.fd < 0; });

    for (size_t i = 0; accepting && i < listeners; ++i) {
      if (fds[i].revents == 0) continue;
      int fd;
      do {
        fd = ::accept4(sockets.fds()[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          core::log_warn(kLogTarget, "oauth: a connection failed: {}", system_message(errno));
        continue;
      }
      // The loopback is open to every user of the machine: only this user's programs (the browser) may
      // hand over a sign-in or keep a connection.
      auto uid = loopback_peer_uid(fd);
      if (!uid || *uid != me) {
        core::log_warn(kLogTarget, "oauth: closed a connection of user {}", uid ? std::to_string(*uid) : "unknown");
        ::close(fd);
        continue;
      }
      connections.push_back(Connection{fd, {}, Clock::now() + timings.receive_timeout});
    }
  }
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return host::percent_decode(plus);
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(piece), "");
    } else {
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::string redirect_page(std::string_view heading, std::string_view sentence) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestrovia \xE2\x80\x94 {}</title><style>"
      "body{{font:15px -apple-system,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0;"
      "color:#18181b;background:#fafafa}}@media(prefers-color-scheme:dark){{body{{color:#f4f4f5;background:#09090b}}"
      "}}main{{text-align:center}}h1{{font-size:20px;margin:0 0 8px}}</style></head><body><main><h1>{}</h1><p>{}"
      "</p></main></body></html>",
      heading, heading, sentence);
}

}  // namespace kestrovia::oauth
