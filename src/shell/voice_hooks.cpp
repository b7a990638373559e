/*
 * Registers empty voice-over takes and transcription jobs as app state, and discards takes when a
 * window closes or the app exits.
 */
#include "shell/voice_hooks.h"

#include <memory>

#include "av/transcription_jobs.h"
#include "av/voiceover_takes.h"

namespace kestrovia::shell {

core::VoidResult voice_setup(host::App& app) {
  if (auto r = app.states.manage(std::make_shared<av::Takes>()); !r) return r;
  if (auto r = app.states.manage(std::make_shared<av::Jobs>()); !r) return r;
  return {};
}

// The take is looked up under its mutex, so a window without a take starts no work; the label is
// copied into the blocking task.
void voice_over_window_destroyed(host::App& app, const std::string& label) {
  auto takes = app.states.try_get<av::Takes>();
  if (!takes) return;
  {
    std::lock_guard lock(takes->mutex);
    if (!takes->entries.contains(label)) return;
  }
  app.runtime.spawn_blocking([takes, label] { av::voice_over_window_gone(*takes, label); });
}

void voice_over_exit(host::App& app) {
  auto takes = app.states.try_get<av::Takes>();
  if (!takes) return;
  for (const auto& label : takes->labels()) av::voice_over_discard(*takes, label);
}

}  // namespace kestrovia::shell
