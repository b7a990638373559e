// kestrovia-mcp's round trips as an assistant sees them: `tools/list`, and a `kestrovia_status` call carried
// to an application that answers at once (a fake one on the assistant socket). The baseline is a bare line
// round trip over a Unix socket pair, the least any forwarded call costs; the ratios are printed at the end.
// Goal: p99 of the forwarded call under 2 ms.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "mcp/mcp_fixture.h"

namespace {

using kestrovia::Json;
using namespace kestrovia::testing;
using Clock = std::chrono::steady_clock;

std::map<std::string, double> g_p99_us;

// CPU time of the whole process (the client, the server and the fake application), in microseconds: what a
// round trip costs when the machine is not loaded by other work.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

void report(benchmark::State& state, const std::string& name, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double p50 = us[us.size() / 2];
  double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_p99_us[name] = std::max(g_p99_us[name], p99);
}

void BM_BareSocketLine(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(fd, buf, n) != n) break;
    }
  });
  const std::string line = R"({"id":"1","image":null,"result":{"enabled":true}})"
                           "\n";
  std::vector<double> us;
  char buf[4096];
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (::write(fds[0], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got += n;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report(state, "bare", us);
}

struct Setup {
  McpInstall install;
  FakeApp app{install.socket_path()};
  std::unique_ptr<McpSession> session;
  Setup() {
    app.answer_jobs(FakeApp::answer({{"version", "0.2.0"},
                                  {"enabled", true},
                                  {"screenRecording", true},
                                  {"problems", Json::array()},
                                  {"follow_system_accent", false},
                                  {"include_own_windows", false}}));
    session = std::make_unique<McpSession>(install.options());
    session->initialize();
  }
};

void round_trips(benchmark::State& state, const std::string& name, const std::string& method, const Json& params) {
  Setup setup;
  std::vector<double> us;
  int id = 1;
  double cpu_before = process_cpu_us();
  for (auto _ : state) {
    auto t0 = Clock::now();
    Json answer = setup.session->request(++id, method, params);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!answer.contains("result") || answer["result"].value("isError", false)) {
      state.SkipWithError(("no answer: " + answer.dump()).c_str());
      break;
    }
  }
  if (!us.empty()) state.counters["process_cpu_us"] = (process_cpu_us() - cpu_before) / us.size();
  report(state, name, us);
}

void BM_McpToolsList(benchmark::State& state) {
  round_trips(state, "tools/list", "tools/list", Json::object());
}

void BM_McpForwardedStatus(benchmark::State& state) {
  round_trips(state, "kestrovia_status", "tools/call", {{"name", "kestrovia_status"}, {"arguments", Json::object()}});
}

BENCHMARK(BM_BareSocketLine)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_McpToolsList)->UseRealTime()->Iterations(300);
BENCHMARK(BM_McpForwardedStatus)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double bare = g_p99_us["bare"];
  if (bare > 0) {
    for (const char* name : {"tools/list", "kestrovia_status"}) {
      if (!g_p99_us.count(name)) continue;
      std::printf("p99 %-16s %9.1f us = %6.1f x a bare socket line round trip (%.1f us)\n", name, g_p99_us[name],
                  g_p99_us[name] / bare, bare);
    }
    if (g_p99_us.count("kestrovia_status")) {
      std::printf("forwarded kestrovia_status p99 %s the 2 ms goal\n",
                  g_p99_us["kestrovia_status"] < 2000 ? "meets" : "misses");
    }
  }
  return 0;
}
