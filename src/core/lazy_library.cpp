#include "core/lazy_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrovia::core::lazy {
namespace {

constinit std::atomic<Library*> g_registry{nullptr};

// "libavcodec" names "libavcodec.so.59"; a full SONAME names itself.
bool names_object(std::string_view file, std::string_view name) {
  if (name.empty()) return false;
  const auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file == name) return true;
  return file.starts_with(name) && file.substr(name.size()).starts_with(".so");
}

[[noreturn]] void fail(const Library& library, const char* what) {
  std::fprintf(stderr, "Kestrovia could not load %s: %s\n", library.soname, what ? what : "unknown error");
  std::fflush(stderr);
  std::abort();
}

void* open(Library& library) {
  if (void* handle = library.handle.load(std::memory_order_acquire)) return handle;
  std::lock_guard lock(library.mutex);
  if (void* handle = library.handle.load(std::memory_order_relaxed)) return handle;
  // Global, so that the libraries it brings resolve against each other as they would when linked, and
  // bound now, so that a missing symbol shows here rather than at some later call.
  void* handle = ::dlopen(library.soname, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) fail(library, ::dlerror());
  library.handle.store(handle, std::memory_order_release);
  // Published first: the callback's own calls into the library come back through open().
  if (auto callback = library.on_open.load(std::memory_order_acquire)) callback();
  return handle;
}

}  // namespace

bool register_library(Library& library) {
  Library* head = g_registry.load(std::memory_order_relaxed);
  do {
    library.next = head;
  } while (!g_registry.compare_exchange_weak(head, &library, std::memory_order_release, std::memory_order_relaxed));
  return true;
}

bool load(std::string_view name) {
  bool found = false;
  for (Library* library = g_registry.load(std::memory_order_acquire); library; library = library->next) {
    if (names_object(library->soname, name)) {
      open(*library);
      found = true;
    }
  }
  return found || loaded(name);
}

void when_loaded(std::string_view name, void (*callback)()) {
  bool now = true;
  for (Library* library = g_registry.load(std::memory_order_acquire); library; library = library->next) {
    if (!names_object(library->soname, name)) continue;
    std::lock_guard lock(library->mutex);
    if (!library->handle.load(std::memory_order_relaxed)) {
      library->on_open.store(callback, std::memory_order_release);
      now = false;
    }
  }
  if (now) callback();
}

bool loaded(std::string_view name) {
  struct Search {
    std::string_view name;
    bool found;
  } search{name, false};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        if (info->dlpi_name && names_object(info->dlpi_name, s.name)) s.found = true;
        return s.found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace kestrovia::core::lazy

extern "C" void* kestrovia_lazy_bind(kestrovia::core::lazy::Library* library, std::size_t index) {
  using namespace kestrovia::core::lazy;
  void* handle = open(*library);
  const char* name = library->names + library->offsets[index];
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (!address) {
    const std::string what = std::string(name) + " is missing (" + (::dlerror() ?: "no such symbol") + ")";
    fail(*library, what.c_str());
  }
  // Another thread may bind the same slot at the same time: both store the same address.
  std::atomic_ref<void*>(library->slots[index]).store(address, std::memory_order_release);
  return address;
}
