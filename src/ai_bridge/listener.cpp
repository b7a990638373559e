#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ai_bridge/bridge.h"
#include "common/socket_path.h"
#include "core/runtime.h"

namespace kestrovia::ai_bridge {

namespace {

core::AppError os_error(int err) {
  return core::AppError::io(std::system_category().message(err));
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  return addr;
}

enum class Probe { Listening, Stale, Unsure };

// Only a refused connection proves that nothing listens: a full backlog or any other transient error
// leaves the socket alone, so that a busy first instance never loses its socket to a second one.
Probe probe_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::Unsure;
  auto addr = address_of(path);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc == 0) return Probe::Listening;
  if (err == ECONNREFUSED || err == ENOENT) return Probe::Stale;
  return err == EAGAIN || err == EINPROGRESS ? Probe::Listening : Probe::Unsure;
}

// Serialises the check, the removal of a stale socket and the bind between instances of one user.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open((folder + "/ai.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

core::VoidResult make_folders(const std::string& folder) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error(errno));
  }
  return {};
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void serve_client(int fd, std::uint64_t number, std::shared_ptr<ListenerShared> shared) {
  auto to_timeval = [](std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
  };
  timeval rcv = to_timeval(shared->timings.receive_timeout);
  timeval snd = to_timeval(shared->timings.send_timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0) {
    ::close(fd);
  } else {
    bridge_serve_connection(fd, number, *shared);
  }
  bool was_watch = false;
  {
    std::lock_guard lock(shared->registry_mutex);
    auto it = shared->registry.find(number);
    if (it != shared->registry.end()) {
      was_watch = it->second.watch;
      shared->registry.erase(it);
    }
  }
  if (was_watch && shared->state_changed) shared->state_changed();
}

struct ClientThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

void accept_loop(std::shared_ptr<ListenerShared> shared, int listen_fd, int wake_fd) {
  core::set_thread_name("ai-listener");
  std::vector<ClientThread> threads;
  auto reap = [&] {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!shared->stopping.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || shared->stopping.load(std::memory_order_acquire)) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) break;
      continue;
    }
    int fd;
    do {
      fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) break;
    if (shared->stopping.load(std::memory_order_acquire)) {
      ::close(fd);
      break;
    }
    reap();
    std::uint64_t n = shared->next_connection.fetch_add(1);
    {
      std::lock_guard lock(shared->registry_mutex);
      if (shared->stopping.load(std::memory_order_acquire) || shared->registry.size() >= kConnectionLimit) {
        ::close(fd);
        continue;
      }
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) {
        ::close(fd);
        continue;
      }
      shared->registry.emplace(n, ConnectionEntry(dup));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([fd, n, shared, done] {
        core::set_thread_name("ai-client-" + std::to_string(n));
        serve_client(fd, n, shared);
        done->store(true, std::memory_order_release);
      });
      threads.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      std::lock_guard lock(shared->registry_mutex);
      shared->registry.erase(n);
      ::close(fd);
    }
  }
  for (auto& t : threads) t.thread.join();
  ::close(wake_fd);
  ::close(listen_fd);
}

}  // namespace

ConnectionEntry::ConnectionEntry(ConnectionEntry&& other) noexcept
    : client(std::move(other.client)), watch(other.watch), end_fd_(other.end_fd_) {
  other.end_fd_ = -1;
}

ConnectionEntry::~ConnectionEntry() {
  close_fd(end_fd_);
}

void ConnectionEntry::end() const {
  if (end_fd_ >= 0) ::shutdown(end_fd_, SHUT_RDWR);
}

void ConnectionEntry::end_reading() const {
  if (end_fd_ >= 0) ::shutdown(end_fd_, SHUT_RD);
}

bool private_folder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

core::Result<std::unique_ptr<Listener>> bridge_listen(ListenerConfig config) {
  const std::string& path = config.path;
  std::string folder = common::socket_folder(path);
  if (folder.empty() || path.find('/') == std::string::npos) {
    return core::fail(core::AppError::io("Missing socket directory"));
  }
  if (auto made = make_folders(folder); !made) return core::fail(made.error());
  if (!private_folder(folder)) {
    return core::fail(
        core::AppError::io("The assistant socket directory must be a private directory owned by this user"));
  }
  if (::chmod(folder.c_str(), 0700) != 0) return core::fail(os_error(errno));

  FolderLock folder_lock(folder);
  if (!folder_lock.held()) return core::fail(os_error(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
      switch (probe_socket(path)) {
        case Probe::Listening: return core::fail(core::AppError::io("Another assistant bridge is listening"));
        case Probe::Unsure:
          return core::fail(core::AppError::io("Could not tell whether another assistant bridge is listening"));
        case Probe::Stale: break;
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(os_error(errno));
    } else {
      return core::fail(core::AppError::io("Refusing to replace an existing file at the assistant socket path"));
    }
  } else if (errno != ENOENT) {
    return core::fail(os_error(errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(os_error(errno));
  auto addr = address_of(path);
  // The socket is created owner-only from the start, so no other user can connect before the chmod.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    // A second instance that bound in the meantime wins; this one does not remove its file.
    if (bind_errno == EADDRINUSE) return core::fail(core::AppError::io("Another assistant bridge is listening"));
    return core::fail(os_error(bind_errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return core::fail(os_error(err));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return core::fail(os_error(err));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::fail(os_error(err));
  }

  auto shared = std::make_shared<ListenerShared>();
  shared->version = config.version;
  shared->queue = config.queue;
  shared->tool_called = std::move(config.tool_called);
  shared->state_changed = std::move(config.state_changed);
  shared->hello_check = std::move(config.hello_check);
  shared->pointer_hint = std::move(config.pointer_hint);
  shared->timings = config.timings;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int err = errno;
    ::close(fd);
    return core::fail(os_error(err));
  }
  shared->queue->open();
  auto listener = std::make_unique<Listener>();
  listener->path = path;
  listener->shared = shared;
  listener->inode = st.st_ino;
  listener->wake = pair[0];
  try {
    listener->thread = std::thread(accept_loop, shared, fd, pair[1]);
  } catch (const std::system_error& e) {
    shared->queue->fail_waiting_jobs();
    ::unlink(path.c_str());
    ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
    return core::fail(core::AppError::io(e.what()));
  }
  return listener;
}

void bridge_listener_stop(std::unique_ptr<Listener> listener) {
  if (!listener) return;
  auto& shared = *listener->shared;
  shared.stopping.store(true, std::memory_order_release);
  shared.queue->fail_waiting_jobs();
  {
    std::lock_guard lock(shared.registry_mutex);
    // The waiting jobs were just answered with "off": their connections write that line and close on their
    // own, every other connection sees the end of its input.
    for (auto& [n, entry] : shared.registry) entry.end_reading();
  }
  char byte = 1;
  while (::send(listener->wake, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  if (listener->thread.joinable()) listener->thread.join();
  struct stat st {};
  if (::lstat(listener->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == listener->inode) {
    ::unlink(listener->path.c_str());
  }
  ::close(listener->wake);
  listener->wake = -1;
}

}  // namespace kestrovia::ai_bridge
