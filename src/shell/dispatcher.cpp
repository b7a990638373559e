#include "shell/dispatcher.h"

namespace kestrovia::shell {

bool Dispatcher::invoke(host::PageCall call) {
  const CommandEntry* entry = table_->find(call.command);
  if (!entry) return false;
  if (entry->mode == CommandMode::Sync) {
    entry->run(app_, call);
    return true;
  }
  auto moved = std::make_shared<host::PageCall>(std::move(call));
  // The table outlives every task: it is owned here and by the application for the whole run.
  app_.runtime.spawn([entry, moved, table = table_, &app = app_] { entry->run(app, *moved); });
  return true;
}

}  // namespace kestrovia::shell
