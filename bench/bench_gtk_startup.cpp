// Start-up of the real program on a private X server: with the GTK host, until the home page has painted
// and until its first page call has been answered (the page's own window.show, which the window list
// reports as visible); beside it the headless host's start-up until its socket listens. Each is the median
// of several starts. Goal: the home page painted within 300 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "gtk/private_desktop.h"
#include "host/app_process.h"

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::IpcClient;
using kestrovia::testing::PrivateDesktop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The home page has painted when its window shows more than a handful of colours below the header bar.
bool painted(PrivateDesktop& desktop, const Json& home) {
  auto picture = desktop.grab(int(home["x"].get<double>()), int(home["y"].get<double>()) + 60,
                              int(home["width"].get<double>()), int(home["height"].get<double>()) - 60);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < picture.height; y += 4)
    for (int x = 0; x < picture.width; x += 4) {
      colours.insert(picture.at(x, y, 0) << 16 | picture.at(x, y, 1) << 8 | picture.at(x, y, 2));
      if (colours.size() > 8) return true;
    }
  return false;
}

struct GtkStart {
  double listening = 0;
  double answered = 0;
  double painted = 0;
};

std::optional<GtkStart> start_gtk(PrivateDesktop& desktop) {
  auto t0 = Clock::now();
  AppProcess app({}, std::nullopt, desktop.env());
  if (!app.wait_ready()) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return std::nullopt;
  }
  GtkStart out;
  out.listening = ms_since(t0);
  IpcClient client(app.socket());
  Json home;
  auto deadline = t0 + 20s;
  while (Clock::now() < deadline) {
    Json list = client.request(Json{{"host", "windows"}});
    for (const auto& w : list.value("ok", Json::array()))
      if (w["label"] == "home" && w["visible"] == true) home = w;
    if (!home.is_null()) break;
    std::this_thread::sleep_for(2ms);
  }
  if (home.is_null()) return std::nullopt;
  out.answered = ms_since(t0);
  while (Clock::now() < deadline && !painted(desktop, home)) std::this_thread::sleep_for(2ms);
  out.painted = ms_since(t0);
  return out;
}

std::optional<double> start_headless() {
  auto t0 = Clock::now();
  AppProcess app({"--headless"});
  if (!app.wait_ready()) return std::nullopt;
  return ms_since(t0);
}

}  // namespace

int main() {
  PrivateDesktop desktop;
  if (!desktop.ready()) {
    std::printf("skipped: %s\n", desktop.error().c_str());
    return 0;
  }
  std::vector<double> listening, answered, paint, headless;
  for (int i = 0; i < kRuns; ++i) {
    if (auto gtk = start_gtk(desktop)) {
      listening.push_back(gtk->listening);
      answered.push_back(gtk->answered);
      paint.push_back(gtk->painted);
    }
    if (auto h = start_headless()) headless.push_back(*h);
  }
  std::printf("GTK host, socket listening:         %7.1f ms (median of %zu)\n", median(listening), listening.size());
  std::printf("GTK host, first answered page call: %7.1f ms\n", median(answered));
  std::printf("GTK host, home page painted:        %7.1f ms (goal 300 ms)\n", median(paint));
  std::printf("headless host, socket listening:    %7.1f ms (median of %zu)\n", median(headless), headless.size());
  if (!headless.empty() && median(headless) > 0) {
    std::printf("ratio painted / headless listening: %7.2f\n", median(paint) / median(headless));
  }
  return 0;
}
