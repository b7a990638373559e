/*
 * Looks up the shell's flags and timings among the application states. When they are absent it
 * falls back to one shared static flag set or to default timings.
 */
#include "shell/flags.h"

namespace kestrovia::shell {

ShellFlags& shell_flags(host::App& app) {
  if (auto flags = app.states.try_get<ShellFlags>()) return *flags;
  static ShellFlags fallback;
  return fallback;
}

ShellTimings shell_timings(host::App& app) {
  if (auto timings = app.states.try_get<ShellTimings>()) return *timings;
  return ShellTimings{};
}

}  // namespace kestrovia::shell
