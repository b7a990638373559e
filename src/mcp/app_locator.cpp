/*
 * Finds the application's assistant socket and gets a connection to it, starting the application
 * when nothing listens. `app_socket_path` reads the bundle identifier from the metadata file in
 * the program folder, picks the data folder and the temporary folder, and derives the socket path
 * and the call's deadline. `try_connect` connects only inside a private folder and to a peer of
 * the same user. When the first attempt fails, `connect_app` has `plan_launch` assemble the
 * desktop session's environment, has `start_detached` run the program through a double fork, and
 * retries until the deadline. `transport_failure` turns each failure into the kind and text the
 * assistant sees.
 */
#include "mcp/app_locator.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/socket_path.h"
#include "core/json.h"

namespace kestrovia::mcp {

namespace {

// Metadata files larger than this are refused as too large.
constexpr std::size_t kMetadataMaxBytes = 64 * 1024;
// The longest the session's environment is waited for: the service manager answers at once or not at all.
constexpr std::chrono::milliseconds kSessionReadLimit{3'000};

// XDG ignores relative values.
std::optional<std::string> absolute(const std::optional<std::string>& value) {
  // Only a non-empty value beginning with "/" is kept; "run/x" and "" become none.
  if (value && !value->empty() && value->front() == '/') return value;
  return std::nullopt;
}

bool valid_bundle_id(std::string_view id) {
  // "a.b-c" passes; "", ".a", "-a", "a_b" and anything over 200 bytes do not.
  if (id.empty() || id.size() > 200) return false;
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (unsigned char c : id) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // A text of only white space gives an empty view, which `valid_bundle_id` then refuses.
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The user's runtime folder: the client's XDG_RUNTIME_DIR when absolute, else <runtime_parent>/<uid> when
// that is a real folder of the user's own; empty when neither.
std::string runtime_folder(const Environment& env) {
  // For euid 1000 the fallback is "<runtime_parent>/1000", taken only when `lstat` finds a real
  // folder, not a link, owned by that user.
  if (auto it = env.client.find("XDG_RUNTIME_DIR"); it != env.client.end() && absolute(it->second)) return it->second;
  auto folder = env.runtime_parent / std::to_string(::geteuid());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return folder.string();
  return {};
}

void close_fds_except(int keep) {
  // Closes every descriptor from 3 upward except `keep`: with `keep` 7 it closes 3–6 and then 8
  // onward; standard streams 0–2 stay open.
  if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(std::max(keep + 1, 3)), ~0u, 0u);
}

}  // namespace

common::Failure transport_failure(TransportFailure failure) {
  using common::FailureKind;
  // Each enumerator has its own case; the final return is reached only for a value outside the
  // enumeration.
  switch (failure) {
    case TransportFailure::NotStarted:
      return {FailureKind::Failed, "Kestrovia could not be started. Ask the person to open Kestrovia."};
    case TransportFailure::StoppedAnswering:
      return {FailureKind::Failed,
              "Kestrovia stopped answering. If AI Assistants was turned off, ask the person to turn it on in "
              "Settings → AI Assistants; otherwise open Kestrovia and try again."};
    case TransportFailure::TooLarge: return {FailureKind::Invalid, "Kestrovia requests must fit within 512 KB."};
    case TransportFailure::NotEncodable: return {FailureKind::Invalid, "Kestrovia could not encode those arguments."};
    case TransportFailure::Unreadable:
      return {FailureKind::Failed, "Kestrovia sent an answer this server could not read."};
    case TransportFailure::Updated:
      return {FailureKind::Failed,
              "Kestrovia was updated. Restart this assistant's connection to Kestrovia (or the assistant) and try "
              "again."};
    // `NeverListened` carries the `Off` kind and no text.
    case TransportFailure::NeverListened: return {FailureKind::Off, ""};
    case TransportFailure::NoDesktop:
      return {FailureKind::Failed,
              "Kestrovia could not be started: no desktop session was found for its windows. Ask the person to "
              "open Kestrovia."};
  }
  return {FailureKind::Failed, ""};
}

std::expected<std::string, std::string> read_bundle_id(const std::filesystem::path& metadata_file) {
  // Non-blocking, so a FIFO put in the file's place cannot hold the server.
  int fd = ::open(metadata_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", metadata_file.string(), std::strerror(errno)));
  std::string text;
  struct stat st {};
  // The type and size come from the open descriptor, so checking and reading use the same file.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::size_t>(st.st_size) <= kMetadataMaxBytes) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMetadataMaxBytes) text.append(buf, n);
  }
  ::close(fd);
  // Reported only after the descriptor is closed, so no failure path leaves it open.
  if (!regular) return std::unexpected(std::string("not a regular file"));
  if (text.empty() || text.size() > kMetadataMaxBytes) return std::unexpected(std::string("empty or too large"));
  auto json = core::parse_json(text);
  if (!json || !json->is_object()) return std::unexpected(std::string("not a JSON object"));
  auto it = json->find("identifier");
  if (it == json->end() || !it->is_string()) return std::unexpected(std::string("no identifier"));
  // White space around the value is trimmed first: "  a.b\n" becomes "a.b".
  std::string_view id = trim(it->get_ref<const std::string&>());
  if (!valid_bundle_id(id)) return std::unexpected(fmt::format("not an identifier: {}", id));
  return std::string(id);
}

bool private_socket_folder(const std::string& socket_path) {
  std::string folder = common::socket_folder(socket_path);
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return false;
  // Mode 0700 passes; 0750 or 0701 fail, as do a link, a missing folder and another owner.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::expected<AppEndpoint, TransportFailure> app_socket_path(const Options& options) {
  const Environment& env = options.env;
  if (env.program_dir.empty()) return std::unexpected(TransportFailure::NotStarted);
  AppEndpoint endpoint;
  // The deadline starts before the metadata is read, so reading, starting the application and
  // every retry share one `app_start_deadline`.
  endpoint.deadline = Clock::now() + options.timing.app_start_deadline;
  auto bundle_id = read_bundle_id(env.program_dir / kAppMetadataFile);
  if (!bundle_id) return std::unexpected(TransportFailure::NotStarted);
  endpoint.bundle_id = *bundle_id;
  std::string data_home;
  // An absolute XDG_DATA_HOME wins; otherwise HOME "/home/u" gives "/home/u/.local/share"; with
  // neither the call fails as `NotStarted`.
  if (auto xdg = absolute(env.xdg_data_home)) {
    data_home = *xdg;
  } else if (env.home && !env.home->empty()) {
    data_home = *env.home + "/.local/share";
  } else {
    return std::unexpected(TransportFailure::NotStarted);
  }
  // TMPDIR is used only when absolute, else "/tmp".
  std::string temp = absolute(env.tmpdir).value_or("/tmp");
  auto path = common::assistant_socket_path(data_home, temp, endpoint.bundle_id);
  if (!path) return std::unexpected(TransportFailure::NotStarted);
  endpoint.socket_path = *path;
  return endpoint;
}

awaitable<bool> try_connect(Socket& socket, const std::string& socket_path) {
  // The folder check comes first, so nothing is connected to in a folder another user could reach.
  if (!private_socket_folder(socket_path)) co_return false;
  std::error_code ec;
  // A socket left open by an earlier attempt is closed, so `connect_app` can retry with the same
  // `Socket`.
  if (socket.is_open()) socket.close(ec);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    socket.close(ec);
    co_return false;
  }
  // Descriptors of this process must not leak into a program it starts.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // `SO_PEERCRED` gives the listener's user; a peer under another user is dropped.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    socket.close(ec);
    co_return false;
  }
  co_return true;
}

std::expected<Launch, TransportFailure> plan_launch(const Environment& env, Clock::time_point deadline) {
  std::string runtime = runtime_folder(env);
  EnvMap vars;
  if (env.session) {
    // The session is given the time left, clamped to 0–3 s: 10 s left gives 3000 ms, a passed
    // deadline gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto limit = std::clamp(left, std::chrono::milliseconds(0), kSessionReadLimit);
    // Session variables go in first; `try_emplace` then adds the client's only under names the
    // session lacks.
    if (auto session = env.session(runtime, limit)) vars = std::move(*session);
  }
  for (const auto& [name, value] : env.client) vars.try_emplace(name, value);
  auto set_or_drop = [&](const char* name, const std::optional<std::string>& value) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  };
  // The socket-placing variables are overwritten with the server's own reading, and dropped when
  // not absolute, so the started copy derives the same socket path as `app_socket_path`.
  if (env.home) vars["HOME"] = *env.home;
  set_or_drop("XDG_DATA_HOME", absolute(env.xdg_data_home));
  set_or_drop("TMPDIR", absolute(env.tmpdir));
  // An absolute XDG_RUNTIME_DIR already present is kept; otherwise the runtime folder is set, or
  // the name removed when none was found.
  if (auto it = vars.find("XDG_RUNTIME_DIR"); it == vars.end() || !absolute(it->second)) {
    set_or_drop("XDG_RUNTIME_DIR", runtime.empty() ? std::nullopt : std::optional(runtime));
  }
  // Checked before anything starts, so no copy is run without a display.
  if (auto it = vars.find("DISPLAY"); it == vars.end() || it->second.empty()) {
    return std::unexpected(TransportFailure::NoDesktop);
  }
  Launch launch;
  auto home = vars.find("HOME");
  // The working folder is HOME when absolute, else "/".
  launch.cwd = home != vars.end() && absolute(home->second) ? home->second : "/";
  launch.env = std::move(vars);
  return launch;
}

bool start_detached(const std::filesystem::path& program, const Launch& launch) {
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> env_text;
  // `envp` points into `env_text`, so both must stay alive until `execve`.
  for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = launch.cwd;
  int report[2];
  // Close-on-exec means a successful `execve` closes the write end with nothing written; a failed
  // one writes its errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  std::string path = program.string();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    ::setsid();
    pid_t grandchild = ::fork();
    // The first child exits 0 after forking, or 1 when the second fork failed; `waitpid` below
    // reaps only it.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // When /dev/null cannot be opened the standard streams stay as inherited.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    close_fds_except(report[1]);
    // Ignored signals and the signal mask survive `execve`, so SIGPIPE is reset to default and the
    // mask emptied for the started program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Falls back to "/" when the chosen folder is not usable; failure of both is not reported.
    [[maybe_unused]] bool moved = ::chdir(cwd.c_str()) == 0 || ::chdir("/") == 0;
    char arg[] = "--background";
    char* argv[] = {path.data(), arg, nullptr};
    ::execve(path.c_str(), argv, envp.data());
    int err = errno;
    // The errno goes to the parent through the pipe, then the grandchild exits with 127.
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Waits only for the first child, which exits right after its fork, so this does not wait for
  // the program.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int err = 0;
  ssize_t n;
  // Retried when interrupted; 0 bytes means every write end closed without an errno.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // True only when the first child exited 0 and the pipe gave 0 bytes; an errno read or a read
  // error makes it false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

awaitable<std::expected<std::unique_ptr<Socket>, TransportFailure>> connect_app(const AppEndpoint& endpoint,
                                                                                const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(ex);
  // A first attempt that finds a listener starts nothing.
  if (co_await try_connect(*socket, endpoint.socket_path)) co_return std::move(socket);
  // With the deadline already passed, nothing is started.
  if (Clock::now() >= endpoint.deadline) co_return std::unexpected(TransportFailure::NotStarted);
  auto launch = plan_launch(options.env, endpoint.deadline);
  if (!launch) co_return std::unexpected(launch.error());
  if (!start_detached(options.env.program_dir / kAppProgram, *launch)) {
    co_return std::unexpected(TransportFailure::NotStarted);
  }
  asio::steady_timer pause(ex);
  for (;;) {
    // Each attempt is bounded by the deadline; once it passes after a start, the call fails as
    // `NeverListened`.
    auto connected = co_await within(try_connect(*socket, endpoint.socket_path), endpoint.deadline);
    if (connected && *connected) co_return std::move(socket);
    if (Clock::now() >= endpoint.deadline) co_return std::unexpected(TransportFailure::NeverListened);
    // The pause is the retry interval capped at the deadline: interval 100 ms with 40 ms left
    // waits 40 ms.
    co_await wait_until(pause, std::min(endpoint.deadline, Clock::now() + options.timing.socket_retry_interval));
  }
}

}  // namespace kestrovia::mcp
