// The pointer telemetry of a recording at a real X11 desktop (a window manager on a private X server): the
// pointer's path, its clicks and a drag, made through XTest as another program (a remote desktop, an
// automation tool) makes them, reach the recording's file in the recording's own coordinates.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// After Xlib's own headers: it takes back their clashing macros.
#include "gtk/window_manager.h"

#include "capture/capture_state.h"
#include "capture/capture_support.h"
#include "capture/countdown.h"
#include "capture/telemetry.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_input.h"
#include "support/test_app.h"
#include "x_client.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using testing::eventually;

constexpr int kWidth = 640, kHeight = 480;  // pixels; 320 x 240 points at scale 2

// The X server's input as the application has it, with every event its tap hears told to the test first,
// so that the test goes on only once an event was heard. Its poll finds no pointer: every position in the
// file then comes from the tap.
class HeardInput : public platform::Input {
 public:
  explicit HeardInput(std::shared_ptr<platform::X11Input> x11) : x11_(std::move(x11)) {}

  std::optional<platform::PointF> pointer_location() override { return std::nullopt; }
  bool input_monitoring_granted() override { return true; }
  core::Result<std::unique_ptr<platform::EventTap>> listen(bool keys,
                                                           std::function<void(const InputEvent&)> on_event) override {
    return x11_->listen(keys, [this, on_event = std::move(on_event)](const InputEvent& e) {
      {
        std::lock_guard lock(mutex_);
        if (e.user_data != platform::kSyntheticInputMarker) heard_.push_back(e);
      }
      on_event(e);
    });
  }

  // Whether the user's event of this type at `where` (points) was heard since the last look.
  bool heard(InputEvent::Type type, platform::PointF where) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = seen_; i < heard_.size(); ++i) {
      const auto& e = heard_[i];
      if (e.type == type && e.location.x == where.x && e.location.y == where.y) {
        seen_ = i + 1;
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<platform::X11Input> x11_;
  std::mutex mutex_;
  std::vector<InputEvent> heard_;
  std::size_t seen_ = 0;
};

class X11Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>(kWidth, kHeight);
    if (!server_->ok()) GTEST_SKIP() << "no X server for the tests: " << server_->why_not();
    client_ = std::make_unique<XClient>(server_->display());
    ASSERT_TRUE(client_->ok());
    client_->paint_root(3);
    client_->set_resources("Xft.dpi:\t192\n");  // two pixels a point, read by each connection as it opens
    session_ = std::make_unique<testing::WindowManagerSession>(server_->display(), testing::WindowManagerKind::openbox,
                                                               testing::CompositorKind::none, home_.path() / "home");
    if (!session_->ready()) GTEST_SKIP() << session_->error();
    x_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(x_, nullptr);

    auto capture = platform::X11Capture::open(server_->display());
    ASSERT_TRUE(capture) << capture.error().message;
    auto x11 = platform::X11Input::open(server_->display());
    ASSERT_TRUE(x11) << x11.error().message;
    input_ = std::make_shared<HeardInput>(*x11);
    testing::TestApp::Options o;
    o.platform_setup = [capture = *capture, input = input_](platform::Platform& p) {
      p.screen = capture;
      p.capture = capture;
      p.input = input;
    };
    app_ = std::make_unique<testing::TestApp>(o);
    ASSERT_TRUE(app_->open("home", "home").ok);
    app_->on_main([&] {
      auto& states = app_->application().app().states;
      if (!states.has<capture::CaptureState>()) {
        EXPECT_TRUE(states.manage(std::make_shared<capture::CaptureState>()));
      }
      capture::CountdownTimings quick;
      quick.tick = 1ms;
      quick.visible_wait = 0ms;
      quick.sound_warmup = 0ms;
      quick.settle = 0ms;
      EXPECT_TRUE(states.manage(std::make_shared<capture::CountdownTimings>(quick)));
      // Each reading of the telemetry's clock is 20 ms after the one before, however fast the test goes: no
      // move is then too soon after the last to be kept.
      auto timings = std::make_shared<capture::TelemetryTimings>();
      timings->now = [readings = std::make_shared<std::atomic<int>>(0)] {
        return capture::MonotonicClock::now() + 20ms * readings->fetch_add(1);
      };
      EXPECT_TRUE(states.manage(timings));
    });
  }
  void TearDown() override {
    app_.reset();
    if (x_) XCloseDisplay(x_);
    session_.reset();
    client_.reset();
    server_.reset();
  }

  // XTest's events, in pixels, each waited for until the application's tap heard it (after the first one
  // that is never heard, the rest go on without waiting).
  void move(int x, int y, bool dragging = false) {
    XTestFakeMotionEvent(x_, DefaultScreen(x_), x, y, CurrentTime);
    XSync(x_, False);
    hear(dragging ? InputEvent::Type::LeftDragged : InputEvent::Type::MouseMoved, x, y);
  }
  void press(int x, int y, unsigned button = 1) {
    XTestFakeButtonEvent(x_, button, True, CurrentTime);
    XSync(x_, False);
    hear(button == 1 ? InputEvent::Type::LeftDown : InputEvent::Type::RightDown, x, y);
  }
  void hear(InputEvent::Type type, int x, int y) {
    if (deaf_) return;
    deaf_ = !eventually([&] { return input_->heard(type, {x / 2.0, y / 2.0}); });
    EXPECT_FALSE(deaf_) << "the event of type " << static_cast<int>(type) << " at " << x << "," << y
                        << " was not heard";
  }
  void release(unsigned button = 1) {
    XTestFakeButtonEvent(x_, button, False, CurrentTime);
    XSync(x_, False);
  }

  host::App& app() { return app_->application().app(); }

  testing::TempDir home_;
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
  std::unique_ptr<testing::WindowManagerSession> session_;
  ::Display* x_ = nullptr;
  std::shared_ptr<HeardInput> input_;
  bool deaf_ = false;
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(X11Telemetry, ThePointersPathClicksAndDragsAreInTheFileInTheRecordedAreasPoints) {
  // Another program's window under the recorded area: the window manager grabs the buttons over it to
  // focus it on a click.
  client_->map({60, 40, 500, 380, "Editor", std::nullopt, 4, "editor", {}});
  auto targets = app_->call("home", "capture_targets", Json::object());
  ASSERT_TRUE(targets.ok);
  const auto display = targets.value[0]["id"];
  // The area from (40, 30) points, 200 x 150: pixels 80..480 across, 60..360 down.
  auto started = app_->call("home", "recording_start",
                            Json({{"request",
                                   {{"id", "tele"},
                                    {"target",
                                     {{"kind", "display"},
                                      {"id", display},
                                      {"region", {{"x", 40}, {"y", 30}, {"width", 200}, {"height", 150}}}}},
                                    {"fps", 30},
                                    {"telemetry", true}}}}));
  ASSERT_TRUE(started.ok) << started.error_text();
  ASSERT_TRUE(eventually([] { return capture::telemetry_now_ms(capture::MonotonicClock::now()).has_value(); }))
      << "the recording's clock never started";

  // Each step and what the file holds of it, relative to the area, in points.
  struct Want {
    std::string kind;
    double x, y;
  };
  std::vector<Want> want;
  auto moved = [&](int x, int y) { want.push_back({"move", x / 2.0 - 40, y / 2.0 - 30}); };
  auto clicked = [&](int x, int y) { want.push_back({"click", x / 2.0 - 40, y / 2.0 - 30}); };

  for (auto [x, y] : {std::pair{100, 80}, {140, 100}, {200, 150}, {260, 210}}) {
    move(x, y);
    moved(x, y);
  }
  press(260, 210);
  clicked(260, 210);
  release();
  // A drag: the press, the moves with the button held, the release.
  move(300, 220);
  moved(300, 220);
  press(300, 220);
  clicked(300, 220);
  for (auto [x, y] : {std::pair{320, 240}, {350, 260}, {380, 300}}) {
    move(x, y, /*dragging=*/true);
    moved(x, y);
  }
  release();
  // Outside the area: the move stays, the click does not.
  move(560, 420);
  moved(560, 420);
  press(560, 420, 3);
  release(3);
  move(400, 300);
  moved(400, 300);
  press(400, 300, 3);
  clicked(400, 300);
  release(3);

  auto stopped = app_->call("home", "recording_stop", Json::object());
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  const auto path = capture::test::captures_folder(app()) / "tele.telemetry.json";
  const auto text = testing::read_text(path);
  auto file = core::parse_json(text);
  ASSERT_TRUE(file) << text;
  EXPECT_EQ((*file)["viewports"][0]["devicePixelRatio"], 2) << text;
  EXPECT_EQ((*file)["viewports"][0]["innerWidth"], 200) << text;
  std::vector<std::string> got_text, want_text;
  std::uint64_t last_t = 0;
  for (const auto& e : (*file)["events"]) {
    got_text.push_back(
        fmt::format("{} {} {}", e["kind"].get<std::string>(), e["x"].get<double>(), e["y"].get<double>()));
    EXPECT_GE(e["t"].get<std::uint64_t>(), last_t) << text;
    last_t = e["t"].get<std::uint64_t>();
  }
  for (const auto& w : want) want_text.push_back(fmt::format("{} {} {}", w.kind, w.x, w.y));
  EXPECT_EQ(got_text, want_text) << text;
}

}  // namespace
}  // namespace kestrovia::linux_test
