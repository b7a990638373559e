#include "notify/commands.h"

#include <chrono>

#include "config/app_config.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "notify/notify.h"
#include "notify/post.h"
#include "shell/blocking.h"
#include "shell/flags.h"

namespace kestrovia::notify {

namespace {

using namespace std::chrono_literals;
using shell::App;

constexpr std::string_view kNativeTarget = "kestrovia_lib::notify::macos";
constexpr auto kStatusWait = 2s;
constexpr auto kPromptWait = 60s;

Json status_json(std::optional<platform::NotificationAuthorization> status) {
  if (!status) {
    core::log_warn(kNativeTarget, "notify: macOS did not say whether notifications are allowed");
    return "granted";
  }
  switch (*status) {
    case platform::NotificationAuthorization::NotDetermined:
      return "notDetermined";
    case platform::NotificationAuthorization::Denied:
      return "denied";
    case platform::NotificationAuthorization::Authorized:
      break;
  }
  return "granted";
}

bool native(App& app) { return shell::shell_flags(app).NOTIFY_NATIVE.get() && app.platform.notifications; }

Json auth_status(App& app) { return status_json(app.platform.notifications->authorization(kStatusWait)); }

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.add(shell::async_command(
      "notify_post",
      [](App& app, const PostArgs& args, shell::CallingWindow& caller, host::Responder& respond) -> shell::Deferred {
        auto notice = post_notice(args, caller.label);
        if (!notice) {
          respond.err(notice.error().to_json());
          return {};
        }
        return shell::on_blocking_pool(app, respond, "{}", [&app, notice = std::move(*notice)]() -> Json {
          notify_show(app, notice);
          return nullptr;
        });
      },
      shell::AppHandle{}, shell::Arg<PostArgs>{"args"}, shell::Window{}, shell::Respond{}));

  table.add(shell::async_command(
      "notify_permission",
      [](App& app, host::Responder& respond) -> shell::Deferred {
        return shell::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          return native(app) ? auth_status(app) : Json("granted");
        });
      },
      shell::AppHandle{}, shell::Respond{}));

  table.add(shell::async_command(
      "notify_request",
      [](App& app, host::Responder& respond) -> shell::Deferred {
        return shell::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          if (!native(app)) return "granted";
          if (!app.platform.notifications->request_authorization(kPromptWait)) {
            core::log_warn(kNativeTarget, "notify: the notification prompt was not answered in time");
          }
          return auth_status(app);
        });
      },
      shell::AppHandle{}, shell::Respond{}));

  table.add(shell::async_command(
      "notify_open_settings",
      [](App& app, host::Responder& respond) -> shell::Deferred {
        return shell::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          notify_open_url(app, notifications_settings_link(config::kIdentifier));
          return nullptr;
        });
      },
      shell::AppHandle{}, shell::Respond{}));
}

}  // namespace kestrovia::notify
