/*
 * Test doubles for both sides of kestrovia-mcp. FakeApp listens on a Unix socket in the
 * application's place: an acceptor thread gives each connection a thread of its own, which reads a
 * hello line and answers it, then either holds a presence (watch) connection open until it closes
 * or reads one job line and hands it to the job handler; each connection is recorded in seen_
 * under mutex_ and announced through changed_. McpSession runs mcp::serve on a thread over socket
 * pairs and speaks newline-ended JSON-RPC to it, while McpInstall lays out a program folder, data
 * and temporary folders and options under one root.
 */
#include "mcp/mcp_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "common/socket_path.h"
#include "mcp/server.h"

namespace kestrovia::testing {

namespace {

// True only when poll reports an event in time; a timeout (0) or an error (-1) gives false. A
// hung-up peer counts as an event, and the read that follows then returns 0.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

// buffer_ keeps whatever follows the first newline for the next call, so two lines arriving in one
// read are returned one after the other. The deadline covers the whole call, not each read; on
// timeout, end of stream or a read error the result is nullopt and an unended tail stays in
// buffer_.
std::optional<std::string> FakeConnection::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Rounded down to whole milliseconds: with 0.4 ms left this is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, n);
  }
}

// Loops because send may take only part of the text; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and on any error or zero the rest is dropped without notice.
void FakeConnection::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(n);
  }
}

// Drains and discards whatever arrives; true once the peer closes (or a read fails), false when
// the timeout passes first.
bool FakeConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return true;
  }
}

// The socket's folder is created and given folder_mode, so a test can present a folder with other
// permissions; a leftover socket file is removed because bind fails on an existing path.
FakeApp::FakeApp(std::string socket_path, mode_t folder_mode) : path_(std::move(socket_path)) {
  std::filesystem::path folder = common::socket_folder(path_);
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), folder_mode);
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  // On failure the constructor throws before the wake pipe and the acceptor thread exist.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(fmt::format("cannot listen on {}", path_));
  }
  ::pipe2(wake_, O_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters: the flag and a wake byte end accept_loop, which appends to threads_, so it is
// joined first; shutting down presence sockets ends their wait_closed so those threads can be
// joined; job threads end on their own after one job.
FakeApp::~FakeApp() {
  stopping_ = true;
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : presence_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

// A handler that answers every job with one encoded result carrying the job's id, the given result
// and the optional image.
FakeApp::JobHandler FakeApp::answer(Json result, std::optional<std::string> image) {
  return [result = std::move(result), image = std::move(image)](FakeConnection& c, const common::Job& job) {
    c.write(*common::encode_result(job.id, image, result));
  };
}

// An interrupted or failed poll is simply retried. Each connection's thread is stored under mutex_
// so the destructor can join them all.
void FakeApp::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Taken by serve when a connection starts: connections already being served keep the handler they
// copied.
void FakeApp::answer_jobs(JobHandler handler) {
  std::lock_guard lock(mutex_);
  on_job_ = std::move(handler);
}

// With a reply set, each hello gets this line instead of the default and no job is read
// afterwards.
void FakeApp::reply_to_hello(std::optional<std::string> line) {
  std::lock_guard lock(mutex_);
  hello_reply_ = std::move(line);
}

// Both settings are copied under the lock, so a test changing them mid-connection does not affect
// this one.
void FakeApp::serve(int fd) {
  JobHandler on_job;
  std::optional<std::string> hello_reply;
  {
    std::lock_guard lock(mutex_);
    on_job = on_job_;
    hello_reply = hello_reply_;
  }
  FakeConnection c(fd);
  SeenConnection seen;
  auto hello_line = c.read_line();
  bool presence = false;
  if (hello_line) {
    seen.hello_line = *hello_line;
    if (auto hello = common::read_hello(*hello_line)) seen.hello = *hello;
    // A connection is presence only when its hello asks to watch and no custom hello reply is set.
    presence = seen.hello && seen.hello->watch && !hello_reply;
    // A presence connection is noted before it is answered: once its opener has the answer, a test sees it.
    if (presence) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        presence_fds_.push_back(fd);
      }
      changed_.notify_all();
    }
    if (hello_reply) {
      c.write(*hello_reply);
    } else {
      // The default reply carries the current bridge protocol version, so kestrovia-mcp meets a
      // matching application.
      c.write(*common::encode_hello_reply({common::kBridgeProtocolVersion, true, "9.9.9", std::nullopt}));
    }
  }
  // A presence connection is recorded once, above, and not counted in jobs_done_; its descriptor
  // is closed here only after the peer closes or drop_presence shuts it down.
  if (presence) {
    c.wait_closed(std::chrono::hours(1));
    std::lock_guard lock(mutex_);
    std::erase(presence_fds_, fd);
    ::close(fd);
    return;
  }
  // Without a hello line (closed or timed out) or with a custom hello reply, no job is read, yet
  // the connection is still recorded and counted below.
  if (hello_line && !hello_reply) {
    if (auto job_line = c.read_line()) {
      seen.job_line = *job_line;
      if (auto job = common::read_job(*job_line)) {
        seen.job = *job;
        // An id that is empty or longer than 80 characters (81, say) is refused; any other job
        // goes to the handler, and with no handler it is read but left unanswered.
        if (job->id.empty() || job->id.size() > 80) {
          // The application's own refusal of an id it does not take.
          c.write(*common::encode_error(
              job->id, common::Failure{common::FailureKind::Invalid, "Unknown tool or invalid arguments."}));
        } else if (on_job) {
          on_job(c, *job);
        }
      }
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    // Counts every connection that was not presence, whether or not it carried a job.
    ++jobs_done_;
  }
  changed_.notify_all();
}

std::vector<SeenConnection> FakeApp::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

int FakeApp::presence_hellos() {
  std::lock_guard lock(mutex_);
  // Counts recorded hellos that asked to watch, including any answered with a custom reply and so
  // recorded as job connections.
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [](auto& s) { return s.hello && s.hello->watch; }));
}

int FakeApp::job_connections() {
  std::lock_guard lock(mutex_);
  return jobs_done_;
}

// The predicate form covers jobs finished before the wait began and spurious wakeups; false when
// the timeout passes first.
bool FakeApp::wait_jobs_done(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return jobs_done_ >= count; });
}

// shutdown rather than close: each presence thread sees end of stream, then closes and forgets its
// own descriptor.
void FakeApp::drop_presence() {
  std::lock_guard lock(mutex_);
  for (int fd : presence_fds_) ::shutdown(fd, SHUT_RDWR);
}

// The metadata file in the program folder names the identifier; the doubled braces in the format
// give literal braces, e.g. {"identifier": "x"}.
McpInstall::McpInstall(std::string identifier) : identifier_(std::move(identifier)) {
  std::filesystem::create_directories(program_dir());
  std::filesystem::create_directories(root() / "data");
  std::filesystem::create_directories(root() / "tmp");
  std::ofstream(program_dir() / mcp::kAppMetadataFile) << fmt::format("{{\"identifier\": \"{}\"}}\n", identifier_);
}

std::string McpInstall::socket_path() const {
  // Built from the same data and temporary folders as options(), so it is the path kestrovia-mcp
  // computes; the optional is dereferenced without a check.
  return *common::assistant_socket_path((root() / "data").string(), (root() / "tmp").string(), identifier_);
}

mcp::Options McpInstall::options() const {
  mcp::Options o;
  o.env.program_dir = program_dir();
  o.env.home = root().string();
  o.env.xdg_data_home = (root() / "data").string();
  o.env.tmpdir = (root() / "tmp").string();
  o.env.client = {{"PATH", "/usr/bin:/bin"}};
  // A folder that is never created, so no runtime folders are found under it.
  o.env.runtime_parent = root() / "no-runtime-folders";
  // The session lookup ignores its arguments and always yields DISPLAY :99 and a runtime folder
  // under the root.
  o.env.session = [run = (root() / "run").string()](const std::string&, std::chrono::milliseconds) {
    return std::optional<mcp::EnvMap>(mcp::EnvMap{{"DISPLAY", ":99"}, {"XDG_RUNTIME_DIR", run}});
  };
  // Bounds only a fault reaches, on a busy machine too; tests of a bound passing set a short one of their own.
  o.timing.app_start_deadline = std::chrono::seconds(30);
  o.timing.line_timeout = std::chrono::seconds(30);
  o.timing.presence_timeout = std::chrono::seconds(30);
  return o;
}

std::filesystem::path McpInstall::copy_program() const {
  auto target = program_dir() / "kestrovia-mcp";
  std::filesystem::copy_file(KESTROVIA_MCP_BINARY, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

void McpInstall::stand_in_app(const std::filesystem::path& args_file) const {
  auto script = program_dir() / mcp::kAppProgram;
  // The arguments go to a temporary file renamed into place, so a test polling for the file never
  // reads it half written.
  std::ofstream(script) << fmt::format("#!/bin/sh\necho \"$@\" > '{}.tmp' && mv '{}.tmp' '{}'\n", args_file.string(),
                                       args_file.string(), args_file.string());
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

void McpInstall::stand_in_app_telling_env(const std::filesystem::path& out_file) const {
  auto script = program_dir() / mcp::kAppProgram;
  std::ofstream(script) << fmt::format("#!/bin/sh\n{{ echo \"cwd=$(pwd)\"; env; }} > '{}.tmp' && mv '{}.tmp' '{}'\n",
                                       out_file.string(), out_file.string(), out_file.string());
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

McpSession::McpSession(const mcp::Options& options) {
  int in[2], out[2], err[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in);
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out);
  ::pipe2(err, O_CLOEXEC);
  // Client writes to in[0] and the server reads in[1]; the server writes out[1] and the client
  // reads out[0]; the server's errors go through the pipe.
  client_out_ = in[0];
  client_in_ = out[0];
  err_read_ = err[0];
  int server_in = in[1], server_out = out[1], server_err = err[1];
  // The capture copies options, since the reference passed in may not outlive the thread; closing
  // the server's ends once serve returns gives the client end of stream.
  thread_ = std::thread([=] {
    mcp::serve(server_in, server_out, server_err, options);
    ::close(server_in);
    ::close(server_out);
    ::close(server_err);
  });
}

// close_input joins the server thread before the client's read ends are closed, and does nothing
// if already called.
McpSession::~McpSession() {
  close_input();
  ::close(client_in_);
  ::close(err_read_);
}

void McpSession::send(const Json& message) {
  send_raw(message.dump() + "\n");
}

void McpSession::send_raw(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(client_out_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(n);
  }
}

std::optional<Json> McpSession::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return core::parse_json(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(client_in_, left)) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(client_in_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, n);
  }
}

// Messages without an id are notifications and are kept in `notifications`; answers to other ids
// are dropped. The timeout covers the whole search.
std::optional<Json> McpSession::answer(int id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = next(left);
    if (!m) return std::nullopt;
    if (!m->contains("id")) {
      notifications.push_back(*m);
      continue;
    }
    if ((*m)["id"] == id) return m;
  }
}

// A null Json when no answer comes in time.
Json McpSession::request(int id, const std::string& method, Json params) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  auto m = answer(id);
  return m ? *m : Json();
}

// initialize uses id 0; the initialized notification follows only after its answer has been read.
Json McpSession::initialize(const std::string& version, const std::string& client) {
  Json answer = request(0, "initialize",
                        {{"protocolVersion", version},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", client}, {"version", "1.2.3"}}}});
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return answer;
}

// A null meta is left out; the message's result is returned when present, otherwise the whole
// message, so a JSON-RPC error still reaches the caller.
Json McpSession::call(int id, const std::string& tool, std::optional<Json> arguments, Json meta) {
  Json params = {{"name", tool}};
  if (arguments) params["arguments"] = *arguments;
  if (!meta.is_null()) params["_meta"] = meta;
  Json m = request(id, "tools/call", params);
  return m.contains("result") ? m["result"] : m;
}

// Shutting the write side gives serve end of input so it returns; the thread is joined before
// stderr is read, so its write end is closed and the read loop reaches end of stream. Later calls
// return an empty string.
std::string McpSession::close_input() {
  if (closed_) return {};
  closed_ = true;
  ::shutdown(client_out_, SHUT_WR);
  ::close(client_out_);
  thread_.join();
  std::string err;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(err_read_, chunk, sizeof chunk)) > 0) err.append(chunk, n);
  return err;
}

// The text of the first content item; empty when there is no content.
std::string result_text(const Json& result) {
  if (!result.contains("content") || result["content"].empty()) return {};
  return result["content"][0].value("text", "");
}

}  // namespace kestrovia::testing
