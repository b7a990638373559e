#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "platform/linux/login_item.h"
#include "platform/platform.h"
#include "platform/virtual/answer_thread.h"
#include "platform/virtual/virtual_appearance.h"
#include "platform/virtual/virtual_devices.h"
#include "platform/virtual/virtual_input.h"
#include "platform/virtual/virtual_global_shortcuts.h"
#include "platform/virtual/virtual_microphones.h"
#include "platform/virtual/virtual_notifications.h"
#include "platform/virtual/virtual_screenshot_keys.h"
#include "platform/virtual/virtual_permissions.h"
#include "platform/virtual/virtual_pixels.h"
#include "platform/virtual/virtual_recording_output.h"
#include "platform/virtual/virtual_sound.h"
#include "platform/virtual/virtual_stream.h"

namespace kestrovia::platform {

// An in-process desktop for machines without a display and for tests: displays of any size and scale,
// windows and applications, a pointer, a clipboard and a URL opener that only records, and a screen-capture
// facility that paints known patterns (virtual_pixels.h) and can be made to answer late, never, with an
// error or with nothing. Its streams (virtual_stream.h) record real MP4 files through recording outputs
// (virtual_recording_output.h) with known tones for sound (virtual_sound.h), and can be made to fail, to
// end by themselves or to refuse outputs. Tests script it directly.
class VirtualDesktop : public Screen, public Input, public System, public ScreenCapture {
 public:
  struct Display {
    std::uint32_t id = 1;
    std::optional<std::string> name;
    // In points; physical pixels are these times the scale.
    double x = 0, y = 0, width = 1920, height = 1080;
    double work_x = 0, work_y = 0, work_width = 1920, work_height = 1080;
    double scale = 1.0;
  };

  // A running application. Its icon is a square of one colour; none: the application has no icon.
  struct Application {
    std::int32_t pid = 0;
    std::string name;
    std::optional<Rgb8> icon;
  };

  // The name the application's own windows are listed under.
  static constexpr std::string_view kOwnApplicationName = "Kestrovia";

  // The asynchronous calls of the capture facility, and how the desktop answers one of them. The stream
  // calls answer a CaptureDone: a value and nothing both mean success there (see VirtualStream for when
  // each call takes effect).
  enum class AsyncCall {
    ShareableContent,
    CaptureImage,
    StreamStart,
    StreamStop,
    StreamConfiguration,
    StreamFilter,
  };
  // The calls of a stream that answer at once.
  enum class OutputCall { Add, Remove };
  // How streams keep time: real time, or frames only when a test asks for them (advance_streams).
  enum class StreamClock { RealTime, Manual };
  // Ways a picture can arrive damaged, for the pixel readers' errors.
  enum class BitmapFault {
    NoData,   // the picture's pixels cannot be had (`data` is null)
    Bits24,   // 24 bits a pixel
    Short,    // the data ends one byte before the last row does
  };
  struct Answer {
    enum class Kind {
      Value,    // the value, `delay` after the call
      Error,    // the error text `error`, `delay` after the call
      Nothing,  // neither a value nor an error, `delay` after the call
      Never,    // the completion is kept uncalled until release_held() or until the desktop goes
      Dropped,  // the completion is let go without being called
    };
    Kind kind = Kind::Value;
    std::chrono::milliseconds delay{0};
    std::string error;
    std::optional<BitmapFault> fault;  // a picture answered as a value arrives damaged so

    static Answer value(std::chrono::milliseconds after = {}) { return {Kind::Value, after, {}, {}}; }
    static Answer failure(std::string text) { return {Kind::Error, {}, std::move(text), {}}; }
    static Answer nothing() { return {Kind::Nothing, {}, {}, {}}; }
    static Answer never() { return {Kind::Never, {}, {}, {}}; }
    static Answer dropped() { return {Kind::Dropped, {}, {}, {}}; }
    static Answer damaged(BitmapFault f) { return {Kind::Value, {}, {}, f}; }
  };

  VirtualDesktop();  // one 1920 x 1080 display at scale 1, the pointer at its centre, no windows
  ~VirtualDesktop() override;

  // {"displays": [{"id", "name", "x", "y", "width", "height", "scale",
  //                "workArea": {"x", "y", "width", "height"}}],
  //  "pointer": {"x", "y"} | null,
  //  "applications": [{"pid", "name", "icon": "#rrggbb" | null}],
  //  "windows": [{"id", "title": text | null, "x", "y", "width", "height", "layer", "onScreen",
  //               "pid" | "own": true}]}
  // Geometry in points. Windows are listed front to back; "pid" names one of "applications" (a window
  // without it has no owner), "own": true makes the window one of the application's own. "icon" absent
  // gives the application an icon of default_icon_colour, null none. "layer" defaults to 0, "onScreen" to
  // true; every window needs an "id" of its own.
  static core::Result<std::shared_ptr<VirtualDesktop>> from_json(const Json& config);
  static core::Result<std::shared_ptr<VirtualDesktop>> from_file(const std::filesystem::path& file);
  // From the file named by KESTROVIA_VIRTUAL_DESKTOP, else the default desktop.
  static core::Result<std::shared_ptr<VirtualDesktop>> from_environment();

  void set_displays(std::vector<Display> displays);
  std::vector<Display> displays() const;
  void set_pointer(std::optional<PointF> where);

  // Other applications' windows, front to back; the application's own windows lie in front of them.
  void set_windows(std::vector<ShareableWindow> windows);
  std::vector<ShareableWindow> windows() const;
  // Scrolls a window's content (below its title bar) to `offset` points from its top; 0 puts it back.
  void set_window_scroll(std::uint32_t id, double offset);
  // How tall a window's content is, in points: wheel scrolling stops where its end comes into view.
  // Without it the content never ends.
  void set_window_content_height(std::uint32_t id, double height);
  double window_scroll(std::uint32_t id) const;
  void set_applications(std::vector<Application> applications);
  void set_own_pid(std::int32_t pid);  // default: this process
  void set_own_icon(std::optional<Rgb8> icon);
  // The application's own windows. Listed with the own process and kOwnApplicationName as their owner
  // (whatever they say), fixed ones first, then what the provider answers, which is asked afresh on the
  // calling thread at every call that looks at the content. The provider must be safe to call from any
  // thread, and be cleared before what it reads goes away.
  void set_own_windows(std::vector<ShareableWindow> windows);
  void set_own_windows_provider(std::function<std::vector<ShareableWindow>()> provider);
  // A stable window number for an own window's label, for hosts that have no numbers of their own:
  // above zero, in a range of its own (0x40000000 and up) that configured windows are not expected to use.
  static std::uint32_t own_window_number(std::string_view label);

  // How the next call of a kind is answered (queued answers first, one a call, then the standing one).
  void set_answer(AsyncCall call, Answer answer);
  void queue_answer(AsyncCall call, Answer answer);
  // Answers every call kept by Answer::never() now, with its value as of the call. Answers how many.
  std::size_t release_held();
  std::size_t held_count() const;
  std::size_t call_count(AsyncCall call) const;
  // Every capture_image call made so far, oldest first.
  std::vector<std::pair<ContentFilter, StreamConfig>> captures() const;
  // Every icon arrives damaged so (none: intact). An application whose icon is none has no icon at all.
  void set_icon_fault(std::optional<BitmapFault> fault);
  // The scene a picture would be made of now.
  VirtualScene scene();

  std::vector<std::string> opened_urls() const;
  std::string clipboard_text() const;

  // Screen
  std::vector<Monitor> monitors() override;
  // Input
  std::optional<PointF> pointer_location() override;
  // System
  core::VoidResult open_url(const std::string& url) override;
  core::VoidResult clipboard_write_text(const std::string& text) override;
  // ScreenCapture. Every answer comes on the desktop's own answer thread ("capture-answers").
  std::int32_t own_pid() override;
  // The displays that have a name, by id.
  std::map<std::uint32_t, std::string> screen_names() override;
  void shareable_content(CaptureCompletion<ShareableContent> done) override;
  FilterInfo filter_info(const ContentFilter& filter) override;
  void capture_image(const ContentFilter& filter, const StreamConfig& config, CaptureCompletion<Bitmap> done) override;
  std::optional<Bitmap> application_icon(std::int32_t pid, std::uint32_t size) override;
  bool application_running(std::int32_t pid) override;
  bool can_record() override;
  std::shared_ptr<CaptureStream> create_stream(const ContentFilter& filter, const StreamConfig& config,
                                               std::shared_ptr<StreamDelegate> delegate) override;
  std::shared_ptr<RecordingOutput> create_recording_output(const std::filesystem::path& path,
                                                           std::shared_ptr<StreamDelegate> delegate) override;

  // ---- streams and recording outputs ----
  // What can_record() answers (default true): false stands for a system whose streams cannot record.
  void set_can_record(bool can);
  // For streams made from now on (default real time). Recording outputs made while it is manual encode
  // on the thread that makes the frames, so that advance_streams() returns with every frame in the file;
  // in real time they encode on a worker of their own and drop what it cannot keep up with.
  void set_stream_clock(StreamClock clock);
  // What stamps each frame with the moment its picture is taken, for streams made from now on; its
  // times are monotonic instants. Unset: real-time streams read the monotonic clock, and frames on the
  // manual clock come one interval after the one before and say nothing of when they were taken. Set:
  // frames on the manual clock are taken at the time it shows as advance() makes them, so a test can
  // make frames late, or leave some out, without waiting.
  using CaptureClock = std::function<std::chrono::steady_clock::time_point()>;
  void set_capture_clock(CaptureClock clock);
  // Every running stream on the manual clock makes up to `frames` frames now, on the calling thread.
  // Answers how many streams made any.
  std::size_t advance_streams(std::uint64_t frames);
  // Every running stream ends by itself now with `failure`. Answers how many did.
  std::size_t end_streams(const CaptureFailure& failure);
  // Streams started from now on end by themselves as `end` says; none: they run until stopped.
  void set_stream_end(std::optional<VirtualStream::End> end);
  // How recording outputs made from now on fail (queued faults first, one an output, then the standing
  // one; none: they do not).
  void set_output_fault(std::optional<VirtualRecordingOutput::Fault> fault);
  void queue_output_fault(VirtualRecordingOutput::Fault fault);
  // Attaching or detaching outputs is refused with `text` (queued refusals first, one a call, then the
  // standing one; none: allowed).
  void set_refusal(OutputCall call, std::optional<std::string> text);
  void queue_refusal(OutputCall call, std::string text);
  // x264's preset and quality for the files of outputs made from now on (default "veryfast", 23).
  void set_recording_encoding(std::string preset, int crf);
  // The microphones a stream may record: microphone_id must name one of them (none given: the default,
  // else the first), each with its own tone (microphone_tone_hz of its place in the list). Without a
  // list, any id is accepted and records the first microphone's tone.
  void set_capture_devices(std::shared_ptr<CaptureDevices> devices);
  // The streams and outputs made so far that still exist, oldest first.
  std::vector<std::shared_ptr<VirtualStream>> streams() const;
  std::vector<std::shared_ptr<VirtualRecordingOutput>> recording_outputs() const;

  Platform bundle(const std::shared_ptr<VirtualDesktop>& self);

  // The scriptable permissions and look of the desktop, and its login item (a real XDG autostart entry
  // under the environment's config folder, which tests point at a temporary home).
  VirtualPermissions& permissions() { return *permissions_; }
  VirtualAppearance& appearance() { return *appearance_; }
  XdgAutostart& login_item() { return *login_item_; }
  // The input events a listen-only tap sees (the pointer is this desktop's), the sounds the application
  // played, the notifications it posted, and the microphones and cameras when no list was set.
  VirtualInput& input() { return *input_; }
  VirtualSound& sound() { return *sound_; }
  // The microphones' volumes, meters and streams (over the device list the bundle was made with).
  VirtualMicrophones& microphones() { return *microphones_; }
  VirtualNotifications& notifications() { return *notifications_; }
  VirtualGlobalShortcuts& global_shortcuts() { return *global_shortcuts_; }
  VirtualScreenshotKeys& screenshot_keys() { return *screenshot_keys_; }
  VirtualIdleSleep& idle_sleep() { return *idle_sleep_; }

 private:
  // Everything a call looks at, copied under the lock, with the own windows asked of the provider.
  struct Snapshot {
    VirtualScene scene;
    ShareableContent content;
  };
  Snapshot snapshot();
  // A wheel event the application posted: scrolls the window it reaches. False when it reaches none.
  bool apply_wheel(std::int32_t points, const std::optional<WheelToWindow>& to);
  Answer next_answer(AsyncCall call);
  // Hands `make`'s result (a value or an error text) to `done` as `answer` says.
  template <class T, class Make>
  void respond(const Answer& answer, CaptureCompletion<T> done, Make make);

  // For the streams (through their DesktopGate).
  friend class VirtualStream;
  // Answers a stream call as the script says; `effect` runs on the answer thread when the call takes
  // effect and answers its error text, and the completion is posted after whatever the effect posted.
  void respond_stream_call(AsyncCall call, CaptureDone done, std::function<std::optional<std::string>()> effect);
  std::optional<std::string> next_refusal(OutputCall call);
  // The tone of the microphone the configuration records (none when it records none), or the refusal.
  std::expected<std::optional<int>, std::string> microphone_tone(const StreamConfig& config);
  std::optional<VirtualStream::End> stream_end() const;
  std::vector<std::shared_ptr<VirtualStream>> live_streams() const;

  mutable std::mutex mutex_;
  std::vector<ShareableWindow> windows_;
  std::map<std::uint32_t, double> scrolled_;
  std::map<std::uint32_t, double> content_heights_;
  std::vector<Application> applications_;
  std::int32_t own_pid_;
  std::optional<Rgb8> own_icon_;
  std::vector<ShareableWindow> own_windows_;
  std::function<std::vector<ShareableWindow>()> own_provider_;
  std::map<AsyncCall, Answer> standing_;
  std::map<AsyncCall, std::vector<Answer>> queued_;
  std::map<AsyncCall, std::size_t> calls_;
  std::vector<std::pair<ContentFilter, StreamConfig>> captures_;
  std::optional<BitmapFault> icon_fault_;
  std::vector<std::function<void()>> held_;
  std::vector<Display> displays_;
  std::optional<PointF> pointer_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  std::shared_ptr<VirtualPermissions> permissions_ = std::make_shared<VirtualPermissions>();
  std::shared_ptr<VirtualAppearance> appearance_ = std::make_shared<VirtualAppearance>();
  std::shared_ptr<VirtualIdleSleep> idle_sleep_ = std::make_shared<VirtualIdleSleep>();
  std::shared_ptr<XdgAutostart> login_item_ = std::make_shared<XdgAutostart>();
  std::shared_ptr<VirtualInput> input_;
  std::shared_ptr<VirtualSound> sound_ = std::make_shared<VirtualSound>();
  std::shared_ptr<VirtualMicrophones> microphones_ = std::make_shared<VirtualMicrophones>(nullptr);
  std::shared_ptr<VirtualNotifications> notifications_ = std::make_shared<VirtualNotifications>();
  std::shared_ptr<VirtualGlobalShortcuts> global_shortcuts_ = std::make_shared<VirtualGlobalShortcuts>();
  std::shared_ptr<VirtualScreenshotKeys> screenshot_keys_ = std::make_shared<VirtualScreenshotKeys>();
  std::shared_ptr<VirtualDevices> default_devices_ = std::make_shared<VirtualDevices>();
  bool can_record_ = true;
  StreamClock stream_clock_ = StreamClock::RealTime;
  CaptureClock capture_clock_;
  std::optional<VirtualStream::End> stream_end_;
  std::optional<VirtualRecordingOutput::Fault> output_fault_;
  std::vector<VirtualRecordingOutput::Fault> queued_faults_;
  std::map<OutputCall, std::optional<std::string>> refusals_;
  std::map<OutputCall, std::vector<std::string>> queued_refusals_;
  VirtualRecordingOutput::Encoding encoding_;
  std::shared_ptr<CaptureDevices> devices_;
  std::vector<std::weak_ptr<VirtualStream>> streams_;
  std::vector<std::weak_ptr<VirtualRecordingOutput>> outputs_;
  std::shared_ptr<DesktopGate> gate_ = std::make_shared<DesktopGate>(this);
  AnswerThread answers_;  // last: stopped first, before anything its tasks were given goes
};

}  // namespace kestrovia::platform
