/*
 * Registers the commands the pages call for updates, wallpapers and models. Each entry binds a
 * command name to a lambda, followed by descriptors (AppHandle, State<T>, Arg<T>, Respond) in the
 * same order as the lambda's parameters. The update commands forward to the functions in
 * updates.cpp and mostly answer null, since their result reaches the update window through its
 * state event. Model status and removal run on the blocking pool. The EnumNames specialisation
 * gives ModelBundle the text forms a "bundle" argument is matched against.
 */
#include <array>

#include "core/json_decode.h"
#include "services/commands.h"
#include "services/models.h"
#include "services/updates.h"
#include "services/wallpapers.h"
#include "page_api/blocking.h"

namespace kestrovia::core {
template <>
struct EnumNames<services::ModelBundle> {
  // Two names: "speech" and "subject".
  static constexpr std::array<std::string_view, 2> names = {"speech", "subject"};
};
}  // namespace kestrovia::core

namespace kestrovia::services {

namespace {

using page_api::AppHandle;
using page_api::Arg;
using page_api::Respond;
using page_api::State;

}  // namespace

void register_update_commands(page_api::CommandTable& table) {
  table.add(page_api::sync_command(
      "update_state", [](App& app) -> Json { return updates_status(app); }, AppHandle{}));
  table.add(page_api::sync_command(
      "update_check_now",
      [](App& app) -> Json {
        updates_spawn_check(app);
        return nullptr;
      },
      AppHandle{}));
  table.add(page_api::sync_command(
      "update_install",
      [](App& app) -> Json {
        update_install(app);
        return nullptr;
      },
      AppHandle{}));
  table.add(page_api::sync_command(
      "update_cancel",
      [](App& app) -> Json {
        update_cancel(app);
        return nullptr;
      },
      AppHandle{}));
  table.add(page_api::sync_command(
      "update_later",
      [](App& app) -> Json {
        update_later(app);
        return nullptr;
      },
      AppHandle{}));
  table.add(page_api::sync_command(
      "update_skip",
      [](App& app) -> Json {
        update_skip(app);
        return nullptr;
      },
      AppHandle{}));
  table.add(page_api::sync_command(
      "update_relaunch", [](App& app) { return update_relaunch(app); }, AppHandle{}));
  table.add(page_api::sync_command(
      "update_fit", [](App& app, double width, double height) { return update_fit(app, width, height); }, AppHandle{},
      Arg<double>{"width"}, Arg<double>{"height"}));
}

void register_catalogue_commands(page_api::CommandTable& table) {
  table.add(page_api::async_command(
      "wallpaper_list", [](Wallpapers& wallpapers) -> Json { return wallpaper_list(wallpapers); },
      State<Wallpapers>{}));
  table.add(page_api::async_command(
      "wallpaper_fetch",
      [](App& app, std::string file, host::Responder& respond) -> page_api::Deferred {
        // Wallpapers are looked up at call time; when they are not registered, the error goes out
        // through respond and the returned Deferred is empty.
        auto wallpapers = app.states.try_get<Wallpapers>();
        if (!wallpapers) {
          respond.err(core::AppError::invalid("the wallpapers are not ready").to_json());
          return {};
        }
        wallpaper_fetch(app, wallpapers, file, respond);
        return {};
      },
      AppHandle{}, Arg<std::string>{"file"}, Respond{}));

  table.add(page_api::async_command(
      "models_status",
      [](App& app, Models&, host::Responder& respond) {
        // The worker looks Models up again through app, which it captures by reference, instead of
        // using the bound reference.
        return page_api::on_blocking_pool(app, respond, "{}",
                                       [&app]() -> Json { return models_status(*app.states.try_get<Models>()); });
      },
      AppHandle{}, State<Models>{}, Respond{}));
  table.add(page_api::async_command(
      "models_fetch",
      [](ModelBundle, Models&) -> core::Result<Json> {
        // Fetching is refused whatever the bundle, with kModelsFetchRefusal as an unsupported
        // error.
        return core::fail(core::AppError::unsupported(std::string(kModelsFetchRefusal)));
      },
      Arg<ModelBundle>{"bundle"}, State<Models>{}));
  table.add(page_api::sync_command(
      "models_cancel",
      [](ModelBundle bundle, Models& models) -> Json {
        // Under downloads_mutex: answers false when no download runs for the bundle, otherwise
        // sets that download's stop flag and answers true; the download ends on its own thread.
        std::lock_guard lock(models.downloads_mutex);
        auto it = models.running.find(bundle);
        if (it == models.running.end()) return false;
        it->second->store(true);
        return true;
      },
      Arg<ModelBundle>{"bundle"}, State<Models>{}));
  table.add(page_api::async_command(
      "models_remove",
      [](App& app, Models&, host::Responder& respond) {
        return page_api::on_blocking_pool(app, respond, "{}", [&app]() -> core::Result<Json> {
          // A removal error is passed on as the command's error; success answers null.
          if (auto removed = models_remove(*app.states.try_get<Models>()); !removed) return core::fail(removed.error());
          return Json(nullptr);
        });
      },
      AppHandle{}, State<Models>{}, Respond{}));
}

}  // namespace kestrovia::services
