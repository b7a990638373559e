/*
 * Builds the publishing state at start-up. It opens the database under the data directory, sets up
 * the idle-sleep guard, picks one platform per target, and kicks the engine when jobs are already
 * active. publish_stop stops the engine only if the state was registered.
 */
#include <algorithm>

#include "core/log.h"
#include "publish/accounts.h"
#include "publish/facebook.h"
#include "publish/publish.h"
#include "publish/scripted_platform.h"
#include "publish/youtube.h"

namespace kestrovia::publish {

core::Result<std::shared_ptr<PublishState>> publish_init(host::App& app) {
  // Fixes the launch time now, so the menu-bar list of recent uploads counts only jobs finished
  // after this start.
  publish_launch_time();
  auto db = publish_db_open(app.paths.data_dir);
  if (!db) return std::unexpected(db.error());
  auto state = std::make_shared<PublishState>();
  state->awake = std::make_shared<AwakeState>(app.platform.idle_sleep);
  // Scripts and tests may choose the scripted platform for a target; the real services serve the others.
  auto platforms = ScriptedPlatform::from_environment();
  auto served = [&platforms](std::string_view name) {
    return std::any_of(platforms.begin(), platforms.end(), [name](const auto& p) { return p->name() == name; });
  };
  // A scripted platform carrying a target's name replaces the real one for that target.
  if (!served("youtube")) platforms.push_back(std::make_shared<YouTubePlatform>());
  if (!served("facebook")) platforms.push_back(std::make_shared<FacebookPlatform>());
  state->engine = std::make_shared<PublishEngine>(*db, std::move(platforms), PublishAccountStore::for_app(app),
                                                  make_observer(app, state->awake, state->tray));
  auto active = jobs_active(**db);
  if (!active) return std::unexpected(active.error());
  if (!active->empty()) state->engine->kick();
  return state;
}

void publish_stop(host::App& app) {
  if (auto state = app.states.try_get<PublishState>()) state->engine->stop();
}

}  // namespace kestrovia::publish
