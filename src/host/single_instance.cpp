/*
 * Keeps one running copy per user over a Unix socket in a private folder. claim() takes a file
 * lock, then either connects to a listening copy and sends it the launch's encoded message, or
 * replaces a stale socket file and binds its own listener, recording that file's device and inode.
 * serve() starts accept_loop on its own thread, which polls a wake pipe, the listener and up to
 * kMaxPendingLaunches peers, each with its own deadline. Every finished message goes to deliver(),
 * which decodes it and calls the handler. stop() writes to the wake pipe, joins the thread, closes
 * the descriptors and unlinks the socket file only if it is still the one bound here.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"

namespace kestrovia::host {

namespace {

constexpr const char* kTarget = "kestrovia_lib::single_instance";
// Cap on one launch's message: a peer that sends more without a line feed is cut off and refused.
constexpr size_t kMaxMessageBytes = 1 << 20;
// Send and receive timeout for the handing-over side, so a stuck running copy holds up each call
// of a launch for at most two seconds.
constexpr time_t kIoTimeoutSeconds = 2;
// A launch's whole message must have come within this, however it trickles in.
constexpr std::chrono::seconds kMessageDeadline{2};
// Launches read at once; more wait in the socket's backlog.
constexpr size_t kMaxPendingLaunches = 16;

using Fd = core::UniqueFd;

core::AppError os_error(std::string_view what, int err) {
  return core::AppError::io(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  // sun_path needs room for the terminating zero byte, which the zeroed addr already supplies, so
  // a path as long as sun_path or longer is refused.
  if (path.native().size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

void set_timeouts(int fd) {
  timeval t{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// The folder holds the socket and the lock: it must be a real folder of this user that nobody else
// may enter.
core::VoidResult private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Only the parents are made here, with default modes; the folder itself is made with 0700 just
  // below.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return core::fail(core::AppError::io(ec));
  // EEXIST is not an error, because the folder's type, owner and mode are checked next whoever
  // made it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error(folder.string(), errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return core::fail(os_error(folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return core::fail(
        core::AppError::permission(fmt::format("not a private folder of this user: {}", folder.string())));
  }
  // Only the permission bits are compared, so a folder of this user left at 0755, for example, is
  // tightened to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return core::fail(os_error(folder.string(), errno));
  }
  return {};
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send loops on
    // the rest, and a send of 0 bytes counts as failure.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const core::Paths& paths) {
  if (!paths.runtime_dir.empty()) return paths.runtime_dir / core::kIdentifier / "instance.sock";
  // Used only when there is no runtime folder: a data folder D gives D/instance/instance.sock.
  return paths.data_dir / "instance" / "instance.sock";
}

std::string SingleInstance::encode(const Message& message) {
  Json json{{"args", message.args}, {"cwd", message.cwd}};
  // The key is left out when there is no token, and decode() reads its absence as an empty
  // activation.
  if (!message.activation.empty()) json["activation"] = message.activation;
  return core::dump_json(json);
}

std::optional<SingleInstance::Message> SingleInstance::decode(std::string_view line) {
  auto json = core::parse_json(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto args = json->find("args");
  auto cwd = json->find("cwd");
  // args and cwd are required; keys other than args, cwd and activation are not looked at.
  if (args == json->end() || !args->is_array() || cwd == json->end() || !cwd->is_string()) return std::nullopt;
  Message m;
  for (const auto& a : *args) {
    // One non-string argument rejects the whole message, not just that argument.
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  if (auto activation = json->find("activation"); activation != json->end()) {
    if (!activation->is_string()) return std::nullopt;
    m.activation = activation->get<std::string>();
  }
  return m;
}

core::Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& socket, const Message& mine) {
  auto addr = address_of(socket);
  if (!addr) return core::fail(core::AppError::invalid(fmt::format("socket path too long: {}", socket.string())));
  auto folder = socket.parent_path();
  if (auto ok = private_folder(folder); !ok) return core::fail(ok.error());

  // Two launches at the same moment: the lock lets one of them become the running copy and the other
  // hand over to it.
  Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_NOFOLLOW refuses a symbolic link put in the lock file's place.
  if (lock.get() < 0) return core::fail(os_error("instance lock", errno));
  // flock is retried when a signal interrupts the wait; any other failure ends the claim.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return core::fail(os_error("instance lock", errno));
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return core::fail(os_error("socket", errno));
  // A successful connect means a copy is listening, and its owner is checked before anything is
  // sent to it.
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
    auto uid = peer_uid(client.get());
    if (!uid || *uid != ::geteuid()) {
      return core::fail(
          core::AppError::permission(fmt::format("the copy on {} belongs to another user", socket.string())));
    }
    set_timeouts(client.get());
    // The line feed is what ends the message for the listening side's reader.
    if (!send_all(client.get(), encode(mine) + "\n")) return core::fail(os_error("hand-over", errno));
    // A Claim without owner means the message was handed over.
    return Claim{};
  }
  // ECONNREFUSED (a file with no listener) and ENOENT (no file) both mean no copy runs; any other
  // error ends the claim.
  if (errno != ECONNREFUSED && errno != ENOENT) return core::fail(os_error(socket.string(), errno));

  // Nobody listens: a socket file left by a copy that ended without cleaning up is replaced.
  struct stat st {};
  // Only a socket file is removed; anything else at the path is left in place and the claim fails.
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return core::fail(core::AppError::invalid(fmt::format("not a socket: {}", socket.string())));
    ::unlink(socket.c_str());
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return core::fail(os_error("socket", errno));
  // The order is bind, chmod 0600, listen; the final lstat records the new file's device and inode
  // for stop().
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0 || ::lstat(socket.c_str(), &st) != 0) {
    return core::fail(os_error(socket.string(), errno));
  }
  std::unique_ptr<SingleInstance> owner(new SingleInstance());
  // The wake pipe is how stop() interrupts accept_loop's poll; if it cannot be made, the socket
  // file just bound is removed again.
  if (::pipe2(owner->wake_, O_CLOEXEC) != 0) {
    ::unlink(socket.c_str());
    return core::fail(os_error("pipe", errno));
  }
  owner->path_ = socket;
  owner->dev_ = st.st_dev;
  owner->ino_ = st.st_ino;
  // release() hands the descriptor to the owner, which closes it in stop().
  owner->listen_fd_ = listener.release();
  return Claim{std::move(owner)};
}

SingleInstance::~SingleInstance() {
  // stop() returns at once once stopped_ is set, so after an explicit stop this does nothing more.
  stop();
}

core::VoidResult SingleInstance::serve(Handler handler) {
  std::lock_guard lock(mutex_);
  // serve() runs at most once: never after stop() and never while a thread already runs.
  if (stopped_ || thread_.joinable()) return core::fail(core::AppError::invalid("the instance socket is not idle"));
  handler_ = std::move(handler);
  try {
    thread_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    return core::fail(core::AppError::io(e.what()));
  }
  return {};
}

void SingleInstance::accept_loop() {
  core::set_thread_name("single-instance");
  using Clock = std::chrono::steady_clock;
  // A launch still sending its message. Several are read at once, each within its own deadline for the
  // whole message: a peer that sends slowly, or not at all, holds up no other launch.
  struct Pending {
    Fd fd;
    std::string data;
    Clock::time_point deadline;
  };
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  // Accepting only when poll says so; a connection that went away in between must not block the thread.
  int flags = ::fcntl(listen_fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    const auto now = Clock::now();
    // Peers past their deadline are dropped with whatever they had sent.
    std::erase_if(pending, [&](const Pending& p) {
      if (now < p.deadline) return false;
      core::log_warn(kTarget, "single-instance: refused a launch whose message did not come in time");
      return true;
    });
    // At kMaxPendingLaunches peers the listener is left out of the poll, so further connections
    // wait in the backlog.
    const bool accepting = pending.size() < kMaxPendingLaunches;
    fds.clear();
    // Slot 0 is the wake pipe, slot 1 the listener (-1 when not accepting, which poll skips), and
    // slot i + 2 is pending[i].
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    int timeout = -1;
    for (const auto& p : pending) {
      fds.push_back({p.fd.get(), POLLIN, 0});
      // The timeout is the earliest deadline, rounded up by 1 ms so that entry has expired on
      // waking: 1499.6 ms left truncates to 1499 and waits 1500. With nobody pending it stays -1
      // and waits without end.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe means stop() was called, and the loop ends before reading or
    // accepting more.
    if (fds[0].revents) return;
    std::vector<std::string> complete;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto& p = pending[i];
      bool done = false;
      char chunk[4096];
      for (;;) {
        // Reads without blocking until the socket is drained, so one wake of poll gathers
        // everything that has arrived.
        ssize_t n = ::recv(p.fd.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          done = true;  // the end of the message, or a failed connection: what came is judged
          break;
        }
        p.data.append(chunk, static_cast<size_t>(n));
        // A line feed ends the message, and bytes after it in the same chunk are dropped by
        // deliver(). Going past kMaxMessageBytes also ends it, and deliver() then refuses it.
        if (p.data.find('\n') != std::string::npos || p.data.size() > kMaxMessageBytes) {
          done = true;
          break;
        }
      }
      if (done) {
        complete.push_back(std::move(p.data));
        p.fd = Fd();
      }
    }
    // Removal waits until after the loop over slots, whose i + 2 indexing depends on pending's
    // order.
    std::erase_if(pending, [](const Pending& p) { return p.fd.get() < 0; });
    if (accepting && fds[1].revents) {
      Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.get() >= 0) {
        // The socket's folder already keeps other users out; the peer's credentials are checked all the same.
        auto uid = peer_uid(peer.get());
        if (!uid || *uid != ::geteuid()) {
          core::log_warn(kTarget, "single-instance: refused a launch of user {}",
                         uid ? std::to_string(*uid) : "unknown");
        } else {
          // Each peer's deadline starts at its accept, not at its first byte.
          pending.push_back(Pending{std::move(peer), {}, Clock::now() + kMessageDeadline});
        }
      }
    }
    // Delivery comes after the bookkeeping and runs the handler on this thread, so a slow handler
    // delays every other launch.
    for (auto& data : complete) deliver(data);
  }
}

void SingleInstance::deliver(std::string_view data) {
  // Without a line feed (the peer closed or failed first), npos makes substr take all the data.
  auto nl = data.find('\n');
  std::optional<Message> message;
  if (data.size() <= kMaxMessageBytes) message = decode(data.substr(0, nl));
  if (!message) {
    core::log_warn(kTarget, "single-instance: refused a malformed launch message");
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called outside it, so it may call stop(), which
    // takes the same mutex and skips the join on its own thread.
    handler = handler_;
  }
  if (handler) handler(std::move(*message));
}

void SingleInstance::stop() {
  {
    std::lock_guard lock(mutex_);
    // Later calls, including the destructor's, return here.
    if (stopped_) return;
    stopped_ = true;
  }
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  // A thread cannot join itself, as when a handler stops the instance, so the join is skipped
  // there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  listen_fd_ = wake_[0] = wake_[1] = -1;
  // Only our own socket file: a later copy may already have bound a new one at the same path.
  struct stat st {};
  // The device and inode taken right after bind tell this copy's file apart from one bound later
  // at the same path.
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace kestrovia::host
