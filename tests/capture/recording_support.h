/*
 * Scripted capture for recording tests. RecordingDesktop extends the virtual desktop with
 * FakeStream and FakeOutput, which answer and end segments as its public fields say, and it notes
 * each call as a string such as "start", "add x.mp4", "remove x.mp4", "configure mic=0" or "stop".
 * An output begins writing when it is attached to a started stream or when its stream starts. It
 * ends when removed, when its stream stops or when the stream fails by itself, and then finishes,
 * fails or is held as `ends` says. A mutex and condition variable let tests on other threads wait
 * for calls, held replies and held ends. RecordingApp runs a TestApp on this desktop and routes
 * the recording engine's neighbours into a NeighbourLog.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_state.h"
#include "capture/recording_commands.h"
#include "capture/recording_engine.h"
#include "capture_support.h"
#include "media/media_dir.h"
#include "notify/notify.h"
#include "platform/media/mp4_writer.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_input.h"
#include "shell/dispatcher.h"
#include "support/test_app.h"

// A capture facility whose streams and recording outputs do what a test scripts, on the small desktop of
// capture_support.h, and an application around it with the recording engine's neighbours observed.
namespace kestrovia::capture::test {

using namespace std::chrono_literals;

// How one recording output ends once it is detached (or its stream stops or fails).
enum class SegmentEnd {
  // output_finished reported once, after any real frames are written.
  Finish,
  Fail,            // failed, never finished
  FailThenFinish,  // a failure, then a finish for the same file
  // Finished normally, then output_finished reported a second time for the same output.
  FinishTwice,
  Never,  // held until end_held_segments()
};

// How a stream answers start, stop and configuration changes.
enum class Reply { Ok, Fail, Never };

class RecordingDesktop;

// The began and ended flags make begin_output and end_output act at most once per output.
class FakeOutput : public platform::RecordingOutput {
 public:
  FakeOutput(std::filesystem::path path, std::shared_ptr<platform::StreamDelegate> delegate, std::size_t index)
      : path_(std::move(path)), delegate(std::move(delegate)), index(index) {}
  const std::filesystem::path& path() const override { return path_; }

  std::filesystem::path path_;
  std::shared_ptr<platform::StreamDelegate> delegate;
  std::size_t index;  // in the order outputs were made, from 0
  // Set on the first begin_output, whether or not the file could be opened.
  bool began = false;
  // Set when end_output acts, or when beginning failed, so any later end is ignored.
  bool ended = false;
  // Present only with real_media and a successful open; finish_output writes the frames, finishes
  // the file and releases the writer.
  std::unique_ptr<platform::media::Mp4Writer> writer;
};

class FakeStream : public platform::CaptureStream {
 public:
  FakeStream(RecordingDesktop& desktop, platform::ContentFilter filter, platform::StreamConfig config,
             std::shared_ptr<platform::StreamDelegate> delegate)
      : filter(std::move(filter)), config(std::move(config)), delegate(std::move(delegate)), desktop_(desktop) {}

  // Notes the call, then either returns refuse_add without attaching the output or attaches it,
  // beginning it at once if the stream has started.
  std::optional<std::string> add_recording_output(const std::shared_ptr<platform::RecordingOutput>& output) override;
  // Notes the call, then either returns refuse_remove with the output left attached or detaches
  // the output and ends it as scripted.
  std::optional<std::string> remove_recording_output(const std::shared_ptr<platform::RecordingOutput>& output) override;
  void start(platform::CaptureDone done) override;
  void stop(platform::CaptureDone done) override;
  void update_configuration(const platform::StreamConfig& config, platform::CaptureDone done) override;
  void update_filter(const platform::ContentFilter& filter, platform::CaptureDone done) override;

  // The stream fails on its own; its attached outputs then finish by themselves.
  void fail_by_itself(const std::string& text);

  platform::ContentFilter filter;
  // Replaced only by a configuration change answered Ok.
  platform::StreamConfig config;
  std::shared_ptr<platform::StreamDelegate> delegate;

 private:
  RecordingDesktop& desktop_;
  std::mutex mutex_;
  // Set by a start answered Ok and cleared by stop; it decides whether a newly added output begins
  // at once.
  bool started_ = false;
  // Outputs to end on stop or on a failure of the stream.
  std::vector<std::shared_ptr<FakeOutput>> attached_;
};

class RecordingDesktop : public platform::VirtualDesktop {
 public:
  // ---- the script, set before the calls it concerns ----
  std::atomic<bool> recording_allowed{true};
  // Each reply is read at the moment of its call, so a test may change it between calls.
  std::atomic<Reply> start_reply{Reply::Ok};
  std::atomic<Reply> stop_reply{Reply::Ok};
  std::atomic<Reply> config_reply{Reply::Ok};
  // The error each Reply::Fail answers with.
  std::string reply_error = "the stream broke";
  // When set, returned by add_recording_output, and the output is not attached.
  std::optional<std::string> refuse_add;
  std::optional<std::string> refuse_remove;
  std::map<std::size_t, SegmentEnd> ends;  // by output index; Finish when absent
  // The error reported by outputs ending with Fail or FailThenFinish.
  std::string end_error = "the disk is full";
  // Real H.264 files of `segment_frames` frames at 10 frames a second (0.1 s a frame), else a few bytes.
  bool real_media = false;
  // 5 frames at 0.1 s each make a 0.5 s segment.
  int segment_frames = 5;

  bool can_record() override { return recording_allowed.load(); }
  std::shared_ptr<platform::CaptureStream> create_stream(const platform::ContentFilter& filter,
                                                         const platform::StreamConfig& config,
                                                         std::shared_ptr<platform::StreamDelegate> delegate) override {
    // Kept so that last_stream can hand the newest stream to a test.
    auto stream = std::make_shared<FakeStream>(*this, filter, config, std::move(delegate));
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }
  std::shared_ptr<platform::RecordingOutput> create_recording_output(
      const std::filesystem::path& path, std::shared_ptr<platform::StreamDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    // The index is the count of outputs made before this one, so the first is 0, which matches the
    // keys of `ends`.
    auto output = std::make_shared<FakeOutput>(path, std::move(delegate), outputs_.size());
    outputs_.push_back(output);
    return output;
  }

  // ---- what happened ----
  void note(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Waiters are woken after the lock is released.
    changed_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& call) {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  // Waits (a generous deadline, for slow machines) until `call` has been made.
  bool wait_for_call(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  std::size_t stream_count() {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }
  std::shared_ptr<FakeStream> last_stream() {
    std::lock_guard lock(mutex_);
    // nullptr when no stream has been created.
    return streams_.empty() ? nullptr : streams_.back();
  }

  // A call is noted before its answer is held back: waits for the answer to be held.
  bool wait_for_held_reply() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return !held_replies_.empty(); });
  }
  // Answers the start and stop calls scripted with Reply::Never.
  void answer_held(std::optional<std::string> error = std::nullopt) {
    // Taken out under the lock and answered outside it, because std::mutex is not recursive and a
    // callback that calls back into the desktop would block.
    std::vector<platform::CaptureDone> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_replies_);
    }
    for (auto& done : held) done(error);
  }
  // Finishes the outputs scripted with SegmentEnd::Never.
  // Waits for one to be held first: a detach is noted before its segment's end is scripted.
  void end_held_segments() {
    // Returns after 20 s with nothing to do if no end was held; held outputs are finished outside
    // the lock.
    std::vector<std::shared_ptr<FakeOutput>> held;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 20s, [&] { return !held_ends_.empty(); });
      held.swap(held_ends_);
    }
    for (auto& o : held) finish_output(*o);
  }

  // ---- used by the fakes ----
  void reply(Reply how, platform::CaptureDone done) {
    // Ok and Fail answer at once on the calling thread; Never keeps the callback until answer_held
    // is called.
    switch (how) {
      case Reply::Ok:
        done(std::nullopt);
        break;
      case Reply::Fail:
        done(reply_error);
        break;
      case Reply::Never: {
        {
          std::lock_guard lock(mutex_);
          held_replies_.push_back(std::move(done));
        }
        changed_.notify_all();
        break;
      }
    }
  }

  // The output starts writing its file: never over an existing file.
  void begin_output(FakeOutput& o) {
    if (o.began) return;
    o.began = true;
    if (real_media) {
      // 64×48 at 10 frames a second, encoded as quickly as possible.
      platform::media::Mp4WriterOptions options;
      options.video.width = 64;
      options.video.height = 48;
      options.video.fps = 10;
      options.video.preset = "ultrafast";
      auto writer = platform::media::Mp4Writer::open(o.path(), options);
      // A failure to open marks the output ended and reports output_failed with code 1, without
      // output_started.
      if (!writer) {
        o.ended = true;
        o.delegate->output_failed(o, {writer.error().message, 1, "fake"});
        return;
      }
      o.writer = std::move(*writer);
    } else {
      // O_EXCL makes the open fail if the file exists, reported as "the file exists".
      int fd = ::open(o.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        o.ended = true;
        o.delegate->output_failed(o, {"the file exists", 1, "fake"});
        return;
      }
      (void)!::write(fd, "segment\n", 8);
      ::close(fd);
    }
    // Reported only once the file exists.
    o.delegate->output_started(o);
  }

  // The output's file ends as scripted.
  void end_output(FakeOutput& o) {
    // An output that never began ends with no report at all.
    if (o.ended || !o.began) return;
    o.ended = true;
    SegmentEnd how = SegmentEnd::Finish;
    {
      std::lock_guard lock(mutex_);
      // `ends` is a plain map, read under the lock; Finish when the index is absent.
      if (auto it = ends.find(o.index); it != ends.end()) how = it->second;
      // The shared_ptr is looked up by address in outputs_ so that held_ends_ keeps the output
      // alive; nothing is reported until release.
      if (how == SegmentEnd::Never) {
        for (const auto& out : outputs_) {
          if (out.get() == &o) held_ends_.push_back(out);
        }
        changed_.notify_all();
        return;
      }
    }
    // The delegate is called after the lock is released, so it may call back into the desktop.
    switch (how) {
      case SegmentEnd::Finish:
        finish_output(o);
        break;
      case SegmentEnd::Fail:
        o.delegate->output_failed(o, {end_error, 3, "fake"});
        break;
      case SegmentEnd::FailThenFinish:
        o.delegate->output_failed(o, {end_error, 3, "fake"});
        finish_output(o);
        break;
      case SegmentEnd::FinishTwice:
        finish_output(o);
        o.delegate->output_finished(o);
        break;
      case SegmentEnd::Never:
        break;
    }
  }

 private:
  void finish_output(FakeOutput& o) {
    if (o.writer) {
      // Mid-grey BGRA-sized frames, 64 × 48 × 4 bytes each.
      std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x80);
      for (int i = 0; i < segment_frames; ++i) {
        (void)o.writer->push_video({pixels.data(), 64, 48, 64 * 4, i * 100'000});
      }
      (void)o.writer->finish();
      o.writer.reset();
    }
    // Reported even when no writer was opened.
    o.delegate->output_finished(o);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<std::shared_ptr<FakeOutput>> outputs_;
  // Callbacks of start, stop and configuration calls answered Never.
  std::vector<platform::CaptureDone> held_replies_;
  // Outputs whose end was scripted Never, waiting for end_held_segments.
  std::vector<std::shared_ptr<FakeOutput>> held_ends_;
};

inline std::optional<std::string> FakeStream::add_recording_output(
    const std::shared_ptr<platform::RecordingOutput>& output) {
  // Every output passed in is expected to come from this desktop's create_recording_output.
  auto o = std::static_pointer_cast<FakeOutput>(output);
  desktop_.note("add " + o->path().filename().string());
  // A refused output is noted but not attached.
  if (desktop_.refuse_add) return desktop_.refuse_add;
  bool begin = false;
  {
    // started_ is read under the same lock as the attach, so an output added during a concurrent
    // start is not begun twice; begin_output's own flag also guards this.
    std::lock_guard lock(mutex_);
    attached_.push_back(o);
    begin = started_;
  }
  if (begin) desktop_.begin_output(*o);
  return std::nullopt;
}

inline std::optional<std::string> FakeStream::remove_recording_output(
    const std::shared_ptr<platform::RecordingOutput>& output) {
  auto o = std::static_pointer_cast<FakeOutput>(output);
  desktop_.note("remove " + o->path().filename().string());
  if (desktop_.refuse_remove) return desktop_.refuse_remove;
  {
    std::lock_guard lock(mutex_);
    std::erase(attached_, o);
  }
  desktop_.end_output(*o);
  return std::nullopt;
}

inline void FakeStream::start(platform::CaptureDone done) {
  desktop_.note("start");
  // On Fail or Never, started_ stays false and attached outputs do not begin.
  auto how = desktop_.start_reply.load();
  if (how == Reply::Ok) {
    std::vector<std::shared_ptr<FakeOutput>> attached;
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      attached = attached_;
    }
    for (auto& o : attached) desktop_.begin_output(*o);
  }
  // The answer comes after the outputs began, so output_started reaches the delegate before the
  // start's callback.
  desktop_.reply(how, std::move(done));
}

inline void FakeStream::stop(platform::CaptureDone done) {
  desktop_.note("stop");
  // Whatever stop_reply says, the outputs are detached and ended first, so a failing stop still
  // lets segments finish.
  std::vector<std::shared_ptr<FakeOutput>> attached;
  {
    std::lock_guard lock(mutex_);
    started_ = false;
    attached.swap(attached_);
  }
  for (auto& o : attached) desktop_.end_output(*o);
  desktop_.reply(desktop_.stop_reply.load(), std::move(done));
}

inline void FakeStream::update_configuration(const platform::StreamConfig& c, platform::CaptureDone done) {
  // Only the microphone flag is recorded in the call log.
  desktop_.note(c.captures_microphone ? "configure mic=1" : "configure mic=0");
  const auto how = desktop_.config_reply.load();
  if (how == Reply::Ok) config = c;  // what the stream shows from now on
  desktop_.reply(how, std::move(done));
}

// Always succeeds.
inline void FakeStream::update_filter(const platform::ContentFilter&, platform::CaptureDone done) {
  desktop_.note("filter");
  done(std::nullopt);
}

inline void FakeStream::fail_by_itself(const std::string& text) {
  // Reports the stream's failure first, then ends every attached output. They are copied, not
  // detached, so a later remove or stop still sees them, and their ended flag makes those later
  // ends do nothing.
  delegate->stream_stopped({text, -3821, "com.apple.ScreenCaptureKit.SCStreamErrorDomain"});
  std::vector<std::shared_ptr<FakeOutput>> attached;
  {
    std::lock_guard lock(mutex_);
    attached = attached_;
  }
  for (auto& o : attached) desktop_.end_output(*o);
}

// Displays and windows come from small_desktop, with one application and the pointer at (100,
// 100).
inline std::shared_ptr<RecordingDesktop> recording_desktop() {
  auto desktop = std::make_shared<RecordingDesktop>();
  auto small = small_desktop();
  desktop->set_displays(small->displays());
  desktop->set_applications({{kEditorPid, "Editor", kEditorIcon}});
  desktop->set_windows(small->windows());
  desktop->set_pointer(platform::PointF{100, 100});
  return desktop;
}

// ---- the application ---------------------------------------------------------------------------------

// What the engine told its neighbours, in order ("tray recording", "bubble put back", ...).
class NeighbourLog {
 public:
  void note(std::string what) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(what));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns false if the line has not been noted within 20 s.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return std::find(lines_.begin(), lines_.end(), what) != lines_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline const char* tray_name(TrayRecordingState s) {
  switch (s) {
    case TrayRecordingState::Idle:
      return "idle";
    case TrayRecordingState::Recording:
      return "recording";
    case TrayRecordingState::Paused:
      return "paused";
    case TrayRecordingState::Saving:
      return "saving";
  }
  // Returned for a value outside the four named states.
  return "?";
}

// As a page calls it.
inline testing::CallResult call_recording_command(testing::TestApp& test_app, const std::string& command,
                                                  const Json& args = Json::object()) {
  // Sent as if from the page in the "home" window.
  return test_app.call("home", command, args);
}

// A whole application on the recording desktop, its countdown instant, its neighbours observed.
class RecordingApp {
 public:
  explicit RecordingApp(std::shared_ptr<RecordingDesktop> desktop = recording_desktop())
      : desktop_(desktop), app_(options(desktop)) {
    // The engine's commands are called through the home window, so it must open.
    EXPECT_TRUE(app_.open("home", "home").ok);
    app_.on_main([&] {
      auto& states = app().states;
      // Created on the main thread and only when absent, so an app that already manages these
      // states keeps its own.
      if (!states.has<CaptureState>()) {
        EXPECT_TRUE(states.manage(std::make_shared<CaptureState>()));
      }
      if (!states.has<RecordingEngine>()) {
        EXPECT_TRUE(states.manage(std::make_shared<RecordingEngine>()));
      }
    });
    auto& n = engine().neighbours;
    // The countdown succeeds at once, so a start is not delayed.
    n.countdown = [](host::App&, const TargetRef&, std::shared_ptr<std::atomic<bool>>) { return true; };
    n.updates_recording_started = [this](host::App&) { log.note("updates started"); };
    n.updates_after_recording = [this](host::App&) { log.note("updates after"); };
    n.bubble_refresh = [this](host::App&) { log.note("bubble refresh"); };
    n.bubble_put_back = [this](host::App&) { log.note("bubble put back"); };
    n.bubble_to_recorded_display = [this](host::App&, TargetKind, std::uint32_t id) {
      log.note("bubble to display of " + std::to_string(id));
    };
    n.tray_show_recording_state = [this](host::App&, TrayRecordingState s) {
      log.note(std::string("tray ") + tray_name(s));
    };
    n.ink_follow_recording = [this](host::App&, bool on) { log.note(on ? "ink on" : "ink off"); };
    n.notify_show = [this](host::App&, const notify::Notice& notice) {
      log.note("notify " + notice.title + ": " + notice.body);
    };
    // No pause for the microphone to settle, so stops in tests do not wait.
    engine().timings.microphone_settle = 0ms;
  }

  host::App& app() { return app_.application().app(); }
  testing::TestApp& test_app() { return app_; }
  RecordingDesktop& desktop() { return *desktop_; }
  // These rely on the states the constructor ensured; MediaDir has to be managed by the app
  // itself.
  CaptureState& state() { return *app().states.try_get<CaptureState>(); }
  RecordingEngine& engine() { return *app().states.try_get<RecordingEngine>(); }
  media::MediaDir& dir() { return *app().states.try_get<media::MediaDir>(); }
  std::filesystem::path folder() { return captures_folder(app()); }

  testing::CallResult call(const std::string& command, const Json& args = Json::object()) {
    return call_recording_command(app_, command, args);
  }

  std::future<testing::CallResult> call_async(const std::string& command, const Json& args = Json::object()) {
    // The command and its arguments are copied into the task but `this` is not, so the
    // RecordingApp must outlive the future; a std::async future also blocks in its destructor
    // until the call returns.
    return std::async(std::launch::async, [this, command, args] { return call(command, args); });
  }

  // The payloads of "recording://state" that reached the home window, as compact JSON.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : app_.events("home")) {
      if (e.name == kRecordingStateEvent) out.push_back(e.payload.dump());
    }
    return out;
  }

  NeighbourLog log;

 private:
  // The pointer telemetry listens through an input facility of its own, whatever the desktop offers.
  static testing::TestApp::Options options(std::shared_ptr<RecordingDesktop> desktop) {
    auto o = with_desktop(std::move(desktop));
    // Replaces the platform's input facility whatever the desktop provides.
    o.platform_setup = [](platform::Platform& p) { p.input = std::make_shared<platform::VirtualInput>(); };
    return o;
  }

  // Declared before app_, so it is set before app_ is built and destroyed after it.
  std::shared_ptr<RecordingDesktop> desktop_;
  testing::TestApp app_;
};

// A request for the main display of the small desktop.
inline Json display_request(const std::string& id, Json extra = Json::object()) {
  // Display 1 of the small desktop, with telemetry off unless overridden.
  Json r = {{"id", id}, {"target", {{"kind", "display"}, {"id", 1}}}, {"telemetry", false}};
  // Keys in `extra` are added or replace the defaults, e.g. {"telemetry", true} turns telemetry
  // on.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return Json{{"request", r}};
}

}  // namespace kestrovia::capture::test
