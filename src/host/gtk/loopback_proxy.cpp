#include "host/gtk/loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/log.h"

namespace kestrovia::host::gtk {

namespace {

constexpr const char* kTarget = "kestrovia_lib::gtk";
constexpr int kReadTimeoutMs = 10000;
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
constexpr std::size_t kChunk = 256 * 1024;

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
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
  }
}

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
  const std::string local = fmt::format("0100007F:{:04X}", peer_port);
  const std::string remote = fmt::format("0100007F:{:04X}", local_port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local_address == local && remote_address == remote) return uid == ::geteuid();
  }
  return false;
}

LoopbackProxy::LoopbackProxy(Fetch fetch, std::set<std::string> schemes)
    : fetch_(std::move(fetch)), schemes_(std::move(schemes)) {}

LoopbackProxy::~LoopbackProxy() {
  stop();
}

core::Result<int> LoopbackProxy::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return core::fail(core::AppError::io_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return core::fail(core::AppError::io_errno(err));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  return static_cast<int>(ntohs(addr.sin_port));
}

void LoopbackProxy::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char byte = 1;
    (void)::write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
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

void LoopbackProxy::accept_loop() {
  sockaddr_in own{};
  socklen_t own_length = sizeof(own);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&own), &own_length);
  const int own_port = ntohs(own.sin_port);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let the moment pass instead of spinning on the ready socket.
      if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
      continue;
    }
    if (!loopback_peer_is_same_user(ntohs(peer.sin_port), own_port)) {
      core::log_warn(kTarget, "media proxy: a connection of another user was refused");
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    reap_locked();
    if (connections_.size() >= kMaxConnections) {
      send_status(fd, 503);
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    c->thread = std::thread([this, c] {
      serve(*c);
      ::close(c->fd);
      c->done = true;
    });
  }
}

void LoopbackProxy::serve(Connection& connection) {
  const int fd = connection.fd;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return send_status(fd, 400);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head_end > kMaxHead) return send_status(fd, 400);
  std::istringstream lines(head.substr(0, head_end));
  std::string request_line;
  std::getline(lines, request_line);
  std::istringstream parts(request_line);
  std::string method, target, version;
  parts >> method >> target >> version;
  if (method != "GET" && method != "HEAD") return send_status(fd, 405);

  // Only the proxy form of a scheme's host: "http://media.localhost/<path>".
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHostSuffix = ".localhost";
  if (!target.starts_with(kHttp)) return send_status(fd, 400);
  std::string_view rest = std::string_view(target).substr(kHttp.size());
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.ends_with(kHostSuffix)) return send_status(fd, 502);
  std::string scheme(host.substr(0, host.size() - kHostSuffix.size()));
  if (!schemes_.contains(scheme)) return send_status(fd, 502);

  HttpRequest request;
  request.method = "GET";
  request.url = scheme + "://localhost" + std::string(slash == std::string_view::npos ? "/" : rest.substr(slash));
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(std::string_view(line).substr(0, colon));
    std::string key = lower(name);
    if (key == "range" || key == "if-range" || key == "origin" || key == "accept") {
      request.headers.emplace_back(name, trim(std::string_view(line).substr(colon + 1)));
    }
  }

  auto answer = std::make_shared<std::promise<HttpResponse>>();
  auto future = answer->get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  fetch_(std::move(request), [answer, once](HttpResponse response) {
    if (!once->exchange(true)) answer->set_value(std::move(response));
  });
  if (future.wait_for(kAnswerTimeout) != std::future_status::ready) return send_status(fd, 504);
  HttpResponse response = future.get();

  const std::uint64_t length = response.stream ? response.stream->size() : response.body.size();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& [name, value] : response.headers) {
    std::string key = lower(name);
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
