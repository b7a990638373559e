#pragma once

#include <memory>

#include "platform/input.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace kestrovia::platform {

// The operating-system facilities the features use, as one bundle of interfaces.
struct Platform {
  std::shared_ptr<Screen> screen;
  std::shared_ptr<Input> input;
  std::shared_ptr<System> system;
};

}  // namespace kestrovia::platform
