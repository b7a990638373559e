// GLib and GIO are not built for ThreadSanitizer: their own atomics and allocator look like races to it
// (the D-Bus worker thread freeing what the caller allocated). Reports inside them are theirs, not ours;
// reports in our code still show.
//
// Xlib, when its exit handler returns after the server was lost (so that the process lives on), releases
// the display's lock once more on its way out of the failed request; that is Xlib's own path, and the
// display is never used again.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "mutex:libX11.so\n";
}
