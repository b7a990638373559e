#include "host/gtk/loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace kestrovia::host::gtk {

namespace {

constexpr const char* kTarget = "kestrovia_lib::gtk";
// How long serve() waits for the fetch callback's responder before answering 504.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// Size of the buffer each streamed body is read into and sent from, one piece at a time.
constexpr std::size_t kChunk = 256 * 1024;

// Reason phrase for a status line; an unlisted status gets "OK" below 400 and "Error" from 400 up.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
  }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a peer that has gone away
// give an error instead of raising SIGPIPE. A send of 0 bytes counts as failure.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void send_status(int fd, int status) {
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason(status)));
}

// For the greeting's short answers on a socket that does not wait: what does not fit at once ends the
// connection.
bool send_now(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // True only when a single send took all the data; a partial send counts as failure.
    return n == static_cast<ssize_t>(data.size());
  }
}

void send_status_now(int fd, int status) {
  send_now(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason(status)));
}

// Compares in a time that depends only on the lengths, so that the answer's timing tells nothing of the secret.
bool same_secret(std::string_view given, std::string_view secret) {
  // A length mismatch marks the comparison failed at once, but the loop still visits every given
  // byte. The modulo keeps the index inside the secret, so a 3-byte given against a 2-byte secret
  // reads secret bytes 0, 1, 0.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    differ |= static_cast<unsigned char>(given[i] ^ secret[i % std::max<std::size_t>(secret.size(), 1)]);
  }
  return differ == 0;
}

// 32 random bytes as hex: fits a SOCKS5 password (at most 255 bytes) and a URL's user part as it stands.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom does not fail for a request this small once the system has started.
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Each byte becomes two lowercase hex digits, so 32 bytes give 64 characters.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// SOCKS5 (RFC 1928, with the user name and password of RFC 1929).
constexpr char kSocksVersion = 5;
constexpr char kMethodPassword = 2;
constexpr char kAuthVersion = 1;
constexpr char kCommandConnect = 1;
constexpr char kAddressDomain = 3;
constexpr char kReplyRefused = 2;  // "connection not allowed by ruleset"
constexpr char kReplyCommandNotSupported = 7;
constexpr char kReplyAddressNotSupported = 8;
constexpr std::string_view kHostSuffix = ".localhost";

// Ten bytes: version, reply code, a reserved zero, address type 1 (IPv4), then four address bytes
// and two port bytes, all zero.
std::string socks_reply(char code) { return std::string{kSocksVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool loopback_peer_is_same_user(int peer_port, int local_port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return false;
  // The row sought is the client's own socket, whose local end is the peer port and whose remote
  // end is this proxy's port. Ports are written as four uppercase hex digits, so 8080 becomes
  // "1F90".
  const std::string local = fmt::format("0100007F:{:04X}", peer_port);
  const std::string remote = fmt::format("0100007F:{:04X}", local_port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The owner's uid is the eighth column. A line that does not parse is skipped.
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local_address == local && remote_address == remote) return uid == ::geteuid();
  }
  // No matching row, or an unreadable table, counts as another user.
  return false;
}

// A connection still greeting or sending its head. `in` holds bytes not yet consumed by the
// current stage; `deadline` is set once, when the connection is accepted.
struct LoopbackProxy::Pending {
  enum class Stage { Greeting, Credential, Address, Head };
  int fd = -1;
  Stage stage = Stage::Greeting;
  std::string in;
  std::string scheme;
  std::chrono::steady_clock::time_point deadline;
};

// The user name is fixed; the password is drawn afresh for each proxy object, so a credential from
// another run fails.
LoopbackProxy::LoopbackProxy(Fetch fetch, std::set<std::string> schemes, std::chrono::milliseconds head_deadline)
    : fetch_(std::move(fetch)),
      schemes_(std::move(schemes)),
      head_deadline_(head_deadline),
      user_("kestrovia"),
      password_(random_hex(32)) {}

LoopbackProxy::~LoopbackProxy() {
  stop();
}

core::Result<int> LoopbackProxy::start() {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return core::fail(core::AppError::io_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return core::fail(core::AppError::io_errno(err));
  }
  port_ = static_cast<int>(ntohs(addr.sin_port));
  acceptor_ = std::thread([this] { accept_loop(); });
  return port_;
}

// Before start() the port is still 0.
std::string LoopbackProxy::proxy_url() const {
  return fmt::format("socks5://{}:{}@127.0.0.1:{}", user_, password_, port_);
}

void LoopbackProxy::stop() {
  // The exchange makes a second call a no-op, such as the destructor's after an explicit stop().
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char byte = 1;
    (void)::write(wake_[1], &byte, 1);
  }
  // The acceptor is joined before the list is touched, so it can no longer add connections while
  // they are being ended.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down unblocks answering threads waiting in send, so the joins below can
    // finish. Each thread closes its own descriptor.
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Caller holds `mutex_`. A thread sets `done` only after closing its socket, so joining it here
// waits at most for it to return.
void LoopbackProxy::reap_locked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

LoopbackProxy::Step LoopbackProxy::advance(Pending& p) const {
  using Stage = Pending::Stage;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p.in[i]); };
  // The loop runs the stages one after another, so a buffer holding several messages advances
  // through all of them in one call.
  for (;;) {
    switch (p.stage) {
      case Stage::Greeting: {
        if (p.in.size() < 2) return Step::More;
        if (p.in[0] != kSocksVersion) return Step::Drop;
        // byte(1) is the number of methods offered. For "05 02 00 02", end is 4 and the methods
        // are 00 and 02.
        const std::size_t end = 2 + byte(1);
        if (p.in.size() < end) return Step::More;
        // Only the user name and password method: a client without them gets no method at all.
        if (std::string_view(p.in).substr(2, end - 2).find(kMethodPassword) == std::string_view::npos) {
          // 0xff tells the client that none of its methods is acceptable.
          send_now(p.fd, std::string{kSocksVersion, static_cast<char>(0xff)});
          return Step::Drop;
        }
        if (!send_now(p.fd, std::string{kSocksVersion, kMethodPassword})) return Step::Drop;
        p.in.erase(0, end);
        p.stage = Stage::Credential;
        break;
      }
      case Stage::Credential: {
        if (p.in.size() < 2) return Step::More;
        if (p.in[0] != kAuthVersion) return Step::Drop;
        const std::size_t user_end = 2 + byte(1);
        if (p.in.size() < user_end + 1) return Step::More;
        // The layout is version, user length, user, password length, password. A 9-byte user gives
        // user_end 11; a 64-byte password at byte 11 gives end 76.
        const std::size_t end = user_end + 1 + byte(user_end);
        if (p.in.size() < end) return Step::More;
        std::string_view in(p.in);
        const bool user_ok = same_secret(in.substr(2, user_end - 2), user_);
        const bool password_ok = same_secret(in.substr(user_end + 1, end - user_end - 1), password_);
        if (!user_ok || !password_ok) {
          core::log_warn(kTarget, "media proxy: a connection without this run's credential was refused");
          // Status 1 reports failure and 0 reports success.
          send_now(p.fd, std::string{kAuthVersion, 1});
          return Step::Drop;
        }
        if (!send_now(p.fd, std::string{kAuthVersion, 0})) return Step::Drop;
        p.in.erase(0, end);
        p.stage = Stage::Address;
        break;
      }
      case Stage::Address: {
        if (p.in.size() < 5) return Step::More;
        if (p.in[0] != kSocksVersion) return Step::Drop;
        if (p.in[1] != kCommandConnect) {
          send_now(p.fd, socks_reply(kReplyCommandNotSupported));
          return Step::Drop;
        }
        // The web views pass host names on; an address would mean a host that is not one of ours.
        if (p.in[3] != kAddressDomain) {
          send_now(p.fd, socks_reply(kReplyAddressNotSupported));
          return Step::Drop;
        }
        // The layout is version, command, reserved, address type, host length, host, two port
        // bytes. "media.localhost" has 15 bytes, so host_end is 20 and 22 bytes are needed.
        const std::size_t host_end = 5 + byte(4);
        if (p.in.size() < host_end + 2) return Step::More;
        std::string_view host = std::string_view(p.in).substr(5, host_end - 5);
        const unsigned port = (byte(host_end) << 8) | byte(host_end + 1);
        std::string scheme;
        // "media.localhost" yields the scheme "media". A host without the suffix, or any port
        // other than 80, is refused.
        if (host.ends_with(kHostSuffix)) scheme = std::string(host.substr(0, host.size() - kHostSuffix.size()));
        if (port != 80 || !schemes_.contains(scheme)) {
          send_now(p.fd, socks_reply(kReplyRefused));
          return Step::Drop;
        }
        if (!send_now(p.fd, socks_reply(0))) return Step::Drop;
        p.scheme = std::move(scheme);
        // What stays in `in` is the start of the HTTP request head.
        p.in.erase(0, host_end + 2);
        p.stage = Stage::Head;
        break;
      }
      case Stage::Head: {
        const std::size_t end = p.in.find("\r\n\r\n");
        // The head is refused once it exceeds kMaxHead, whether its terminator has not come yet or
        // comes too late.
        if (end == std::string::npos ? p.in.size() > kMaxHead : end > kMaxHead) {
          send_status_now(p.fd, 400);
          return Step::Drop;
        }
        return end == std::string::npos ? Step::More : Step::Ready;
      }
    }
  }
}

// A connection whose head is complete is answered on a thread of its own, when one of the places is free.
void LoopbackProxy::answer(Pending& p) {
  std::lock_guard lock(mutex_);
  // Finished threads are reaped first, so their places count as free.
  reap_locked();
  if (connections_.size() >= kMaxConnections) {
    // The connection is closed here: from this point answer() owns the descriptor, and the
    // acceptor does not drop it.
    send_status_now(p.fd, 503);
    ::close(p.fd);
    return;
  }
  // The answer is written by a thread that may wait for the reader.
  int flags = ::fcntl(p.fd, F_GETFL);
  if (flags >= 0) ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
  auto connection = std::make_unique<Connection>();
  connection->fd = p.fd;
  connection->scheme = std::move(p.scheme);
  connection->head = std::move(p.in);
  Connection* c = connection.get();
  connections_.push_back(std::move(connection));
  // `c` stays valid for the thread because the list owns the object and erases it only after the
  // thread is joined, in reap_locked() or stop(). `done` is set after the close so that reaping
  // never frees a socket still in use.
  c->thread = std::thread([this, c] {
    serve(*c);
    ::close(c->fd);
    c->done = true;
  });
}

void LoopbackProxy::accept_loop() {
  using Clock = std::chrono::steady_clock;
  std::deque<Pending> pending;  // oldest first, so also in the order of their deadlines
  auto drop = [](Pending& p) { ::close(p.fd); };
  std::vector<pollfd> fds;
  for (;;) {
    // The listening socket is always index 0 and the wake pipe index 1. Pending connection i is at
    // 2 + i, which the loop below relies on.
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) {
      // Every deadline is the accept time plus the same head_deadline_, so the oldest connection's
      // deadline is the earliest. A deadline already past clamps to a zero timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping_) break;

    // What the waiting connections sent; each is taken as far as it goes.
    std::deque<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (fds[2 + i].revents != 0) {
        char chunk[4096];
        ssize_t n = ::recv(p.fd, chunk, sizeof(chunk), 0);
        // A spurious wake-up keeps the connection waiting. A recv of 0 means the peer closed, and
        // that connection is dropped.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          still.push_back(std::move(p));
          continue;
        }
        if (n <= 0) {
          drop(p);
          continue;
        }
        p.in.append(chunk, static_cast<std::size_t>(n));
        switch (advance(p)) {
          case Step::More: break;
          case Step::Drop: drop(p); continue;
          // On Ready, answer() now owns the descriptor, so the connection is neither dropped nor
          // kept waiting.
          case Step::Ready: answer(p); continue;
        }
      }
      // The whole greeting and head have one deadline: a client sending a byte now and then gains nothing.
      if (Clock::now() >= p.deadline) {
        drop(p);
        continue;
      }
      still.push_back(std::move(p));
    }
    pending.swap(still);

    if (fds[0].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: let the moment pass instead of spinning on the ready socket.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
      continue;
    }
    if (!loopback_peer_is_same_user(ntohs(peer.sin_port), port_)) {
      core::log_warn(kTarget, "media proxy: a connection of another user was refused");
      ::close(fd);
      continue;
    }
    // A new connection takes the place of the one that has waited longest: no number of silent
    // connections keeps a web view out for longer than the moment its own greeting takes.
    if (pending.size() >= kMaxPending) {
      drop(pending.front());
      pending.pop_front();
    }
    // The new connection goes to the back, which keeps the deque ordered by deadline.
    pending.push_back(Pending{fd, Pending::Stage::Greeting, {}, {}, Clock::now() + head_deadline_});
  }
  // Connections still greeting when the loop ends are closed.
  for (auto& p : pending) drop(p);
}

void LoopbackProxy::serve(Connection& connection) {
  const int fd = connection.fd;
  const std::string& head = connection.head;
  // The head always holds its terminator, since advance() returned Ready only then. The substring
  // leaves the terminator out.
  const std::size_t head_end = head.find("\r\n\r\n");
  std::istringstream lines(head.substr(0, head_end));
  std::string request_line;
  std::getline(lines, request_line);
  std::istringstream parts(request_line);
  std::string method, target, version;
  parts >> method >> target >> version;
  // A HEAD request is fetched as a GET; only the body is left out of the answer.
  if (method != "GET" && method != "HEAD") return send_status(fd, 405);

  // The path on the scheme's host the connection asked for; the absolute form only for that same host.
  const std::string absolute = "http://" + connection.scheme + std::string(kHostSuffix);
  std::string path;
  if (target.starts_with('/')) {
    path = target;
  } else if (target.starts_with(absolute) && (target.size() == absolute.size() || target[absolute.size()] == '/')) {
    path = target.size() == absolute.size() ? "/" : target.substr(absolute.size());
  } else {
    return send_status(fd, 400);
  }

  HttpRequest request;
  request.method = "GET";
  request.url = connection.scheme + "://localhost" + path;
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(std::string_view(line).substr(0, colon));
    std::string key = lower(name);
    // Only these four headers reach the handler, under their names as sent. trim removes the '\r'
    // getline leaves at each line's end.
    if (key == "range" || key == "if-range" || key == "origin" || key == "accept") {
      request.headers.emplace_back(name, trim(std::string_view(line).substr(colon + 1)));
    }
  }

  auto answer = std::make_shared<std::promise<HttpResponse>>();
  auto future = answer->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The responder may be called more than once, or after the timeout. The flag lets only the first
  // call set the promise, and the shared pointers keep the promise alive for a late call.
  fetch_(std::move(request), [answer, once](HttpResponse response) {
    if (!once->exchange(true)) answer->set_value(std::move(response));
  });
  if (future.wait_for(kAnswerTimeout) != std::future_status::ready) return send_status(fd, 504);
  HttpResponse response = future.get();

  const std::uint64_t length = response.stream ? response.stream->size() : response.body.size();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& [name, value] : response.headers) {
    std::string key = lower(name);
    // The proxy writes its own length and connection headers. A value holding CR or LF would split
    // the head, so such headers are skipped.
    if (key == "content-length" || key == "connection" || key == "transfer-encoding") continue;
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", length);
  if (!send_all(fd, out) || method == "HEAD") return;
  if (!response.stream) {
    send_all(fd, response.body);
    return;
  }
  std::string buffer(kChunk, '\0');
  // Reading stops when the proxy is stopping, on a read error, at a read of 0 (the end of the
  // stream), or when a send fails.
  while (!stopping_) {
    auto read = response.stream->read(buffer.data(), buffer.size());
    if (!read) {
      core::log_warn(kTarget, "media proxy: {}", read.error().message);
      return;
    }
    if (*read == 0 || !send_all(fd, std::string_view(buffer.data(), *read))) return;
  }
}

}  // namespace kestrovia::host::gtk
