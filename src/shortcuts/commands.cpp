/*
 * Publishes the shortcut operations to the pages as named commands, each declaring how its
 * arguments are drawn from the call. Listing, suspending, setting and resetting run synchronously
 * on the calling thread; opening the keyboard settings and taking over the system keys both wait
 * on outside work, so they go through the blocking pool and answer through the responder.
 */
#include "shortcuts/commands.h"

#include "page_api/blocking.h"
#include "platform/desktop_words.h"
#include "shortcuts/bindings.h"
#include "shortcuts/change.h"
#include "shortcuts/system_keys.h"

namespace kestrovia::shortcuts {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::Deferred;
using page_api::OptionalArg;
using page_api::Respond;
using page_api::State;

}  // namespace

void register_commands(page_api::CommandTable& table) {
  table.add(page_api::sync_command(
      "shortcuts_list", [](App& app, Bindings& bindings) { return shortcuts_entries(app, bindings); }, AppHandle{},
      State<Bindings>{}));

  table.add(page_api::sync_command(
      "shortcuts_suspend", [](App& app, bool suspended) { shortcuts_set_suspended(app, suspended); }, AppHandle{},
      Arg<bool>{"suspended"}));

  table.add(page_api::sync_command(
      "shortcuts_set",
      [](App& app, std::string action, std::optional<std::string> accelerator) {
        // An omitted "accelerator" arrives as none, which unbinds the action.
        return shortcuts_set(app, action, accelerator);
      },
      AppHandle{}, Arg<std::string>{"action"}, OptionalArg<std::string>{"accelerator"}));

  // An omitted "action" resets every shortcut.
  table.add(page_api::sync_command(
      "shortcuts_reset", [](App& app, std::optional<std::string> action) { return shortcuts_reset(app, action); },
      AppHandle{}, OptionalArg<std::string>{"action"}));

  // The opener is waited for, so it runs on the blocking pool rather than on the main thread.
  table.add(page_api::async_command(
      "shortcuts_open_keyboard_settings",
      [](App& app, host::Responder& respond) -> Deferred {
        return page_api::on_blocking_pool(app, respond,
                                          std::string(platform::desktop_words().settings) + " could not be opened: {}",
                                          [] { return shortcuts_open_keyboard_settings(); });
      },
      AppHandle{}, Respond{}));

  table.add(page_api::async_command(
      "shortcuts_use_system_keys",
      [](App& app, host::Responder& respond) -> Deferred {
        // Unlike the settings command, the template adds no prefix to the failure's message.
        return page_api::on_blocking_pool(app, respond, "{}", [&app] { return shortcuts_use_system_keys(app); });
      },
      AppHandle{}, Respond{}));
}

}  // namespace kestrovia::shortcuts
