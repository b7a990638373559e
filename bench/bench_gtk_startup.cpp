// Start-up of the real program on a private X server: with the GTK host, until the home page has painted
// and until its first page call has been answered (the page's own window.show, which the window list
// reports as visible); beside it the headless host's start-up until its socket listens, and the baseline: a
// minimal WebKitGTK program of the benchmark's own (bench/baseline) showing a static page in a window of the
// same size, until that page has painted. "Painted" is the same pixel check of the window on the X server
// for both. Each is the median of several starts, taken in turn. Goal: the home page painted within 1.5
// times the baseline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/test_app.h"

using kestrovia::Json;
using kestrovia::testing::AppProcess;
using kestrovia::testing::IpcClient;
using kestrovia::testing::PrivateDesktop;
using kestrovia::testing::TempDir;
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

// The page's place on the screen, as the application's window list gives it.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};

bool painted(PrivateDesktop& desktop, const Place& p) {
  return painted(desktop, Json{{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}});
}

// The baseline from its start until its page has painted; its window's place is what it prints once mapped.
std::optional<double> start_baseline(PrivateDesktop& desktop, const Place& size) {
  TempDir dir;
  auto log = dir.path() / "baseline.log";
  auto t0 = Clock::now();
  kestrovia::linux_test::Child child;
  if (!child.spawn({KESTROVIA_GTK_BASELINE, std::to_string(size.width), std::to_string(size.height)}, desktop.env(),
                   log))
    return std::nullopt;
  auto deadline = t0 + 20s;
  std::optional<Place> place;
  while (!place && Clock::now() < deadline) {
    std::string text = kestrovia::testing::read_text(log);
    if (auto at = text.find("window "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      Place p;
      if (std::sscanf(text.c_str() + at, "window %d %d %d %d", &p.x, &p.y, &p.width, &p.height) == 4) place = p;
    }
    if (!place) std::this_thread::sleep_for(2ms);
  }
  if (!place) return std::nullopt;
  while (Clock::now() < deadline && !painted(desktop, *place)) std::this_thread::sleep_for(2ms);
  double out = ms_since(t0);
  child.stop_with_descendants();
  if (Clock::now() >= deadline) return std::nullopt;
  return out;
}

std::optional<GtkStart> start_gtk(PrivateDesktop& desktop, Place& size) {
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
  size = {int(home["x"].get<double>()), int(home["y"].get<double>()), int(home["width"].get<double>()),
          int(home["height"].get<double>())};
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
  std::vector<double> listening, answered, paint, headless, baseline;
  Place size{0, 0, 540, 700};
  for (int i = 0; i < kRuns; ++i) {
    if (auto gtk = start_gtk(desktop, size)) {
      listening.push_back(gtk->listening);
      answered.push_back(gtk->answered);
      paint.push_back(gtk->painted);
    }
    if (auto b = start_baseline(desktop, size)) baseline.push_back(*b);
    if (auto h = start_headless()) headless.push_back(*h);
  }
  std::printf("GTK host, socket listening:         %7.1f ms (median of %zu)\n", median(listening), listening.size());
  std::printf("GTK host, first answered page call: %7.1f ms\n", median(answered));
  std::printf("GTK host, home page painted:        %7.1f ms\n", median(paint));
  std::printf("baseline WebKitGTK page painted:    %7.1f ms (median of %zu)\n", median(baseline), baseline.size());
  std::printf("headless host, socket listening:    %7.1f ms (median of %zu)\n", median(headless), headless.size());
  if (!baseline.empty() && median(baseline) > 0) {
    std::printf("ratio painted / baseline painted:   %7.2f (goal at most 1.50)\n", median(paint) / median(baseline));
  }
  return 0;
}
