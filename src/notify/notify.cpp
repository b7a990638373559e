/*
 * Builds, shows and encodes user notifications. notify_setup runs first: it sets the NOTIFY_NATIVE
 * flag from whether a platform notification service exists, registers the action categories and
 * sends clicks to the blocking pool. notify_show then fills a platform notification. On the native
 * route it also adds a category, a quiet decision and a JSON payload from payload_text, which
 * read_payload turns back into a Payload when the notification is clicked. target_json writes the
 * target's "to"/"at" form and read_target reads it back. Both use the same name tables, so each
 * table's order must match its enum.
 */
#include "notify/notify.h"

#include <array>
#include <random>
#include <span>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/text.h"
#include "core/json.h"
#include "core/log.h"
#include "page_api/flags.h"

namespace kestrovia::notify {

namespace {

constexpr std::string_view kTarget = "kestrovia_lib::notify";
constexpr std::string_view kNativeTarget = "kestrovia_lib::notify::macos";

// The services' public hosts, shared by the category rule and the click handler.
constexpr std::array<std::string_view, 2> kYouTubeLinks = {"https://www.youtube.com/", "https://studio.youtube.com/"};
constexpr std::array<std::string_view, 2> kFacebookLinks = {
    "https://www.facebook.com/", "https://business.facebook.com/latest/posts/scheduled_posts?"};

constexpr std::array<std::string_view, 2> kSectionNames = {"cloud", "account"};
constexpr std::array<std::string_view, 2> kPaneNames = {"accessibility", "notifications"};

// A random (version 4) UUID in its 36-character lower-case form.
std::string request_identifier() {
  // Sixteen random bytes come from OpenSSL; if it reports failure, std::random_device fills them
  // instead.
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and the two variant bits to 10, as a version 4 UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Returns a string value's position in a name table; a non-string or an unknown name gives
// nullopt. read_target casts the position to an enum, so each table must list its names in enum
// order.
template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// nullopt when the path cannot travel as JSON text.
std::optional<Json> target_json(const Target& target) {
  // Each alternative writes "to". Only NoTarget leaves "at" out, and a StudioTarget without a
  // query writes "at" as null.
  Json out = Json::object();
  return std::visit(
      [&](const auto& t) -> std::optional<Json> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FileTarget>) {
          std::string path = t.path.string();
          if (!common::valid_utf8(path)) return std::nullopt;
          out["to"] = "file";
          out["at"] = path;
        } else if constexpr (std::is_same_v<T, VideoTarget>) {
          if (!common::valid_utf8(t.link)) return std::nullopt;
          out["to"] = "video";
          out["at"] = t.link;
        } else if constexpr (std::is_same_v<T, StudioTarget>) {
          if (t.query && !common::valid_utf8(*t.query)) return std::nullopt;
          out["to"] = "studio";
          out["at"] = t.query ? Json(*t.query) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, SettingsTarget>) {
          out["to"] = "settings";
          // Indexes by the enum's value, so kSectionNames must follow SettingsSection order:
          // Cloud, then Account.
          out["at"] = kSectionNames[static_cast<size_t>(t.section)];
        } else if constexpr (std::is_same_v<T, PaneTarget>) {
          out["to"] = "pane";
          out["at"] = kPaneNames[static_cast<size_t>(t.pane)];
        } else {
          out["to"] = "none";
        }
        return out;
      },
      target);
}

std::optional<Target> read_target(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto to = value.find("to");
  if (to == value.end() || !to->is_string()) return std::nullopt;
  const auto& name = to->get_ref<const std::string&>();
  // "none" is the only name that needs no "at"; any other name without it is rejected.
  if (name == "none") return Target{NoTarget{}};
  auto at = value.find("at");
  if (at == value.end()) return std::nullopt;
  if (name == "file" && at->is_string()) return Target{FileTarget{at->get<std::string>()}};
  if (name == "video" && at->is_string()) return Target{VideoTarget{at->get<std::string>()}};
  if (name == "studio") {
    if (at->is_null()) return Target{StudioTarget{}};
    if (at->is_string()) return Target{StudioTarget{at->get<std::string>()}};
    return std::nullopt;
  }
  if (name == "settings") {
    if (auto i = index_of(kSectionNames, *at)) return Target{SettingsTarget{static_cast<SettingsSection>(*i)}};
    return std::nullopt;
  }
  // An unknown pane name falls through to the final nullopt, like any unknown "to".
  if (name == "pane") {
    if (auto i = index_of(kPaneNames, *at)) return Target{PaneTarget{static_cast<NoticePane>(*i)}};
  }
  return std::nullopt;
}

bool starts_with_any(std::string_view link, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (link.starts_with(p)) return true;
  }
  return false;
}

// Whether the window the notice comes from has the user's attention: the floating tray panel while it is
// visible, any other window while it has the keyboard focus (which only a window of the active
// application has). A window that is not open never does.
bool origin_has_attention(host::App& app, const std::optional<std::string>& origin) {
  if (!origin) return false;
  // A label the host does not know counts as a window that is not open.
  auto info = app.host.window(*origin);
  if (!info) return false;
  if (*origin == "tray") return info->visible;
  return info->focused && info->visible;
}

}  // namespace

bool notify_query_ok(std::string_view query) {
  // The bounds 4 to 123 are "id=" plus 1 to 120 characters. For example, "id=" alone (3 bytes)
  // fails and "id=ab-1" passes. Only the part after the prefix is matched against the allowed set,
  // so "id=a/b" fails on its slash.
  if (query.size() < 4 || query.size() > 123 || !query.starts_with("id=")) return false;
  for (unsigned char c : query.substr(3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_facebook_link(std::string_view link) { return starts_with_any(link, kFacebookLinks); }

bool is_publish_link(std::string_view link) { return starts_with_any(link, kYouTubeLinks) || is_facebook_link(link); }

// Only file and video targets get a category, and with it an action button. A video link that
// begins with a Facebook prefix gets the facebook category instead of video.
std::optional<std::string> notice_category(const Target& target) {
  if (std::holds_alternative<FileTarget>(target)) return std::string(kFileCategory);
  if (const auto* video = std::get_if<VideoTarget>(&target)) {
    return std::string(is_facebook_link(video->link) ? kFacebookCategory : kVideoCategory);
  }
  return std::nullopt;
}

std::string notifications_settings_link(std::string_view identifier) {
  // Otherwise the link is kNotificationsSettings, then "?id=", then the identifier as given, with
  // no encoding.
  if (identifier.empty()) return std::string(kNotificationsSettings);
  return fmt::format("{}?id={}", kNotificationsSettings, identifier);
}

std::string payload_text(const Payload& payload) {
  auto target = target_json(payload.target);
  // Any string that cannot be written as UTF-8 makes the whole payload empty, rather than only
  // dropping that field.
  if (!target) return {};
  Json out = Json::object();
  out["target"] = std::move(*target);
  if (payload.origin) {
    if (!common::valid_utf8(*payload.origin)) return {};
    out["origin"] = *payload.origin;
  }
  // quiet is written only when true, and read_payload defaults it to false, so both sides agree
  // when the key is absent.
  if (payload.quiet) out["quiet"] = true;
  return core::dump_json(out);
}

std::optional<Payload> read_payload(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto target = json->find("target");
  if (target == json->end()) return std::nullopt;
  auto read = read_target(*target);
  if (!read) return std::nullopt;
  // origin and quiet are optional and ignored when their type is wrong. A target that cannot be
  // read rejects the whole payload.
  Payload out{std::move(*read), std::nullopt, false};
  if (auto origin = json->find("origin"); origin != json->end() && origin->is_string()) {
    out.origin = origin->get<std::string>();
  }
  if (auto quiet = json->find("quiet"); quiet != json->end() && quiet->is_boolean()) out.quiet = quiet->get<bool>();
  return out;
}

void notify_setup(host::App& app) {
  auto& native = page_api::shell_flags(app).NOTIFY_NATIVE;
  if (!app.platform.notifications) {
    core::log_info(kTarget, "notify: no app bundle, so notifications go through the plugin");
    native.set(false);
    return;
  }
  // Installs NotifyHooks only once, so a second setup keeps the hooks already stored.
  if (!app.states.try_get<NotifyHooks>()) (void)app.states.manage(std::make_shared<NotifyHooks>());
  app.platform.notifications->set_categories({
      {std::string(kFileCategory), "show", "Show in Folder"},
      {std::string(kVideoCategory), "open", "Open on YouTube"},
      {std::string(kFacebookCategory), "open", "Open on Facebook"},
  });
  // The service's thread only hands the click over: the windows, the store and the file manager are
  // reached from the blocking pool.
  app.platform.notifications->set_click_handler([&app](const platform::NotificationClick& click) {
    // The payload string is captured by value, so the job keeps its own copy after the service's
    // callback returns.
    app.runtime.spawn_blocking([&app, payload = click.payload] { notify_clicked(app, payload); });
  });
  // The flag turns true only after the categories and the click handler are in place.
  native.set(true);
}

bool notify_can_show(host::App& app) { return app.platform.notifications != nullptr; }

void notify_show(host::App& app, const Notice& notice) {
  auto service = app.platform.notifications;
  platform::Notification n;
  n.identifier = request_identifier();
  n.title = notice.title;
  n.body = notice.body;
  // The flag, not the service pointer, picks the route; the service is checked separately below.
  if (!page_api::shell_flags(app).NOTIFY_NATIVE.get()) {
    // The plain route: the title and the body, nothing a click could act on.
    n.sound = notice.tone != Tone::Info;
  } else {
    // For example, a Done notice without alert from the focused, visible origin window is passive,
    // has no sound and records quiet=true. The same notice from an unfocused window plays the
    // sound.
    bool quiet = !notice.alert && origin_has_attention(app, notice.origin);
    n.category = notice_category(notice.target);
    n.passive = quiet;
    n.sound = !quiet && notice.tone != Tone::Info;
    n.payload = payload_text(Payload{notice.target, notice.origin, quiet});
  }
  // The notification is built even without a service, and the notice is then only logged with its
  // title.
  if (!service) {
    core::log_warn(kNativeTarget, "notify: \"{}\" not shown: {}", notice.title, "no notification service");
    return;
  }
  // A refused post is only logged; notify_show never reports failure to its caller.
  if (auto posted = service->post(n); !posted) {
    core::log_warn(kNativeTarget, "notify: \"{}\" not shown: {}", notice.title, posted.error().message);
  }
}

}  // namespace kestrovia::notify
