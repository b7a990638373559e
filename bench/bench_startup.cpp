// The real program's start, from the spawn until its IPC socket accepts a connection: on an empty HOME
// (the first start creates every folder and file) and on the HOME that start left behind (a second start
// after an orderly quit). The floor beside them is the spawn of a program that does nothing, on the
// same machine in the same run, so the ratios say what the application itself adds.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/app_process.h"

namespace {

using kestrovia::testing::Clock;
using kestrovia::testing::spawn_kestrovia;
using kestrovia::testing::TempDir;
namespace fs = std::filesystem;

bool accepts(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The program's output is read to its end so that it never blocks on a full pipe.
class Started {
 public:
  Started(const fs::path& home, const fs::path& socket) {
    int out = -1;
    if (spawn_kestrovia(home, {"--headless-ipc", socket.string()}, pid_, out) != 0) return;
    reader_ = std::thread([out] {
      char chunk[4096];
      while (::read(out, chunk, sizeof(chunk)) > 0 || errno == EINTR) {
      }
      ::close(out);
    });
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // an orderly quit, so that the next start finds what a user's would
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
};

// Seconds from the spawn until the socket accepts; negative when the program never got there.
double time_to_accept(const fs::path& home) {
  const fs::path socket = home / "ipc.sock";
  const auto t0 = Clock::now();
  Started program(home, socket);
  const auto deadline = t0 + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (accepts(socket)) return std::chrono::duration<double>(Clock::now() - t0).count();
    if (!program.running()) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

double time_to_exit_of_true() {
  const auto t0 = Clock::now();
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* envp[] = {nullptr};
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_StartUntilSocketAccepts(benchmark::State& state) {
  double first = 0, second = 0, floor = 0;
  for (auto _ : state) {
    TempDir home;
    const double a = time_to_accept(home.path());
    const double b = time_to_accept(home.path());
    const double c = time_to_exit_of_true();
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("the program did not start listening");
      return;
    }
    first += a, second += b, floor += c;
    state.SetIterationTime(a);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / n * 1e3;
  state.counters["second_ms"] = second / n * 1e3;
  state.counters["spawn_floor_ms"] = floor / n * 1e3;
  state.counters["first_over_floor"] = first / floor;
  state.counters["second_over_floor"] = second / floor;
}
BENCHMARK(BM_StartUntilSocketAccepts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
