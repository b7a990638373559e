#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/app_error.h"

namespace kestrovia::core {

std::string demangled_type_name(const std::type_info& type);

// The managed state objects, by type. Each type is registered once for the life of the process; a
// second registration is a programming error that stops start-up.
class StateRegistry {
 public:
  template <class T>
  VoidResult manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    if (!inserted) {
      return fail(AppError::invalid(
          fmt::format("state for type '{}' is already being managed", demangled_type_name(typeid(T)))));
    }
    return {};
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kestrovia::core
