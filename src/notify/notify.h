#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"
#include "host/app.h"

// User notifications: every subsystem that has something to tell the user in the background builds a
// Notice and hands it to notify_show; a click on the notification leads back to what it was about.
namespace kestrovia::notify {

// done and failed ask for the default notification sound, info for none.
enum class Tone { Done, Failed, Info };
enum class SettingsSection { Cloud, Account };
enum class NoticePane { Accessibility, Notifications };

// What a click on the notification opens.
struct FileTarget {  // the file, shown selected in the file manager
  std::filesystem::path path;
  bool operator==(const FileTarget&) const = default;
};
struct VideoTarget {  // a published item's link, in the browser
  std::string link;
  bool operator==(const VideoTarget&) const = default;
};
struct StudioTarget {  // the studio window, with its query ("id=" and a capture's id)
  std::optional<std::string> query;
  bool operator==(const StudioTarget&) const = default;
};
struct SettingsTarget {  // the Settings window at a section
  SettingsSection section = SettingsSection::Cloud;
  bool operator==(const SettingsTarget&) const = default;
};
struct PaneTarget {  // a pane of the desktop's settings
  NoticePane pane = NoticePane::Notifications;
  bool operator==(const PaneTarget&) const = default;
};
struct NoTarget {  // the window the notice comes from
  bool operator==(const NoTarget&) const = default;
};
using Target = std::variant<NoTarget, FileTarget, VideoTarget, StudioTarget, SettingsTarget, PaneTarget>;

struct Notice {
  std::string title;
  std::string body = {};                             // may be empty
  std::optional<std::string> origin = std::nullopt;  // the label of the window it comes from
  Target target = NoTarget{};
  Tone tone = Tone::Done;
  // Set: the notification alerts even while its origin window has the user's attention.
  bool alert = false;
};

// What a shown notification carries for its click.
struct Payload {
  Target target;
  std::optional<std::string> origin;
  bool quiet = false;
};

// The three categories of notifications and their one action button each.
inline constexpr std::string_view kFileCategory = "file";
inline constexpr std::string_view kVideoCategory = "video";
inline constexpr std::string_view kFacebookCategory = "facebook";

// The desktop's settings pages that clicks and the commands open, through the settings opener.
inline constexpr std::string_view kNotificationsSettings = "x-kestrovia-settings:notifications";
inline constexpr std::string_view kAccessibilitySettings = "x-kestrovia-settings:privacy?Privacy_Accessibility";
// The store key that tells the Settings window which section to show.
inline constexpr std::string_view kSettingsSectionKey = "kestrovia_settings_section";

// ---- the rules ---------------------------------------------------------------------------------------

// A studio query: "id=" and 1 to 120 letters, digits, "%", "-", "." or "_".
bool notify_query_ok(std::string_view query);
// The four kinds of publish link, by their exact beginning; the two Facebook kinds.
bool is_publish_link(std::string_view link);
bool is_facebook_link(std::string_view link);
// The category a notice's target gives it; none: no action button.
std::optional<std::string> notice_category(const Target& target);
// The notifications settings page of the application with this identifier (none when it is empty).
std::string notifications_settings_link(std::string_view identifier);

// Compact JSON with "target", then "origin" when there is one, then "quiet" only when true. Empty when it
// cannot be written (a file path that is not valid UTF-8).
std::string payload_text(const Payload& payload);
// Keys in any order, others ignored; none when the text or its target cannot be read.
std::optional<Payload> read_payload(std::string_view text);

// ---- delivery and clicks -----------------------------------------------------------------------------

// The first step of the setup hook, on the main thread: the categories and the click handler when the
// desktop has a notification service (notifications are then native), else the info line.
void notify_setup(host::App& app);

// Shows one notice: quiet when its origin window has the user's attention and it does not alert. Returns once the request is
// handed over; no failure reaches the caller (a refusal is logged). Callable from any thread.
void notify_show(host::App& app, const Notice& notice);

// Whether a notice handed to notify_show can reach the user at all (a notification service exists).
bool notify_can_show(host::App& app);

// What a click on a notification carrying `payload_text` opens. Runs on the blocking pool.
void notify_clicked(host::App& app, const std::string& payload_text);

enum class NoticeWindow { Home, Settings, Studio };
// Opens or shows the window; a failure is logged.
void notify_open_window(host::App& app, NoticeWindow window, const std::optional<std::string>& query);
// Opens a web link in the browser, or a settings link in the desktop's settings; a failure is logged.
void notify_open_url(host::App& app, const std::string& url);

// Where a file notice's click shows its file. The file manager that selects it belongs to the library;
// until it is wired the folder holding the file opens.
struct NotifyHooks {
  std::function<core::VoidResult(host::App&, const std::filesystem::path&)> reveal_in_finder;
};

}  // namespace kestrovia::notify
