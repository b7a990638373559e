#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace kestrovia::core {

// Named events ("area://name") pushed to the pages. The host delivers them.
class Events {
 public:
  virtual ~Events() = default;
  // To every open window.
  virtual void emit(std::string_view name, const Json& payload) = 0;
  // To the window with this label, if open.
  virtual void emit_to(std::string_view label, std::string_view name, const Json& payload) = 0;
};

}  // namespace kestrovia::core
