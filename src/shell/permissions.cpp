/*
 * Answers the pages' permission commands by asking the platform's permissions provider, or a
 * fallback that grants and asks nothing when no provider is installed. Most commands answer with
 * one provider call. The input-monitoring request and the camera or microphone request are handed
 * to the blocking pool and answer through a responder; an AnswerOnDrop gives the page a fallback
 * answer if the pool drops the work. A camera or microphone prompt is waited for through a
 * PromptChannel that the system's completion fills or closes. The wait is bounded by the
 * PermissionPromptWait state, which permissions_teardown stops.
 */
#include "shell/permissions.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/desktop_words.h"

namespace kestrovia::shell {

namespace {

using platform::MediaType;

// Without a permissions provider nothing is given and nothing can be asked.
class NoPermissions : public platform::Permissions {
 public:
  // Every preflight and request answers false, so the status command reports screen and
  // accessibility as notDetermined and the screen request reports denied.
  bool screen_capture_preflight() override { return false; }
  bool accessibility_trusted() override { return false; }
  bool listen_event_preflight() override { return false; }
  bool screen_capture_request() override { return false; }
  bool accessibility_trusted_with_prompt() override { return false; }
  bool listen_event_request() override { return false; }
  // With no authorization, request_media_access returns notDetermined before any prompt, so
  // request_capture_access below is not reached from it.
  std::optional<int> capture_authorization(MediaType) override { return std::nullopt; }
  void request_capture_access(MediaType, std::function<void(bool)>) override {}
  std::optional<int> speech_authorization() override { return std::nullopt; }
  void request_speech_authorization(std::function<void(int)>) override {}
  // permissions_open_settings passes this error on to the page unchanged.
  core::Result<bool> open_settings(const std::string&) override {
    return core::fail(core::AppError::unsupported("no settings opener on this system"));
  }
};

// The fallback is a function-local static, built on first use and shared by all callers, so the
// returned reference stays valid for the program's life.
platform::Permissions& provider(App& app) {
  static NoPermissions none;
  return app.platform.permissions ? *app.platform.permissions : none;
}

MediaType media_type(MediaAccessKind kind) {
  // Only Camera maps to video; Microphone, and any other value, maps to audio.
  return kind == MediaAccessKind::Camera ? MediaType::Video : MediaType::Audio;
}

Json status_json(PermissionStatus status) {
  return Json(std::string(status_text(status)));
}

// A false check is reported as notDetermined, never as denied.
PermissionStatus yes_or_not_determined(bool yes) {
  return yes ? PermissionStatus::Granted : PermissionStatus::NotDetermined;
}

// Without the managed wait state, the default kPromptWait applies with an empty stop token that
// can never be stopped.
std::pair<std::chrono::milliseconds, std::stop_token> prompt_wait(App& app) {
  auto wait = app.states.try_get<PermissionPromptWait>();
  if (!wait) return {kPromptWait, {}};
  return {wait->get(), wait->stop_token()};
}

// Work handed to the blocking pool answers the page itself. Should the pool drop the work before it
// runs (the runtime shutting down), the page still gets `fallback` when the work is released.
class AnswerOnDrop {
 public:
  AnswerOnDrop(host::Responder responder, host::Answer fallback)
      : responder_(std::move(responder)), fallback_(std::move(fallback)) {}
  // The fallback is sent whenever the last shared owner lets go. The worker lambda holds a share
  // until it is destroyed, so its own ok answer is given before this one.
  ~AnswerOnDrop() { responder_(std::move(fallback_)); }
  AnswerOnDrop(const AnswerOnDrop&) = delete;
  AnswerOnDrop& operator=(const AnswerOnDrop&) = delete;
  const host::Responder& responder() const { return responder_; }

 private:
  host::Responder responder_;
  host::Answer fallback_;
};

// A one-shot channel from the system's completion to the waiting thread. The completion owns the sending
// end; when the system releases the completion without calling it, the end closes and the wait is over.
struct PromptChannel {
  std::mutex mutex;
  std::condition_variable_any changed;
  // Only the first send sets it; closed is set when the sender is destroyed, whether or not it
  // answered.
  std::optional<bool> answer;
  bool closed = false;
};

class PromptSender {
 public:
  explicit PromptSender(std::shared_ptr<PromptChannel> channel) : channel_(std::move(channel)) {}
  ~PromptSender() {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->changed.notify_all();
  }
  PromptSender(const PromptSender&) = delete;
  PromptSender& operator=(const PromptSender&) = delete;
  // An answer after the wait is over reaches nobody and is dropped.
  void send(bool granted) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->answer) channel_->answer = granted;
    channel_->changed.notify_all();
  }

 private:
  std::shared_ptr<PromptChannel> channel_;
};

}  // namespace

std::string_view status_text(PermissionStatus status) {
  return core::enum_name(status);
}

// Example: an authorization of 2 gives Denied, while none at all, or 7, gives NotDetermined.
PermissionStatus status_from_capture_authorization(std::optional<int> authorization) {
  if (!authorization) return PermissionStatus::NotDetermined;
  switch (*authorization) {
    case 1: return PermissionStatus::Restricted;
    case 2: return PermissionStatus::Denied;
    case 3: return PermissionStatus::Granted;
    default: return PermissionStatus::NotDetermined;
  }
}

std::string settings_address(PermissionPane pane) {
  // The pane's enum value indexes the anchor table, so that table's order must match
  // PermissionPane; Camera gives "x-kestrovia-settings:privacy?Privacy_Camera".
  return std::string(kSettingsAddressPrefix) + std::string(kPermissionPaneAnchors[static_cast<size_t>(pane)]);
}

bool accessibility_prompt_options(App& app) {
  return provider(app).accessibility_trusted_with_prompt();
}

PermissionStatus request_media_access(platform::Permissions& permissions, MediaType type,
                                      std::chrono::milliseconds wait, std::stop_token stop) {
  auto known = permissions.capture_authorization(type);
  // No authorization at all means the system does not know the type, so no prompt is shown.
  if (!known) return PermissionStatus::NotDetermined;
  // Values 1 to 3 are decided states and are answered without a prompt; 0 or any other number goes
  // on to ask.
  if (*known >= 1 && *known <= 3) return status_from_capture_authorization(known);

  auto channel = std::make_shared<PromptChannel>();
  {
    // Once this scope ends, the completion holds the only share of the sender. A system that
    // releases the completion without calling it therefore closes the channel through the sender's
    // destructor.
    auto sender = std::make_shared<PromptSender>(channel);
    permissions.request_capture_access(type, [sender](bool granted) { sender->send(granted); });
  }
  bool granted = false;
  {
    std::unique_lock lock(channel->mutex);
    // Wakes on an answer, a closed channel, a stop request, or once `wait` has passed, whichever
    // comes first. The predicate is checked under the mutex, so a send made before the wait starts
    // is not missed.
    channel->changed.wait_for(lock, stop, wait, [&] { return channel->answer.has_value() || channel->closed; });
    // A timeout, a stop, and a channel closed without an answer all leave granted false.
    granted = channel->answer.value_or(false);
  }
  if (granted) return PermissionStatus::Granted;
  // Example: the user refuses, send(false) wakes the wait, and the re-read authorization of 2
  // gives Denied; a timed-out prompt still at 0 gives NotDetermined.
  return status_from_capture_authorization(permissions.capture_authorization(type));
}

void permissions_teardown(App& app) {
  // Stopping wakes every wait that shares this stop source; those calls then re-read and answer
  // the current status.
  if (auto wait = app.states.try_get<PermissionPromptWait>()) wait->stop();
}

void register_permission_commands(CommandTable& table) {
  table.add(sync_command(
      "permissions_status",
      [](App& app) -> Json {
        auto& p = provider(app);
        // Written in this order: screen, camera, microphone, accessibility.
        Json summary = Json::object();
        summary["screen"] = status_json(yes_or_not_determined(p.screen_capture_preflight()));
        summary["camera"] = status_json(status_from_capture_authorization(p.capture_authorization(MediaType::Video)));
        summary["microphone"] =
            status_json(status_from_capture_authorization(p.capture_authorization(MediaType::Audio)));
        summary["accessibility"] = status_json(yes_or_not_determined(p.accessibility_trusted()));
        return summary;
      },
      AppHandle{}));

  table.add(sync_command(
      "permissions_accessibility", [](App& app) -> Json { return provider(app).accessibility_trusted(); },
      AppHandle{}));

  table.add(sync_command(
      "permissions_request_accessibility", [](App& app) -> Json { return accessibility_prompt_options(app); },
      AppHandle{}));

  table.add(async_command(
      "permissions_input_monitoring", [](App& app) -> Json { return provider(app).listen_event_preflight(); },
      AppHandle{}));

  table.add(async_command(
      "permissions_request_input_monitoring",
      [](App& app, host::Responder& respond) -> Deferred {
        // Work that never ran answers false, not an error.
        auto answer = std::make_shared<AnswerOnDrop>(respond, host::Answer(host::Reply(Json(false))));
        // The lambda holds the application by reference, so the application must outlive the
        // pool's work; the answer's share keeps the responder alive until the work ends.
        app.runtime.spawn_blocking([&app, answer] { answer->responder().ok(provider(app).listen_event_request()); });
        return {};
      },
      AppHandle{}, Respond{}));

  table.add(async_command(
      "permissions_request_screen",
      [](App& app) -> Json {
        // A refused or failed screen request is reported as denied, never as notDetermined.
        return status_json(provider(app).screen_capture_request() ? PermissionStatus::Granted
                                                                  : PermissionStatus::Denied);
      },
      AppHandle{}));

  table.add(async_command(
      "permissions_request",
      [](App& app, MediaAccessKind kind, host::Responder& respond) -> Deferred {
        // If the pool drops this work, the page gets this error instead of a status.
        auto answer = std::make_shared<AnswerOnDrop>(
            respond,
            std::unexpected(
                core::AppError::invalid("the permission request did not complete: the task was cancelled").to_json()));
        // Read here, before the work is spawned, so the worker carries its own copies of the wait
        // length and the stop token.
        auto [wait, stop] = prompt_wait(app);
        app.runtime.spawn_blocking([&app, kind, wait, stop, answer] {
          auto status = request_media_access(provider(app), media_type(kind), wait, stop);
          answer->responder().ok(status_json(status));
        });
        return {};
      },
      AppHandle{}, Arg<MediaAccessKind>{"kind"}, Respond{}));

  table.add(sync_command(
      "permissions_open_settings",
      [](App& app, PermissionPane pane) -> core::Result<Json> {
        // The page learns whether the pane opened, so the opener is waited for here.
        auto opened = provider(app).open_settings(settings_address(pane));
        if (!opened) return core::fail(opened.error());
        // The opener ran but reported false; this becomes a capture error naming the desktop's
        // word for its settings.
        if (!*opened)
          return core::fail(
              core::AppError::capture(fmt::format("could not open {}", platform::desktop_words().settings)));
        // Success carries no value, so the page gets null.
        return Json(nullptr);
      },
      AppHandle{}, Arg<PermissionPane>{"pane"}));
}

}  // namespace kestrovia::shell
