#include "shell/close_hint.h"

#include "core/json.h"
#include "core/log.h"
#include "notify/notify.h"
#include "services/store.h"

namespace kestrovia::shell {

void close_hint(host::App& app) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return;
  // Any value under the key, false and null included, means the hint was shown; a read that fails counts
  // as not shown.
  auto seen = services::store_get_json(*store, std::vector<std::string>{std::string(kCloseHintKey)});
  if (seen) {
    auto read = core::parse_json(*seen);
    if (read && read->is_object() && read->contains(kCloseHintKey)) return;
  }
  // Remembered only once it could be shown: without a notification service it waits for a later Close.
  if (!notify::notify_can_show(app)) return;
  notify::notify_show(app, notify::Notice{std::string(kCloseHintTitle), std::string(kCloseHintBody), std::nullopt,
                                          notify::NoTarget{}, notify::Tone::Info});
  if (auto written = services::store_write_value(app, *store, kCloseHintKey, "true"); !written) {
    core::log_warn("kestrovia_lib::close_hint", "close hint: could not remember it was shown: {}",
                   written.error().message);
  }
}

}  // namespace kestrovia::shell
