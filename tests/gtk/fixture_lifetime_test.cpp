// What the desktop fixtures start goes with the test process that started them, even when that process
// dies without running a destructor: a test process is killed outright while it holds a desktop (X
// server, session bus, window and compositing managers, sound server, the application with its web
// processes), and nothing of that may stay.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "gtk/private_desktop.h"
#include "gtk/window_manager.h"
#include "host/app_process.h"
#include "linux/desktop_services.h"
#include "support/eventually.h"
#include "support/processes.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Set in the test process that holds the desktop: the file it writes once everything runs.
constexpr const char* kHoldVariable = "KESTROVIA_TEST_HOLD_DESKTOP";

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool has_web_process(pid_t below) {
  for (pid_t p : descendants(below))
    if (process_name(p).starts_with("WebKit")) return true;
  return false;
}

// The holder: starts the desktop, says so, and waits to be killed. It exists only in the child test
// process, which the test below starts with the variable set.
class HoldsADesktop : public ::testing::Test {
  void TestBody() override {
    PrivateDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    TempDir home;
    WindowManagerSession session(desktop.display(), WindowManagerKind::openbox, CompositorKind::xcompmgr,
                                 home.path() / "wm");
    ASSERT_TRUE(session.ready()) << session.error();
    linux_test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.why_not();
    AppProcess app({}, std::nullopt, desktop.env());
    ASSERT_TRUE(app.wait_ready()) << app.error();
    // The home window's page runs in a web process of the application's.
    ASSERT_TRUE(eventually([&] { return has_web_process(app.pid()); }, 60s));
    const std::filesystem::path ready = std::getenv(kHoldVariable);
    std::ofstream(ready.string() + ".part") << "ready\n";
    std::filesystem::rename(ready.string() + ".part", ready);
    for (;;) pause();
  }
};

[[maybe_unused]] const bool holder_registered = [] {
  if (!std::getenv(kHoldVariable)) return false;
  ::testing::RegisterTest("FixtureLifetime", "HoldsADesktop", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new HoldsADesktop(); });
  return true;
}();

TEST(FixtureLifetime, NothingOutlivesATestProcessKilledOutright) {
  TempDir folder;
  const auto ready = folder.path() / "ready";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  linux_test::Child holder;
  ASSERT_TRUE(holder.spawn({self.string(), "--gtest_filter=FixtureLifetime.HoldsADesktop"},
                           {std::string(kHoldVariable) + "=" + ready.string(), "TMPDIR=" + folder.path().string()},
                           folder.path() / "holder.log"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready) || !holder.running(); }, 180s));
  ASSERT_TRUE(std::filesystem::exists(ready)) << read_text(folder.path() / "holder.log");

  std::map<pid_t, std::string> started;
  for (pid_t p : descendants(holder.pid())) started[p] = process_name(p);
  std::set<std::string> names;
  for (const auto& [pid, name] : started) names.insert(name);
  for (const char* wanted : {"Xvfb", "dbus-daemon", "openbox", "xcompmgr", "pulseaudio", "kestrovia"})
    EXPECT_TRUE(names.contains(wanted)) << wanted << " is not among what the holder started";
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("WebKit"); }));

  ::kill(holder.pid(), SIGKILL);
  EXPECT_TRUE(holder.wait());
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& [pid, name] : started)
      if (process_running(pid) && process_name(pid) == name) out.push_back(name + " (" + std::to_string(pid) + ")");
    return out;
  };
  EXPECT_TRUE(eventually([&] { return left().empty(); }, 30s)) << ::testing::PrintToString(left());
  // Whatever a fault left running goes now, not at the end of the suite.
  for (const auto& [pid, name] : started)
    if (process_running(pid) && process_name(pid) == name) ::kill(pid, SIGKILL);
}

// The web engine asks the session bus for the accessibility bus whatever the application's environment
// says; on a private bus that asks for nothing, and no accessibility launcher, daemon or registry runs.
TEST(FixtureLifetime, APrivateSessionBusStartsNoAccessibilityBus) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << desktop.error();
  AppProcess app({}, std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.error();
  // The engine has asked by the time its first web process runs.
  ASSERT_TRUE(eventually([&] { return has_web_process(app.pid()); }, 60s));
  std::string bus;
  for (const auto& e : desktop.env())
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = e;
  ASSERT_FALSE(bus.empty());
  std::string answer;
  if (FILE* out = popen(("env '" + bus + "'" +
                         " gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus"
                         " -m org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>&1")
                            .c_str(),
                        "r")) {
    char line[256] = {};
    while (std::fgets(line, sizeof line, out)) answer += line;
    pclose(out);
  }
  EXPECT_EQ(answer, "(false,)\n");
}

}  // namespace
}  // namespace kestrovia::testing
