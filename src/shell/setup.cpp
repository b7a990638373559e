#include "shell/setup.h"

#include <algorithm>

#include "av/commands.h"
#include "capture/recording_recovery.h"
#include "core/log.h"
#include "media/edits.h"
#include "media/folder_commands.h"
#include "media/media_dir.h"
#include "media/thumbs.h"
#include "publish/publish.h"
#include "services/setup.h"
#include "services/store.h"
#include "shell/app_windows.h"
#include "shell/appearance.h"
#include "shell/dock.h"
#include "shell/flags.h"
#include "shell/fullscreen_panel.h"
#include "shell/login_item.h"
#include "shell/menu.h"
#include "shell/windows.h"

namespace kestrovia::shell {

void setup_notifications(host::App& app) {
  core::log_info("kestrovia_lib::notify", "notify: no app bundle, so notifications go through the plugin");
  shell_flags(app).NOTIFY_NATIVE.set(false);
}

core::VoidResult open_first_window(host::App& app, const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--background") != args.end()) {
    // Started at log-in: no window, so the Dock icon goes.
    dock_show(app, regular_window_open(app));
    return {};
  }
  if (auto opened = open_window(app, WindowKind::Home, "home", std::nullopt); !opened) return core::fail(opened.error());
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
  // 9. The wallpaper and 10. model catalogues: registered here by their owner.
  // 11. The thumbnail folder.
  auto thumb_dir = media::thumbs_init(app);
  if (!thumb_dir) return core::fail(thumb_dir.error());
  if (auto managed = app.states.manage(*thumb_dir); !managed) return managed;
  // 12. The subject-mask and 13. export folders: registered here by their owners, in this order.

  // 14. The assistant bridge and its listener.

  // 15. The application menu.
  if (auto built = build_app_menu(app); !built) return built;

  // 16. The menu-bar item.
  // 17. Publishing: the job database opens and the engine resumes waiting jobs.
  auto publish = publish::publish_init(app);
  if (!publish) return core::fail(publish.error());
  if (auto managed = app.states.manage(*publish); !managed) return managed;
  // 18. The shortcuts.

  // 19. The login item follows the running copy.
  login_item_repoint(app);

  // 20. The first window.
  if (auto opened = open_first_window(app, args); !opened) return opened;

  // 21. Background work: the panel watch; then (once their owners exist) the sweep of old share folders
  // on the blocking pool and the update schedule.
  fullscreen_panel_watch(app);

  return {};
}

void stop_shell_threads(host::App& app) {
  publish::publish_stop(app);
  if (auto watch = app.states.try_get<FullscreenPanelWatch>()) watch->stop();
  if (auto events = app.states.try_get<WindowEventState>()) events->teleprompter.stop();
}

}  // namespace kestrovia::shell
