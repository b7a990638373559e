#include "shell/setup.h"

#include <algorithm>

#include "ai_bridge/bridge.h"
#include "av/commands.h"
#include "capture/recording_recovery.h"
#include "config/app_config.h"
#include "core/log.h"
#include "media/downloads.h"
#include "media/edits.h"
#include "media/folder_commands.h"
#include "media/media_dir.h"
#include "media/share.h"
#include "media/subject.h"
#include "media/thumbs.h"
#include "notify/notify.h"
#include "page_api/flags.h"
#include "page_api/windows.h"
#include "platform/wayland/portal_capture.h"
#include "platform/wayland/portal_input.h"
#include "publish/facebook_login.h"
#include "publish/publish.h"
#include "services/models.h"
#include "services/setup.h"
#include "services/store.h"
#include "services/updates.h"
#include "services/wallpapers.h"
#include "shell/app_windows.h"
#include "shell/appearance.h"
#include "shell/dock.h"
#include "shell/fullscreen_panel.h"
#include "shell/login_item.h"
#include "shell/menu.h"
#include "shell/neighbours.h"
#include "shell/tray.h"
#include "shortcuts/bindings.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

// The keys of the Wayland portal's restore tokens: with them the portal's next session needs no dialog.
constexpr std::string_view kScreencastTokenKey = "kestrovia_screencast_restore_token";
constexpr std::string_view kRemoteDesktopTokenKey = "kestrovia_remote_desktop_restore_token";

platform::wayland::Tokens stored_token(host::App& app, std::shared_ptr<services::Store> store, std::string_view key) {
  platform::wayland::Tokens tokens;
  tokens.load = [store, key]() -> std::optional<std::string> {
    auto read = services::Stored<std::string>::read(*store, key);
    return read ? read->value : std::nullopt;
  };
  tokens.save = [&app, store, key](const std::string& token) {
    if (auto written = services::Stored<std::string>::write(app, *store, key, Json(token)); !written) {
      core::log_warn("kestrovia::portal", "portal: the restore token was not kept: {}", written.error().message);
    }
  };
  return tokens;
}

void keep_portal_tokens(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return;
  if (auto portal = std::dynamic_pointer_cast<platform::PortalCapture>(app.platform.capture)) {
    portal->set_tokens(stored_token(app, store, kScreencastTokenKey));
  }
  if (auto input = std::dynamic_pointer_cast<platform::PortalInput>(app.platform.input)) {
    input->set_tokens(stored_token(app, store, kRemoteDesktopTokenKey));
  }
}

}  // namespace

void setup_notifications(host::App& app) {
  notify::notify_setup(app);
}

core::VoidResult open_first_window(host::App& app, const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--background") != args.end()) {
    // Started at log-in: no window, so the Dock icon goes.
    dock_show(app, regular_window_open(app));
    return {};
  }
  if (auto opened = open_window(app, WindowKind::Home, "home", std::nullopt); !opened)
    return core::fail(opened.error());
  return {};
}

core::VoidResult setup_app(host::App& app, const std::vector<std::string>& args) {
  // 1. Notifications.
  setup_notifications(app);

  // 2. The AAC encoder and decoder session tables.
  if (auto registered = av::register_audio_sessions(app); !registered) return registered;

  // 3. The application data folder.
  if (app.paths.data_dir.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));

  // 4. The settings store.
  if (auto opened = services::setup_store(app); !opened) return opened;
  // The portal's restore tokens live in the store, so that a person approves screen capture and
  // synthesised input once.
  keep_portal_tokens(app);
  // 5. The accent choice.
  set_follow_system_accent(app, read_follow_system_accent(app));
  // 6. Usage analytics.
  if (auto loaded = services::setup_analytics(app); !loaded) return loaded;

  // 7. The edits database with the legacy edits move; only the database itself can end start-up.
  if (auto store = app.states.try_get<services::Store>()) {
    auto edits = media::edits_open(app, *store);
    if (!edits) return core::fail(edits.error());
    if (auto managed = app.states.manage(*edits); !managed) return managed;
  } else {
    return core::fail(core::AppError::invalid("the store is not open yet"));
  }
  // 8. The captures folder.
  auto store = app.states.try_get<services::Store>();
  if (!store) return core::fail(core::AppError::invalid("the store is not open yet"));
  auto media_dir = media::media_dir_open(app, *store);
  if (!media_dir) return core::fail(media_dir.error());
  if (auto managed = app.states.manage(*media_dir); !managed) return managed;
  // A recording that was running when the application last died is saved from what reached its files.
  capture::recover_interrupted_recordings(app, {(*media_dir)->own(), media::media_dir_current(**media_dir)});
  if (auto managed = app.states.manage(std::make_shared<media::MediaMove>()); !managed) return managed;
  // 9. The wallpaper and 10. model catalogues.
  auto wallpapers = services::wallpapers_open(app, config::web_service_base());
  if (!wallpapers) return core::fail(wallpapers.error());
  if (auto managed = app.states.manage(*wallpapers); !managed) return managed;
  auto models = services::models_open(app, config::web_service_base());
  if (!models) return core::fail(models.error());
  if (auto managed = app.states.manage(*models); !managed) return managed;
  // 11. The thumbnail folder.
  auto thumb_dir = media::thumbs_init(app);
  if (!thumb_dir) return core::fail(thumb_dir.error());
  if (auto managed = app.states.manage(*thumb_dir); !managed) return managed;
  // 12. The subject-mask folder.
  auto mask_dir = media::subject_init(app);
  if (!mask_dir) return core::fail(mask_dir.error());
  if (auto managed = app.states.manage(*mask_dir); !managed) return managed;
  // 13. The export folder.
  auto export_dir = media::export_folder_resolve(app, app.states.try_get<services::Store>().get());
  if (!export_dir) return core::fail(export_dir.error());
  if (auto managed = app.states.manage(*export_dir); !managed) return managed;

  // 14. The assistant bridge and its listener; a listener that does not start is only logged.
  auto bridge = ai_bridge::bridge_new(app);
  if (!bridge) return core::fail(bridge.error());
  if (auto managed = app.states.manage(*bridge); !managed) return managed;
  if (auto started = ai_bridge::bridge_start_if_enabled(app); !started) return started;

  // 15. The application menu.
  if (auto built = build_app_menu(app); !built) return built;

  // 16. The menu-bar item.
  if (auto built = build_tray(app); !built) return built;
  // 17. Publishing: the job database opens and the engine resumes waiting jobs.
  auto publish = publish::publish_init(app);
  if (!publish) return core::fail(publish.error());
  if (auto managed = app.states.manage(*publish); !managed) return managed;
  if (auto managed = app.states.manage(std::make_shared<publish::LoginState>()); !managed) return managed;
  wire_neighbours(app);

  // 18. The shortcuts from the store, then their hints in the menu-bar menu.
  shortcuts::shortcuts_init(app);

  // 19. The login item follows the running copy.
  login_item_repoint(app);

  // 20. The first window.
  if (auto opened = open_first_window(app, args); !opened) return opened;

  // 21. Background work: the panel watch, the sweep of old share folders on the blocking pool, then (once
  // its owner exists) the update schedule.
  fullscreen_panel_watch(app);
  media::start_share_sweep(app);
  services::updates_start_schedule(app);

  return {};
}

void stop_shell_threads(host::App& app) {
  publish::publish_stop(app);
  if (auto watch = app.states.try_get<FullscreenPanelWatch>()) watch->stop();
  tray_teardown(app);
  services::updates_shutdown(app);
  services::wallpapers_shutdown(app);
  if (auto events = app.states.try_get<WindowEventState>()) events->teleprompter.stop();
}

}  // namespace kestrovia::shell
