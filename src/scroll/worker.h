#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/request.h"
#include "capture/screenshots.h"
#include "core/json.h"
#include "host/app.h"
#include "scroll/scroll_capture.h"

namespace kestrovia::scroll {

struct WorkerInputs {
  host::App* app = nullptr;
  capture::TargetRef target;
  std::shared_ptr<ResultChannel> result;
  std::filesystem::path strip_path;
  std::shared_ptr<std::atomic<std::uint8_t>> stop;
  std::shared_ptr<ScrollShared> shared;
  std::uint32_t limit = kMaxRows;
  ScrollHooks hooks;
  std::chrono::milliseconds busy_pause{20};
  std::chrono::milliseconds idle_pause{150};
};

// The body of the "scroll-capture" thread: frames until the stop byte says otherwise, then exactly one
// message into the result channel.
void scroll_worker(WorkerInputs in);

// The payload of "scroll://progress".
struct ScrollProgress {
  std::uint32_t height = 0;
  std::uint32_t limit = 0;
  std::string status;
  std::optional<std::string> error;
  bool auto_on = false;
  bool away = false;

  Json to_json() const;
};

// The finishing task: waits (at most `wait`) for the worker's message, then writes the PNG at
// `final_path` from the strip. None when the capture was cancelled (no name). An existing file at the
// final path is never replaced.
core::Result<std::optional<capture::SavedCapture>> finish_scroll_capture(
    const std::shared_ptr<ResultChannel>& result, const std::optional<std::string>& name,
    const std::optional<std::filesystem::path>& final_path, std::chrono::milliseconds wait);

}  // namespace kestrovia::scroll
