/*
 * Looks up the registered flags and timings, falling back to a process-wide flag set or to default
 * timings.
 */
#include "page_api/flags.h"

namespace kestrovia::page_api {

ShellFlags& shell_flags(host::App& app) { return shell_state<ShellFlags>(app); }

ShellTimings shell_timings(host::App& app) {
  if (auto timings = app.states.try_get<ShellTimings>()) return *timings;
  return ShellTimings{};
}

}  // namespace kestrovia::page_api
