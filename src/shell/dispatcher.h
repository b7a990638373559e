#pragma once

#include <memory>

#include "page_api/command.h"

namespace kestrovia::shell {

using namespace page_api;

// Hands each page call to its command: synchronous commands run at once on the main thread,
// asynchronous ones are spawned on the runtime and answer when they end.
class Dispatcher {
 public:
  Dispatcher(App& app, std::shared_ptr<const CommandTable> table) : app_(app), table_(std::move(table)) {}

  // false: the name matches no command (the host then answers "Command {} not found").
  bool invoke(host::PageCall call);

  const CommandTable& table() const { return *table_; }

 private:
  App& app_;
  std::shared_ptr<const CommandTable> table_;
};

}  // namespace kestrovia::shell
