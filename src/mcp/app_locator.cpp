#include "mcp/app_locator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/socket_path.h"
#include "core/json.h"
#include "core/spawn.h"

namespace kestrovia::mcp {

namespace {

constexpr std::size_t kMetadataMaxBytes = 64 * 1024;

// XDG ignores relative values.
std::optional<std::string> absolute(const std::optional<std::string>& value) {
  if (value && !value->empty() && value->front() == '/') return value;
  return std::nullopt;
}

bool valid_bundle_id(std::string_view id) {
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
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

common::Failure transport_failure(TransportFailure failure) {
  using common::FailureKind;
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
    case TransportFailure::NeverListened: return {FailureKind::Off, ""};
  }
  return {FailureKind::Failed, ""};
}

std::expected<std::string, std::string> read_bundle_id(const std::filesystem::path& metadata_file) {
  // Non-blocking, so a FIFO put in the file's place cannot hold the server.
  int fd = ::open(metadata_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", metadata_file.string(), std::strerror(errno)));
  std::string text;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::size_t>(st.st_size) <= kMetadataMaxBytes) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMetadataMaxBytes) text.append(buf, n);
  }
  ::close(fd);
  if (!regular) return std::unexpected(std::string("not a regular file"));
  if (text.empty() || text.size() > kMetadataMaxBytes) return std::unexpected(std::string("empty or too large"));
  auto json = core::parse_json(text);
  if (!json || !json->is_object()) return std::unexpected(std::string("not a JSON object"));
  auto it = json->find("identifier");
  if (it == json->end() || !it->is_string()) return std::unexpected(std::string("no identifier"));
  std::string_view id = trim(it->get_ref<const std::string&>());
  if (!valid_bundle_id(id)) return std::unexpected(fmt::format("not an identifier: {}", id));
  return std::string(id);
}

bool private_socket_folder(const std::string& socket_path) {
  std::string folder = common::socket_folder(socket_path);
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::expected<AppEndpoint, TransportFailure> app_socket_path(const Options& options) {
  const Environment& env = options.env;
  if (env.program_dir.empty()) return std::unexpected(TransportFailure::NotStarted);
  AppEndpoint endpoint;
  endpoint.deadline = Clock::now() + options.timing.app_start_deadline;
  auto bundle_id = read_bundle_id(env.program_dir / kAppMetadataFile);
  if (!bundle_id) return std::unexpected(TransportFailure::NotStarted);
  endpoint.bundle_id = *bundle_id;
  std::string data_home;
  if (auto xdg = absolute(env.xdg_data_home)) {
    data_home = *xdg;
  } else if (env.home && !env.home->empty()) {
    data_home = *env.home + "/.local/share";
  } else {
    return std::unexpected(TransportFailure::NotStarted);
  }
  std::string temp = absolute(env.tmpdir).value_or("/tmp");
  auto path = common::assistant_socket_path(data_home, temp, endpoint.bundle_id);
  if (!path) return std::unexpected(TransportFailure::NotStarted);
  endpoint.socket_path = *path;
  return endpoint;
}

awaitable<bool> try_connect(Socket& socket, const std::string& socket_path) {
  if (!private_socket_folder(socket_path)) co_return false;
  std::error_code ec;
  if (socket.is_open()) socket.close(ec);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    socket.close(ec);
    co_return false;
  }
  // Descriptors of this process must not leak into a program it starts.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    socket.close(ec);
    co_return false;
  }
  co_return true;
}

bool start_detached(const std::filesystem::path& program) {
  core::SpawnOptions options;
  options.null_input = true;
  options.null_output = true;
  options.null_errors = true;
  return static_cast<bool>(core::start_program_detached({program.string(), "--background"}, options));
}

awaitable<std::expected<std::unique_ptr<Socket>, TransportFailure>> connect_app(const AppEndpoint& endpoint,
                                                                                const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(ex);
  if (co_await try_connect(*socket, endpoint.socket_path)) co_return std::move(socket);
  if (Clock::now() >= endpoint.deadline || !start_detached(options.env.program_dir / kAppProgram)) {
    co_return std::unexpected(TransportFailure::NotStarted);
  }
  asio::steady_timer pause(ex);
  for (;;) {
    auto connected = co_await within(try_connect(*socket, endpoint.socket_path), endpoint.deadline);
    if (connected && *connected) co_return std::move(socket);
    if (Clock::now() >= endpoint.deadline) co_return std::unexpected(TransportFailure::NeverListened);
    co_await wait_until(pause, std::min(endpoint.deadline, Clock::now() + options.timing.socket_retry_interval));
  }
}

}  // namespace kestrovia::mcp
