/*
 * Drives the scrolling capture end to end: a virtual desktop shows one 640 by 480 window whose
 * scroll position the tests move, and a test application hosts the capture with its panel open.
 * Commands reach it either through the IPC socket or through the app's own call API. The fixture's
 * members are built in declaration order, socket folder and desktop before the app, because the
 * app's options read both. Checks fall on progress and ended events, the strip files in the cache
 * folder, and the picture saved to the media folder. The last tests cover start-up cleanup of
 * strips, and the row limit and speed settings on their own.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capture/image_codec.h"
#include "core/paths.h"
#include "host/app_process.h"
#include "media/media_dir.h"
#include "platform/virtual/virtual_desktop.h"
#include "scroll/scroll_capture.h"
#include "scroll/strip_writer.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::scroll {
namespace {

namespace fs = std::filesystem;
using platform::ShareableApplication;
using platform::ShareableWindow;
using platform::VirtualDesktop;
using testing::IpcClient;

// Id of the one window on the virtual desktop; a target with any other id, such as 99 below, names
// a window that is not there.
constexpr std::uint32_t kWindow = 7;

// Builds the desktop every fixture test shares: one application with pid 4242 owning window
// kWindow, whose 640 by 480 size is what the saved pictures are checked against.
std::shared_ptr<VirtualDesktop> reader_desktop() {
  auto desktop = std::make_shared<VirtualDesktop>();
  desktop->set_applications({{4242, "Reader", std::nullopt}});
  desktop->set_windows(
      {ShareableWindow{kWindow, {100, 100, 640, 480}, "Long page", 0, true, ShareableApplication{4242, "Reader"}}});
  return desktop;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json window_target() {
  return Json{{"kind", "window"}, {"id", kWindow}};
}

class ScrollCaptureTest : public ::testing::Test {
 protected:
  // idle_pause is shortened to 20 ms before anything starts so that frames follow each other
  // quickly; tests that need another pause set it after this.
  ScrollCaptureTest() : desktop_(reader_desktop()), app_(options()) {
    auto capture = app().states.try_get<ScrollCapture>();
    capture->idle_pause = std::chrono::milliseconds(20);
    // Events go to the windows that are open: the scrolling capture's own panel.
    EXPECT_TRUE(app_.open("scroll", "scroll").ok);
  }

  // Gives the app the shared virtual desktop and a socket path inside a temporary folder, so each
  // test has its own socket.
  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.desktop = desktop_;
    o.ipc_path = socket_dir_.path() / "ipc.sock";
    return o;
  }

  host::App& app() { return app_.application().app(); }
  // The media folder the MediaDir state points at now, where finished captures are saved; cache()
  // is where strips are kept while a capture runs.
  fs::path captures() { return media::media_dir_current(*app().states.try_get<media::MediaDir>()); }
  fs::path cache() { return app().paths.cache_dir; }

  // Every socket request is addressed to the window labelled scroll, the panel opened in the
  // constructor.
  Json call(IpcClient& client, const std::string& cmd, Json args) {
    return client.request({{"label", "scroll"}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  // Waits until `count` more progress events came; answers the last.
  Json progress(IpcClient& client, int count) {
    // take_events(1) asks for one event; an empty answer means none came, and the caller then gets
    // null instead of a payload. Events other than progress are skipped without counting.
    Json last;
    while (count > 0) {
      auto events = client.take_events(1);
      if (events.empty()) return nullptr;
      if (events[0]["event"] == "scroll://progress") {
        last = events[0]["payload"];
        --count;
      }
    }
    return last;
  }

  // Lists the .strip files in the cache; the error_code form makes an absent or unreadable cache
  // folder give an empty list instead of throwing.
  std::vector<fs::path> strips() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".strip") out.push_back(it->path());
    }
    return out;
  }

  // Must stay declared before app_: members are built in declaration order, and options() reads
  // socket_dir_ and desktop_ while app_ is being constructed.
  testing::TempDir socket_dir_;
  std::shared_ptr<VirtualDesktop> desktop_;
  testing::TestApp app_;
};

TEST_F(ScrollCaptureTest, ScrolledWindowBecomesOneTallPngThroughTheSocket) {
  IpcClient client(socket_dir_.path() / "ipc.sock", std::chrono::seconds(5));
  ASSERT_TRUE(client.connected());
  // The first request on this connection gets id 1; a null ok means the capture started, and its
  // first frame is reported by the progress event that follows.
  ASSERT_EQ(call(client, "scroll_start", {{"target", window_target()}}), (Json{{"id", 1}, {"ok", nullptr}}));
  Json first = progress(client, 1);
  // The first frame alone: the window's 480 rows, the default row limit 32767, no error, and auto
  // and away both false.
  EXPECT_EQ(first, (Json{{"height", 480},
                         {"limit", 32767},
                         {"status", "started"},
                         {"error", nullptr},
                         {"auto", false},
                         {"away", false}}));
  // One strip is created per capture, readable and writable by its owner alone.
  ASSERT_EQ(strips().size(), 1u);
  EXPECT_EQ(fs::status(strips()[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The page scrolls by wheel steps, a jump and a crawl; two frames after each so that one shows it.
  std::uint32_t scrolled = 0;
  // Steps of 36, 54, 1, 169, 140 and 36 rows; waiting for two progress events after each move
  // ensures at least one frame was taken after the change. The last position, 436, fixes the
  // expected height 480 + 436 = 916.
  for (std::uint32_t to : {36u, 90u, 91u, 260u, 400u, 436u}) {
    desktop_->set_window_scroll(kWindow, to);
    scrolled = to;
    progress(client, 2);
  }
  // The preview holds the picture so far, 300 pixels wide.
  auto preview = call(client, "scroll_preview", {{"from", 0}});
  // Asked for from row 0, the preview answer carries its pixels under bytes; on failure only the
  // first 200 characters are printed.
  ASSERT_TRUE(preview.contains("bytes")) << preview.dump().substr(0, 200);

  Json stopped = call(client, "scroll_stop", {{"name", "long.png"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  // Width is the window's; height is the first frame's 480 rows plus every row scrolled, 916 here.
  EXPECT_EQ(stopped["ok"], (Json{{"name", "long.png"}, {"width", 640}, {"height", 480 + scrolled}}));

  auto decoded = capture::png_decode(read_bytes(captures() / "long.png"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 640u);
  ASSERT_EQ(decoded->height, 480u + scrolled);
  // The title bar once at the top, then the window's content as one unscrolled page.
  std::size_t wrong = 0;
  // Samples the window pattern at each pixel's centre (x + 0.5, y + 0.5); a single wrong pixel
  // anywhere, alpha included, fails the test.
  for (std::uint32_t y = 0; y < decoded->height; ++y) {
    for (std::uint32_t x = 0; x < decoded->width; ++x) {
      const auto want = platform::window_pattern(kWindow, x + 0.5, y + 0.5);
      const std::uint8_t* px = &decoded->pixels[(static_cast<std::size_t>(y) * decoded->width + x) * 4];
      if (px[0] != want.r || px[1] != want.g || px[2] != want.b || px[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Saving the picture removed the strip from the cache.
  EXPECT_TRUE(strips().empty());
  // Only the finished picture is left in the folder.
  std::size_t files = 0;
  // .probe files are left out of the count; everything else in the media folder must be the one
  // saved picture.
  for (const auto& entry : fs::directory_iterator(captures())) files += entry.path().extension() != ".probe";
  EXPECT_EQ(files, 1u);
}

TEST_F(ScrollCaptureTest, OneCaptureAtATimeAndStopsWithoutOne) {
  EXPECT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}}).ok);
  // A second start is refused while one runs, whatever its arguments, and the first keeps running
  // until it is cancelled below.
  auto second = app_.call("scroll", "scroll_start", {{"target", window_target()}, {"maxHeight", 10}});
  EXPECT_EQ(second.error_text(), "a scrolling capture is already running");
  ASSERT_TRUE(app_.wait_for_event("scroll", "scroll://progress"));
  // A null name cancels: the call succeeds with a null value and the strip is deleted.
  auto cancelled = app_.call("scroll", "scroll_stop", {{"name", nullptr}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_TRUE(strips().empty());

  // With no capture running, stop, preview and scroll_auto all answer the same error.
  auto none = app_.call("scroll", "scroll_stop", {{"name", "x.png"}});
  EXPECT_EQ(none.error_text(), "no scrolling capture is running");
  std::size_t ended = 0;
  for (const auto& e : app_.events("scroll")) ended += e.name == "scroll://ended";
  EXPECT_EQ(ended, 2u);
  EXPECT_EQ(app_.call("scroll", "scroll_preview", {{"from", 0}}).error_text(), "no scrolling capture is running");
  EXPECT_EQ(app_.call("scroll", "scroll_auto", {{"on", false}}).error_text(), "no scrolling capture is running");
}

TEST_F(ScrollCaptureTest, NamesAreCheckedAndNeverReplaceACapture) {
  fs::create_directories(captures());
  { std::ofstream(captures() / "taken.png") << "mine"; }
  // Each name is refused at stop, yet the next start in the loop succeeds, so a refused name still
  // ends the capture that was running.
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"taken.png", "a capture with that name already exists: taken.png"},
           {".hidden.png", "not a media file name: .hidden.png"}}) {
    ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}}).ok);
    ASSERT_TRUE(app_.wait_for_event("scroll", "scroll://progress"));
    auto stopped = app_.call("scroll", "scroll_stop", {{"name", name}});
    EXPECT_EQ(stopped.error_text(), error);
  }
  // The existing file keeps its bytes: a taken name is not overwritten.
  EXPECT_EQ(read_bytes(captures() / "taken.png"), "mine");
  // The results were dropped unread: their strips went with them.
  EXPECT_TRUE(kestrovia::testing::eventually([&] { return strips().empty(); }));
}

TEST_F(ScrollCaptureTest, AFirstFrameAloneIsThePicture) {
  // A maxHeight of 0 still saves the whole first frame: 640 by 480, nothing added.
  ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}, {"maxHeight", 0}}).ok);
  ASSERT_TRUE(app_.wait_for_event("scroll", "scroll://progress"));
  auto stopped = app_.call("scroll", "scroll_stop", {{"name", "one.png"}});
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value, (Json{{"name", "one.png"}, {"width", 640}, {"height", 480}}));
}

TEST_F(ScrollCaptureTest, AClosedWindowEndsTheCaptureAtOnce) {
  // Id 99 is not on the desktop: the first progress event reports height 0 and status lost, and
  // stop then answers with the same error instead of saving.
  ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", Json{{"kind", "window"}, {"id", 99}}}}).ok);
  ASSERT_TRUE(app_.wait_for_event("scroll", "scroll://progress"));
  const auto events = app_.events("scroll");
  const auto it =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "scroll://progress"; });
  EXPECT_EQ(it->payload["height"], 0);
  EXPECT_EQ(it->payload["status"], "lost");
  EXPECT_EQ(it->payload["error"], "that window has closed");
  EXPECT_EQ(app_.call("scroll", "scroll_stop", {{"name", "gone.png"}}).error_text(), "that window has closed");
}

TEST_F(ScrollCaptureTest, AutoScrollSwitch) {
  ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}}).ok);
  // Turning Auto-Scroll off needs no area; turning it on is refused both with an area of width 0
  // and with none at all, and the refused calls leave auto_on at 0.
  EXPECT_TRUE(app_.call("scroll", "scroll_auto", {{"on", false}, {"area", nullptr}}).ok);
  EXPECT_EQ(
      app_.call("scroll", "scroll_auto", {{"on", true}, {"area", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 9}}}})
          .error_text(),
      "Auto-Scroll needs the area it scrolls");
  EXPECT_EQ(app_.call("scroll", "scroll_auto", {{"on", true}}).error_text(), "Auto-Scroll needs the area it scrolls");
  // running_capture gives the shared state of the capture in progress, through which auto_on is
  // read directly.
  auto shared = running_capture(*app().states.try_get<ScrollCapture>());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ((*shared)->auto_on.load(), 0);
  EXPECT_TRUE(app_.call("scroll", "scroll_stop", {{"name", nullptr}}).ok);
}

TEST_F(ScrollCaptureTest, FinishTakesOneLastFrameAndCancelNone) {
  using Call = VirtualDesktop::AsyncCall;
  // A long pause after each frame: the worker is waiting when it is told to stop.
  app().states.try_get<ScrollCapture>()->idle_pause = std::chrono::seconds(30);
  // Run twice, saving and then cancelling; the event log keeps growing across runs, so each run
  // waits for one progress event more than it counted before starting.
  for (const bool save : {true, false}) {
    std::size_t before = 0;
    for (const auto& e : app_.events("scroll")) before += e.name == "scroll://progress";
    ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}}).ok);
    ASSERT_TRUE(app_.wait_for_event("scroll", "scroll://progress", before + 1));
    // With the 30 s pause the worker is between frames here, so any capture counted after stop
    // comes from stop itself: exactly one when saving, none when cancelling.
    const auto frames = desktop_->call_count(Call::CaptureImage);
    auto stopped = app_.call("scroll", "scroll_stop", {{"name", save ? Json("last.png") : Json(nullptr)}});
    ASSERT_TRUE(stopped.ok) << stopped.error_text();
    EXPECT_EQ(desktop_->call_count(Call::CaptureImage), frames + (save ? 1 : 0));
  }
}

TEST_F(ScrollCaptureTest, ProgressOfAStillPageIsSentAtMostEvery100ms) {
  using Call = VirtualDesktop::AsyncCall;
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& e : app_.events("scroll")) n += e.name == "scroll://progress";
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_.call("scroll", "scroll_start", {{"target", window_target()}}).ok);
  // Frames every 20 ms or so, all "unchanged" after the first: one event for the first, one for the change
  // of status, then one at most every 100 ms.
  ASSERT_TRUE(testing::eventually([&] { return desktop_->call_count(Call::CaptureImage) >= 15; }));
  const auto sent = count();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 2u + static_cast<std::size_t>(elapsed.count() / 100));
  EXPECT_TRUE(app_.call("scroll", "scroll_stop", {{"name", nullptr}}).ok);
}

// Of the names laid out below, start-up cleanup removes just scroll-1700000000000.strip and
// scroll-9.strip; the directory, the symlink, the strip an open writer holds, and the names with
// another prefix, an extra suffix, a non-digit or no digits all stay.
TEST(ScrollStrips, StartUpRemovesOnlyTheStripsNoCaptureHolds) {
  testing::TempDir outside;
  { std::ofstream(outside.path() / "scroll-6.strip") << "not ours"; }
  std::optional<StripWriter> running;
  fs::path cache;
  testing::TestApp::Options o;
  // Laid out before the application starts, in the folder it takes as its cache.
  o.platform_setup = [&](platform::Platform&) {
    // platform_setup runs before the app starts, so the cache path is read from the same
    // environment the app will use.
    cache = core::Paths::from_environment().cache_dir;
    fs::create_directories(cache / "scroll-5.strip");
    for (const char* name : {"scroll-1700000000000.strip", "scroll-9.strip", "scroll-12.strip.keep", "notes-1.strip",
                             "scroll-x1.strip", "scroll-.strip"}) {
      std::ofstream(cache / name) << std::string(4096, 'r');
    }
    fs::create_symlink(outside.path() / "scroll-6.strip", cache / "scroll-6.strip");
    // A capture that runs now, in another copy of the application.
    auto writer = StripWriter::create(cache / "scroll-1700000000001.strip");
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    running.emplace(std::move(*writer));
  };
  testing::TestApp app(o);
  ASSERT_FALSE(cache.empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache)) {
    const auto name = entry.path().filename().string();
    // Only names containing strip are kept, so other files the app puts in its cache do not
    // matter.
    if (name.find("strip") != std::string::npos) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes-1.strip", "scroll-.strip", "scroll-12.strip.keep",
                                            "scroll-1700000000001.strip", "scroll-5.strip", "scroll-6.strip",
                                            "scroll-x1.strip"}));
  EXPECT_EQ(read_bytes(outside.path() / "scroll-6.strip"), "not ours");
}

// row_limit clamps to 1..32767 and no value means 32767. The speed comes from
// KESTROVIA_SCROLL_SPEED when it is a positive finite number, spaces around it allowed, and
// otherwise falls back to 0.7 with no source.
TEST(ScrollSettings, RowLimitAndSpeed) {
  EXPECT_EQ(row_limit(0u), 1u);
  EXPECT_EQ(row_limit(32766u), 32766u);
  EXPECT_EQ(row_limit(32767u), 32767u);
  EXPECT_EQ(row_limit(40000u), 32767u);
  EXPECT_EQ(row_limit(std::nullopt), 32767u);
  struct Row {
    const char* text;
    double speed;
    bool from_env;
  };
  for (const auto& r : {Row{" 1.5 ", 1.5, true}, Row{"0", 0.7, false}, Row{"-2", 0.7, false}, Row{"inf", 0.7, false},
                        Row{"fast", 0.7, false}, Row{"1e999", 0.7, false}}) {
    ::setenv("KESTROVIA_SCROLL_SPEED", r.text, 1);
    const auto [speed, source] = capture_scroll_speed();
    EXPECT_EQ(speed, r.speed) << r.text;
    EXPECT_EQ(source.has_value(), r.from_env) << r.text;
  }
  ::unsetenv("KESTROVIA_SCROLL_SPEED");
  EXPECT_EQ(capture_scroll_speed().first, 0.7);
}

}  // namespace
}  // namespace kestrovia::scroll
