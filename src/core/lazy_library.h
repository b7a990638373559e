#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

// Shared libraries bound at their first use. The `kestrovia` executable links, in place of each heavy
// library (the window host's, FFmpeg, OpenCV, speech, archives, HTTP, sound, Unicode, the keychain), a
// generated stub library (tools/lazy_stubs.cpp): one hidden trampoline per exported function, jumping
// through a slot that first points to a resolver. The first call through any stub of a library opens it
// here and binds the slot, so a headless run maps only what it uses. Test programs link the real
// libraries; there nothing is registered and `load` is a no-op.
namespace kestrovia::core::lazy {

// One stubbed library, defined by the generated code.
struct Library {
  const char* soname;
  const char* names;             // the symbols' names, each ended by a zero byte
  const std::uint32_t* offsets;  // offset in `names` of each symbol's name
  void** slots;                  // what each stub jumps through
  std::size_t count;
  std::mutex mutex;  // held while the library is opened
  std::atomic<void*> handle{nullptr};
  std::atomic<void (*)()> on_open{nullptr};  // see when_loaded
  Library* next = nullptr;                   // the registry's list
};

// Adds a generated library to the registry (from the generated code's static initialiser).
bool register_library(Library& library);

// Opens the stubbed library whose SONAME is `name` or starts with `name` + ".so" ("libavcodec"), so that a
// worker can pay for the loading before the first call on a thread that must not wait. True when the
// library is in the process afterwards; a library linked directly (test programs) counts as loaded.
bool load(std::string_view name);

// Runs `callback` once the stubbed library `name` (as for `load`) is open: right away when it is already,
// or when linked directly; else on the thread that opens it, before that thread's first call goes in
// (set-up that must precede any use, such as routing a library's log). One callback per library. It may
// run inside a thread's first call into the library, so it must not wait for anything that call holds.
void when_loaded(std::string_view name, void (*callback)());

// Whether a shared object of that name (as for `load`) is mapped in the process now.
bool loaded(std::string_view name);

}  // namespace kestrovia::core::lazy

// Called by the generated resolver on the first call through a stub: opens the library if needed, binds
// the slot and returns the function's address. A library or function that cannot be found is an
// installation fault: the message names it and the process aborts.
extern "C" void* kestrovia_lazy_bind(kestrovia::core::lazy::Library* library, std::size_t index);
