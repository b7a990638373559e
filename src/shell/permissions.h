#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json_decode.h"
#include "host/app.h"
#include "platform/permissions.h"
#include "page_api/command.h"

// The pages read and request the privacy permissions the application needs. Every call asks the system
// afresh; nothing is kept between calls.
namespace kestrovia::shell {

using namespace page_api;

enum class PermissionStatus { Granted, Denied, NotDetermined, Restricted };
enum class MediaAccessKind { Camera, Microphone };
enum class PermissionPane { Screen, Camera, Microphone, Accessibility, InputMonitoring, SpeechRecognition };

inline constexpr std::array<std::string_view, 4> kPermissionStatusNames = {"granted", "denied", "notDetermined",
                                                                           "restricted"};
inline constexpr std::array<std::string_view, 2> kMediaAccessKindNames = {"camera", "microphone"};
inline constexpr std::array<std::string_view, 6> kPermissionPaneNames = {
    "screen", "camera", "microphone", "accessibility", "inputMonitoring", "speechRecognition"};
inline constexpr std::array<std::string_view, 6> kPermissionPaneAnchors = {
    "Privacy_ScreenCapture", "Privacy_Camera",      "Privacy_Microphone",
    "Privacy_Accessibility", "Privacy_ListenEvent", "Privacy_SpeechRecognition"};

// The address handed to the settings opener: this prefix and the pane's anchor. The desktop has no
// standard address for its privacy panes, so the application names them in a scheme of its own; a
// handler registered for x-scheme-handler/x-kestrovia-settings (or a settings opener of the user's
// choice, $KESTROVIA_SETTINGS_OPENER) maps the anchors onto the desktop's panes.
inline constexpr std::string_view kSettingsAddressPrefix = "x-kestrovia-settings:privacy?";

// How long a camera or microphone prompt may stay unanswered before the status is read again.
inline constexpr std::chrono::milliseconds kPromptWait{120'000};

// The prompt wait in force, one per application (a managed state); tests shorten it. A wait still running
// when the application ends would hold up the end of the blocking pool, so the end stops every wait.
class PermissionPromptWait {
 public:
  std::chrono::milliseconds get() const { return std::chrono::milliseconds(ms_.load()); }
  void set(std::chrono::milliseconds wait) { ms_.store(wait.count()); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  void stop() { stop_.request_stop(); }

 private:
  std::atomic<std::chrono::milliseconds::rep> ms_{kPromptWait.count()};
  std::stop_source stop_;
};

std::string_view status_text(PermissionStatus status);
// Camera and microphone: 0 not determined, 1 restricted, 2 denied, 3 granted; any other number, or a
// media type the system does not know, counts as not determined.
PermissionStatus status_from_capture_authorization(std::optional<int> authorization);
std::string settings_address(PermissionPane pane);

// The accessibility check with the system's prompt switched on; answers at once.
bool accessibility_prompt_options(host::App& app);

// Answers the camera or microphone status, asking the user first when they have not decided. The prompt
// is waited for at most `wait`, or until `stop`; no answer, a refusal or a prompt the system dropped all
// lead to the status read again. Blocks the calling thread.
PermissionStatus request_media_access(platform::Permissions& permissions, platform::MediaType type,
                                      std::chrono::milliseconds wait, std::stop_token stop = {});

// Ends the prompt waits in flight (they answer the status as it stands); before the application ends.
void permissions_teardown(host::App& app);

void register_permission_commands(CommandTable& table);

// The named alternatives of the pages: the name as a string, or an object whose one member is the name
// with the value null.
template <core::NamedEnum E>
std::expected<E, std::string> decode_named_alternative(const Json& v) {
  auto find = [](const std::string& name) -> std::expected<E, std::string> {
    if (auto e = core::enum_from_name<E>(name)) return *e;
    return std::unexpected(core::unknown_variant<E>(name));
  };
  if (v.is_string()) return find(v.get<std::string>());
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    if (!it.value().is_null()) return std::unexpected(core::invalid_type(it.value(), "unit variant"));
    return find(it.key());
  }
  return std::unexpected(core::invalid_type(v, "a string or a map with one key"));
}

}  // namespace kestrovia::shell

template <>
struct kestrovia::core::EnumNames<kestrovia::shell::PermissionStatus> {
  static constexpr const auto& names = kestrovia::shell::kPermissionStatusNames;
};
template <>
struct kestrovia::core::EnumNames<kestrovia::shell::MediaAccessKind> {
  static constexpr const auto& names = kestrovia::shell::kMediaAccessKindNames;
};
template <>
struct kestrovia::core::EnumNames<kestrovia::shell::PermissionPane> {
  static constexpr const auto& names = kestrovia::shell::kPermissionPaneNames;
};

template <>
struct kestrovia::core::JsonDecode<kestrovia::shell::MediaAccessKind> {
  static std::expected<kestrovia::shell::MediaAccessKind, std::string> decode(const Json& v) {
    return kestrovia::shell::decode_named_alternative<kestrovia::shell::MediaAccessKind>(v);
  }
};
template <>
struct kestrovia::core::JsonDecode<kestrovia::shell::PermissionPane> {
  static std::expected<kestrovia::shell::PermissionPane, std::string> decode(const Json& v) {
    return kestrovia::shell::decode_named_alternative<kestrovia::shell::PermissionPane>(v);
  }
};
