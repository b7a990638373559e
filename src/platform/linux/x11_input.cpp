#include "platform/linux/x11_input.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"

namespace kestrovia::platform {

namespace x11_detail {

// What this application posted through XTest that one tap has not heard back yet: a button's number for
// a press, 0 for a motion. A post the server never reports back is forgotten after a while, so that it
// cannot hide a later event of the user's for long.
struct OwnPosts {
  static constexpr std::chrono::seconds kForget{5};
  using Clock = std::chrono::steady_clock;

  void add(int what, int count) {
    std::lock_guard lock(mutex);
    for (int i = 0; i < count; ++i) pending.emplace_back(what, Clock::now());
  }
  void remove(int what, int count) {
    std::lock_guard lock(mutex);
    for (int i = 0; i < count; ++i) {
      auto it = std::ranges::find(pending, what, &Entry::first);
      if (it == pending.end()) return;
      pending.erase(it);
    }
  }
  // Whether a raw event of XTest's device of this kind answers one of our posts (which is then spent).
  bool take(int what) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    while (!pending.empty() && now - pending.front().second > kForget) pending.pop_front();
    auto it = std::ranges::find(pending, what, &Entry::first);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  }

  using Entry = std::pair<int, Clock::time_point>;
  std::mutex mutex;
  std::deque<Entry> pending;
};

}  // namespace x11_detail

namespace {

constexpr std::string_view kTarget = "kestrovia::x11";
constexpr int kOwnMotion = 0;  // the OwnPosts kind of a pointer motion

// The ids of XTest's own devices, whose events are the ones this application synthesises.
std::set<int> xtest_devices(::Display* d) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (std::string_view(info[i].name).find("XTEST") != std::string_view::npos) ids.insert(info[i].deviceid);
  }
  if (info) XIFreeDeviceInfo(info);
  return ids;
}

class X11Tap : public EventTap {
 public:
  X11Tap(std::unique_ptr<x11::Connection> c, int opcode, bool keys, std::shared_ptr<x11_detail::OwnPosts> own,
         std::function<void(const InputEvent&)> on_event)
      : c_(std::move(c)), opcode_(opcode), keys_(keys), own_(std::move(own)), on_event_(std::move(on_event)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~X11Tap() override {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

 private:
  void run() {
    core::set_thread_name("x11-input-tap");
    ::Display* d = c_->get();
    const std::set<int> tagged = xtest_devices(d);
    const double scale = x11::read_scale(*c_);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
    auto drain = [&] {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(d, &ev.xcookie))
          continue;
        handle(static_cast<XIRawEvent*>(ev.xcookie.data), ev.xcookie.evtype, tagged, scale);
        XFreeEventData(d, &ev.xcookie);
      }
    };
    while (true) {
      drain();
      if (c_->broken()) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        // What the server did before the tap was ended still reaches its listener: one round trip brings
        // every event it sent until then.
        if (!c_->broken()) XSync(d, False);
        if (!c_->broken()) drain();
        return;
      }
    }
  }

  void handle(const XIRawEvent* raw, int type, const std::set<int>& tagged, double scale) {
    InputEvent e;
    // Raw events carry no place on the screen (a mouse reports its own movement): the pointer's is asked
    // for as each one arrives.
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(c_->get(), c_->root(), &root, &child, &x, &y, &wx, &wy, &mask)) {
      e.location = {x / scale, y / scale};
    }
    switch (type) {
      case XI_RawButtonPress:
        switch (raw->detail) {
          case 1: e.type = InputEvent::Type::LeftDown; break;
          case 3: e.type = InputEvent::Type::RightDown; break;
          case 4:
          case 5:
          case 6:
          case 7:
            // A wheel click: notched, its distance unknown.
            e.type = InputEvent::Type::ScrollWheel;
            e.continuous = false;
            break;
          default: e.type = InputEvent::Type::OtherDown; break;
        }
        break;
      case XI_RawMotion:
        e.type = (mask & Button1Mask)   ? InputEvent::Type::LeftDragged
                 : (mask & Button3Mask) ? InputEvent::Type::RightDragged
                                        : InputEvent::Type::MouseMoved;
        break;
      case XI_RawKeyPress:
        if (!keys_) return;
        e.type = InputEvent::Type::KeyDown;
        e.autorepeat = (raw->flags & XIKeyRepeat) != 0;
        break;
      default: return;
    }
    if (tagged.contains(raw->sourceid) && type != XI_RawKeyPress &&
        own_->take(type == XI_RawMotion ? kOwnMotion : raw->detail)) {
      e.user_data = kSyntheticInputMarker;
    }
    on_event_(e);
  }

  std::unique_ptr<x11::Connection> c_;
  int opcode_;
  bool keys_;
  std::shared_ptr<x11_detail::OwnPosts> own_;
  std::function<void(const InputEvent&)> on_event_;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

core::Result<std::shared_ptr<X11Input>> X11Input::open(const std::string& display) {
  auto c = x11::Connection::open(display);
  if (!c) return core::fail(c.error());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*c)->get(), &event, &error, &major, &minor)) {
    return core::fail(core::AppError::permission("the X server has no XTest extension"));
  }
  std::shared_ptr<X11Input> input(new X11Input());
  input->name_ = display;
  input->connection_ = std::move(*c);
  return input;
}

X11Input::~X11Input() = default;

std::optional<PointF> X11Input::pointer_location() {
  std::lock_guard lock(mutex_);
  auto& c = *connection_;
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  Bool same = False;
  if (c.trapped([&] { same = XQueryPointer(c.get(), c.root(), &root, &child, &x, &y, &wx, &wy, &mask); }) != 0 || !same)
    return std::nullopt;
  const double scale = x11::read_scale(c);
  return PointF{x / scale, y / scale};
}

std::optional<Modifiers> X11Input::modifiers() {
  std::lock_guard lock(mutex_);
  auto& c = *connection_;
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (c.trapped([&] { XQueryPointer(c.get(), c.root(), &root, &child, &x, &y, &wx, &wy, &mask); }) != 0)
    return std::nullopt;
  return Modifiers{(mask & ShiftMask) != 0, (mask & ControlMask) != 0, (mask & Mod1Mask) != 0, (mask & Mod4Mask) != 0};
}

bool X11Input::may_synthesise(bool /*prompt*/) {
  std::lock_guard lock(mutex_);
  return !connection_->broken();
}

bool X11Input::post_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) {
  std::lock_guard lock(mutex_);
  auto& c = *connection_;
  if (c.broken()) return false;
  carry_ += points;
  const double clicks = std::trunc(carry_ / kClickPoints);
  if (clicks == 0) return true;
  carry_ -= clicks * kClickPoints;
  // Button 5 scrolls toward the end of the content, 4 back toward its start.
  const unsigned button = clicks > 0 ? 5 : 4;
  const int count = static_cast<int>(std::min(std::fabs(clicks), 1000.0));
  const double scale = x11::read_scale(c);
  // Only XTest's presses come back as raw events; a sent event reaches its window alone.
  if (!to) expect_own(static_cast<int>(button), count);
  const int error = c.trapped([&] {
    for (int i = 0; i < count; ++i) {
      if (!to) {
        XTestFakeButtonEvent(c.get(), button, True, CurrentTime);
        XTestFakeButtonEvent(c.get(), button, False, CurrentTime);
        continue;
      }
      // Addressed to one window, wherever the pointer is: a sent event, which some programs ignore.
      XEvent ev{};
      ev.xbutton.type = ButtonPress;
      ev.xbutton.display = c.get();
      ev.xbutton.window = to->window;
      ev.xbutton.root = c.root();
      ev.xbutton.button = button;
      ev.xbutton.same_screen = True;
      ev.xbutton.x_root = static_cast<int>(to->at.x * scale);
      ev.xbutton.y_root = static_cast<int>(to->at.y * scale);
      ::Window child = 0;
      XTranslateCoordinates(c.get(), c.root(), to->window, ev.xbutton.x_root, ev.xbutton.y_root, &ev.xbutton.x,
                            &ev.xbutton.y, &child);
      XSendEvent(c.get(), to->window, True, ButtonPressMask, &ev);
      ev.xbutton.type = ButtonRelease;
      ev.xbutton.state = button == 5 ? Button5Mask : Button4Mask;
      XSendEvent(c.get(), to->window, True, ButtonReleaseMask, &ev);
    }
    XFlush(c.get());
  });
  if (error != 0 && !to) expect_own(static_cast<int>(button), -count);
  return error == 0;
}

bool X11Input::move_pointer(PointF to) {
  std::lock_guard lock(mutex_);
  auto& c = *connection_;
  const double scale = x11::read_scale(c);
  expect_own(kOwnMotion, 1);
  const int error = c.trapped([&] {
    XTestFakeMotionEvent(c.get(), c.screen(), static_cast<int>(std::lround(to.x * scale)),
                         static_cast<int>(std::lround(to.y * scale)), CurrentTime);
    XFlush(c.get());
  });
  if (error != 0) expect_own(kOwnMotion, -1);
  return error == 0;
}

void X11Input::expect_own(int what, int count) {
  std::lock_guard lock(taps_mutex_);
  std::erase_if(taps_, [](const auto& tap) { return tap.expired(); });
  for (const auto& tap : taps_) {
    if (auto own = tap.lock()) count > 0 ? own->add(what, count) : own->remove(what, -count);
  }
}

core::Result<std::unique_ptr<EventTap>> X11Input::listen(bool keys, std::function<void(const InputEvent&)> on_event) {
  auto c = x11::Connection::open(name_);
  if (!c) return core::fail(core::AppError::permission(c.error().message));
  ::Display* d = (*c)->get();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return core::fail(core::AppError::permission("the X server has no XInput2"));
  }
  // 2.1 and later hear raw events also while another client grabs the pointer (a drag, an open menu, a
  // window manager's click to focus); a 2.0 client would miss them all that time.
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) {
    return core::fail(core::AppError::permission("the X server has no XInput 2.1"));
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawMotion);
  if (keys) XISetMask(bits, XI_RawKeyPress);
  // Master devices only: each event once, its source still naming the physical (or XTest) device.
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  const Window root = (*c)->root();
  if ((*c)->trapped([&] { XISelectEvents(d, root, &mask, 1); }) != 0) {
    return core::fail(core::AppError::permission("the X server refused to report input"));
  }
  core::log_debug(kTarget, "x11: input tap listening (keys {})", keys);
  auto own = std::make_shared<x11_detail::OwnPosts>();
  {
    std::lock_guard lock(taps_mutex_);
    taps_.push_back(own);
  }
  return std::unique_ptr<EventTap>(
      std::make_unique<X11Tap>(std::move(*c), opcode, keys, std::move(own), std::move(on_event)));
}

}  // namespace kestrovia::platform
