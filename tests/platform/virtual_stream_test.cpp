// The virtual desktop's streams and recording outputs: real MP4 files read back (durations, tracks,
// pictures, the tones of the sound), segments of a paused recording, files that cannot be written,
// streams that end by themselves, every scripted answer, and a desktop that goes while recording. Most
// streams run on the manual clock, so frames come exactly when a test asks for them.

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/media/av_util.h"
#include "platform/media/mp4_probe.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_devices.h"
#include "platform/virtual/virtual_frames.h"
#include "platform/virtual/virtual_sound.h"
#include "platform/decode_media.h"
#include "support/test_app.h"

namespace kestrovia::platform {
namespace {

namespace fs = std::filesystem;
using media::test::decode;
using namespace std::chrono_literals;
using media::StreamKind;
using Call = VirtualDesktop::AsyncCall;
using Answer = VirtualDesktop::Answer;
using testing::TempDir;

constexpr std::uint32_t kRedWindow = 0x0000FF;   // its title bar is pure red
constexpr std::uint32_t kBlueWindow = 0xFF0000;  // pure blue

// What the delegate hears, in order, and whether all of it came on the facility's answer thread.
class Listener : public StreamDelegate {
 public:
  // The code goes into parentheses after the description, so a report reads like "stopped: The
  // stream was interrupted. (-3821)"; AStreamThatEndsByItselfEndsItsFiles compares that exact
  // text.
  void stream_stopped(const CaptureFailure& failure) override {
    add("stopped: " + failure.description + " (" + std::to_string(failure.code) + ")");
  }
  // Output reports carry only the file name, so the expected lists stay the same whatever
  // temporary directory the fixture gets.
  void output_started(RecordingOutput& output) override { add("started " + name(output)); }
  void output_failed(RecordingOutput& output, const CaptureFailure& failure) override {
    add("failed " + name(output) + ": " + failure.description);
  }
  void output_finished(RecordingOutput& output) override { add("finished " + name(output)); }

  // Waits until `count` reports have come (a generous deadline, for slow machines).
  std::vector<std::string> wait(std::size_t count) {
    // The predicate is checked under the lock, so a report pushed before this call is not missed.
    // On timeout the check fails but the reports heard so far are still returned, so the caller's
    // comparison shows what did come. There may be more than `count` of them.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return heard_.size() >= count; })) << "heard too little";
    return heard_;
  }
  // This is a snapshot taken without waiting. It is used after a stop, whose completion comes
  // after the outputs' reports.
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // The flag starts true and turns false for good once any report arrives on a thread with another
  // name. If nothing was heard at all, it stays true.
  bool on_answer_thread() {
    std::lock_guard lock(mutex_);
    return on_answer_thread_;
  }

 private:
  static std::string name(const RecordingOutput& o) { return o.path().filename().string(); }
  // Thread names on Linux hold at most 15 characters plus the terminator, hence the 16-byte
  // buffer. The name is read before locking because it belongs to the calling thread.
  void add(std::string report) {
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::lock_guard lock(mutex_);
    // The flag is updated under the same lock as the list, so the two never disagree for a reader.
    if (std::string(thread) != "capture-answers") on_answer_thread_ = false;
    heard_.push_back(std::move(report));
    // The notify comes after the push, so a waiter woken here sees the new size in its predicate.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
  bool on_answer_thread_ = true;
};

// A completion and what it was called with; unanswered when it went away without being called.
class Done {
 public:
  // The lambda holds its own copy of the shared promise, so it stays valid even if this Done goes
  // away first. Once wait() has dropped the Done's copy, destroying the completion uncalled breaks
  // the promise.
  CaptureDone completion() {
    return [p = promise_](std::optional<std::string> error) { p->set_value(std::move(error)); };
  }
  // The error text (none: success), or "unanswered".
  std::optional<std::string> wait() {
    // Without this reset, the Done's own copy would keep the promise alive. A dropped completion
    // would then never break the future, and wait() would sit out the full deadline instead of
    // reporting "unanswered".
    promise_.reset();  // the completion alone holds it now
    // A timeout also returns "unanswered", but it adds a test failure so a hang is not mistaken
    // for a dropped completion.
    if (future_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return "unanswered";
    }
    // get() throws future_error (broken_promise) when the last holder of the promise was destroyed
    // without setting a value.
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return "unanswered";
    }
  }
  // This checks without blocking and without dropping the Done's copy of the promise, so it can be
  // asked while an answer is still held.
  bool answered() const { return future_.wait_for(0s) == std::future_status::ready; }

 private:
  // promise_ must be declared before future_: members are initialised in declaration order, and
  // future_'s initialiser reads promise_.
  std::shared_ptr<std::promise<std::optional<std::string>>> promise_ =
      std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> future_ = promise_->get_future();
};

// A fresh Done per call. The call is expected to take the completion and either answer it, hold it
// or drop it; the result is nullopt for success, the error text, or "unanswered".
template <class Fn>
std::optional<std::string> answer_of(Fn call) {
  Done done;
  call(done.completion());
  return done.wait();
}
std::optional<std::string> start(CaptureStream& s) {
  return answer_of([&](CaptureDone d) { s.start(std::move(d)); });
}
std::optional<std::string> stop(CaptureStream& s) {
  return answer_of([&](CaptureDone d) { s.stop(std::move(d)); });
}

// The size matches the fixture's 320 x 180 display. With one frame per 1/30 s, 60 advanced frames
// make the roughly 2.0-second files that RecordsItsFramesAndSoundIntoAnMp4 expects.
StreamConfig config_30fps() {
  StreamConfig c;
  c.width = 320;
  c.height = 180;
  c.minimum_frame_interval = 1.0 / 30;
  c.shows_cursor = true;
  return c;
}

// Display 1, nothing left out.
ContentFilter display_filter() {
  ContentFilter f;
  f.display_id = 1;
  return f;
}

ContentFilter window_content(std::uint32_t id) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::Window;
  f.window_id = id;
  return f;
}

// ---- reading the files back -------------------------------------------------------------------------


struct Yuv {
  int y = 0, u = 0, v = 0;
};
// This assumes planar 4:2:0 YUV, where each chroma sample covers a 2 x 2 block. Pixel (160, 12)
// reads luma at (160, 12) and chroma at (80, 6). Rows are stepped by linesize, which may be wider
// than the picture.
Yuv yuv_at(const AVFrame* f, int x, int y) {
  return {f->data[0][y * f->linesize[0] + x], f->data[1][(y / 2) * f->linesize[1] + x / 2],
          f->data[2][(y / 2) * f->linesize[2] + x / 2]};
}

// The level of one frequency in the sound (Goertzel), as the amplitude of a sine: about
// kVirtualToneLevel for a tone that is there, about 0 for one that is not.
double tone_level(const std::vector<float>& samples, std::size_t from, std::size_t count, int hz) {
  // Goertzel with coefficient 2cos(w), where w is the tone's frequency in radians per sample.
  // There is no bounds check: the caller must ensure from + count <= samples.size().
  const double w = 2 * std::numbers::pi * hz / kVirtualSoundRate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can make this slightly negative for an absent tone; the max below keeps sqrt defined.
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // A sine of amplitude A gives a magnitude of about A·count/2, so dividing twice the root by
  // count returns A itself. This makes the result comparable with kVirtualToneLevel.
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(count);
}

// The file is read whole, in binary, so the pre-existing "taken" file can be compared byte for
// byte.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VirtualStreamTest : public ::testing::Test {
 protected:
  // ffmpeg logging is limited to errors to keep the test output readable.
  VirtualStreamTest() {
    av_log_set_level(AV_LOG_ERROR);
    VirtualDesktop::Display d;
    d.width = d.work_width = 320;
    d.height = d.work_height = 180;
    // The work area equals the whole display.
    desktop_->set_displays({d});
    ShareableWindow red, blue;
    red.id = kRedWindow;
    // The red window covers the top half and the blue one the whole display. Because red is listed
    // first and lies in front, the top half shows red and the bottom half shows blue.
    red.frame = {0, 0, 320, 90};
    blue.id = kBlueWindow;
    blue.frame = {0, 0, 320, 180};
    desktop_->set_windows({red, blue});  // red in front
    // The pointer lies inside the display, and config_30fps shows the cursor, so frames include
    // it.
    desktop_->set_pointer(PointF{300, 160});
    // On the manual clock, frames come only from advance calls. That makes frame counts and
    // durations exact.
    desktop_->set_stream_clock(VirtualDesktop::StreamClock::Manual);
    desktop_->set_recording_encoding("ultrafast", 28);
  }

  // The cast gives null if the desktop hands back another stream type; tests dereference the
  // result without checking.
  std::shared_ptr<VirtualStream> make_stream(StreamConfig config = config_30fps(),
                                             ContentFilter filter = display_filter()) {
    return std::dynamic_pointer_cast<VirtualStream>(desktop_->create_stream(filter, config, listener_));
  }
  // The output takes whatever listener_ holds when it is created. Tests that swap listener_ per
  // case therefore do so before creating the output.
  std::shared_ptr<RecordingOutput> output(const std::string& name) {
    return desktop_->create_recording_output(path(name), listener_);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  // A started stream with `name` attached.
  std::shared_ptr<VirtualStream> recording(const std::string& name, StreamConfig config = config_30fps()) {
    // EXPECT rather than ASSERT, since this is not a void function; the stream is returned even if
    // attaching or starting failed. The output is attached before the start so it gets the first
    // frame.
    auto stream = make_stream(config);
    EXPECT_EQ(stream->add_recording_output(output(name)), std::nullopt);
    EXPECT_EQ(start(*stream), std::nullopt);
    return stream;
  }

  // Members are destroyed in reverse order: the desktop and its writers go first, and the
  // temporary directory is removed last.
  TempDir dir_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<VirtualDesktop> desktop_ = std::make_shared<VirtualDesktop>();
};

TEST_F(VirtualStreamTest, RecordsItsFramesAndSoundIntoAnMp4) {
  for (bool sound : {false, true}) {
    SCOPED_TRACE(sound ? "with sound" : "without sound");
    StreamConfig config = config_30fps();
    config.captures_audio = sound;
    config.captures_microphone = sound;
    const std::string name = sound ? "sound.mp4" : "silent.mp4";
    auto stream = make_stream(config);
    auto out = output(name);
    ASSERT_EQ(stream->add_recording_output(out), std::nullopt);
    ASSERT_EQ(start(*stream), std::nullopt);
    // Exactly one stream is running here. Sixty frames at 1/30 s give the 2.0 seconds checked
    // below.
    EXPECT_EQ(desktop_->advance_streams(60), 1u);
    // No output names this path, so nothing may appear there.
    EXPECT_FALSE(fs::exists(path("never.mp4")));
    ASSERT_EQ(stream->remove_recording_output(out), std::nullopt);
    // listener_ is shared across both iterations. The silent pass runs first and leaves its two
    // reports, which the sound pass skips.
    const std::size_t before = sound ? 2 : 0;
    auto heard = listener_->wait(before + 2);
    EXPECT_EQ(std::vector(heard.begin() + before, heard.end()),
              (std::vector<std::string>{"started " + name, "finished " + name}));
    // The output has already finished at this point, so the stop only ends the stream.
    EXPECT_EQ(stop(*stream), std::nullopt);

    auto info = media::mp4_probe(path(name));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_NEAR(info->duration, 2.0, 0.1);
    const auto* video = info->first(StreamKind::Video);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 180);
    EXPECT_EQ(video->frames, 60);
    const auto* audio = info->first(StreamKind::Audio);
    EXPECT_EQ(audio != nullptr, sound);
    if (audio) {
      EXPECT_EQ(audio->codec, "aac");
      EXPECT_EQ(audio->sample_rate, kVirtualSoundRate);
      EXPECT_EQ(audio->channels, 2);
      EXPECT_NEAR(audio->duration, 2.0, 0.1);
    }
    EXPECT_EQ(info->streams.size(), sound ? 2u : 1u);
  }
  // This checks every report from both iterations.
  EXPECT_TRUE(listener_->on_answer_thread());
}

TEST_F(VirtualStreamTest, FramesShowWhatTheFilterShowsNow) {
  auto stream = recording("filter.mp4");
  // Five frames under the display filter, then five showing the blue window alone.
  stream->advance(5);
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_filter(window_content(kBlueWindow), std::move(d)); }),
            std::nullopt);
  stream->advance(5);
  // A filter that names nothing is refused and changes nothing.
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_filter(window_content(77), std::move(d)); }),
            "The window could not be found.");
  EXPECT_EQ(stream->filter().window_id, kBlueWindow);
  EXPECT_EQ(stop(*stream), std::nullopt);
  // Two reports: started, then finished once the stop ends the file.
  listener_->wait(2);

  // The title bars: the red window's in front at first, then the blue window alone. BT.709 limited
  // range puts pure red at V 240 and pure blue at U 240.
  auto decoded = decode(path("filter.mp4"));
  ASSERT_TRUE(decoded.first_picture && decoded.last_picture);
  const Yuv first = yuv_at(decoded.first_picture.get(), 160, 12);
  const Yuv last = yuv_at(decoded.last_picture.get(), 160, 12);
  EXPECT_GT(first.v, 200);
  // A red title bar gives high V and low U; blue gives the reverse, as in the comment above.
  EXPECT_LT(first.u, 140);
  EXPECT_GT(last.u, 200);
  EXPECT_LT(last.v, 140);
  // The body of the red window, light grey, and below it the blue window's light body.
  EXPECT_GT(yuv_at(decoded.first_picture.get(), 200, 60).y, 180);
}

// The stream paints a picture only when the scene changes, and moves the pointer over a copy: each
// frame must still equal a picture made from scratch.
TEST_F(VirtualStreamTest, FramesEqualPicturesOfTheSameScene) {
  // Each case checks the incremental renderer against a picture made from scratch, for the same
  // scene.
  struct Case {
    const char* name;
    StreamConfig config;
  };
  StreamConfig scaled = config_30fps();
  scaled.width = 200;
  scaled.height = 150;
  scaled.scales_to_fit = true;
  // The source rectangle runs from (20, 10) to (270, 170). Several pointer positions below sit
  // just outside its corners or near the display's edge at (320, 180).
  scaled.source_rect = CaptureRect{20, 10, 250, 160};
  StreamConfig own_size;  // the display's own size, nothing scaled
  const Case cases[] = {{"scaled part", scaled}, {"own size", own_size}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRenderer renderer;
    auto scene = desktop_->scene();
    // The points include one left of and above the source corner, ones near the right and bottom
    // edges, one far off the display, and one at fractional coordinates.
    const PointF pointers[] = {{300, 160}, {0, 0}, {19.5, 9.5}, {266, 166}, {316, 176}, {400, 400}, {100.25, 50.75}};
    for (const auto& p : pointers) {
      scene.pointer = p;
      auto frame = renderer.render(scene, display_filter(), c.config);
      auto picture = render_capture(scene, display_filter(), c.config);
      ASSERT_TRUE(frame && picture);
      ASSERT_EQ(frame->width, static_cast<int>(picture->width));
      // With equal strides, comparing the whole buffer also compares the row padding.
      ASSERT_EQ(frame->stride, static_cast<int>(picture->bytes_per_row));
      EXPECT_TRUE(std::equal(picture->data->begin(), picture->data->end(), frame->data))
          << "pointer at " << p.x << "," << p.y;
    }
    // Seven renders that change only the pointer cause a single paint.
    EXPECT_EQ(renderer.paints(), 1u);
    // The first window in the scene moves, which changes the scene itself, so the renderer must
    // paint again.
    scene.windows[0].frame.x += 10;  // a window moves: painted afresh
    auto frame = renderer.render(scene, display_filter(), c.config);
    auto picture = render_capture(scene, display_filter(), c.config);
    ASSERT_TRUE(frame && picture);
    EXPECT_TRUE(std::equal(picture->data->begin(), picture->data->end(), frame->data));
    EXPECT_EQ(renderer.paints(), 2u);
  }
}

TEST_F(VirtualStreamTest, SoundCarriesTheTonesOfItsSources) {
  auto devices = std::make_shared<VirtualDevices>();
  // The default is the second microphone. The cases below expect it to carry microphone_tone_hz(1)
  // and "built-in" to carry microphone_tone_hz(0).
  devices->set_devices(DeviceKind::Microphone, {{"built-in", "Built-in", {}}, {"usb", "USB", {}}});
  devices->set_default(DeviceKind::Microphone, "usb");
  desktop_->set_capture_devices(devices);
  struct Case {
    const char* name;
    bool system;
    bool exclude_own;
    bool microphone;
    std::optional<std::string> microphone_id;
    std::vector<int> tones;
  };
  const int built_in = microphone_tone_hz(0), usb = microphone_tone_hz(1);
  const Case cases[] = {
      {"system sound with this process's own", true, false, false, {}, {kSystemToneHz, kOwnSoundToneHz}},
      {"system sound without this process's own", true, true, false, {}, {kSystemToneHz}},
      {"the default microphone", false, false, true, {}, {usb}},
      {"a chosen microphone and the system", true, true, true, "built-in", {kSystemToneHz, built_in}},
  };
  // Every tone is checked in every case, so a tone that should be absent is caught as well as one
  // that is missing.
  const int all[] = {kSystemToneHz, kOwnSoundToneHz, built_in, usb};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamConfig config = config_30fps();
    config.captures_audio = c.system;
    config.excludes_current_process_audio = c.exclude_own;
    config.captures_microphone = c.microphone;
    config.microphone_id = c.microphone_id;
    // n numbers the files tones0.mp4 to tones3.mp4, so no case writes over another.
    const std::string name = "tones" + std::to_string(n++) + ".mp4";
    auto stream = recording(name, config);
    EXPECT_EQ(stream->advance(30), 30u);
    EXPECT_EQ(stop(*stream), std::nullopt);
    auto decoded = decode(path(name));
    // A stretch clear of the encoder's first and last frames.
    ASSERT_GE(decoded.left.size(), 40000u);
    for (int hz : all) {
      const bool wanted = std::find(c.tones.begin(), c.tones.end(), hz) != c.tones.end();
      const double level = tone_level(decoded.left, 9600, 28800, hz);
      if (wanted) {
        // Present tones must come within 0.05 of the level; absent ones must stay below 0.02.
        EXPECT_NEAR(level, kVirtualToneLevel, 0.05) << hz << " Hz";
      } else {
        EXPECT_LT(level, 0.02) << hz << " Hz";
      }
    }
  }
}

TEST_F(VirtualStreamTest, TheMicrophoneTurnedOffLeavesTheRestOfTheSound) {
  StreamConfig config = config_30fps();
  config.captures_audio = true;
  config.captures_microphone = true;
  auto stream = recording("mic.mp4", config);
  EXPECT_EQ(stream->advance(30), 30u);
  // The microphone is switched off mid-recording, after 30 frames, while the system sound stays
  // on.
  config.captures_microphone = false;
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_configuration(config, std::move(d)); }), std::nullopt);
  EXPECT_EQ(stream->advance(30), 30u);
  EXPECT_EQ(stop(*stream), std::nullopt);
  auto decoded = decode(path("mic.mp4"));
  // The later window ends at 57600 + 28800 = 86400 samples, which lies inside the 90000 asserted
  // here.
  ASSERT_GE(decoded.left.size(), 90000u);
  const int mic = microphone_tone_hz(0);
  EXPECT_NEAR(tone_level(decoded.left, 9600, 28800, mic), kVirtualToneLevel, 0.05);  // the first second
  EXPECT_LT(tone_level(decoded.left, 57600, 28800, mic), 0.02);                      // the second
  EXPECT_NEAR(tone_level(decoded.left, 57600, 28800, kSystemToneHz), kVirtualToneLevel, 0.05);
}

TEST_F(VirtualStreamTest, MicrophonesMustBeThere) {
  auto devices = std::make_shared<VirtualDevices>();
  desktop_->set_capture_devices(devices);
  StreamConfig config = config_30fps();
  config.captures_microphone = true;
  config.microphone_id = "gone";
  // No microphones are set, so the named one is refused and the stream stays Idle.
  auto stream = make_stream(config);
  EXPECT_EQ(start(*stream), "The microphone gone is not available.");
  EXPECT_EQ(stream->state(), VirtualStream::State::Idle);

  config.microphone_id = VirtualDevices::kMicrophoneId;
  // kMicrophoneId is accepted here, on a VirtualDevices that was never given a device list.
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_configuration(config, std::move(d)); }), std::nullopt);
  EXPECT_EQ(start(*stream), std::nullopt);
  devices->set_devices(DeviceKind::Microphone, {});
  // With the devices emptied and no id named, there is nothing to fall back on. The refused update
  // leaves the earlier id in place.
  config.microphone_id.reset();
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_configuration(config, std::move(d)); }),
            "No microphone is available.");
  EXPECT_EQ(stream->configuration().microphone_id, VirtualDevices::kMicrophoneId);
  // Turning the microphone off needs none.
  config.captures_microphone = false;
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_configuration(config, std::move(d)); }), std::nullopt);
  EXPECT_FALSE(stream->configuration().captures_microphone);
}

TEST_F(VirtualStreamTest, EachSegmentOfAPausedRecordingIsAFileOfItsOwn) {
  auto stream = make_stream();
  auto first = output("rec.mp4");
  ASSERT_EQ(stream->add_recording_output(first), std::nullopt);
  ASSERT_EQ(start(*stream), std::nullopt);
  // 30 frames are recorded, then 45 unrecorded frames, then 15 recorded ones; stream->frames()
  // counts all 90.
  stream->advance(30);
  ASSERT_EQ(stream->remove_recording_output(first), std::nullopt);  // pause
  EXPECT_EQ(stream->advance(45), 45u);                              // the stream runs on unrecorded
  auto second = output("rec.part2.mp4");
  ASSERT_EQ(stream->add_recording_output(second), std::nullopt);  // resume
  stream->advance(15);
  ASSERT_EQ(stream->remove_recording_output(second), std::nullopt);
  EXPECT_EQ(listener_->wait(4), (std::vector<std::string>{"started rec.mp4", "finished rec.mp4",
                                                          "started rec.part2.mp4", "finished rec.part2.mp4"}));
  EXPECT_EQ(stop(*stream), std::nullopt);
  EXPECT_EQ(stream->frames(), 90u);

  // Each file's time starts at 0 with its own first frame.
  for (auto [name, seconds, frames] : {std::tuple{"rec.mp4", 1.0, 30}, std::tuple{"rec.part2.mp4", 0.5, 15}}) {
    auto info = media::mp4_probe(path(name));
    ASSERT_TRUE(info) << name;
    // The second file lasts 0.5 s, not the 2.5 s after the first frame it would span if time were
    // not restarted per file.
    EXPECT_NEAR(info->duration, seconds, 0.07) << name;
    EXPECT_EQ(info->first(StreamKind::Video)->frames, frames) << name;
  }
}

TEST_F(VirtualStreamTest, OutputsThatCannotWriteFailAndNeverFinish) {
  struct Case {
    const char* name;
    std::optional<VirtualRecordingOutput::Fault> fault;
    bool file_there_before;
    std::vector<std::string> heard;
    std::int64_t frames_in_file;  // -1: no file made
  };
  // The number in the failure is carried through unchanged; only the description reaches the
  // reports.
  const CaptureFailure full{"The disk is full.", 28, "test"};
  // With a fault at 0, the output fails before any "started" report and writes no file. With a
  // fault at 10, it reports started, then failed, and leaves a file of exactly 10 frames. No case
  // ever reports "finished".
  const Case cases[] = {
      {"taken.mp4", {}, true, {}, -1},
      {"refused.mp4", VirtualRecordingOutput::Fault{0, full}, false, {"failed refused.mp4: The disk is full."}, -1},
      {"midway.mp4",
       VirtualRecordingOutput::Fault{10, full},
       false,
       {"started midway.mp4", "failed midway.mp4: The disk is full."},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh listener per case, made before the output, so `heard` holds only this case's
    // reports.
    listener_ = std::make_shared<Listener>();
    if (c.file_there_before) {
      std::ofstream(path(c.name)) << "an earlier capture";
    }
    if (c.fault) desktop_->queue_output_fault(*c.fault);
    auto stream = make_stream();
    auto out = output(c.name);
    ASSERT_EQ(stream->add_recording_output(out), std::nullopt);
    ASSERT_EQ(start(*stream), std::nullopt);
    EXPECT_EQ(stream->advance(30), 30u);  // the stream goes on without the output
    ASSERT_EQ(stream->remove_recording_output(out), std::nullopt);
    // The stop's completion comes after everything the outputs had to say.
    EXPECT_EQ(stop(*stream), std::nullopt);
    auto heard = listener_->heard();
    if (c.file_there_before) {
      ASSERT_EQ(heard.size(), 1u);
      // rfind at position 0 is a starts-with test; more text may follow the path.
      EXPECT_EQ(heard[0].rfind("failed taken.mp4: could not create " + path(c.name).string(), 0), 0u) << heard[0];
      // The existing file must not have been overwritten.
      EXPECT_EQ(read(path(c.name)), "an earlier capture");
      continue;
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(fs::exists(path(c.name)), c.frames_in_file >= 0);
    if (c.frames_in_file >= 0) {
      auto info = media::mp4_probe(path(c.name));
      ASSERT_TRUE(info);
      EXPECT_EQ(info->first(StreamKind::Video)->frames, c.frames_in_file);
    }
  }
}

TEST_F(VirtualStreamTest, AnOutputDetachedBeforeAnyFrameFails) {
  auto stream = make_stream();
  auto out = output("empty.mp4");
  ASSERT_EQ(stream->add_recording_output(out), std::nullopt);
  ASSERT_EQ(start(*stream), std::nullopt);
  // On the manual clock no frame has come yet, so the output fails and leaves no file.
  ASSERT_EQ(stream->remove_recording_output(out), std::nullopt);
  EXPECT_EQ(listener_->wait(1),
            std::vector<std::string>{"failed empty.mp4: The recording output ended before it received any frame."});
  EXPECT_FALSE(fs::exists(path("empty.mp4")));
}

TEST_F(VirtualStreamTest, AStreamThatEndsByItselfEndsItsFiles) {
  const CaptureFailure lost{"The stream was interrupted.", -3821, "test"};
  enum class How { Scripted, OnDemand, DisplayUnplugged };
  for (How how : {How::Scripted, How::OnDemand, How::DisplayUnplugged}) {
    SCOPED_TRACE(static_cast<int>(how));
    listener_ = std::make_shared<Listener>();
    // The displays are saved and restored at the end of the loop, so the unplugged case does not
    // leave the next pass without a display.
    auto saved = desktop_->displays();
    // The end is cleared for the other cases, so the scripted end set for the first pass does not
    // carry over.
    desktop_->set_stream_end(how == How::Scripted ? std::optional(VirtualStream::End{20, lost}) : std::nullopt);
    const std::string name = "ended" + std::to_string(static_cast<int>(how)) + ".mp4";
    auto stream = recording(name);
    if (how == How::Scripted) {
      // The scripted end stops the stream after 20 of the 60 frames asked for.
      EXPECT_EQ(stream->advance(60), 20u);
    } else {
      EXPECT_EQ(stream->advance(20), 20u);
      if (how == How::OnDemand) {
        EXPECT_EQ(desktop_->end_streams(lost), 1u);
      } else {
        desktop_->set_displays({});
      }
      // Once the stream has ended, advancing makes no frames.
      EXPECT_EQ(stream->advance(40), 0u);
    }
    const std::string stopped = how == How::DisplayUnplugged ? "stopped: The display could not be found. (" +
                                                                   std::to_string(kStreamLostContent) + ")"
                                                             : "stopped: The stream was interrupted. (-3821)";
    // The order is started, then stopped, then finished: the stream's end finishes the attached
    // file and detaches it.
    EXPECT_EQ(listener_->wait(3), (std::vector<std::string>{"started " + name, stopped, "finished " + name}));
    EXPECT_EQ(stream->state(), VirtualStream::State::Ended);
    EXPECT_EQ(stream->attached_count(), 0u);
    EXPECT_EQ(stop(*stream), "The stream is not running.");
    auto info = media::mp4_probe(path(name));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first(StreamKind::Video)->frames, 20);
    desktop_->set_displays(saved);
  }
}

TEST_F(VirtualStreamTest, StreamCallsAnswerAsScripted) {
  auto stream = make_stream();
  // A start that never answers does not start until it is released.
  desktop_->queue_answer(Call::StreamStart, Answer::never());
  Done held;
  stream->start(held.completion());
  // While the start is held, the stream makes no frames.
  EXPECT_EQ(stream->advance(3), 0u);
  EXPECT_FALSE(held.answered());
  EXPECT_EQ(desktop_->held_count(), 1u);
  EXPECT_EQ(desktop_->release_held(), 1u);
  EXPECT_EQ(held.wait(), std::nullopt);
  EXPECT_EQ(stream->advance(3), 3u);
  // The start is refused while the stream is running.
  EXPECT_EQ(start(*stream), "The stream is already running.");

  // An error changes nothing.
  desktop_->queue_answer(Call::StreamStop, Answer::failure("The stream is busy."));
  EXPECT_EQ(stop(*stream), "The stream is busy.");
  EXPECT_EQ(stream->state(), VirtualStream::State::Running);

  // A dropped answer: the change is made, nobody is told.
  desktop_->queue_answer(Call::StreamConfiguration, Answer::dropped());
  StreamConfig config = config_30fps();
  config.captures_microphone = true;
  // The change is applied, but the completion is dropped uncalled, so this reads "unanswered".
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_configuration(config, std::move(d)); }), "unanswered");
  EXPECT_TRUE(stream->configuration().captures_microphone);

  // A late answer, and "nothing", which for these calls is success.
  desktop_->queue_answer(Call::StreamFilter, Answer::value(5ms));
  EXPECT_EQ(answer_of([&](CaptureDone d) { stream->update_filter(window_content(kRedWindow), std::move(d)); }),
            std::nullopt);
  desktop_->queue_answer(Call::StreamStop, Answer::nothing());
  EXPECT_EQ(stop(*stream), std::nullopt);
  EXPECT_EQ(stream->state(), VirtualStream::State::Stopped);
  EXPECT_EQ(stream->advance(3), 0u);
  // A stopped stream starts again, its timeline carrying on.
  EXPECT_EQ(start(*stream), std::nullopt);
  EXPECT_EQ(stream->advance(2), 2u);
  // 3 frames before the stop and 2 after the restart; the held start's advance produced none.
  EXPECT_EQ(stream->frames(), 5u);
  // Three starts are counted: the held one, the refused second one and the restart. Two stops are
  // counted: the busy one and the successful one.
  EXPECT_EQ(desktop_->call_count(Call::StreamStart), 3u);
  EXPECT_EQ(desktop_->call_count(Call::StreamStop), 2u);
}

TEST_F(VirtualStreamTest, OutputsAttachOnceAndOnlyWhereAllowed) {
  auto stream = make_stream();
  auto out = output("once.mp4");
  // A queued refusal applies to one call only; the next add succeeds.
  desktop_->queue_refusal(VirtualDesktop::OutputCall::Add, "The stream cannot record now.");
  EXPECT_EQ(stream->add_recording_output(out), "The stream cannot record now.");
  EXPECT_EQ(stream->attached_count(), 0u);
  EXPECT_EQ(stream->add_recording_output(out), std::nullopt);
  // An output may be attached once in its life, and is then refused again on this stream or any
  // other.
  EXPECT_EQ(stream->add_recording_output(out), "The recording output was already used for a recording.");
  EXPECT_EQ(make_stream()->add_recording_output(out), "The recording output was already used for a recording.");

  // A set refusal stays in force until it is cleared with nullopt.
  desktop_->set_refusal(VirtualDesktop::OutputCall::Remove, "Not now.");
  EXPECT_EQ(stream->remove_recording_output(out), "Not now.");
  EXPECT_EQ(stream->attached_count(), 1u);
  desktop_->set_refusal(VirtualDesktop::OutputCall::Remove, std::nullopt);
  EXPECT_EQ(stream->remove_recording_output(out), std::nullopt);
  EXPECT_EQ(stream->remove_recording_output(out), "The recording output is not attached to this stream.");

  // An output of a type the desktop did not create is refused when attached.
  struct Foreign : RecordingOutput {
    fs::path p = "x.mp4";
    const fs::path& path() const override { return p; }
  };
  EXPECT_EQ(stream->add_recording_output(std::make_shared<Foreign>()),
            "The recording output does not belong to this capture facility.");

  EXPECT_TRUE(desktop_->can_record());
  desktop_->set_can_record(false);
  EXPECT_FALSE(desktop_->can_record());
}

TEST_F(VirtualStreamTest, ARealTimeStreamMakesFramesOnItsOwnThread) {
  desktop_->set_stream_clock(VirtualDesktop::StreamClock::RealTime);
  StreamConfig config = config_30fps();
  config.minimum_frame_interval = 0;  // as fast as it may: 60 a second
  config.captures_audio = true;
  auto stream = make_stream(config);
  auto out = std::dynamic_pointer_cast<VirtualRecordingOutput>(output("live.mp4"));
  ASSERT_EQ(stream->add_recording_output(out), std::nullopt);
  ASSERT_EQ(start(*stream), std::nullopt);
  EXPECT_FALSE(stream->manual_clock());
  // On the real-time clock, advance makes no frames; only the stream's own thread does.
  EXPECT_EQ(stream->advance(10), 0u);  // only the clock makes frames
  // The first frame comes at once.
  EXPECT_EQ(listener_->wait(1), std::vector<std::string>{"started live.mp4"});
  EXPECT_EQ(stop(*stream), std::nullopt);
  // Both reports are already there without waiting, because the stop's completion comes after the
  // output finishes.
  EXPECT_EQ(listener_->heard(), (std::vector<std::string>{"started live.mp4", "finished live.mp4"}));
  const auto made = stream->frames();
  EXPECT_GE(made, 1u);
  auto info = media::mp4_probe(path("live.mp4"));
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->first(StreamKind::Video));
  EXPECT_TRUE(info->first(StreamKind::Audio));
  // Exactly one output was created through this desktop, and it is listed.
  EXPECT_EQ(desktop_->recording_outputs(), std::vector{out});
  auto stats = out->writer_stats();
  ASSERT_TRUE(stats);
  // Every frame pushed to the writer was either encoded or dropped.
  EXPECT_EQ(stats->frames_pushed, stats->frames_encoded + stats->frames_dropped);
  EXPECT_EQ(stream->frames(), made);  // nothing after the stop
}

TEST_F(VirtualStreamTest, ADesktopThatGoesEndsItsStreamsWithoutAWord) {
  desktop_->set_stream_clock(VirtualDesktop::StreamClock::RealTime);
  auto stream = recording("left.mp4");
  // Waiting for "started" ensures the file is being written before the desktop goes.
  listener_->wait(1);  // writing
  desktop_->queue_answer(Call::StreamStop, Answer::never());
  Done held;
  stream->stop(held.completion());
  desktop_.reset();
  // The held completion is let go unanswered; the file is complete; calls after that are not answered.
  EXPECT_EQ(held.wait(), "unanswered");
  EXPECT_EQ(listener_->heard(), std::vector<std::string>{"started left.mp4"});
  EXPECT_EQ(stream->state(), VirtualStream::State::Stopped);
  auto info = media::mp4_probe(path("left.mp4"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_GE(info->first(StreamKind::Video)->frames, 1);
  EXPECT_EQ(stop(*stream), "unanswered");
  // This output is made directly, with default encoding, after the desktop is gone; attaching it
  // is refused with the text below.
  EXPECT_EQ(stream->add_recording_output(std::make_shared<VirtualRecordingOutput>(
                path("late.mp4"), listener_, std::nullopt, VirtualRecordingOutput::Encoding{})),
            "The capture facility is no longer available.");
}

}  // namespace
}  // namespace kestrovia::platform
