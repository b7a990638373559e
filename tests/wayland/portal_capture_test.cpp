// Screen capture in a Wayland session: the portal's ScreenCast session, mutter's frames through PipeWire,
// stills and recordings, the restore token and the dialog's answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <algorithm>
#include <array>

#include "capture/watchdog.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_capture.h"
#include "platform/media/mp4_probe.h"
#include "platform/wayland/portal_capture.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_request.h"
#include "support/eventually.h"
#include "wayland_suite.h"

// Last: Xlib's macros (None, Status, Bool...) would change the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "xwayland_window.h"

namespace kestrovia::linux_test {
namespace {

using platform::Bitmap;
using platform::ContentFilter;
using platform::PortalCapture;
using platform::StreamConfig;

// A bound only a real fault reaches.
constexpr auto kAnswerBound = std::chrono::seconds(60);

template <class T>
std::pair<std::optional<T>, std::optional<std::string>> wait_answer(
    const std::function<void(platform::CaptureCompletion<T>)>& call) {
  auto promise = std::make_shared<std::promise<std::pair<std::optional<T>, std::optional<std::string>>>>();
  auto future = promise->get_future();
  call([promise](std::optional<T> value, std::optional<std::string> error) {
    promise->set_value({std::move(value), std::move(error)});
  });
  if (future.wait_for(kAnswerBound) != std::future_status::ready) return {std::nullopt, "no answer"};
  return future.get();
}

ContentFilter display(std::uint32_t id) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::DisplayExcludingWindows;
  f.display_id = id;
  return f;
}

StreamConfig full_screen(bool cursor = true) {
  StreamConfig c;
  c.width = WaylandSession::kWidth;
  c.height = WaylandSession::kHeight;
  c.shows_cursor = cursor;
  return c;
}

std::array<std::uint8_t, 3> bgr_at(const Bitmap& b, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = b.data->data() + y * b.bytes_per_row + x * 4;
  return {p[0], p[1], p[2]};
}

// The displays known without the portal (XWayland's, in a real session): the session's one monitor,
// under an id of their own.
class KnownDisplays : public platform::Screen {
 public:
  explicit KnownDisplays(std::uint32_t id, double scale = 1) : id_(id), scale_(scale) {}
  std::vector<platform::Monitor> monitors() override {
    platform::Monitor m;
    m.id = id_;
    m.width = m.work_width = WaylandSession::kWidth;
    m.height = m.work_height = WaylandSession::kHeight;
    m.scale = scale_;
    return {m};
  }

 private:
  std::uint32_t id_;
  double scale_;
};

constexpr std::uint32_t kKnownDisplay = 0x42;

platform::ShareableContent listed(PortalCapture& capture) {
  auto [content, error] =
      wait_answer<platform::ShareableContent>([&](auto done) { capture.shareable_content(std::move(done)); });
  EXPECT_TRUE(content) << error.value_or("");
  return content.value_or(platform::ShareableContent{});
}

class PortalCaptureTest : public WaylandSuite {
 protected:
  static std::shared_ptr<PortalCapture> make_capture(PortalCapture::Bounds bounds = {},
                                                     std::shared_ptr<platform::Screen> known = nullptr) {
    bounds.first_frame = std::chrono::seconds(30);
    return PortalCapture::create(nullptr, std::move(known), bounds);
  }
  static bool sessions_end() {
    return testing::eventually([&] { return session_->portal().open_sessions() == 0; });
  }

  // A still of display 1 once the client's quarters are on the screen at their full colours: the client
  // maps its window in its own time and the compositor fades a new window in over some frames.
  static std::optional<Bitmap> still_showing_client(PortalCapture& capture, bool cursor = true,
                                                    std::uint32_t display_id = 1) {
    std::optional<Bitmap> shot;
    const bool painted = testing::eventually([&] {
      auto [bitmap, error] = wait_answer<Bitmap>(
          [&](auto done) { capture.capture_image(display(display_id), full_screen(cursor), std::move(done)); });
      shot = bitmap;
      if (!bitmap) {
        ADD_FAILURE() << "no still: " << error.value_or("no reason");
        return true;  // an error: no use waiting
      }
      constexpr std::uint32_t w = WaylandSession::kWidth, h = WaylandSession::kHeight;
      using Bgr = std::array<std::uint8_t, 3>;
      return bgr_at(*bitmap, w / 4, h / 4) == Bgr{0, 0, 255} && bgr_at(*bitmap, 3 * w / 4, h / 4) == Bgr{0, 255, 0} &&
             bgr_at(*bitmap, w / 4, 3 * h / 4) == Bgr{255, 0, 0} &&
             bgr_at(*bitmap, 3 * w / 4, 3 * h / 4) == Bgr{255, 255, 255};
    });
    if (!painted) return std::nullopt;
    return shot;
  }
};

TEST_F(PortalCaptureTest, DisplayStillReadsBackTheClientsPixelsAtTheDisplaysSize) {
  auto capture = make_capture({}, std::make_shared<KnownDisplays>(1));
  auto content = listed(*capture);
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].id, 1u);
  EXPECT_EQ(content.displays[0].frame, (platform::CaptureRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(content.windows.empty());  // other applications' windows are not Wayland's to list
  EXPECT_TRUE(content.applications.empty());

  auto shot = still_showing_client(*capture);
  ASSERT_TRUE(shot) << session_->log("client.log");
  ASSERT_TRUE(shot->data);
  EXPECT_EQ(shot->width, 1920u);
  EXPECT_EQ(shot->height, 1080u);
  const std::uint32_t w = shot->width, h = shot->height;
  // Red, green, blue and white quarters, in BGR.
  EXPECT_EQ(bgr_at(*shot, w / 4, h / 4), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(bgr_at(*shot, 3 * w / 4, h / 4), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(bgr_at(*shot, w / 4, 3 * h / 4), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(bgr_at(*shot, 3 * w / 4, 3 * h / 4), (std::array<std::uint8_t, 3>{255, 255, 255}));

  // The session's display, and a region of it at its own pixel size.
  const auto monitors = capture->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 1920u);
  EXPECT_EQ(monitors[0].height, 1080u);
  EXPECT_DOUBLE_EQ(capture->filter_info(display(1)).point_pixel_scale, 1.0);
  StreamConfig region;
  region.width = 200;
  region.height = 100;
  region.source_rect = platform::CaptureRect{1860, 1040, 200, 100};  // across the green and the white
  auto [part, part_error] =
      wait_answer<Bitmap>([&](auto done) { capture->capture_image(display(1), region, std::move(done)); });
  ASSERT_TRUE(part) << part_error.value_or("");
  EXPECT_EQ(bgr_at(*part, 10, 10), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(bgr_at(*part, 10, 60)[0], 0);  // past the display's edge: black
  EXPECT_EQ(bgr_at(*part, 100, 10)[0], 0);

  // A display the session does not have answers the Part's sentence.
  auto [none, none_error] =
      wait_answer<Bitmap>([&](auto done) { capture->capture_image(display(7), full_screen(), std::move(done)); });
  EXPECT_FALSE(none);
  EXPECT_EQ(none_error, "that display is no longer connected");
}

TEST_F(PortalCaptureTest, RestoreTokenSparesTheSecondApprovalAndSessionsClose) {
  TokenBox box;
  const int dialogs = session_->portal().dialogs();
  const int restored = session_->portal().restored();
  {
    auto capture = make_capture();
    capture->set_tokens(box.hooks());
    ASSERT_TRUE(still_showing_client(*capture));
    EXPECT_EQ(session_->portal().last_persist_mode(), 2u);
    EXPECT_EQ(session_->portal().last_cursor_mode(), 2u);  // the pointer drawn in
    ASSERT_TRUE(box.token);
    EXPECT_EQ(session_->portal().dialogs(), dialogs + 1);
  }
  EXPECT_TRUE(testing::eventually([&] { return session_->portal().open_sessions() == 0; }));

  // The next run: the kept token spares the dialog, and a still without the pointer asks for that.
  auto capture = make_capture();
  capture->set_tokens(box.hooks());
  const auto first_token = box.token;
  ASSERT_TRUE(still_showing_client(*capture, false));
  EXPECT_EQ(session_->portal().dialogs(), dialogs + 1);
  EXPECT_EQ(session_->portal().restored(), restored + 1);
  EXPECT_EQ(session_->portal().last_cursor_mode(), 1u);
  EXPECT_NE(box.token, first_token);  // each token serves once; the new one is kept
}

TEST_F(PortalCaptureTest, RefusedOrUnansweredDialogFailsWithoutHanging) {
  session_->portal().set_refusing(true);
  auto capture = make_capture();
  auto [shot, error] =
      wait_answer<Bitmap>([&](auto done) { capture->capture_image(display(1), full_screen(), std::move(done)); });
  EXPECT_FALSE(shot);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, platform::portal::kDeclined);
  // The capture feature takes a text with "declined" or "permission" in it for a refused permission.
  EXPECT_NE(error->find("permission"), std::string::npos);
  EXPECT_NE(error->find("declined"), std::string::npos);

  session_->portal().set_refusing(false);
  session_->portal().set_silent(true);
  PortalCapture::Bounds short_bounds;
  short_bounds.dialog = std::chrono::milliseconds(500);
  auto silent = make_capture(short_bounds);
  auto [nothing, why] =
      wait_answer<Bitmap>([&](auto done) { silent->capture_image(display(1), full_screen(), std::move(done)); });
  EXPECT_FALSE(nothing);
  EXPECT_EQ(why, "The desktop portal did not answer (SelectSources).");
}

TEST_F(PortalCaptureTest, ListingStartsNoSessionAndAStillsSessionEndsAfterIt) {
  auto& portal = session_->portal();
  ASSERT_TRUE(sessions_end());
  const int created = portal.sessions_created(), starts = portal.starts(), dialogs = portal.dialogs();
  auto capture = make_capture({}, std::make_shared<KnownDisplays>(kKnownDisplay));
  // The home page lists the targets as it opens and each time it takes the focus.
  for (int i = 0; i < 5; ++i) {
    auto content = listed(*capture);
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].id, kKnownDisplay);
    EXPECT_EQ(content.displays[0].frame, (platform::CaptureRect{0, 0, 1920, 1080}));
  }
  EXPECT_EQ(portal.sessions_created(), created);
  EXPECT_EQ(portal.starts(), starts);
  EXPECT_EQ(portal.dialogs(), dialogs);

  // A still of the listed display starts the session (its display takes the listed id), which ends after it.
  // Its dialog belongs to the application's window the provider names.
  platform::portal::set_dialog_parent_provider([] { return std::string("x11:4a0001f"); });
  auto [shot, error] = wait_answer<Bitmap>(
      [&](auto done) { capture->capture_image(display(kKnownDisplay), full_screen(), std::move(done)); });
  ASSERT_TRUE(shot) << error.value_or("");
  EXPECT_EQ(shot->width, 1920u);
  EXPECT_EQ(portal.sessions_created(), created + 1);
  EXPECT_EQ(portal.starts(), starts + 1);
  EXPECT_EQ(portal.last_parent(), "x11:4a0001f");
  platform::portal::set_dialog_parent_provider(nullptr);
  EXPECT_TRUE(sessions_end());
  EXPECT_FALSE(capture->sessions()->current());
  listed(*capture);
  EXPECT_EQ(portal.sessions_created(), created + 1);
}

TEST_F(PortalCaptureTest, ARegionMeansTheSameInTheListingsPointsAsInTheSession) {
  // Known at two pixels a point: the listing's display is 960 x 540 points, and so is the session's.
  auto capture = make_capture({}, std::make_shared<KnownDisplays>(kKnownDisplay, 2));
  auto content = listed(*capture);
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].frame, (platform::CaptureRect{0, 0, 960, 540}));
  ASSERT_TRUE(still_showing_client(*capture, true, kKnownDisplay));
  EXPECT_DOUBLE_EQ(capture->filter_info(display(kKnownDisplay)).point_pixel_scale, 2.0);
  // The top-right quarter, in the listing's points: green.
  StreamConfig quarter;
  quarter.width = 960;
  quarter.height = 540;
  quarter.source_rect = platform::CaptureRect{480, 0, 480, 270};
  auto [part, error] =
      wait_answer<Bitmap>([&](auto done) { capture->capture_image(display(kKnownDisplay), quarter, std::move(done)); });
  ASSERT_TRUE(part) << error.value_or("");
  EXPECT_EQ(bgr_at(*part, 10, 10), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(bgr_at(*part, 950, 530), (std::array<std::uint8_t, 3>{0, 255, 0}));
}

TEST_F(PortalCaptureTest, CancelledDialogFailsTheCaptureAndNothingAsksAgainUntilTheNextCapture) {
  auto& portal = session_->portal();
  portal.set_refusing(true);
  auto capture = make_capture({}, std::make_shared<KnownDisplays>(kKnownDisplay));
  const int dialogs = portal.dialogs(), created = portal.sessions_created();
  auto [shot, error] = wait_answer<Bitmap>(
      [&](auto done) { capture->capture_image(display(kKnownDisplay), full_screen(), std::move(done)); });
  EXPECT_FALSE(shot);
  EXPECT_EQ(error, std::string(platform::portal::kDeclined));
  EXPECT_EQ(portal.dialogs(), dialogs + 1);
  EXPECT_TRUE(sessions_end());

  // Not now: the pages listing the targets again (the window's focus comes back as the dialog goes) ask nothing.
  portal.set_refusing(false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(*capture).displays.size(), 1u);
  EXPECT_EQ(portal.dialogs(), dialogs + 1);
  EXPECT_EQ(portal.sessions_created(), created + 1);

  // The next capture asks again.
  ASSERT_TRUE(still_showing_client(*capture, true, kKnownDisplay));
  EXPECT_EQ(portal.dialogs(), dialogs + 2);
}

TEST_F(PortalCaptureTest, ChoosingAgainForgetsTheKeptApprovalAndTheNextCaptureAsks) {
  auto& portal = session_->portal();
  TokenBox box;
  auto capture = make_capture();
  capture->set_tokens(box.hooks());
  EXPECT_FALSE(capture->approval_kept());
  ASSERT_TRUE(still_showing_client(*capture));
  ASSERT_TRUE(box.token);
  EXPECT_TRUE(capture->approval_kept());
  ASSERT_TRUE(sessions_end());

  // With the approval kept, the next session restores it without the dialog.
  const int dialogs = portal.dialogs();
  ASSERT_TRUE(still_showing_client(*capture));
  EXPECT_EQ(portal.dialogs(), dialogs);
  EXPECT_FALSE(portal.last_restore_token().empty());

  // Chosen again while that session is still kept for the next still: it goes, and the next capture asks.
  capture->choose_again();
  EXPECT_FALSE(capture->approval_kept());
  EXPECT_EQ(box.token, std::string());  // forgotten in the store too
  ASSERT_TRUE(still_showing_client(*capture));
  EXPECT_EQ(portal.last_restore_token(), "");
  EXPECT_EQ(portal.dialogs(), dialogs + 1);
  EXPECT_TRUE(capture->approval_kept());  // the new choice is kept
  ASSERT_TRUE(sessions_end());

  // Asking ahead of a capture (the Permissions page's Allow…) puts the dialog before the person and answers at
  // once; the session it starts keeps nothing running, and a refusal keeps no approval.
  capture->choose_again();
  portal.set_refusing(true);
  EXPECT_FALSE(capture->ask_to_share());
  ASSERT_TRUE(testing::eventually([&] { return portal.dialogs() == dialogs + 2; }));
  ASSERT_TRUE(sessions_end());  // the refused session is closed
  portal.set_refusing(false);
  EXPECT_FALSE(capture->approval_kept());
  // Asked again (while the refused one ends, asking again puts up no second dialog).
  ASSERT_TRUE(testing::eventually([&] { return capture->ask_to_share(); }));
  EXPECT_EQ(portal.dialogs(), dialogs + 3);
  EXPECT_TRUE(capture->ask_to_share());  // kept: nothing to ask
  EXPECT_TRUE(sessions_end());
}

// The ids a session's displays take: those the listing gave them without the portal.
TEST(PortalDisplayIds, SessionDisplaysTakeTheIdsOfTheDisplaysKnownWithoutThePortal) {
  using platform::CaptureRect;
  auto monitor = [](std::uint32_t id, int x, int width, double scale = 1) {
    platform::Monitor m;
    m.id = id;
    m.x = x;
    m.width = static_cast<std::uint32_t>(width);
    m.height = static_cast<std::uint32_t>(width * 9 / 16);
    m.scale = scale;
    return m;
  };
  const CaptureRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
  struct Case {
    const char* what;
    std::vector<CaptureRect> frames;
    std::vector<platform::Monitor> known;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"same place and size", {right, left}, {monitor(0x41, 0, 1920), monitor(0x42, 1920, 1920)}, {0x42, 0x41}},
      {"known in pixels at twice the points", {left}, {monitor(7, 0, 3840, 2), monitor(8, 3840, 3840, 2)}, {7}},
      {"one each side, sizes apart", {left}, {monitor(9, 0, 2560)}, {9}},
      {"none known", {left, right}, {}, {1, 2}},
      {"not known: a number no known display has", {right}, {monitor(1, 0, 1280), monitor(2, 1280, 1280)}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::wayland::display_ids(c.frames, c.known), c.ids) << c.what;
}

TEST_F(PortalCaptureTest, AStillWaitsAsLongAsThePersonTakesInTheDialog) {
  // The capture feature gives up on a call of the facility after seconds; a person in the sharing dialog may
  // take far longer, and the session it approves starts after it.
  using namespace std::chrono_literals;
  capture::ScopedCaptureWaits waits({2s, 2s});
  session_->portal().set_holding(true);
  auto capture = make_capture();
  capture::AnswerChannel<Bitmap> channel;
  capture->capture_image(display(1), full_screen(), channel.completion());
  std::thread person([&] {
    if (testing::eventually([&] { return session_->portal().held() > 0; })) {
      // The pages list the targets meanwhile (the window's focus comes and goes): that waits for no dialog.
      listed(*capture);
      std::this_thread::sleep_for(3s);
    }
    session_->portal().release_dialogs();
  });
  auto still = capture::capture_wait_value(channel, "the screenshot");
  person.join();
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_EQ(still->width, std::uint32_t(WaylandSession::kWidth));
  EXPECT_FALSE(platform::capture_dialog_open());
}

TEST_F(PortalCaptureTest, TwoSecondRecordingHasTheSizeDurationAndFrameCount) {
  auto capture = make_capture();
  ASSERT_TRUE(still_showing_client(*capture));
  TempDir dir;
  const auto path = dir.path() / "recording.mp4";
  auto delegate = std::make_shared<RecordingEvents>();
  StreamConfig config = full_screen();
  config.minimum_frame_interval = 1.0 / 30;
  auto stream = capture->create_stream(display(1), config, delegate);
  auto output = capture->create_recording_output(path, delegate);
  ASSERT_EQ(stream->add_recording_output(output), std::nullopt);
  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  ASSERT_EQ(wait_done([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->heard("started"));
  // The recording's span is the case itself: two seconds of the screen from its first frame, and frames
  // enough to count. The client changes the screen ten times a second and the compositor sends a frame only
  // for a change, fewer on a busy machine: the count is waited for, not expected of two seconds.
  ASSERT_TRUE(testing::eventually([&] { return output->frame_counts().written > 0; }, kAnswerBound))
      << "no frame was written";
  const auto first = Clock::now();
  ASSERT_TRUE(testing::eventually(
      [&] { return Clock::now() - first >= std::chrono::seconds(2) && output->frame_counts().written >= 20; },
      kAnswerBound))
      << output->frame_counts().written << " frames written";
  ASSERT_EQ(wait_done([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
  const double span = std::chrono::duration<double>(Clock::now() - asked).count();
  ASSERT_TRUE(delegate->heard("finished")) << ::testing::PrintToString(delegate->events());

  auto info = platform::media::mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  const auto* video = info->first(platform::media::StreamKind::Video);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->width, 1920);
  EXPECT_EQ(video->height, 1080);
  // The file lasts from its first frame to the stop, within the time the recording ran; it holds every frame
  // written and never more than 30 a second.
  EXPECT_GE(info->duration, 1.8);
  EXPECT_LE(info->duration, span + 0.5);
  EXPECT_GE(video->frames, 20);
  EXPECT_LE(video->frames, int(30 * info->duration) + 2);
  const auto counts = output->frame_counts();
  EXPECT_EQ(counts.written, static_cast<std::uint64_t>(video->frames));
  // The session ended with the recording, while the stream object is still kept.
  EXPECT_TRUE(sessions_end());
}

TEST_F(PortalCaptureTest, StreamEndsByItselfWhenTheCompositorStopsSharingAndTheNextStillStartsAnew) {
  auto capture = make_capture();
  ASSERT_TRUE(still_showing_client(*capture));
  TempDir dir;
  auto delegate = std::make_shared<RecordingEvents>();
  StreamConfig config = full_screen();
  config.minimum_frame_interval = 1.0 / 30;
  auto stream = capture->create_stream(display(1), config, delegate);
  auto output = capture->create_recording_output(dir.path() / "cut.mp4", delegate);
  ASSERT_EQ(stream->add_recording_output(output), std::nullopt);
  ASSERT_EQ(wait_done([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->heard("started"));

  session_->portal().stop_streams();
  ASSERT_TRUE(delegate->heard("finished")) << ::testing::PrintToString(delegate->events());
  const auto events = delegate->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) { return e.rfind("stopped: ", 0) == 0; }))
      << ::testing::PrintToString(events);
  auto info = platform::media::mp4_probe(dir.path() / "cut.mp4");
  ASSERT_TRUE(info) << info.error().message;  // what was recorded is kept, playable

  // The ended session is not used again: the next still starts another one.
  ASSERT_TRUE(still_showing_client(*capture));
}

// The Permissions page in a Wayland session: screen capture is the portal's kept approval, and its settings
// step chooses again what is shared; the others open GNOME's Settings where it is installed.
class PortalPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "KESTROVIA_SETTINGS_OPENER"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("KESTROVIA_SETTINGS_OPENER");
    ::setenv("PATH", dir_.path().c_str(), 1);  // nothing but what a case puts there
    capture_->set_tokens(box_.hooks());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void install_gnome_settings(const std::string& body) {
    const auto path = dir_.path() / "gnome-control-center";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  TokenBox box_;
  std::shared_ptr<PortalCapture> capture_ = PortalCapture::create(nullptr);
  platform::PortalPermissions permissions_{std::make_shared<platform::LinuxPermissions>(), nullptr, capture_};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PortalPermissionsTest, ScreenCaptureIsTheKeptApprovalAndItsSettingsChooseAgain) {
  EXPECT_FALSE(permissions_.screen_capture_preflight());
  box_.token = "kept";
  EXPECT_TRUE(permissions_.screen_capture_preflight());
  EXPECT_TRUE(permissions_.screen_capture_request());  // kept: nothing to ask

  auto chosen = permissions_.open_settings("x-kestrovia-settings:privacy?Privacy_ScreenCapture");
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_TRUE(*chosen);
  EXPECT_EQ(box_.token, std::string());
  EXPECT_FALSE(permissions_.screen_capture_preflight());
}

TEST_F(PortalPermissionsTest, SettingsOpenGnomesPanelOrSayItIsNotInstalled) {
  auto missing = permissions_.open_settings("x-kestrovia-settings:privacy?Privacy_Camera");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not open Settings: GNOME Settings (gnome-control-center) is not installed");

  // Settings keeps running while the person has it open: it is started, not waited for.
  const auto heard = dir_.path() / "heard", release = dir_.path() / "release", ended = dir_.path() / "ended";
  install_gnome_settings("printf '%s' \"$1\" > '" + heard.string() + "'\nwhile [ ! -e '" + release.string() +
                         "' ]; do /bin/sleep 0.05; done\n: > '" + ended.string() + "'");
  for (const auto& [anchor, panel] :
       {std::pair{"Privacy_Camera", "camera"}, std::pair{"Privacy_Microphone", "microphone"}}) {
    for (const auto& file : {heard, release, ended}) std::filesystem::remove(file);
    auto opened = permissions_.open_settings(std::string("x-kestrovia-settings:privacy?") + anchor);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(*opened);
    EXPECT_TRUE(testing::eventually([&] { return read_text(heard) == panel; })) << read_text(heard);
    std::ofstream(release).put('\n');
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(ended); }));
  }
}

// Which desktop a start chooses, by the environment.
TEST(WaylandChoice, WaylandDisplayOrSessionTypeMeansWayland) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  } cases[] = {
      {"wayland-0", nullptr, true}, {nullptr, "wayland", true}, {nullptr, "x11", false},
      {nullptr, nullptr, false},    {"", "tty", false},         {"wayland-1", "x11", true},
  };
  const char* saved_display = std::getenv("WAYLAND_DISPLAY");
  const char* saved_type = std::getenv("XDG_SESSION_TYPE");
  const std::optional<std::string> display_before =
      saved_display ? std::optional<std::string>(saved_display) : std::nullopt;
  const std::optional<std::string> type_before = saved_type ? std::optional<std::string>(saved_type) : std::nullopt;
  auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    put("WAYLAND_DISPLAY", c.wayland_display);
    put("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(platform::is_wayland_session(), c.wayland)
        << (c.wayland_display ? c.wayland_display : "-") << " / " << (c.session_type ? c.session_type : "-");
  }
  put("WAYLAND_DISPLAY", display_before ? display_before->c_str() : nullptr);
  put("XDG_SESSION_TYPE", type_before ? type_before->c_str() : nullptr);
}

// In a GNOME session the application's windows go through XWayland: a still of a display leaves this
// program's windows out (as an X server's picture does) and puts them back after; a filter that lets one in
// keeps it.
TEST(PortalXWayland, ADisplayStillLeavesThisProgramsWindowsOutAndPutsThemBack) {
  WaylandSession session(true);
  if (!session.ok()) GTEST_SKIP() << "no Wayland session with XWayland here: " << session.why_not();
  testing::XWaylandConnection xwayland_connection;
  ::Display* x = xwayland_connection.x;
  ASSERT_NE(x, nullptr) << "XWayland cannot be opened";
  // A magenta window of this process over the paint client's full-screen quarters (as the application's
  // layers and pickers are, it goes past the window manager, which would keep it below the full screen).
  const ::Window window = testing::plain_window(x, 300, 200, 800, 500, 0xff00ff, ::getpid());
  XMapRaised(x, window);
  XSync(x, False);

  PortalCapture::Bounds bounds;
  bounds.first_frame = std::chrono::seconds(30);
  auto capture = PortalCapture::create(nullptr, nullptr, bounds);
  bool flagged = false;  // the last still said this program's windows may be in it
  auto magenta = [&](const ContentFilter& filter) -> std::optional<std::size_t> {
    auto [shot, error] =
        wait_answer<Bitmap>([&](auto done) { capture->capture_image(filter, full_screen(false), std::move(done)); });
    if (!shot) {
      ADD_FAILURE() << error.value_or("no still");
      return std::nullopt;
    }
    flagged = shot->left_out_may_show;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < shot->height; y += 4) {
      for (std::uint32_t x = 0; x < shot->width; x += 4) n += bgr_at(*shot, x, y) == std::array<std::uint8_t, 3>{255, 0, 255};
    }
    return n;
  };
  ContentFilter let_in = display(1);
  let_in.kind = ContentFilter::Kind::DisplayExcludingApplications;
  let_in.excepted_windows = {static_cast<std::uint32_t>(window)};
  ASSERT_TRUE(testing::eventually([&] { return magenta(let_in).value_or(0) > 1000; }))
      << "the window never showed: " << session.log("mutter.log");
  // On a busy machine the compositor may paint the window's going later than a still waits for: such a still
  // says so, and one taken again leaves it out.
  EXPECT_TRUE(testing::eventually([&] {
    const auto n = magenta(display(1));
    EXPECT_TRUE(n == 0u || flagged) << "this program's window is in the still, and the still does not say so";
    return n == 0u;
  })) << "this program's window is in every still";
  // Put back as it was: unshaped, and on the screen again.
  int shaped = 0, clip = 0, bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  XShapeQueryExtents(x, window, &shaped, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
  EXPECT_FALSE(shaped);
  EXPECT_TRUE(testing::eventually([&] { return magenta(let_in).value_or(0) > 1000; })) << "the window did not come back";

  // Stills one after another, as a scrolling capture takes them: each leaves the window out, though the
  // compositor's last frame may still be the one the still before took without it.
  for (int i = 0; i < 8; ++i) {
    const auto n = magenta(display(1));
    EXPECT_TRUE(n == 0u || flagged) << "still " << i << " shows this program's window and does not say so";
  }
  EXPECT_TRUE(testing::eventually([&] { return magenta(let_in).value_or(0) > 1000; })) << "the window did not come back";
}

// An XWayland window is the part of the display holding its centre, cut to that display, in its points.
TEST(PortalXWayland, AWindowIsThePartOfTheDisplayHoldingItsCentre) {
  // Two displays side by side: 1920 x 1080 at scale 1, then 2560 x 1440 pixels at scale 2 (1280 x 720 points).
  std::vector<platform::Monitor> displays(2);
  displays[0].id = 5;
  displays[0].width = 1920;
  displays[0].height = 1080;
  displays[0].scale = 1;
  displays[1].id = 9;
  displays[1].x = 3840;
  displays[1].width = 2560;
  displays[1].height = 1440;
  displays[1].scale = 2;
  StreamConfig config;
  config.width = 300;
  config.height = 200;
  struct Case {
    platform::CaptureRect window;
    std::optional<std::uint32_t> display;
    platform::CaptureRect part;
  } cases[] = {
      {{100, 50, 300, 200}, 5, {100, 50, 300, 200}},
      {{1700, 950, 300, 200}, 5, {1700, 950, 220, 130}},     // cut at the display's edges
      {{2000, 100, 300, 200}, 9, {80, 100, 300, 200}},       // on the second, from its corner
      {{1850, 100, 300, 200}, 9, {0, 100, 230, 200}},        // its centre on the second
      {{5000, 100, 300, 200}, std::nullopt, {}},             // on no display
  };
  for (const auto& c : cases) {
    const auto got = platform::window_on_display(c.window, displays, config, 42);
    ASSERT_EQ(got.has_value(), c.display.has_value()) << c.window.x;
    if (!got) continue;
    EXPECT_EQ(got->first.kind, ContentFilter::Kind::DisplayExcludingApplications);
    EXPECT_EQ(got->first.display_id, *c.display);
    EXPECT_EQ(got->first.excluded_pids, std::vector<std::int32_t>{42});
    ASSERT_TRUE(got->second.source_rect);
    const auto& r = *got->second.source_rect;
    EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{c.part.x, c.part.y, c.part.width, c.part.height}))
        << c.window.x;
    EXPECT_EQ(got->second.width, 300u);
  }
}

// The windows of XWayland's other programs are listed with the displays, and a still of one is the part of
// its display that shows it, through the portal.
TEST(PortalXWayland, XWaylandWindowsAreListedAndAStillOfOneShowsIt) {
  WaylandSession session(true);
  if (!session.ok()) GTEST_SKIP() << "no Wayland session with XWayland here: " << session.why_not();
  testing::XWaylandConnection xwayland_connection;
  ::Display* x = xwayland_connection.x;
  ASSERT_NE(x, nullptr) << "XWayland cannot be opened";
  // A cyan window of another program (as its process id says), over the paint client's quarters.
  const ::Window window = testing::plain_window(x, 400, 300, 600, 400, 0x00ffff, ::getppid());
  XStoreName(x, window, "Cyan");
  XMapRaised(x, window);
  XSync(x, False);

  auto xwayland = platform::X11Capture::open();
  ASSERT_TRUE(xwayland) << xwayland.error().message;
  PortalCapture::Bounds bounds;
  bounds.first_frame = std::chrono::seconds(30);
  auto capture = PortalCapture::create(nullptr, *xwayland, bounds);
  std::optional<platform::ShareableWindow> listed;
  ASSERT_TRUE(testing::eventually([&] {
    auto [content, error] = wait_answer<platform::ShareableContent>(
        [&](auto done) { capture->shareable_content(std::move(done)); });
    if (!content) return false;
    for (const auto& w : content->windows) {
      if (w.id == window) listed = w;
    }
    return listed.has_value();
  })) << "the window is not listed";
  EXPECT_EQ(listed->title.value_or(""), "Cyan");
  EXPECT_EQ(listed->frame.width, 600);
  EXPECT_EQ(listed->frame.height, 400);

  ContentFilter filter;
  filter.kind = ContentFilter::Kind::Window;
  filter.window_id = static_cast<std::uint32_t>(window);
  StreamConfig config;
  config.width = 600;
  config.height = 400;
  config.shows_cursor = false;
  std::size_t cyan = 0, samples = 0;
  ASSERT_TRUE(testing::eventually([&] {
    auto [shot, error] = wait_answer<Bitmap>([&](auto done) { capture->capture_image(filter, config, std::move(done)); });
    if (!shot) {
      ADD_FAILURE() << error.value_or("no still");
      return true;
    }
    EXPECT_EQ(shot->width, 600u);
    EXPECT_EQ(shot->height, 400u);
    cyan = samples = 0;
    for (std::uint32_t y = 0; y < shot->height; y += 8) {
      for (std::uint32_t x = 0; x < shot->width; x += 8, ++samples) {
        cyan += bgr_at(*shot, x, y) == std::array<std::uint8_t, 3>{255, 255, 0};
      }
    }
    return cyan == samples;
  })) << cyan << " of " << samples << " samples are the window's";
}

}  // namespace
}  // namespace kestrovia::linux_test
