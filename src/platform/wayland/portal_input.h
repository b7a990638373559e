#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/input.h"
#include "platform/permissions.h"
#include "platform/wayland/portal_capture.h"

namespace kestrovia::platform {

// What the person reads when the portal's remote-control dialog was refused or dismissed; like the
// capture's, it counts as a refused permission ("declined").
inline constexpr std::string_view kInputDeclined = "Control of the pointer was declined in the desktop's dialog.";
inline constexpr std::string_view kNoRemoteDesktop = "The desktop portal cannot synthesise input here.";

// Synthesised pointer moves and wheel steps in a Wayland session, through the desktop portal's
// RemoteDesktop interface: one session with the pointer device and the displays (absolute pointer moves
// are given relative to a display's stream), approved once and kept as a restore token. Wayland lets no
// application read the pointer or address one window, so:
// - the pointer is where the application last put it, else what `base` (XWayland) knows;
// - a wheel step addressed to a window is a wheel step at its place: the pointer goes there first;
// - what the compositor passes on of this application's own steps and moves comes back to `base`'s taps
//   (XWayland's) as the seat's own input, with no mark of where it came from: a wheel event heard within
//   kEcho of a wheel step posted here, and a move within kEcho of a move made here, are reported with
//   kSyntheticInputMarker. The person's own wheel is told apart from this application's only outside that
//   time; their clicks and keys always are.
// Listening and the modifier keys are `base`'s.
//
// The session starts at the first synthesised event (the person's dialog, unless a kept token spares
// it), on the thread that posts, never on the main thread. After a refusal nothing asks again until
// `may_synthesise(true)` does, so a glide of 60 steps a second never raises 60 dialogs.
class PortalInput : public Input {
 public:
  using Bounds = wayland::Bounds;
  using Tokens = wayland::Tokens;

  // How long after a post the input it causes may still come back through `base`'s taps.
  static constexpr std::chrono::milliseconds kEcho{400};

  static std::shared_ptr<PortalInput> create(std::shared_ptr<Input> base = nullptr, Bounds bounds = {});
  ~PortalInput() override;

  void set_tokens(Tokens tokens);
  // Starts the session now when none runs (blocks: the dialog may wait for the person); the sentence of
  // its failure.
  std::expected<void, std::string> start();
  bool running() const;
  // Whether synthesising needs no dialog: a session runs, or a kept approval (restore token) starts one.
  bool approved();
  // The sentence of the last refusal or failure to start, until a start succeeds.
  std::optional<std::string> failure() const;
  // Waits for a start asked by `may_synthesise(true)` to end (tests).
  void wait_idle();

  std::optional<PointF> pointer_location() override;
  bool input_monitoring_granted() override;
  core::Result<std::unique_ptr<EventTap>> listen(bool keys, std::function<void(const InputEvent&)> on_event) override;
  bool post_wheel(std::int32_t points, const std::optional<WheelToWindow>& to) override;
  bool move_pointer(PointF to) override;
  std::optional<Modifiers> modifiers() override;
  // Without `prompt`: whether it needs no dialog. With it: the same, and when a dialog is needed it is put
  // before the person in the background (answering false now; the answer counts from the next ask).
  bool may_synthesise(bool prompt) override;

 private:
  struct Stream {
    std::uint32_t node = 0;
    double x = 0, y = 0, width = 0, height = 0;
  };
  struct Session;

  PortalInput() = default;
  // The running session, started here when none runs and asking is allowed; none otherwise. Under mutex_.
  Session* session_locked(bool ask);
  void set_session_locked(std::unique_ptr<Session> session);
  std::expected<std::unique_ptr<Session>, std::string> open_session();
  // Sends one event through the running session (started when none runs); false when it was not sent.
  bool send_locked(const std::function<bool(Session&)>& send);
  bool motion_locked(Session& session, PointF to);
  bool notify_locked(Session& session, const char* method, GVariant* parameters);

  std::shared_ptr<Input> base_;
  Bounds bounds_;
  std::mutex mutex_;  // the session; one portal call at a time (held while a dialog waits)
  std::unique_ptr<Session> session_;
  std::atomic<bool> has_session_{false};
  portal::RestoreToken token_;
  mutable std::mutex state_mutex_;      // what follows; held only briefly
  std::optional<std::string> failure_;  // the last start's failure
  bool refused_ = false;                // no start without a new ask
  std::optional<PointF> placed_;        // where the application last put the pointer

  // When this application last posted a wheel step and a pointer move (steady clock ticks; 0: never),
  // read by the taps' threads.
  struct Posted {
    std::atomic<std::int64_t> wheel{0};
    std::atomic<std::int64_t> motion{0};
  };
  const std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();

  std::mutex asker_mutex_;
  std::condition_variable asker_done_;
  bool asking_ = false;
  std::thread asker_;
};

// The permissions of a Wayland session: as Linux's, but synthesising input (what other systems call
// Accessibility) is the portal's remote-control approval, and screen capture is the portal's approval of
// what is shared: given while one is kept, asked for through the portal's dialog. The desktop's settings
// are GNOME's own where they are installed; for screen capture, the settings step is choosing again what
// is shared (the kept approval is forgotten, and the next capture asks), since no settings panel lists
// the portal's approvals.
class PortalPermissions : public Permissions {
 public:
  PortalPermissions(std::shared_ptr<Permissions> inner, std::shared_ptr<PortalInput> input,
                    std::shared_ptr<PortalCapture> capture = nullptr)
      : inner_(std::move(inner)), input_(std::move(input)), capture_(std::move(capture)) {}

  bool screen_capture_preflight() override;
  bool accessibility_trusted() override { return input_->may_synthesise(false); }
  bool listen_event_preflight() override { return inner_->listen_event_preflight(); }
  bool screen_capture_request() override;
  bool accessibility_trusted_with_prompt() override { return input_->may_synthesise(true); }
  bool listen_event_request() override { return inner_->listen_event_request(); }
  std::optional<int> capture_authorization(MediaType type) override { return inner_->capture_authorization(type); }
  void request_capture_access(MediaType type, std::function<void(bool granted)> done) override {
    inner_->request_capture_access(type, std::move(done));
  }
  std::optional<int> speech_authorization() override { return inner_->speech_authorization(); }
  void request_speech_authorization(std::function<void(int status)> done) override {
    inner_->request_speech_authorization(std::move(done));
  }
  core::Result<bool> open_settings(const std::string& address) override;

 private:
  std::shared_ptr<Permissions> inner_;
  std::shared_ptr<PortalInput> input_;
  std::shared_ptr<PortalCapture> capture_;
};

}  // namespace kestrovia::platform
