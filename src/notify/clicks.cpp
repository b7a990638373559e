/*
 * Carries out a click on a notification. The payload text is read, and its target picks a single
 * action: revealing a file, opening a publish link, opening a window or opening a system settings
 * pane. Failures are logged. When the file or link cannot be used, or the file cannot be revealed,
 * the window the notice came from opens instead.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "config/app_config.h"
#include "core/log.h"
#include "notify/notify.h"
#include "services/store.h"
#include "page_api/windows.h"

namespace kestrovia::notify {

namespace {

constexpr std::string_view kTarget = "kestrovia_lib::notify";

bool regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The window a notice came from: the studio and the Settings window by their labels, home for the rest.
NoticeWindow origin_window(const std::optional<std::string>& origin) {
  // "studio" gives Studio, while "home", an unknown label or no origin gives Home.
  if (origin == "studio") return NoticeWindow::Studio;
  if (origin == "settings") return NoticeWindow::Settings;
  return NoticeWindow::Home;
}

std::string file_url(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

core::VoidResult reveal(host::App& app, const std::filesystem::path& path) {
  auto hooks = app.states.try_get<NotifyHooks>();
  // A registered reveal hook is used first. Without one, the file's parent folder is opened
  // through the system URL opener, which shows the folder rather than selecting the file.
  if (hooks && hooks->reveal_in_finder) return hooks->reveal_in_finder(app, path);
  if (!app.platform.system) return core::fail(core::AppError::unsupported("no file manager on this system"));
  return app.platform.system->open_url(file_url(path.parent_path()));
}

void choose_settings_section(host::App& app, SettingsSection section) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return;
  // Writes {"<key>":"cloud"} or {"<key>":"account"} into the store. Without a Store this does
  // nothing, and a failed write is only logged, so the caller still opens the window.
  auto text = fmt::format(R"({{"{}":"{}"}})", kSettingsSectionKey, section == SettingsSection::Cloud ? "cloud" : "account");
  if (auto written = services::store_apply_json(app, *store, text); !written) {
    core::log_warn(kTarget, "notify: could not choose the Settings section: {}", written.error().message);
  }
}

}  // namespace

void notify_open_window(host::App& app, NoticeWindow window, const std::optional<std::string>& query) {
  struct Entry {
    page_api::WindowKind kind;
    const char* label;
  };
  static constexpr Entry kWindows[] = {{page_api::WindowKind::Home, "home"},
                                       {page_api::WindowKind::Settings, "settings"},
                                       {page_api::WindowKind::Studio, "studio"}};
  // The table is indexed by the NoticeWindow value, so its entries must stay in the order of that
  // enum's values.
  const auto& entry = kWindows[static_cast<size_t>(window)];
  if (auto opened = page_api::open_window(app, entry.kind, entry.label, query); !opened) {
    core::log_error(kTarget, "notify: could not open {}: {}", entry.label, opened.error().message);
  }
}

void notify_open_url(host::App& app, const std::string& url) {
  core::VoidResult opened;
  // Links with this scheme go to the permissions opener, whose answer is an error, false for a
  // failed open, or true.
  if (url.starts_with("x-kestrovia-settings:")) {
    if (!app.platform.permissions) {
      opened = core::fail(core::AppError::unsupported("no settings opener on this system"));
    } else if (auto ran = app.platform.permissions->open_settings(url); !ran) {
      opened = core::fail(ran.error());
    } else if (!*ran) {
      opened = core::fail(core::AppError::io("the settings opener failed"));
    }
  } else if (!app.platform.system) {
    opened = core::fail(core::AppError::unsupported("no URL opener on this system"));
  } else {
    opened = app.platform.system->open_url(url);
  }
  // A failure is only logged; the caller gets no result and no fallback window opens.
  if (!opened) core::log_warn(kTarget, "notify: could not open {}: {}", url, opened.error().message);
}

void notify_clicked(host::App& app, const std::string& payload_text) {
  auto payload = read_payload(payload_text);
  if (!payload) {
    core::log_warn(kTarget, "notify: a clicked notification carried nothing readable");
    // With no readable payload, the home window opens so the click still brings up the app.
    notify_open_window(app, NoticeWindow::Home, std::nullopt);
    return;
  }
  auto open_origin = [&] { notify_open_window(app, origin_window(payload->origin), std::nullopt); };
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FileTarget>) {
          // Only an existing regular file is revealed; a missing or moved file opens the origin
          // window instead.
          if (!regular_file(t.path)) return open_origin();
          if (auto shown = reveal(app, t.path); !shown) {
            core::log_warn(kTarget, "notify: could not show {} in Finder: {}", t.path.string(), shown.error().message);
            open_origin();
          }
        } else if constexpr (std::is_same_v<T, VideoTarget>) {
          // Only a link that passes is_publish_link is opened; any other link opens the origin
          // window.
          if (!is_publish_link(t.link)) return open_origin();
          notify_open_url(app, t.link);
        } else if constexpr (std::is_same_v<T, StudioTarget>) {
          // A query that fails notify_query_ok is dropped, and the studio opens without one.
          auto query = t.query && notify_query_ok(*t.query) ? t.query : std::nullopt;
          notify_open_window(app, NoticeWindow::Studio, query);
        } else if constexpr (std::is_same_v<T, SettingsTarget>) {
          // The section is stored before the Settings window is opened.
          choose_settings_section(app, t.section);
          notify_open_window(app, NoticeWindow::Settings, std::nullopt);
        } else if constexpr (std::is_same_v<T, PaneTarget>) {
          // The Notifications pane link is built from the app identifier; any other pane opens the
          // accessibility settings.
          notify_open_url(app, t.pane == NoticePane::Notifications
                                   ? notifications_settings_link(config::kIdentifier)
                                   : std::string(kAccessibilitySettings));
        } else {
          // Any other target type opens the origin window.
          open_origin();
        }
      },
      payload->target);
}

}  // namespace kestrovia::notify
