#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen.h"

namespace kestrovia::linux_test {

// Makes a call of the capture facility that answers later and waits for its answer: nullopt for success,
// the refusal's text, or "no answer" after ten seconds.
inline std::optional<std::string> run(const std::function<void(platform::CaptureDone)>& call) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  call([promise](std::optional<std::string> e) { promise->set_value(std::move(e)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
  return future.get();
}

}  // namespace kestrovia::linux_test
