/*
 * Registers the four page commands for notifications in the command table. Each handler returns at
 * once and leaves its work to a job on the blocking pool, which answers the page through the
 * responder with the job's JSON result. notify_post first checks its arguments through post_notice
 * on the calling thread, and answers any error there itself. The permission commands ask the
 * platform's notification service only when the NOTIFY_NATIVE shell flag is set and a service
 * exists; otherwise they report "granted".
 */
#include "notify/commands.h"

#include <chrono>

#include "config/app_config.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "notify/notify.h"
#include "notify/post.h"
#include "page_api/blocking.h"
#include "page_api/flags.h"

namespace kestrovia::notify {

namespace {

using namespace std::chrono_literals;
using page_api::App;

constexpr std::string_view kNativeTarget = "kestrovia_lib::notify::macos";
// This wait bounds a plain status read. The prompt wait below is longer because a person has to
// answer the prompt.
constexpr auto kStatusWait = 2s;
constexpr auto kPromptWait = 60s;

// Maps the service's answer to the page's three strings. A missing answer is logged and then
// reported as "granted", the same as Authorized.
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

// Both tests are needed because auth_status dereferences app.platform.notifications, so every
// caller checks native first.
bool native(App& app) { return page_api::shell_flags(app).NOTIFY_NATIVE.get() && app.platform.notifications; }

Json auth_status(App& app) { return status_json(app.platform.notifications->authorization(kStatusWait)); }

}  // namespace

void register_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "notify_post",
      [](App& app, const PostArgs& args, page_api::CallingWindow& caller, host::Responder& respond) -> page_api::Deferred {
        // The calling window's label becomes the notice's origin, which later decides whether the
        // notice is shown quietly.
        auto notice = post_notice(args, caller.label);
        if (!notice) {
          respond.err(notice.error().to_json());
          return {};
        }
        // The notice is moved into the job so it outlives this handler; app is captured by
        // reference.
        return page_api::on_blocking_pool(app, respond, "{}", [&app, notice = std::move(*notice)]() -> Json {
          notify_show(app, notice);
          return nullptr;
        });
      },
      page_api::AppHandle{}, page_api::Arg<PostArgs>{"args"}, page_api::Window{}, page_api::Respond{}));

  table.add(page_api::async_command(
      "notify_permission",
      [](App& app, host::Responder& respond) -> page_api::Deferred {
        return page_api::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          return native(app) ? auth_status(app) : Json("granted");
        });
      },
      page_api::AppHandle{}, page_api::Respond{}));

  table.add(page_api::async_command(
      "notify_request",
      [](App& app, host::Responder& respond) -> page_api::Deferred {
        return page_api::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          if (!native(app)) return "granted";
          // A prompt that is not answered in time is only logged; the status is still read and
          // returned.
          if (!app.platform.notifications->request_authorization(kPromptWait)) {
            core::log_warn(kNativeTarget, "notify: the notification prompt was not answered in time");
          }
          return auth_status(app);
        });
      },
      page_api::AppHandle{}, page_api::Respond{}));

  table.add(page_api::async_command(
      "notify_open_settings",
      [](App& app, host::Responder& respond) -> page_api::Deferred {
        return page_api::on_blocking_pool(app, respond, "{}", [&app]() -> Json {
          // The link is built from the application identifier in the config, with "?id=" appended
          // when that identifier is not empty.
          notify_open_url(app, notifications_settings_link(config::kIdentifier));
          return nullptr;
        });
      },
      page_api::AppHandle{}, page_api::Respond{}));
}

}  // namespace kestrovia::notify
