// The idle-sleep hold through a fake systemd-logind on a private D-Bus daemon: the inhibitor asked for,
// its descriptor held while the hold lasts and closed when it ends, and no logind at all.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "bus_service.h"
#include "desktop_services.h"
#include "platform/linux/logind_idle_sleep.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;

constexpr char kLogindXml[] =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// logind's Manager with one method: each Inhibit hands out the write end of a pipe, whose read end the test
// watches to see when the lock ends.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address)
      : service_(address, BusService::Served{kLogindXml, "/org/freedesktop/login1", "org.freedesktop.login1",
                                             &FakeLogind::on_call, this}) {}

  // The read end of the n-th lock handed out, once it has been asked for.
  std::optional<int> lock(std::size_t n, std::chrono::milliseconds wait = 10s) {
    std::unique_lock guard(mutex_);
    if (!changed_.wait_for(guard, wait, [&] { return read_ends_.size() > n; })) return std::nullopt;
    return read_ends_[n];
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, void* data) {
    auto* self = static_cast<FakeLogind*>(data);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
    {
      std::lock_guard guard(self->mutex_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      self->read_ends_.push_back(fds[0]);
    }
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  // Closed once the service has stopped, so no call adds one behind the closing.
  struct ReadEnds : std::vector<int> {
    ~ReadEnds() {
      for (int fd : *this) ::close(fd);
    }
  } read_ends_;
  BusService service_;  // last: gone first, so no call finds the rest gone
};

// True when every holder of the pipe's write end has closed it.
bool released(int read_end, std::chrono::milliseconds wait) {
  pollfd p{read_end, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::read(read_end, &c, 1) == 0;
}

TEST(LogindIdleSleep, HoldsTheIdleInhibitorWhileAskedAndClosesItAfter) {
  SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no D-Bus daemon for the test: " << bus.log();
  EXPECT_EQ(platform::LogindIdleSleep::connect(bus.address()), nullptr);  // nobody owns logind's name yet

  FakeLogind logind(bus.address());
  auto sleep = platform::LogindIdleSleep::connect(bus.address());
  ASSERT_NE(sleep, nullptr);
  sleep->set_held(true, "Publishing a video");
  auto first = logind.lock(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(logind.calls(), (std::vector<std::string>{"idle|Kestrovia|Publishing a video|block"}));
  EXPECT_FALSE(released(*first, 100ms));
  sleep->set_held(false, "Publishing a video");
  EXPECT_TRUE(released(*first, 10s));
  // A new hold takes a new lock; the backend's end lets it go.
  sleep->set_held(true, "Publishing a video");
  auto second = logind.lock(1);
  ASSERT_TRUE(second);
  sleep.reset();
  EXPECT_TRUE(released(*second, 10s));
}

}  // namespace
}  // namespace kestrovia::linux_test
