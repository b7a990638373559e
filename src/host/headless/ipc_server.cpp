#include "host/headless/ipc_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::host {

namespace {

constexpr const char* kTarget = "kestrovia_lib::ipc";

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
// A client's next chunk is read only once its queue is below this, so a stream never runs ahead of
// what its reader takes.
constexpr size_t kStreamLowWaterBytes = 2 * kStreamChunkBytes;
constexpr size_t kMaxStreamsPerClient = 32;

std::string stream_head_line(const Json& id, const HttpResponse& response) {
  return core::dump_json(Json{{"id", id}, {"status", response.status}, {"headers", headers_json(response.headers)}, {"stream", true}});
}

// One streamed body being sent: each step reads up to one chunk and answers the lines it makes.
class StreamPump {
 public:
  StreamPump(const Json& id, std::shared_ptr<BodySource> source)
      : id_(id), chunk_prefix_(R"({"id":)" + core::dump_json(id) + R"(,"chunk":")"), source_(std::move(source)) {}

  bool finished() const { return finished_; }

  // The next chunk line, followed by the end line once the body is read through or cut short.
  void step(std::string& buffer, std::vector<std::string>& lines) {
    buffer.resize(kStreamChunkBytes);
    size_t filled = 0;
    std::optional<std::string> error;
    bool ended = false;
    while (filled < buffer.size()) {
      auto n = source_->read(buffer.data() + filled, buffer.size() - filled);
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
      // Base64 needs no JSON escaping, so chunk lines are assembled directly rather than through a Json value.
      std::string line = chunk_prefix_;
      line += core::base64_encode(std::string_view(buffer.data(), filled));
      line += "\"}";
      lines.push_back(std::move(line));
    }
    if (ended || error) {
      Json end = {{"id", id_}, {"end", true}};
      if (error) end["error"] = *error;
      lines.push_back(core::dump_json(end));
      finished_ = true;
      source_.reset();
    }
  }

 private:
  Json id_;
  std::string chunk_prefix_;
  std::shared_ptr<BodySource> source_;
  bool finished_ = false;
};

// The whole stream at once, for a caller without a queue of its own (tests in process): stops when
// the writer can take no more.
void write_streamed(const Json& id, const HttpResponse& response, const IpcServer::LineWriter& write) {
  if (!write(stream_head_line(id, response))) return;
  StreamPump pump(id, response.stream);
  std::string buffer;
  std::vector<std::string> lines;
  while (!pump.finished()) {
    lines.clear();
    pump.step(buffer, lines);
    for (auto& line : lines) {
      if (!write(std::move(line))) return;
    }
  }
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
  return core::dump_json(out);
}

}  // namespace

// The I/O thread's alarm clock: any thread that gives a client something to send, and a reader that
// ends, rings it. Shared with the clients, so a late answer after the server is gone rings a pipe that
// still exists instead of a closed (or reused) descriptor.
struct IpcServer::Waker {
  int fds[2] = {-1, -1};
  Waker() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Waker() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fds[0] >= 0; }
  void ring() const {
    char b = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] auto n = ::write(fds[1], &b, 1);
  }
  void drain() const {
    char sink[256];
    while (::read(fds[0], sink, sizeof(sink)) > 0) {
    }
  }
};

struct IpcServer::Client {
  int fd = -1;
  std::size_t max_backlog = kMaxBacklogBytes;
  std::shared_ptr<Waker> waker;
  std::thread reader;
  std::atomic<bool> finished{false};  // the reader has returned

  std::mutex mutex;  // guards everything below, and the descriptor's closing
  bool open = true;
  std::deque<std::string> out;  // lines with their newline, the front one partly sent
  size_t front_sent = 0;
  size_t queued = 0;  // bytes in `out` not yet sent
  std::deque<std::shared_ptr<StreamPump>> streams;
  size_t streams_in_step = 0;  // taken out of `streams` by the I/O thread for a read

  bool wants_output_locked() const { return open && (!out.empty() || !streams.empty()); }
  // What is still to be sent of the line at the front: the line in flight, always taken.
  size_t in_flight_locked() const { return out.empty() ? 0 : out.front().size() - front_sent; }

  // Drops what was waiting and ends the connection; the reader sees the end and finishes. The
  // descriptor itself is closed only when the client is reaped, so its number is not reused while a
  // reader may still read from it.
  void cut_off_locked() {
    if (!open) return;
    open = false;
    std::deque<std::string>().swap(out);
    streams.clear();
    queued = front_sent = 0;
    ::shutdown(fd, SHUT_RDWR);
  }

  // Sends what the socket takes now; false when the connection has failed.
  bool flush_locked() {
    while (!out.empty()) {
      const std::string& front = out.front();
      ssize_t n = ::send(fd, front.data() + front_sent, front.size() - front_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        cut_off_locked();
        return false;
      }
      front_sent += static_cast<size_t>(n);
      queued -= static_cast<size_t>(n);
      if (front_sent == front.size()) {
        out.pop_front();
        front_sent = 0;
      }
    }
    return true;
  }

  // Queues one line (and sends at once what the socket takes); never waits. A client that has fallen
  // too far behind is cut off instead.
  bool write_line(std::string line) {
    bool ring = false;
    {
      std::lock_guard lock(mutex);
      if (!open) return false;
      // The line being sent counts for nothing, however long: a client that reads a large answer while
      // events come has fallen behind only by what waits after it.
      if (const size_t behind = queued - in_flight_locked(); behind > max_backlog) {
        core::log_warn(kTarget, "ipc: a client fell behind by {} bytes and is cut off", behind);
        cut_off_locked();
        return false;
      }
      line.push_back('\n');
      const bool was_idle = !wants_output_locked();
      queued += line.size();
      out.push_back(std::move(line));
      if (!flush_locked()) return false;
      ring = was_idle && wants_output_locked();
    }
    if (ring) waker->ring();
    return true;
  }

  void add_stream(const Json& id, const HttpResponse& response) {
    if (!write_line(stream_head_line(id, response))) return;
    {
      std::lock_guard lock(mutex);
      if (!open) return;
      // Each body being streamed holds its file open until its client has read it, so a client that
      // asks for body after body and reads none cannot use up the process's descriptors.
      if (streams.size() + streams_in_step >= kMaxStreamsPerClient) {
        std::string end = core::dump_json(Json{{"id", id}, {"end", true}, {"error", "too many bodies streaming at once"}});
        end.push_back('\n');
        queued += end.size();
        out.push_back(std::move(end));
        flush_locked();
      } else {
        streams.push_back(std::make_shared<StreamPump>(id, response.stream));
      }
    }
    waker->ring();
  }
};

IpcServer::IpcServer(HostCore& host) : IpcServer(host, Limits{}) {}

IpcServer::IpcServer(HostCore& host, Limits limits)
    : host_(host), limits_(limits), max_clients_(limits.max_clients) {}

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
  waker_ = std::make_shared<Waker>();
  if (!waker_->ok()) return core::fail(core::AppError::io_errno(errno));
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return core::fail(core::AppError::io_errno(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 128) != 0) {
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return core::fail(core::AppError::io_errno(err));
  }
  path_ = path;
  // Each client holds a descriptor; a quarter of the limit leaves the rest to the files and captures
  // the application opens for them.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_clients_ = std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, limits_.max_clients);
  }

  listener_id_ = host_.add_event_listener([this](const std::string& label, const std::string& name, const Json& payload) {
    broadcast(core::dump_json(Json{{"event", name}, {"label", label}, {"payload", payload}}));
  });
  script_listener_id_ = host_.add_script_listener([this](const std::string& label, const std::string& script) {
    broadcast(core::dump_json(Json{{"eval", script}, {"label", label}}));
  });
  io_thread_ = std::thread([this] { io_loop(); });
  core::log_info(kTarget, "ipc: listening on {}", path.string());
  return {};
}

std::size_t IpcServer::client_count() {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

void IpcServer::broadcast(const std::string& line) {
  // A client that has connected but is still waiting in the listen queue would miss this line: a page that
  // connects and then asks for what waits (the worker asking for its next job) could see neither the event
  // nor, had it asked a moment earlier, the thing the event announces. Taking such clients in first makes
  // connecting the moment from which a page hears events.
  {
    std::lock_guard lock(accept_mutex_);
    if (!stopping_ && listen_fd_ >= 0 && std::chrono::steady_clock::now() >= accept_resume_) accept_ready();
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.assign(clients_.begin(), clients_.end());
  }
  for (const auto& c : clients) c->write_line(line);
}

void IpcServer::io_loop() {
  core::set_thread_name("ipc-io");
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Client>> polled;
  std::string buffer;
  std::vector<std::string> lines;
  while (!stopping_) {
    // A client that has gone gives its descriptor back, which may be what a paused accept waits for.
    const bool reaped = reap_finished();
    fds.clear();
    polled.clear();
    fds.push_back({waker_->fds[0], POLLIN, 0});
    const auto now = Clock::now();
    Clock::time_point resume;
    {
      std::lock_guard lock(accept_mutex_);
      if (reaped) accept_resume_ = now;
      resume = accept_resume_;
    }
    const bool accepting = now >= resume;
    if (accepting) fds.push_back({listen_fd_, POLLIN, 0});
    {
      std::lock_guard lock(clients_mutex_);
      for (const auto& c : clients_) {
        std::lock_guard client_lock(c->mutex);
        if (!c->wants_output_locked()) continue;
        fds.push_back({c->fd, POLLOUT, 0});
        polled.push_back(c);
      }
    }
    int timeout = -1;
    if (!accepting) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(resume - now).count();
      timeout = static_cast<int>(std::max<long long>(wait, 1));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      core::log_error(kTarget, "ipc: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents) waker_->drain();
    if (stopping_) return;
    size_t first_client = 1;
    if (accepting) {
      if (fds[1].revents) {
        std::lock_guard lock(accept_mutex_);
        accept_ready();
      }
      first_client = 2;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!fds[first_client + i].revents) continue;
      auto& c = *polled[i];
      std::unique_lock lock(c.mutex);
      if (!c.open || !c.flush_locked()) continue;
      // One chunk of one stream per round, streams taking turns: a client's other answers and every
      // other client's lines go out between chunks.
      if (c.queued >= kStreamLowWaterBytes || c.streams.empty()) continue;
      auto pump = std::move(c.streams.front());
      c.streams.pop_front();
      ++c.streams_in_step;
      lock.unlock();
      lines.clear();
      pump->step(buffer, lines);
      lock.lock();
      --c.streams_in_step;
      if (!c.open) continue;
      for (auto& line : lines) {
        line.push_back('\n');
        c.queued += line.size();
        c.out.push_back(std::move(line));
      }
      if (!pump->finished()) c.streams.push_back(std::move(pump));
      c.flush_locked();
    }
    // A finished stream's chunk buffer is not kept for an idle server.
    if (buffer.capacity() > 0 && polled.empty()) std::string().swap(buffer);
  }
}

void IpcServer::accept_ready() {
  using Clock = std::chrono::steady_clock;
  // A bounded batch per round, so a flood of connections cannot starve the clients' output.
  for (int batch = 0; batch < 64; ++batch) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // Out of descriptors or memory: the waiting connection stays queued, and polling the listener
      // again now would only report it again at once. Wait, longer each time, until a client leaves
      // or the pause ends.
      if (accept_backoff_.count() == 0) {
        core::log_warn(kTarget, "ipc: cannot accept a client: {}; waiting for descriptors to come free",
                       std::strerror(err));
      }
      accept_backoff_ = std::clamp(accept_backoff_ * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      accept_resume_ = Clock::now() + accept_backoff_;
      return;
    }
    if (accept_backoff_.count() != 0) {
      core::log_info(kTarget, "ipc: accepting clients again");
      accept_backoff_ = std::chrono::milliseconds(0);
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    client->max_backlog = limits_.max_backlog_bytes;
    client->waker = waker_;
    std::lock_guard lock(clients_mutex_);
    if (clients_.size() >= max_clients_) {
      auto line = core::dump_json(Json{{"id", nullptr}, {"err", fmt::format("too many clients: at most {} at once", max_clients_)}});
      line.push_back('\n');
      [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      auto now = Clock::now();
      if (now - last_refusal_log_ > std::chrono::seconds(10)) {
        core::log_warn(kTarget, "ipc: refusing clients beyond {}", max_clients_);
        last_refusal_log_ = now;
      }
      continue;
    }
    try {
      client->reader = std::thread([this, client] { read_loop(client); });
    } catch (const std::system_error& e) {
      core::log_warn(kTarget, "ipc: cannot serve a client: {}", e.what());
      ::close(fd);
      accept_backoff_ = std::clamp(accept_backoff_ * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      accept_resume_ = Clock::now() + accept_backoff_;
      return;
    }
    clients_.push_back(std::move(client));
  }
}

void IpcServer::read_loop(const std::shared_ptr<Client>& client) {
  core::set_thread_name("ipc-client");
  // Lines of up to a few MiB keep their buffer; after a larger one the memory goes back at once.
  constexpr size_t kKeptCapacity = 4 * 1024 * 1024;
  const size_t max_line = limits_.max_line_bytes;
  std::string buffer;
  bool held_much = false;
  char chunk[65536];
  LineWriter write = [client](std::string line) { return client->write_line(std::move(line)); };
  StreamSink stream = [client](const Json& id, HttpResponse response) { client->add_stream(id, response); };
  auto refuse_long_line = [&] {
    client->write_line(core::dump_json(Json{{"id", nullptr},
                            {"err", fmt::format("malformed request: a line may hold at most {} bytes; the connection "
                                                "is closed",
                                                max_line)}}));
    core::log_warn(kTarget, "ipc: a client sent a line longer than {} bytes and is cut off", max_line);
  };
  for (;;) {
    ssize_t n = ::read(client->fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t scan_from = buffer.size();
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    bool too_long = false;
    // Only the bytes just read are searched: a long line is scanned once, not once per read.
    for (size_t nl; (nl = buffer.find('\n', scan_from)) != std::string::npos; start = scan_from = nl + 1) {
      if (nl - start > max_line) {
        too_long = true;
        break;
      }
      std::string_view line(buffer.data() + start, nl - start);
      if (!line.empty() && !wait_released()) return;
      if (!line.empty()) dispatch_line(line, write, stream);
    }
    if (too_long || buffer.size() - start > max_line) {
      refuse_long_line();
      break;
    }
    buffer.erase(0, start);
    if (buffer.capacity() > kKeptCapacity) {
      held_much = true;
      if (buffer.size() <= kKeptCapacity / 2) buffer.shrink_to_fit();
    }
  }
  std::string().swap(buffer);
  // The allocator keeps freed blocks of a thread's arena for reuse; a line of hundreds of MiB should
  // not stay with the process once its client has gone.
  if (held_much) ::malloc_trim(0);
  {
    std::lock_guard lock(client->mutex);
    // What was answered before the end still goes out if the socket takes it.
    if (client->open) client->flush_locked();
    client->open = false;
    client->streams.clear();
    std::deque<std::string>().swap(client->out);
  }
  client->finished = true;
  client->waker->ring();
}

bool IpcServer::reap_finished() {
  // Clients that have hung up keep their descriptor and thread until reaped, so a long run with many
  // short connections does not run out of either.
  std::list<std::shared_ptr<Client>> done;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->reader.joinable()) c->reader.join();
    std::lock_guard lock(c->mutex);
    ::close(c->fd);
    c->fd = -1;
  }
  return !done.empty();
}

void IpcServer::handle_line(std::string_view line, const LineWriter& write) {
  dispatch_line(line, write, [write](const Json& id, HttpResponse response) { write_streamed(id, response, write); });
}

void IpcServer::dispatch_line(std::string_view line, const LineWriter& write, const StreamSink& stream) {
  auto message = core::read_json(line);
  if (!message && message.error().starts_with("nested deeper")) {
    write(core::dump_json(Json{{"id", nullptr}, {"err", fmt::format("malformed request: {}", message.error())}}));
    return;
  }
  if (!message || !message->is_object()) {
    write(core::dump_json(Json{{"id", nullptr}, {"err", "malformed request: not a JSON object"}}));
    return;
  }
  const Json& m = *message;
  Json id = m.value("id", Json(nullptr));
  std::string label = m.contains("label") && m["label"].is_string() ? m["label"].get<std::string>() : "";
  auto ok = [&](Json value) { write(core::dump_json(Json{{"id", id}, {"ok", std::move(value)}})); };
  auto err = [&](Json value) { write(core::dump_json(Json{{"id", id}, {"err", std::move(value)}})); };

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
      auto done = host_.front().close(label);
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
    if (what == "panel") {
      // The next open or save panel's answer: paths (or file URLs), one path, or null for cancel.
      auto answer = m.find("answer");
      host_.script_panel(answer == m.end() ? Json(nullptr) : *answer);
      return ok(nullptr);
    }
    if (what == "share") {
      auto choice = m.find("choose");
      host_.script_share(choice == m.end() ? Json(nullptr) : *choice);
      return ok(nullptr);
    }
    if (what == "panels") return ok(host_.panels_json());
    if (what == "shares") return ok(host_.shares_json());
    if (what == "clipboard") return ok(host_.clipboard_json());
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
    if (what == "tray") return ok(host_.status_item_json());
    if (what == "tray-menu") {
      auto item = text_member(m, "item", "");
      if (!item) return err("malformed request: `item` is not a text");
      auto done = host_.choose_status_menu_item(*item);
      return done ? ok(nullptr) : err(done.error().message);
    }
    if (what == "notifications") return ok(host_.notifications_json());
    if (what == "notification") {
      // The notification is named by `id`, the request's own id, which its answer carries back; a client
      // that numbers its requests names it under `notification` instead.
      auto id = text_member(m, m.contains("notification") ? "notification" : "id", "");
      if (!id) return err("malformed request: `id` is not a text");
      auto action = m.find("action");
      if (action != m.end() && !action->is_null() && !action->is_string()) {
        return err("malformed request: `action` is not a text or null");
      }
      std::optional<std::string> chosen;
      if (action != m.end() && action->is_string()) chosen = action->get<std::string>();
      auto done = host_.click_notification(*id, chosen);
      return done ? ok(nullptr) : err(done.error().message);
    }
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
    host_.fetch(std::move(request), [write, stream, id](HttpResponse response) {
      if (response.stream) return stream(id, std::move(response));
      write(core::dump_json(Json{{"id", id},
                 {"status", response.status},
                 {"headers", headers_json(response.headers)},
                 {"body", core::base64_encode(response.body)}}));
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

void IpcServer::hold_requests() {
  std::lock_guard lock(held_mutex_);
  held_ = true;
}

void IpcServer::release_requests() {
  {
    std::lock_guard lock(held_mutex_);
    held_ = false;
  }
  released_.notify_all();
}

bool IpcServer::wait_released() {
  if (!held_) return !stopping_;
  std::unique_lock lock(held_mutex_);
  released_.wait(lock, [this] { return !held_ || stopping_; });
  return !stopping_;
}

void IpcServer::stop() {
  if (!stopping_.exchange(true)) {
    {
      std::lock_guard lock(held_mutex_);
    }
    released_.notify_all();
    // A broadcast taking clients in finishes before they are cut off below; later ones see the stop.
    { std::lock_guard lock(accept_mutex_); }
    if (listener_id_) host_.remove_event_listener(listener_id_);
    if (script_listener_id_) host_.remove_script_listener(script_listener_id_);
    if (waker_) waker_->ring();
    if (io_thread_.joinable()) io_thread_.join();
    {
      std::lock_guard lock(clients_mutex_);
      for (auto& c : clients_) {
        std::lock_guard client_lock(c->mutex);
        // Also wakes the reader, blocked in its read.
        c->cut_off_locked();
      }
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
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
    std::lock_guard lock(c->mutex);
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
}

}  // namespace kestrovia::host
