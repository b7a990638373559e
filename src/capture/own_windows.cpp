/*
 * Records the app's own windows by label and window number, and lets them into a running
 * recording's filter. own_window_created adds a window to the OwnWindows registry only once it has
 * a positive number. own_windows_let_into_stream resolves the target, hands its filter to the
 * caller's update along with a completion, and waits for the answer, logging any failure.
 */
#include "capture/own_windows.h"

#include <algorithm>

#include "capture/targets.h"
#include "core/log.h"

namespace kestrovia::capture {

void OwnWindows::add(const std::string& label, std::int64_t window_number) {
  std::lock_guard lock(mutex_);
  // Erasing before the push keeps one entry per label and moves a re-added label to the end.
  std::erase_if(entries_, [&](const Entry& e) { return e.label == label; });
  entries_.push_back({label, window_number});
}

void OwnWindows::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.label == label; });
}

std::vector<std::int64_t> OwnWindows::window_numbers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.window_number);
  return out;
}

std::vector<OwnWindows::Entry> OwnWindows::entries() const {
  std::lock_guard lock(mutex_);
  // Readers get copies, so callers use them without holding the lock.
  return entries_;
}

bool own_window_created(host::App& app, const std::string& label, std::int64_t window_number) {
  if (window_number <= 0) {
    core::log_warn(kCaptureTarget, "capture: {} has no window number yet", label);
    return false;
  }
  // Without a registry in the app's states the window is not recorded.
  auto registry = app.states.try_get<OwnWindows>();
  if (!registry) return false;
  registry->add(label, window_number);
  return true;
}

core::VoidResult own_windows_let_into_stream(host::App& app, const TargetRef& target, const FilterUpdate& update) {
  auto failed = [](const core::AppError& e) {
    core::log_warn(kCaptureTarget, "capture: Kestrovia's new window could not be let into the recording: {}",
                   e.message);
    return core::fail(e);
  };
  auto resolved = capture_resolve_target(app, target);
  if (!resolved) return failed(resolved.error());
  ErrorChannel channel;
  // The update reports through the channel's completion, which the wait below blocks on.
  update(resolved->filter, channel.completion());
  if (auto done = capture_wait_answer(channel, "letting Kestrovia's window into the recording"); !done) {
    return failed(done.error());
  }
  core::log_info(kCaptureTarget, "capture: Kestrovia's windows taken into the recording");
  return {};
}

}  // namespace kestrovia::capture
