/*
 * Turns a type's compiler name into readable C++ for the registry's duplicate-registration
 * messages.
 */
#include "core/state_registry.h"

#include <cstdlib>
#include <cxxabi.h>

namespace kestrovia::core {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw name is answered.
  if (status != 0 || !name) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace kestrovia::core
