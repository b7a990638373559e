#pragma once

#include "core/main_thread.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/state_registry.h"
#include "host/host.h"
#include "platform/platform.h"

namespace kestrovia::host {

// The application handle that commands, handlers and services are given: the shell, the platform
// facilities, the managed states, the async runtime and the folders.
struct App {
  Host& host;
  platform::Platform platform;
  core::StateRegistry& states;
  core::Runtime& runtime;
  core::Paths paths;

  core::MainThread& main() { return host.main_thread(); }
  core::Events& events() { return host; }
};

}  // namespace kestrovia::host
