#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/request.h"
#include "capture/watchdog.h"
#include "core/app_error.h"
#include "host/app.h"
#include "platform/screen.h"

// The application's own windows that a display capture may keep in its picture. A display capture
// leaves the whole application out and lets these windows back in, so the pages can record themselves
// on request while panels and overlays never show.
namespace kestrovia::capture {

class OwnWindows {
 public:
  struct Entry {
    std::string label;
    std::int64_t window_number = 0;  // compared with the window ids of the shareable content
    bool operator==(const Entry&) const = default;
  };

  // One entry per label: the label's earlier entries go, the others keep their order.
  void add(const std::string& label, std::int64_t window_number);
  // When a window closes.
  void forget(const std::string& label);
  std::vector<std::int64_t> window_numbers() const;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Runs on the main thread for each window the window factory lets into captures, with the window's
// number as the system gives it. A number that is not above zero leaves the window out (warning
// "capture: {} has no window number yet"). Answers whether the window was registered.
bool own_window_created(host::App& app, const std::string& label, std::int64_t window_number);

// Hands a rebuilt filter to a running stream; the completion reports an optional error.
using FilterUpdate =
    std::function<void(const platform::ContentFilter& filter, platform::CaptureCompletion<std::monostate> done)>;

// For a running recording of `target` (a display recorded with its own windows): rebuilds the filter from
// the registry as it is now and hands it to the stream, which goes on without interruption. Failures are
// logged ("capture: Kestrovia's new window could not be let into the recording: {}") and the stream keeps
// its previous filter. Blocks for up to the capture wait: run it on the blocking pool.
core::VoidResult own_windows_let_into_stream(host::App& app, const TargetRef& target, const FilterUpdate& update);

}  // namespace kestrovia::capture
