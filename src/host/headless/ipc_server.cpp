#include "host/headless/ipc_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::host {

namespace {

constexpr const char* kTarget = "kestrovia_lib::ipc";
constexpr time_t kSendTimeoutSeconds = 5;

Json headers_json(const Headers& headers) {
  Json out = Json::object();
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

Headers headers_from(const Json& value) {
  Headers out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

bool socket_listening(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return listening;
}

// A text member, `fallback` when absent; nullopt when present but not a text (Json::value would throw,
// and a client's line must never end the process).
std::optional<std::string> text_member(const Json& m, const char* key, std::string fallback) {
  auto it = m.find(key);
  if (it == m.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A streamed body goes out as {"id","status","headers","stream":true}, then {"id","chunk":BASE64} per
// piece of at most kStreamChunkBytes, then {"id","end":true} (with "error" when a read failed after the
// head had gone out). Each is one line written on its own, so events and other answers may come
// between them; a body of gigabytes never has to fit in one line or in memory.
constexpr size_t kStreamChunkBytes = 1024 * 1024;

void write_streamed(const Json& id, const HttpResponse& response, const IpcServer::LineWriter& write) {
  auto& source = *response.stream;
  Json head = {{"id", id}, {"status", response.status}, {"headers", headers_json(response.headers)}, {"stream", true}};
  if (!write(head.dump())) return;
  // Base64 needs no JSON escaping, so chunk lines are assembled directly rather than through a Json value.
  const std::string chunk_prefix = R"({"id":)" + id.dump() + R"(,"chunk":")";
  std::string buffer(kStreamChunkBytes, '\0');
  std::optional<std::string> error;
  bool ended = false;
  while (!ended && !error) {
    size_t filled = 0;
    while (filled < buffer.size()) {
      auto n = source.read(buffer.data() + filled, buffer.size() - filled);
      if (!n) {
        error = n.error().message;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled > 0) {
      std::string line = chunk_prefix;
      line += core::base64_encode(std::string_view(buffer.data(), filled));
      line += "\"}";
      if (!write(std::move(line))) return;
    }
  }
  Json end = {{"id", id}, {"end", true}};
  if (error) end["error"] = *error;
  write(end.dump());
}

std::string answer_line(const Json& id, const Answer& answer) {
  Json out = {{"id", id}};
  if (!answer) {
    out["err"] = answer.error();
  } else if (const auto* bytes = std::get_if<Bytes>(&answer->value)) {
    out["bytes"] = core::base64_encode(*bytes);
  } else {
    out["ok"] = std::get<Json>(answer->value);
  }
  return out.dump();
}

}  // namespace

bool IpcServer::Client::write_line(std::string line) {
  // Checked under the lock: the descriptor is closed under the same lock, so a late answer of an
  // asynchronous command never reaches a closed (or reused) descriptor.
  std::lock_guard lock(write_mutex);
  if (!open.load()) return false;
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A client that stops reading would hold up every sender: after the send time-out it is cut off.
      open = false;
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

IpcServer::IpcServer(HeadlessHost& host) : host_(host) {}

IpcServer::~IpcServer() { stop(); }

core::VoidResult IpcServer::listen(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return core::fail(core::AppError::invalid(fmt::format("socket path too long: {}", path.string())));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a stale socket is replaced; any other file at the path, or a socket that a running copy
    // still listens on, is left alone.
    if (!S_ISSOCK(st.st_mode)) {
      return core::fail(core::AppError::invalid(fmt::format("not a socket: {}", path.string())));
    }
    if (socket_listening(path)) {
      return core::fail(core::AppError::invalid(fmt::format("socket already in use: {}", path.string())));
    }
    ::unlink(path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return core::fail(core::AppError::io_errno(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return core::fail(core::AppError::io_errno(err));
  }
  path_ = path;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return core::fail(core::AppError::io_errno(errno));

  listener_id_ = host_.add_event_listener([this](const std::string& label, const std::string& name, const Json& payload) {
    broadcast(Json{{"event", name}, {"label", label}, {"payload", payload}}.dump());
  });
  script_listener_id_ = host_.add_script_listener([this](const std::string& label, const std::string& script) {
    broadcast(Json{{"eval", script}, {"label", label}}.dump());
  });
  acceptor_ = std::thread([this] { accept_loop(); });
  core::log_info(kTarget, "ipc: listening on {}", path.string());
  return {};
}

void IpcServer::broadcast(const std::string& line) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : clients) c->write_line(line);
}

void IpcServer::accept_loop() {
  core::set_thread_name("ipc-accept");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval send_timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    auto client = std::make_shared<Client>();
    client->fd = fd;
    std::lock_guard lock(clients_mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    reap_finished_locked();
    clients_.push_back(client);
    client->reader = std::thread([this, client] { read_loop(client); });
  }
}

void IpcServer::read_loop(const std::shared_ptr<Client>& client) {
  core::set_thread_name("ipc-client");
  std::string buffer;
  char chunk[65536];
  LineWriter write = [client](std::string line) { return client->write_line(std::move(line)); };
  for (;;) {
    ssize_t n = ::read(client->fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (!line.empty()) handle_line(line, write);
    }
    buffer.erase(0, start);
  }
  client->open = false;
  client->finished = true;
}

void IpcServer::reap_finished_locked() {
  // Clients that have hung up keep their descriptor and thread until reaped, so a long run with many
  // short connections does not run out of either.
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto& c = *it;
    if (!c->finished.load()) {
      ++it;
      continue;
    }
    if (c->reader.joinable()) c->reader.join();
    {
      std::lock_guard lock(c->write_mutex);
      ::close(c->fd);
      c->fd = -1;
    }
    it = clients_.erase(it);
  }
}

void IpcServer::handle_line(std::string_view line, const LineWriter& write) {
  auto message = core::parse_json(line);
  if (!message || !message->is_object()) {
    write(Json{{"id", nullptr}, {"err", "malformed request: not a JSON object"}}.dump());
    return;
  }
  const Json& m = *message;
  Json id = m.value("id", Json(nullptr));
  std::string label = m.contains("label") && m["label"].is_string() ? m["label"].get<std::string>() : "";
  auto ok = [&](Json value) { write(Json{{"id", id}, {"ok", std::move(value)}}.dump()); };
  auto err = [&](Json value) { write(Json{{"id", id}, {"err", std::move(value)}}.dump()); };

  if (auto it = m.find("host"); it != m.end()) {
    std::string what = it->is_string() ? it->get<std::string>() : "";
    if (what == "windows") return ok(host_.windows_json());
    if (what == "navigate") {
      auto url = text_member(m, "url", "");
      if (!url) return err("malformed request: `url` is not a text");
      auto done = host_.page_navigate(label, *url);
      return done ? ok(nullptr) : err(done.error().message);
    }
    if (what == "close") {
      auto done = host_.close(label);
      return done ? ok(nullptr) : err(done.error().message);
    }
    if (what == "menus") return ok(host_.app_menu_json());
    if (what == "menu") {
      auto item = text_member(m, "item", "");
      if (!item) return err("malformed request: `item` is not a text");
      host_.choose_menu_item(*item);
      return ok(nullptr);
    }
    if (what == "reopen") {
      host_.reopen();
      return ok(nullptr);
    }
    if (what == "open-files") {
      auto urls = m.find("urls");
      if (urls == m.end() || !urls->is_array()) return err("malformed request: `urls` is not a list");
      std::vector<std::string> list;
      for (const auto& u : *urls) {
        if (!u.is_string()) return err("malformed request: `urls` is not a list of texts");
        list.push_back(u.get<std::string>());
      }
      host_.open_files(std::move(list));
      return ok(nullptr);
    }
    if (what == "move" || what == "resize") {
      const char* a = what == "move" ? "x" : "width";
      const char* b = what == "move" ? "y" : "height";
      if (!m.contains(a) || !m[a].is_number() || !m.contains(b) || !m[b].is_number()) {
        return err(fmt::format("malformed request: `{}` and `{}` must be numbers", a, b));
      }
      auto done = what == "move" ? host_.user_move(label, Position{m[a].get<double>(), m[b].get<double>()})
                                 : host_.user_resize(label, Size{m[a].get<double>(), m[b].get<double>()});
      return done ? ok(nullptr) : err(done.error().message);
    }
    if (what == "app") return ok(Json{{"dockVisible", host_.dock_visible()}});
    if (what == "key") {
      auto accelerator = text_member(m, "accelerator", "");
      if (!accelerator || accelerator->empty()) return err("malformed request: `accelerator` is not a key combination");
      auto pressed = m.find("pressed");
      if (pressed != m.end() && !pressed->is_boolean()) return err("malformed request: `pressed` is not a boolean");
      // Answers whether a global shortcut heard the key.
      return ok(host_.press_shortcut(*accelerator, pressed == m.end() || pressed->get<bool>()));
    }
    return err(fmt::format("unknown host request: {}", what));
  }

  if (auto it = m.find("fetch"); it != m.end() && it->is_string()) {
    HttpRequest request;
    request.url = it->get<std::string>();
    auto method = text_member(m, "method", "GET");
    if (!method) return err("malformed request: `method` is not a text");
    request.method = std::move(*method);
    request.headers = headers_from(m.value("headers", Json::object()));
    request.label = label;
    host_.fetch(std::move(request), [write, id](HttpResponse response) {
      if (response.stream) return write_streamed(id, response, write);
      write(Json{{"id", id},
                 {"status", response.status},
                 {"headers", headers_json(response.headers)},
                 {"body", core::base64_encode(response.body)}}
                .dump());
    });
    return;
  }

  if (auto it = m.find("shell"); it != m.end() && it->is_string()) {
    host_.shell_operation(label, it->get<std::string>(), m.value("args", Json::object()),
                          Responder([write, id](Answer answer) { write(answer_line(id, answer)); }));
    return;
  }

  if (auto it = m.find("cmd"); it != m.end() && it->is_string()) {
    PageCall call;
    call.command = it->get<std::string>();
    call.headers = headers_from(m.value("headers", Json::object()));
    if (auto body = m.find("body"); body != m.end()) {
      auto bytes = body->is_string() ? core::base64_decode(body->get<std::string>()) : std::nullopt;
      if (!bytes) return err("malformed request: `body` is not base64");
      call.payload = Bytes(std::move(*bytes));
    } else {
      call.payload = m.value("args", Json(nullptr));
    }
    call.responder = Responder([write, id](Answer answer) { write(answer_line(id, answer)); });
    host_.page_call(label, std::move(call));
    return;
  }
  err("malformed request: expected one of `cmd`, `fetch`, `shell` or `host`");
}

void IpcServer::stop() {
  if (!stopping_.exchange(true)) {
    if (listener_id_) host_.remove_event_listener(listener_id_);
    if (script_listener_id_) host_.remove_script_listener(script_listener_id_);
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(clients_mutex_);
      for (auto& c : clients_) {
        c->open = false;
        // Also wakes a send blocked on a client that does not read.
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    listen_fd_ = wake_[0] = wake_[1] = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A reader may be waiting for the main thread (a navigation or a close runs there). Joined from the
  // main thread it would wait for us forever; such readers are joined once the loop has ended.
  if (!host_.main_thread().on_main_thread()) join_clients();
}

void IpcServer::join_clients() {
  std::list<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  for (auto& c : clients) {
    if (c->reader.joinable()) c->reader.join();
    std::lock_guard lock(c->write_mutex);
    ::close(c->fd);
    c->fd = -1;
  }
}

}  // namespace kestrovia::host
