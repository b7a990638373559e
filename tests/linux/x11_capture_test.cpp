// The X11 backend against a private Xvfb: displays, the window list front to back with titles and owners,
// pictures read back pixel for pixel, windows that go away, a server that goes away, and a real-time
// recording read back from its file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include <future>
#include <mutex>

#include "capture_calls.h"
#include "desktop_services.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_grabber.h"
#include "platform/linux/x11_stream.h"
#include "av/audio_reader.h"
#include "platform/linux/pulse_sound.h"
#include "platform/media/mp4_probe.h"
#include "platform/virtual/frame_stream.h"
#include "platform/virtual/virtual_recording_output.h"
#include "support/processes.h"
#include "tone.h"
#include "x_client.h"
#include "xvfb_suite.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
using platform::Bitmap;
using platform::ContentFilter;
using platform::ShareableContent;
using platform::StreamConfig;

constexpr int kWidth = 640, kHeight = 480;
constexpr std::uint32_t kRootSeed = 7;

template <class T>
struct Answer {
  std::optional<T> value;
  std::optional<std::string> error;
};

template <class T, class Call>
Answer<T> wait_answer(Call call) {
  auto promise = std::make_shared<std::promise<Answer<T>>>();
  auto future = promise->get_future();
  call([promise](std::optional<T> v, std::optional<std::string> e) {
    promise->set_value({std::move(v), std::move(e)});
  });
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

// A window as the tests paint it, for the model of what the screen shows.
struct Painted {
  std::uint32_t id;
  int x, y, width, height;
  std::uint32_t seed;
};

class X11Capture : public XvfbSuite<kWidth, kHeight> {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (!ready()) return;
    client_->paint_root(kRootSeed);
    client_->warp_pointer(kWidth - 1, kHeight - 1);
    auto opened = platform::X11Capture::open(server_->display());
    ASSERT_TRUE(opened) << opened.error().message;
    capture_ = *opened;
  }

  std::uint32_t map(XClient::Spec spec, const std::string& type = {}, bool mapped = true) {
    auto id = client_->map(spec, type, mapped);
    painted_.insert(painted_.begin(), {id, spec.x, spec.y, spec.width, spec.height, spec.seed});
    return id;
  }

  // What the screen shows at a pixel: the front-most painted window there, else the root.
  Rgb screen_at(int x, int y) const {
    for (const auto& w : painted_) {
      if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) return pattern(w.seed, x - w.x, y - w.y);
    }
    return pattern(kRootSeed, x, y);
  }

  ShareableContent content() {
    auto a = wait_answer<ShareableContent>([&](auto done) { capture_->shareable_content(std::move(done)); });
    EXPECT_TRUE(a.value) << a.error.value_or("");
    return a.value.value_or(ShareableContent{});
  }

  Answer<Bitmap> picture(const ContentFilter& filter, const StreamConfig& config) {
    content();  // filters name content of a recent snapshot
    return wait_answer<Bitmap>([&](auto done) { capture_->capture_image(filter, config, std::move(done)); });
  }

  static ContentFilter display(std::uint32_t id) {
    ContentFilter f;
    f.display_id = id;
    return f;
  }
  static ContentFilter window(std::uint32_t id) {
    ContentFilter f;
    f.kind = ContentFilter::Kind::Window;
    f.window_id = id;
    return f;
  }
  static StreamConfig still() {
    StreamConfig c;
    c.shows_cursor = false;
    return c;
  }

  // Pixels of the picture that differ from `expected(i, j)`; none expected is transparent black.
  template <class Expected>
  static std::size_t differences(const Bitmap& b, Expected expected) {
    std::size_t wrong = 0;
    for (std::uint32_t j = 0; j < b.height; ++j) {
      for (std::uint32_t i = 0; i < b.width; ++i) {
        const std::uint8_t* p = b.data->data() + j * b.bytes_per_row + i * 4;
        const std::optional<Rgb> want = expected(static_cast<int>(i), static_cast<int>(j));
        const bool same = want ? (p[0] == want->b && p[1] == want->g && p[2] == want->r && p[3] == 255)
                               : (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0);
        if (!same) ++wrong;
      }
    }
    return wrong;
  }

  std::uint32_t display_id() {
    auto c = content();
    EXPECT_EQ(c.displays.size(), 1u);
    return c.displays.empty() ? 0 : c.displays[0].id;
  }

  std::shared_ptr<platform::X11Capture> capture_;
  std::vector<Painted> painted_;  // front to back
};

TEST_F(X11Capture, DisplaysWithTheirWorkArea) {
  auto monitors = capture_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(monitors[0].height, static_cast<std::uint32_t>(kHeight));
  EXPECT_EQ(monitors[0].scale, 1.0);
  EXPECT_EQ(monitors[0].work_height, static_cast<std::uint32_t>(kHeight));

  // A panel along the top leaves the rest as the work area.
  client_->set_work_area(0, 24, kWidth, kHeight - 24);
  monitors = capture_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].work_y, 24);
  EXPECT_EQ(monitors[0].work_height, static_cast<std::uint32_t>(kHeight - 24));
  client_->set_work_area(0, 0, kWidth, kHeight);

  auto c = content();
  ASSERT_EQ(c.displays.size(), 1u);
  EXPECT_EQ(c.displays[0].id, monitors[0].id);
  EXPECT_EQ(c.displays[0].frame, (platform::CaptureRect{0, 0, kWidth, kHeight}));
}

TEST_F(X11Capture, WindowsFrontToBackWithTitlesAndOwners) {
  Child sleeper;
  ASSERT_TRUE(sleeper.spawn({"sleep", "30"}));
  const auto a = map({20, 30, 200, 150, "Alpha", getpid(), 2, "alpha", {}});
  const auto b = map({100, 80, 220, 160, "Notizen — Übersicht", sleeper.pid(), 3, "notes", {}});
  const auto c = map({300, 200, 120, 90, "", std::nullopt, 4, "toolbox", {}});

  auto listed = content();
  ASSERT_EQ(listed.windows.size(), 3u);
  EXPECT_EQ(listed.windows[0].id, c);
  EXPECT_EQ(listed.windows[1].id, b);
  EXPECT_EQ(listed.windows[2].id, a);

  const auto& alpha = listed.windows[2];
  EXPECT_EQ(alpha.frame, (platform::CaptureRect{20, 30, 200, 150}));
  EXPECT_EQ(alpha.title, "Alpha");
  EXPECT_TRUE(alpha.on_screen);
  EXPECT_EQ(alpha.layer, 0);
  ASSERT_TRUE(alpha.owner);
  EXPECT_EQ(alpha.owner->pid, getpid());
  EXPECT_EQ(alpha.owner->name, "test_linux");

  EXPECT_EQ(listed.windows[1].title, "Notizen — Übersicht");
  ASSERT_TRUE(listed.windows[1].owner);
  EXPECT_EQ(listed.windows[1].owner->name, "sleep");
  EXPECT_FALSE(listed.windows[0].title);
  EXPECT_FALSE(listed.windows[0].owner);

  EXPECT_EQ(listed.applications.size(), 2u);

  // Raised to the front, it is listed first.
  client_->raise(a);
  listed = content();
  ASSERT_EQ(listed.windows.size(), 3u);
  EXPECT_EQ(listed.windows[0].id, a);
  EXPECT_EQ(listed.windows[1].id, c);
}

TEST_F(X11Capture, WindowManagersListIsFollowedWithLayersAndHiddenWindows) {
  const auto normal = map({20, 20, 100, 80, "Normal", std::nullopt, 2, "", {}});
  const auto dock = map({0, 440, 640, 40, "Panel", std::nullopt, 3, "", {}}, "_NET_WM_WINDOW_TYPE_DOCK");
  const auto wallpaper = map({0, 0, 640, 480, "Desktop", std::nullopt, 4, "", {}}, "_NET_WM_WINDOW_TYPE_DESKTOP");
  const auto hidden = map({50, 50, 100, 80, "Minimised", std::nullopt, 5, "", {}}, "", false);
  client_->set_client_list({wallpaper, hidden, normal, dock});
  auto listed = content();
  const auto not_shown = picture(window(hidden), still()).error;
  client_->set_client_list({});
  ASSERT_EQ(listed.windows.size(), 3u) << "the desktop window is left out";
  EXPECT_EQ(listed.windows[0].id, dock);
  EXPECT_EQ(listed.windows[0].layer, 20);
  EXPECT_EQ(listed.windows[1].id, normal);
  EXPECT_EQ(listed.windows[1].layer, 0);
  EXPECT_EQ(listed.windows[2].id, hidden);
  EXPECT_FALSE(listed.windows[2].on_screen);
  EXPECT_EQ(not_shown, "The window is not on screen.");
}

TEST_F(X11Capture, PointsFollowTheDesktopScale) {
  client_->set_resources("Xft.antialias:\t1\nXft.dpi:\t192\n");
  auto scaled = platform::X11Capture::open(server_->display());
  client_->set_resources("");
  ASSERT_TRUE(scaled);
  auto monitors = (*scaled)->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].scale, 2.0);
  EXPECT_EQ(monitors[0].width, static_cast<std::uint32_t>(kWidth)) << "monitors stay in pixels";

  const auto w = map({40, 60, 200, 100, "Sharp", std::nullopt, 2, "", {}});
  auto listed = wait_answer<ShareableContent>([&](auto done) { (*scaled)->shareable_content(std::move(done)); });
  ASSERT_TRUE(listed.value);
  EXPECT_EQ(listed.value->displays[0].frame, (platform::CaptureRect{0, 0, kWidth / 2, kHeight / 2}));
  ASSERT_EQ(listed.value->windows.size(), 1u);
  EXPECT_EQ(listed.value->windows[0].frame, (platform::CaptureRect{20, 30, 100, 50}));
  EXPECT_EQ((*scaled)->filter_info(window(w)).point_pixel_scale, 2.0);
  // A window's picture has all its pixels.
  auto shot = wait_answer<Bitmap>([&](auto done) { (*scaled)->capture_image(window(w), still(), std::move(done)); });
  ASSERT_TRUE(shot.value) << shot.error.value_or("");
  EXPECT_EQ(shot.value->width, 200u);
  EXPECT_EQ(differences(*shot.value, [&](int i, int j) { return std::optional(pattern(2, i, j)); }), 0u);
}

TEST_F(X11Capture, DisplayAreaAndWindowPicturesArePixelExact) {
  map({20, 30, 200, 150, "Back", std::nullopt, 2, "", {}});
  const auto front = map({150, 100, 220, 160, "Front", std::nullopt, 3, "", {}});
  const auto id = display_id();
  // The pointer over the windows is left out of stills.
  client_->warp_pointer(200, 150);

  auto whole = picture(display(id), still());
  ASSERT_TRUE(whole.value) << whole.error.value_or("");
  EXPECT_EQ(whole.value->width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(whole.value->height, static_cast<std::uint32_t>(kHeight));
  EXPECT_EQ(differences(*whole.value, [&](int i, int j) { return std::optional(screen_at(i, j)); }), 0u);

  auto config = still();
  config.source_rect = platform::CaptureRect{100, 50, 300, 200};
  auto area = picture(display(id), config);
  ASSERT_TRUE(area.value) << area.error.value_or("");
  EXPECT_EQ(area.value->width, 300u);
  EXPECT_EQ(area.value->height, 200u);
  EXPECT_EQ(differences(*area.value, [&](int i, int j) { return std::optional(screen_at(100 + i, 50 + j)); }), 0u);

  auto shot = picture(window(front), still());
  ASSERT_TRUE(shot.value) << shot.error.value_or("");
  EXPECT_EQ(shot.value->width, 220u);
  EXPECT_EQ(shot.value->height, 160u);
  EXPECT_EQ(differences(*shot.value, [&](int i, int j) { return std::optional(pattern(3, i, j)); }), 0u);

  // Scaled to fit half the size: each pixel samples the point at its centre.
  auto half = still();
  half.width = kWidth / 2;
  half.height = kHeight / 2;
  half.scales_to_fit = true;
  auto small = picture(display(id), half);
  ASSERT_TRUE(small.value) << small.error.value_or("");
  EXPECT_EQ(differences(*small.value, [&](int i, int j) { return std::optional(screen_at(2 * i + 1, 2 * j + 1)); }),
            0u);

  // A window partly off the screen: what lies beyond the screen is transparent.
  const auto edge = map({kWidth - 50, 10, 100, 40, "Edge", std::nullopt, 5, "", {}});
  auto cut = picture(window(edge), still());
  ASSERT_TRUE(cut.value) << cut.error.value_or("");
  EXPECT_EQ(differences(*cut.value,
                        [&](int i, int j) { return i < 50 ? std::optional(pattern(5, i, j)) : std::optional<Rgb>(); }),
            0u);
}

TEST_F(X11Capture, PointerIsDrawnOnlyWhenAsked) {
  const auto id = display_id();
  client_->warp_pointer(300, 200);
  auto config = still();
  config.source_rect = platform::CaptureRect{280, 180, 64, 64};
  auto without = picture(display(id), config);
  ASSERT_TRUE(without.value);
  EXPECT_EQ(differences(*without.value, [&](int i, int j) { return std::optional(screen_at(280 + i, 180 + j)); }), 0u);
  config.shows_cursor = true;
  auto with = picture(display(id), config);
  ASSERT_TRUE(with.value);
  EXPECT_GT(differences(*with.value, [&](int i, int j) { return std::optional(screen_at(280 + i, 180 + j)); }), 10u);
}

TEST_F(X11Capture, StreamFramesShowWhatPaintedPicturesShow) {
  // Frames read in place (a display, an area) and painted ones (scaled, a window) against paint: the
  // same colours and the same pointer, whatever the fourth byte.
  const auto front = map({150, 100, 220, 160, "Front", std::nullopt, 3, "", {}});
  client_->warp_pointer(200, 150);
  auto connection = platform::x11::Connection::open(server_->display());
  ASSERT_TRUE(connection) << connection.error().message;
  platform::x11::Grabber grabber(**connection);
  const auto desktop = platform::x11::read_desktop(**connection);
  ASSERT_FALSE(desktop.content.displays.empty());
  StreamConfig area;
  area.source_rect = platform::CaptureRect{100, 50, 300, 200};
  StreamConfig scaled;
  scaled.width = kWidth / 2;
  scaled.height = kHeight / 2;
  scaled.scales_to_fit = true;
  const std::pair<ContentFilter, StreamConfig> cases[] = {{display(desktop.content.displays[0].id), StreamConfig{}},
                                                          {display(desktop.content.displays[0].id), area},
                                                          {display(desktop.content.displays[0].id), scaled},
                                                          {window(front), StreamConfig{}}};
  for (const auto& [filter, config] : cases) {
    auto plan = platform::x11::plan_picture(desktop, filter, config);
    ASSERT_TRUE(plan) << plan.error();
    std::vector<std::uint8_t> painted, spare;
    ASSERT_FALSE(grabber.paint(*plan, true, painted));
    platform::x11::Grabber::Rows frame;
    ASSERT_FALSE(grabber.paint_frame(*plan, true, spare, frame));
    ASSERT_NE(frame.data, nullptr);
    std::size_t wrong = 0;
    for (std::uint32_t j = 0; j < plan->height; ++j) {
      for (std::uint32_t i = 0; i < plan->width; ++i) {
        const std::uint8_t* a = painted.data() + (std::size_t{j} * plan->width + i) * 4;
        const std::uint8_t* b = frame.data + j * frame.stride + std::size_t{i} * 4;
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << plan->width << " x " << plan->height;
  }
}

TEST_F(X11Capture, WindowThatWentAwayIsReportedNotFatal) {
  const auto w = map({40, 40, 100, 100, "Short-lived", std::nullopt, 6, "", {}});
  content();
  client_->destroy(w);
  auto gone = wait_answer<Bitmap>([&](auto done) { capture_->capture_image(window(w), still(), std::move(done)); });
  EXPECT_FALSE(gone.value);
  EXPECT_EQ(gone.error, "The window could not be found.");

  // An id the server never handed out: the X error is caught, the answer is the same.
  auto bogus =
      wait_answer<Bitmap>([&](auto done) { capture_->capture_image(window(0x7FFFFFF), still(), std::move(done)); });
  EXPECT_EQ(bogus.error, "The window could not be found.");
  EXPECT_EQ(picture(display(0xDEAD), still()).error, "The display could not be found.");
}

TEST_F(X11Capture, ApplicationIconFromTheWindow) {
  // Two sizes; the 4x4 one is the nearest at or above the asked size.
  std::vector<unsigned long> icon = {2, 2, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 4, 4};
  for (int i = 0; i < 16; ++i) icon.push_back(0x8000FF00);  // half-transparent green
  map({10, 10, 50, 50, "Iconic", getpid(), 2, "", icon});
  auto bitmap = capture_->application_icon(getpid(), 4);
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(bitmap->width, 4u);
  const auto* p = bitmap->data->data();
  EXPECT_EQ(p[3], 0x80);  // alpha
  EXPECT_EQ(p[1], 0x80);  // green, premultiplied
  EXPECT_EQ(p[2], 0);
  EXPECT_FALSE(capture_->application_icon(999999, 64));
}

class Outputs : public platform::StreamDelegate {
 public:
  void stream_stopped(const platform::CaptureFailure& f) override { record("stopped:" + f.description); }
  void output_started(platform::RecordingOutput&) override { record("started"); }
  void output_failed(platform::RecordingOutput&, const platform::CaptureFailure& f) override {
    record("failed:" + f.description);
  }
  void output_finished(platform::RecordingOutput&) override { record("finished"); }

  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return std::find(heard_.begin(), heard_.end(), what) != heard_.end(); });
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

TEST_F(X11Capture, TwoSecondRecordingHasItsSizeDurationAndFrames) {
  map({50, 50, 300, 200, "Recorded", std::nullopt, 2, "", {}});
  const auto id = display_id();
  testing::TempDir dir;
  const auto path = dir.path() / "screen.mp4";
  auto delegate = std::make_shared<Outputs>();
  StreamConfig config;
  config.minimum_frame_interval = 1.0 / 30;
  auto stream = capture_->create_stream(display(id), config, delegate);
  auto output = capture_->create_recording_output(path, delegate);
  ASSERT_FALSE(stream->add_recording_output(output));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("started"));
  // Two seconds of recording, from its first frame on: a time the recording is to span, not a wait for it.
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(run([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(delegate->wait_for("finished")) << ::testing::PrintToString(delegate->heard());

  auto info = platform::media::mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  const auto* video = info->first(platform::media::StreamKind::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->width, kWidth);
  EXPECT_EQ(video->height, kHeight);
  // What holds on any machine, however busy: the file spans no more than the time it was recorded (a
  // starved capture may end it at an earlier frame), and the frames never come faster than the 30 a second
  // asked for. How close to two seconds and sixty frames a machine comes is bench_x11's figure (dropped).
  EXPECT_GT(info->duration, 0.0);
  EXPECT_LE(info->duration, spent + 1.0 / 30);
  EXPECT_GE(static_cast<double>(video->frames), 1.0);
  EXPECT_LE(static_cast<double>(video->frames), std::ceil(spent * 30) + 1);
}

// A pause takes the output away while the stream goes on; what the speakers play meanwhile belongs to no
// segment. A tone played only during the pause must not open the next segment (before, the sound of the
// whole pause came first there, and the rest of the recording was that much behind its pictures).
TEST_F(X11Capture, SoundOfAPauseIsNotInTheNextSegment) {
  PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse.why_not();
  auto speakers = platform::PulseSound::connect();
  ASSERT_TRUE(speakers) << speakers.error().message;
  Monitor monitor;
  ASSERT_TRUE(monitor.ok());

  const auto id = display_id();
  testing::TempDir dir;
  auto delegate = std::make_shared<Outputs>();
  StreamConfig config;
  config.minimum_frame_interval = 1.0 / 30;
  config.captures_audio = true;
  auto stream = capture_->create_stream(display(id), config, delegate);
  auto first = capture_->create_recording_output(dir.path() / "first.mp4", delegate);
  ASSERT_FALSE(stream->add_recording_output(first));
  ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("started"));
  ASSERT_FALSE(stream->remove_recording_output(first));
  ASSERT_TRUE(delegate->wait_for("finished"));

  // Paused: half a second of tone, heard out to the end, and a quarter second of quiet after it.
  auto playback = (*speakers)->prepare(tone(0.5), {0});
  ASSERT_TRUE(playback) << playback.error().message;
  const std::size_t played = monitor.size();
  (*playback)->play();
  ASSERT_TRUE(kestrovia::testing::eventually([&] {
    const auto heard = bursts(monitor.tone_in(played, monitor.size()));
    return !heard.empty() && (monitor.size() - played) / kWindow > heard.back().first + heard.back().second + 25;
  }, std::chrono::seconds(60))) << "the tone was not heard";

  auto second = capture_->create_recording_output(dir.path() / "second.mp4", delegate);
  ASSERT_FALSE(stream->add_recording_output(second));
  const std::size_t resumed = monitor.size();
  ASSERT_TRUE(monitor.until(resumed + kRate));  // a second of the quiet recorded after the resume
  ASSERT_EQ(run([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(kestrovia::testing::eventually([&] {
    const auto heard = delegate->heard();
    return std::count(heard.begin(), heard.end(), "finished") == 2;
  })) << ::testing::PrintToString(delegate->heard());

  auto reader = av::AudioReader::open(dir.path() / "second.mp4", kRate, 1);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE((*reader)->has_audio());
  std::vector<float> sound;
  for (;;) {
    auto block = (*reader)->next();
    ASSERT_TRUE(block) << block.error().message;
    if (!*block) break;
    sound.insert(sound.end(), (*block)->samples.begin(), (*block)->samples.end());
  }
  ASSERT_GT(sound.size(), kRate / 2) << "the second segment holds half a second of sound at least";
  EXPECT_TRUE(bursts(tone_windows(sound, 0, sound.size())).empty()) << "the pause's tone is in the next segment";
}

// The sound of a recording keeps to its pictures. The speakers are suspended, as an idle sink is, so that
// their monitor delivers nothing for a while; then a tone plays. The track is as long as the pictures,
// silent where nothing came, and the tone sits where it was played. (Before, the track held only what the
// server delivered, back to back from the first picture: the tone opened the file, and the track was
// short by the silent stretch.)
TEST_F(X11Capture, SoundSpansThePicturesAndKeepsItsPlace) {
  PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio server for the tests: " << pulse.why_not();
  auto speakers = platform::PulseSound::connect();
  ASSERT_TRUE(speakers) << speakers.error().message;
  ASSERT_TRUE(testing::run_quietly({"pactl", "suspend-sink", "speakers", "1"}));

  const auto id = display_id();
  testing::TempDir dir;
  const auto path = dir.path() / "sound.mp4";
  auto delegate = std::make_shared<Outputs>();
  StreamConfig config;
  config.minimum_frame_interval = 1.0 / 30;
  config.captures_audio = true;
  auto stream = capture_->create_stream(display(id), config, delegate);
  auto frames = std::dynamic_pointer_cast<platform::FrameStream>(stream);
  ASSERT_TRUE(frames);
  auto output = capture_->create_recording_output(path, delegate);
  ASSERT_FALSE(stream->add_recording_output(output));
  ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("started"));
  // Most of a second of pictures while the speakers deliver nothing.
  ASSERT_TRUE(kestrovia::testing::eventually([&] { return frames->frames() >= 24; }, std::chrono::seconds(30)));

  ASSERT_TRUE(testing::run_quietly({"pactl", "suspend-sink", "speakers", "0"}));
  auto playback = (*speakers)->prepare(tone(0.3), {0});
  ASSERT_TRUE(playback) << playback.error().message;
  const auto played_at = std::chrono::steady_clock::now();
  (*playback)->play();
  const auto after = frames->frames();
  ASSERT_TRUE(kestrovia::testing::eventually([&] { return frames->frames() >= after + 24; }, std::chrono::seconds(30)));
  ASSERT_EQ(run([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("finished")) << ::testing::PrintToString(delegate->heard());

  auto info = platform::media::mp4_probe(path);
  ASSERT_TRUE(info) << info.error().message;
  const auto* video = info->first(platform::media::StreamKind::Video);
  const auto* audio = info->first(platform::media::StreamKind::Audio);
  ASSERT_TRUE(video && audio);
  // AAC works in blocks of 1024 samples: the track may end up to one block (21 ms) apart.
  EXPECT_NEAR(audio->duration, video->duration, 0.03);

  auto reader = av::AudioReader::open(path, kRate, 1);
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<float> sound;
  for (;;) {
    auto block = (*reader)->next();
    ASSERT_TRUE(block) << block.error().message;
    if (!*block) break;
    sound.insert(sound.end(), (*block)->samples.begin(), (*block)->samples.end());
  }
  const auto heard = bursts(tone_windows(sound, 0, sound.size()));
  ASSERT_FALSE(heard.empty()) << "the tone is not in the file";
  const double onset = static_cast<double>(heard.front().first * kWindow) / kRate;
  ASSERT_TRUE(output->first_frame_at());
  const double played = std::chrono::duration<double>(played_at - *output->first_frame_at()).count();
  // The tone sounds once the server plays it: a little after it was asked to, never before.
  EXPECT_GE(onset, played - 0.03);
  EXPECT_LE(onset, played + 0.25);
}

// A window that is not shown (minimised) leaves a gap in its recording by design; those frames were not
// dropped. Only frames the stream could not make in time count. (Before, every frame of the nominal rate
// missing between the file's first and last pictures counted, the hidden stretch included.)
TEST_F(X11Capture, AHiddenWindowsGapIsNotCountedAsDroppedFrames) {
  const auto w = map({50, 50, 200, 100, "Recorded window", std::nullopt, 2, "", {}});
  content();
  testing::TempDir dir;
  auto delegate = std::make_shared<Outputs>();
  StreamConfig config;
  config.minimum_frame_interval = 1.0 / 30;
  auto stream = capture_->create_stream(window(w), config, delegate);
  auto frames = std::dynamic_pointer_cast<platform::FrameStream>(stream);
  ASSERT_TRUE(frames);
  auto output = capture_->create_recording_output(dir.path() / "window.mp4", delegate);
  ASSERT_FALSE(stream->add_recording_output(output));
  ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("started"));
  auto turns_past = [&](std::uint64_t n) {
    return kestrovia::testing::eventually([&] { return frames->frames() >= n; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(turns_past(10));
  client_->hide(w);
  ASSERT_TRUE(turns_past(frames->frames() + 20));
  client_->show(w);
  ASSERT_TRUE(turns_past(frames->frames() + 10));
  ASSERT_EQ(run([&](auto done) { stream->stop(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("finished")) << ::testing::PrintToString(delegate->heard());
  EXPECT_LE(output->frame_counts().dropped, frames->frames_skipped());
}

TEST_F(X11Capture, RecordedWindowThatClosesEndsTheStream) {
  const auto w = map({50, 50, 200, 100, "Recorded window", std::nullopt, 2, "", {}});
  content();
  testing::TempDir dir;
  auto delegate = std::make_shared<Outputs>();
  StreamConfig config;
  config.minimum_frame_interval = 1.0 / 30;
  auto stream = capture_->create_stream(window(w), config, delegate);
  auto output = capture_->create_recording_output(dir.path() / "window.mp4", delegate);
  ASSERT_FALSE(stream->add_recording_output(output));
  ASSERT_EQ(run([&](auto done) { stream->start(std::move(done)); }), std::nullopt);
  ASSERT_TRUE(delegate->wait_for("started"));
  // The window moves while recorded, then goes.
  client_->move(w, 100, 120);
  std::this_thread::sleep_for(300ms);
  client_->destroy(w);
  EXPECT_TRUE(delegate->wait_for("stopped:The window could not be found."));
  EXPECT_TRUE(delegate->wait_for("finished"));
  auto info = platform::media::mp4_probe(dir.path() / "window.mp4");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first(platform::media::StreamKind::Video)->width, 200);
}

// Its own server, killed under it: requests answer nothing and the process goes on.
TEST(X11Server, LostServerNeverEndsTheProcess) {
  // A display number far above those the other tests' servers take, so none of them can take it over once this
  // server is gone (the capture would then reach that server instead).
  Xvfb server(320, 240, 700 + static_cast<int>(getpid() % 200));
  if (!server.ok()) GTEST_SKIP() << "no X server for the tests: " << server.why_not();
  auto opened = platform::X11Capture::open(server.display());
  ASSERT_TRUE(opened);
  auto capture = *opened;
  ASSERT_EQ(capture->monitors().size(), 1u);
  server.kill_server();
  EXPECT_TRUE(capture->monitors().empty());
  auto a = wait_answer<ShareableContent>([&](auto done) { capture->shareable_content(std::move(done)); });
  EXPECT_FALSE(a.value);
  EXPECT_TRUE(a.error);
  EXPECT_FALSE(platform::X11Capture::open(server.display()));
}

}  // namespace
}  // namespace kestrovia::linux_test
