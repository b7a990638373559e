#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ai_bridge/bridge.h"
#include "common/socket_path.h"
#include "common/wire.h"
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

void serve_client(int fd, std::uint64_t number, std::shared_ptr<ListenerShared> shared, EarlyInput early) {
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
    bridge_release_slot(*shared, number);
    return;
  }
  bridge_serve_connection(fd, number, *shared, std::move(early));
}

struct ClientThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

using Clock = std::chrono::steady_clock;

// A connection the listener holds without a slot: until its hello line has arrived (a silent client costs
// no thread and no slot), then until a slot is free.
struct Pending {
  int fd = -1;
  std::uint64_t number = 0;
  Clock::time_point deadline;
  EarlyInput early;
  bool ready = false;  // the hello line is complete, or the stream ended, failed or ran past the limit
};

// Reads what has arrived without waiting. The connection is ready once a line feed is in, more than a
// request line has come without one, or the stream ended or failed.
void read_early(Pending& p) {
  char buf[8192];
  while (!p.ready) {
    ssize_t n = ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      p.early.failed = true;
      p.ready = true;
      return;
    }
    if (n == 0) {
      p.ready = true;
      return;
    }
    std::size_t before = p.early.bytes.size();
    p.early.bytes.append(buf, static_cast<std::size_t>(n));
    if (p.early.bytes.find('\n', before) != std::string::npos || p.early.bytes.size() > common::kRequestLineLimit) {
      p.ready = true;
    }
  }
}

// A connection whose hello did not come in time: answered as a failed read, as its own thread would.
void refuse_silent(Pending& p, const ListenerShared& shared) {
  auto line = common::encode_hello_reply(
      {common::kBridgeProtocolVersion, false, shared.version,
       common::Failure{common::FailureKind::Invalid, "Could not read the assistant request."}});
  if (line) (void)::send(p.fd, line->data(), line->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(p.fd);
  p.fd = -1;
}

void accept_loop(std::shared_ptr<ListenerShared> shared, int listen_fd, int wake_fd) {
  core::set_thread_name("ai-listener");
  std::vector<ClientThread> threads;
  std::deque<Pending> pending;  // in the order accepted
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
  // Gives a ready connection a slot and a thread; false when every slot is taken.
  auto admit = [&](Pending& p) {
    {
      std::lock_guard lock(shared->registry_mutex);
      if (shared->registry.size() >= kConnectionLimit) return false;
      int dup = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) {
        ::close(p.fd);
        p.fd = -1;
        return true;
      }
      shared->registry.emplace(p.number, ConnectionEntry(dup));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([fd = p.fd, n = p.number, shared, done, early = std::move(p.early)]() mutable {
        core::set_thread_name("ai-client-" + std::to_string(n));
        serve_client(fd, n, shared, std::move(early));
        done->store(true, std::memory_order_release);
      });
      threads.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(shared->registry_mutex);
        shared->registry.erase(p.number);
      }
      ::close(p.fd);
    }
    p.fd = -1;
    return true;
  };
  // Reads a waiting connection's hello as it arrives; once ready, its wait for a slot starts.
  auto take_input = [&](Pending& p) {
    read_early(p);
    if (p.ready) p.deadline = Clock::now() + shared->timings.slot_wait;
  };
  std::vector<pollfd> fds;
  std::vector<std::size_t> polled;  // the index in `pending` of each descriptor after the first three
  while (!shared->stopping.load(std::memory_order_acquire)) {
    // Ready connections take the free slots in the order they came; a silent one waits without a slot.
    auto now = Clock::now();
    for (auto& p : pending) {
      if (p.fd < 0 || !p.ready) continue;
      if (!admit(p)) break;
    }
    for (auto& p : pending) {
      if (p.fd < 0 || p.deadline > now) continue;
      if (p.ready) {
        ::close(p.fd);  // no slot came free in time: ended unanswered, as a connection over the limit is
        p.fd = -1;
      } else {
        refuse_silent(p, *shared);
      }
    }
    std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });

    fds.assign({{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {shared->slot_freed, POLLIN, 0}});
    polled.clear();
    std::optional<Clock::time_point> next_deadline;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i].ready) {
        fds.push_back({pending[i].fd, POLLIN, 0});
        polled.push_back(i);
      }
      if (!next_deadline || pending[i].deadline < *next_deadline) next_deadline = pending[i].deadline;
    }
    int timeout = -1;
    if (next_deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || shared->stopping.load(std::memory_order_acquire)) break;
    if (fds[2].revents != 0) {
      std::uint64_t count;
      (void)::read(shared->slot_freed, &count, sizeof(count));
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 3].revents != 0) take_input(pending[polled[i]]);
    }
    if (fds[0].revents == 0) continue;
    if ((fds[0].revents & POLLIN) == 0) break;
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
    if (pending.size() >= kPendingLimit) {
      // Room is made by the connection that has been silent longest; with every one of them ready and
      // waiting for a slot, the new one is closed without a word.
      auto silent = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.ready; });
      if (silent == pending.end()) {
        ::close(fd);
        continue;
      }
      refuse_silent(*silent, *shared);
      pending.erase(silent);
    }
    Pending p{fd, n, Clock::now() + shared->timings.receive_timeout, {}, false};
    take_input(p);
    pending.push_back(std::move(p));
  }
  for (auto& p : pending) {
    if (p.fd >= 0) ::close(p.fd);
  }
  for (auto& t : threads) t.thread.join();
  ::close(shared->slot_freed);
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

void bridge_release_slot(ListenerShared& shared, std::uint64_t number) {
  bool was_watch = false;
  {
    std::lock_guard lock(shared.registry_mutex);
    auto it = shared.registry.find(number);
    if (it != shared.registry.end()) {
      was_watch = it->second.watch;
      shared.registry.erase(it);
    }
  }
  std::uint64_t one = 1;
  (void)::write(shared.slot_freed, &one, sizeof(one));
  if (was_watch && shared.state_changed) shared.state_changed();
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
  shared->slot_freed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->slot_freed < 0) {
    int err = errno;
    ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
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
    ::close(shared->slot_freed);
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
