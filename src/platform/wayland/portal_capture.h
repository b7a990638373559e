#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/screen.h"
#include "platform/wayland/pipewire_video.h"
#include "platform/wayland/portal_request.h"
#include "platform/wayland/portal_session.h"

namespace kestrovia::platform {

class AnswerThread;

// The domain of the failures the portal capture facility reports on its own; the codes are the virtual
// facility's (kOutputWriteFailed, kOutputNoFrames, kStreamLostContent).
inline constexpr std::string_view kNoScreenCast = "The desktop portal has no screen capture here.";
inline constexpr std::string_view kPortalCaptureDomain = "kestrovia.portal-capture";

namespace wayland {

// One stream of a screencast session: a display (monitor) or a window the person shared, in the
// compositor's logical coordinates, and its PipeWire video.
struct Source {
  std::uint32_t id = 0;  // displays 1, 2, ... in the session's order; windows kWindowIdBase + n
  bool window = false;
  CaptureRect frame;  // points; a window's is at 0,0 (Wayland does not say where it is)
  std::shared_ptr<pw::VideoNode> video;
  // Pixels per point, from the size of the frames against the logical size; 1 before the first frame.
  double scale() const;
};

inline constexpr std::uint32_t kWindowIdBase = 0x40000000u;

// A running screencast session: what the portal's Start answered, the PipeWire remote it opened and
// one video per stream. Closed (Session.Close) when it goes, after its streams.
struct Session {
  portal::OpenSession portal;
  bool shows_cursor = true;
  std::shared_ptr<pw::Remote> remote;
  std::vector<Source> sources;
  ~Session();
  // Whether its videos still run.
  bool alive() const;
  const Source* find(bool window, std::uint32_t id) const;
};

using Tokens = portal::Tokens;

struct Bounds {
  // A request that puts a dialog before the person (SelectSources, Start, Screenshot).
  std::chrono::milliseconds dialog{120'000};
  // A request answered without a dialog (CreateSession, OpenPipeWireRemote).
  std::chrono::milliseconds call{10'000};
  // The first frame of a new stream.
  std::chrono::milliseconds first_frame{5'000};
  // How long a session no capture uses any more is kept after a still, for the next one (a scrolling
  // capture takes them one after another).
  std::chrono::milliseconds idle{3'000};
};

// The sessions of one facility; any thread may ask. A session runs only while a capture uses it: whoever
// captures holds it (a still for its picture and the idle bound after, a stream while it runs) and it is
// closed, its PipeWire streams first, when the last holder lets it go. Listing what can be captured never
// starts one. The person's approval is kept as the restore token, so that the next session starts without
// the dialog.
class Sessions {
 public:
  // `displays`: the displays known without the portal, whose ids the session's displays take.
  Sessions(Bounds bounds, std::shared_ptr<Screen> displays = nullptr)
      : bounds_(bounds), displays_(std::move(displays)) {}
  // The session as it is now, starting one when none runs or when it draws the pointer otherwise
  // (blocks, through the portal's dialog when no approval is kept; never on the main thread).
  std::expected<std::shared_ptr<Session>, std::string> get(bool shows_cursor);
  // The running session, if any; starts nothing.
  std::shared_ptr<Session> current();
  // Keeps `session` for the idle bound after a still; let_go(the answer) ends that hold unless a later
  // one replaced it.
  std::uint64_t hold(std::shared_ptr<Session> session);
  void let_go(std::uint64_t hold);
  // Ends the idle hold now.
  void close();
  void set_tokens(Tokens tokens);
  // Whether an approval is kept: the next session starts without the dialog.
  bool approval_kept();
  // The person chooses again what is shared: the kept approval and the windows it shared are forgotten,
  // so that the next session asks.
  void forget_approval();
  // The windows the last session shared (Wayland lists no others), kept while its approval is.
  std::vector<ShareableWindow> shared_windows();
  const Bounds& bounds() const { return bounds_; }

 private:
  std::expected<std::shared_ptr<Session>, std::string> start(bool shows_cursor);

  const Bounds bounds_;
  const std::shared_ptr<Screen> displays_;
  std::mutex start_mutex_;  // one start at a time
  portal::RestoreToken token_;
  std::mutex mutex_;  // what follows
  std::weak_ptr<Session> session_;
  std::shared_ptr<Session> held_;  // the idle hold
  std::uint64_t hold_ = 0;
  std::vector<ShareableWindow> shared_windows_;
};

// The ids a session's displays take: the id of the display known without the portal at the same place and
// size (in its pixels or its points), or the only one when each side has one; else the first number from
// 1 that no known display has. `frames` are the session's displays in logical points, in its order.
std::vector<std::uint32_t> display_ids(const std::vector<CaptureRect>& frames, const std::vector<Monitor>& known);

// The still picture of a filter from a session's latest frame, made as the configuration asks.
// `hide_own_windows` takes the application's windows out of the screen's picture (XWayland's), answering
// where they were (the layout's points): the still is then the first frame that shows them gone.
// `put_back` shows them again once the still is made, and the still is answered once a frame shows them
// back (within the same bound): the next still's frame before its hiding then shows them, so that its
// hiding is told by their going, not by the putting back of the one before (a scrolling capture takes
// its stills one after another).
using HideOwnWindows = std::function<std::vector<CaptureRect>()>;
using PutBackOwnWindows = std::function<void()>;
std::expected<Bitmap, std::string> still_from_session(const Session& session, const ContentFilter& filter,
                                                      const StreamConfig& config, std::chrono::milliseconds bound,
                                                      const HideOwnWindows& hide_own_windows = {},
                                                      const PutBackOwnWindows& put_back = {});

}  // namespace wayland

// An XWayland window as the part of a display that shows it: the display holding the window's centre,
// without this process's windows, cut to the window's frame (the layout's points, `frame`) within it. None
// when no display holds it. `displays` are the known displays (their pixels and scale).
std::optional<std::pair<ContentFilter, StreamConfig>> window_on_display(const CaptureRect& frame,
                                                                        const std::vector<Monitor>& displays,
                                                                        const StreamConfig& config,
                                                                        std::int32_t own_pid);

// Screen capture in a Wayland session, through the desktop portal: a ScreenCast session (monitors, and
// windows where the portal offers them; the pointer drawn in when asked; the approval kept as a restore
// token so that the person approves once) whose PipeWire streams give the displays, the still pictures
// and the frames of recordings. Where the portal has no ScreenCast, stills come from its Screenshot
// interface. Wayland lets no application list other applications' windows: the content lists only the
// windows the person shared in the portal's dialog, and no applications. Where the session runs XWayland
// (`fallback_screen` is then its X server's capture facility), its windows are listed too, with their
// applications, as that X server knows them, and a picture or a stream of one is the part of its display
// that shows it, taken through the portal like the display's.
//
// A session starts when a still or a stream asks for it (its dialog may wait for the person) and ends with
// the capture that needed it; a refused dialog fails that capture and nothing asks again until the next
// one. Listing what can be captured answers the displays known without the portal and what a running (or
// the last approved) session shared. Every asynchronous answer comes on the facility's answer thread.
class PortalCapture : public Screen, public ScreenCapture {
 public:
  using Bounds = wayland::Bounds;
  using Tokens = wayland::Tokens;

  // `fallback_screen`: the displays to answer before a session runs (XWayland's, when there is one).
  static std::shared_ptr<PortalCapture> create(std::shared_ptr<CaptureDevices> devices,
                                               std::shared_ptr<Screen> fallback_screen = nullptr, Bounds bounds = {});
  ~PortalCapture() override;

  void set_tokens(Tokens tokens);
  void set_recording_encoding(std::string preset, int crf);
  // Whether the person's approval is kept, so that a capture starts without the portal's dialog.
  bool approval_kept();
  // Whether an approval is kept; when none is, the portal's dialog asks the person what to share (unless it
  // is up already), and the session it starts ends at once. Answers at once, as other systems' prompts do.
  bool ask_to_share();
  // The kept approval is forgotten: the next capture asks again what to share.
  void choose_again();
  // The sessions' keeper (tests and the benchmark start a session through it).
  const std::shared_ptr<wayland::Sessions>& sessions() const { return sessions_; }

  // Screen
  std::vector<Monitor> monitors() override;
  // ScreenCapture
  std::int32_t own_pid() override;
  std::map<std::uint32_t, std::string> screen_names() override { return {}; }
  void shareable_content(CaptureCompletion<ShareableContent> done) override;
  FilterInfo filter_info(const ContentFilter& filter) override;
  void capture_image(const ContentFilter& filter, const StreamConfig& config, CaptureCompletion<Bitmap> done) override;
  std::optional<Bitmap> application_icon(std::int32_t, std::uint32_t) override { return std::nullopt; }
  bool can_record() override { return true; }
  std::shared_ptr<CaptureStream> create_stream(const ContentFilter& filter, const StreamConfig& config,
                                               std::shared_ptr<StreamDelegate> delegate) override;
  std::shared_ptr<RecordingOutput> create_recording_output(const std::filesystem::path& path,
                                                           std::shared_ptr<StreamDelegate> delegate) override;

 private:
  PortalCapture() = default;
  void let_go_elsewhere(std::shared_ptr<wayland::Session> session);
  std::shared_ptr<CaptureDevices> devices_;
  std::shared_ptr<Screen> fallback_screen_;
  // XWayland's windows, when the fallback is an X server's capture facility.
  std::shared_ptr<ScreenCapture> xwayland_;
  // A filter of an XWayland window as a region of its display; none for any other filter or a window gone.
  std::optional<std::pair<ContentFilter, StreamConfig>> as_display_region(const ContentFilter& filter,
                                                                          const StreamConfig& config);
  std::shared_ptr<wayland::Sessions> sessions_;
  std::shared_ptr<AnswerThread> answers_;
  // Listing answers on a thread of its own: it needs no portal, and is not queued behind a dialog.
  std::shared_ptr<AnswerThread> listing_;
  std::shared_ptr<std::atomic<bool>> asking_ = std::make_shared<std::atomic<bool>>(false);
  std::string preset_ = "veryfast";
  int crf_ = 23;
};

// Fits a frame into a picture of width x height pixels as a stream configuration asks: `area` (pixels of
// the frame) drawn from the top-left corner at its own size, or scaled into the picture keeping its
// shape when `scales_to_fit`; what the frame does not cover is black. BGRA, rows of width x 4 bytes.
void fit_frame(const pw::VideoFrame& frame, CaptureRect area, std::uint32_t width, std::uint32_t height,
               bool scales_to_fit, std::vector<std::uint8_t>& out);

namespace wayland {
// The part of a source's frame a configuration shows, in the frame's pixels: its region (a display's
// points scaled to the frame), or the whole frame.
CaptureRect source_area(const Source& source, const pw::VideoFrame& frame, const StreamConfig& config);
}  // namespace wayland

}  // namespace kestrovia::platform
