#include "services/setup.h"

#include "common/text.h"
#include "config/app_config.h"
#include "services/analytics.h"
#include "services/store.h"

namespace kestrovia::services {

core::VoidResult setup_store(host::App& app) {
  if (app.paths.data_dir.empty()) return core::fail(core::AppError::shell("the application data folder is unknown"));
  auto folder = app.paths.data_dir / "store";
  // One keychain item per store folder: another data folder uses another item.
  auto secrets = keychain_secret_backend(app.platform.keychain, common::utf8_lossy(folder.string()));
  // The keychain may be a service on the session bus that is slow to answer; start-up goes on without it.
  StoreOptions options;
  options.read_secrets_in_background = true;
  auto store = store_open(folder, std::move(secrets), std::move(options));
  if (!store) return core::fail(store.error());
  return app.states.manage(*store);
}

core::VoidResult setup_analytics(host::App& app) {
  auto parsed = config::parse_semver(config::kVersion);
  std::string version = parsed ? parsed->to_string() : std::string(config::kVersion);
  auto store = app.states.try_get<Store>();
  if (!store) return core::fail(core::AppError::invalid("the store is not open yet"));
  return app.states.manage(analytics_load(app.paths.data_dir, version, *store));
}

}  // namespace kestrovia::services
