// The real program's headless start, from the spawn until the first answer on its IPC socket, and how many
// shared objects it has mapped at that moment; beside it, in the same run, the same round trip with a
// minimal program of this benchmark's own (startup_peer: the C++ standard library, a Unix socket, one
// line), so the ratio says what the application adds. Two cases: on an empty HOME (the first start creates
// every folder and file) and on the HOME that start left behind (an orderly quit before).
// Goals: at most 4x the minimal program, at most 60 shared objects mapped.
//
// Counters: first_ms and second_ms (medians of ours), peer_ms (median of the minimal program's),
// first_over_peer and second_over_peer, shared_objects (at the second start's first answer).

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "host/app_process.h"

namespace {

using kestrovia::testing::Clock;
using kestrovia::testing::spawn_kestrovia;
using kestrovia::testing::TempDir;
namespace fs = std::filesystem;

// Connects as soon as the socket accepts, sends one request and waits for its answer line.
bool first_answer(const fs::path& socket, pid_t pid, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const std::string request = "{\"id\":1,\"host\":\"windows\"}\n";
      bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      // Lines that are no answer (scripts every client gets) come first at times: read up to the answer.
      std::string buffer;
      bool answered = false;
      char chunk[65536];
      while (ok && !answered &&
             ::poll(std::array{pollfd{fd, POLLIN, 0}}.data(), 1, kestrovia::testing::remaining_ms(deadline)) > 0) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; !answered && (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
          answered = buffer.starts_with("{\"id\":1,");
      }
      ::close(fd);
      return answered;
    }
    ::close(fd);
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::size_t shared_objects(pid_t pid) {
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(line.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names.size();
}

void drain(int fd) {
  char chunk[4096];
  while (::read(fd, chunk, sizeof(chunk)) > 0 || errno == EINTR) {
  }
  ::close(fd);
}

struct Start {
  double seconds = -1;
  std::size_t objects = 0;
};

// Our program, headless, until its first answer; then an orderly quit, so that the next start finds what
// a user's would.
Start start_ours(const fs::path& home) {
  const fs::path socket = home / "ipc.sock";
  const auto t0 = Clock::now();
  pid_t pid = -1;
  int out = -1;
  if (spawn_kestrovia(home, {"--headless", "--headless-ipc", socket.string()}, pid, out) != 0) return {};
  std::thread reader(drain, out);
  Start start;
  if (first_answer(socket, pid, t0 + std::chrono::seconds(20))) {
    start.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    start.objects = shared_objects(pid);
  }
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  reader.join();
  return start;
}

double start_peer(const fs::path& dir) {
  const fs::path socket = dir / "peer.sock";
  const auto t0 = Clock::now();
  pid_t pid = -1;
  std::string program = STARTUP_PEER;
  std::string path = socket.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  char* envp[] = {nullptr};
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) != 0) return -1;
  const bool ok = first_answer(socket, pid, t0 + std::chrono::seconds(20));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return ok ? seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_HeadlessStartUntilFirstAnswer(benchmark::State& state) {
  std::vector<double> first, second, peer;
  std::size_t objects = 0;
  for (auto _ : state) {
    TempDir home;
    const Start a = start_ours(home.path());
    const Start b = start_ours(home.path());
    const double c = start_peer(home.path());
    if (a.seconds < 0 || b.seconds < 0 || c < 0) {
      state.SkipWithError("a program did not answer");
      return;
    }
    first.push_back(a.seconds), second.push_back(b.seconds), peer.push_back(c);
    objects = std::max(objects, b.objects);
    state.SetIterationTime(b.seconds);
  }
  state.counters["first_ms"] = median(first) * 1e3;
  state.counters["second_ms"] = median(second) * 1e3;
  state.counters["peer_ms"] = median(peer) * 1e3;
  state.counters["first_over_peer"] = median(first) / median(peer);
  state.counters["second_over_peer"] = median(second) / median(peer);
  state.counters["shared_objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_HeadlessStartUntilFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace
