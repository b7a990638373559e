// Linked into the programs and test programs of a sanitizer build (KESTROVIA_SANITIZE): the settings they
// start with when their environment names none. A process started with an environment of its own (a
// child that lost ASAN_OPTIONS on the way) still writes its reports to a file in the build's folder, where
// the test run looks (tests/support/run_root.sh), instead of to an output nobody reads. The environment's
// *SAN_OPTIONS override these one by one; the test run names a folder of each case's own.
#ifndef KESTROVIA_SANITIZER_LOGS
#error "KESTROVIA_SANITIZER_LOGS names the folder of the reports"
#endif
#ifndef KESTROVIA_SANITIZER_FILES
#error "KESTROVIA_SANITIZER_FILES names the folder of the suppression files"
#endif

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

// Up to GCC 13 and LLVM 16 the runtimes' hook on __tls_get_addr takes a library's thread-local block that
// happens to start 16 bytes into a page for one with the header glibc stopped writing in 2.25, and reads
// its address and length from the two words before it. The leak check at exit then scans that made-up
// range and dies in its own tracer ("Tracer caught signal 11"); the GTK program meets it with GTK's and
// WebKit's libraries. Nothing is lost by leaving the hook off: glibc allocates those blocks with malloc,
// and the leak check reaches them from each thread's own block through the thread's vector of them.
#if defined(__clang__) ? __clang_major__ < 17 : __GNUC__ < 14
#define KESTROVIA_DYNAMIC_TLS ":intercept_tls_get_addr=0"
#else
#define KESTROVIA_DYNAMIC_TLS ""
#endif

const char* __asan_default_options() {
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/asan:detect_leaks=1:check_initialization_order=1"
      KESTROVIA_DYNAMIC_TLS;
}

// The leak check of an AddressSanitizer build. It lists the suppressions it used into the report file even
// when it found nothing else, and any file there fails the test run's case.
const char* __lsan_default_options() {
  return "suppressions=" KESTROVIA_SANITIZER_FILES "/lsan.supp:print_suppressions=0";
}

const char* __ubsan_default_options() {
  // GCC has no check of unsigned overflow: the only such report would be the one start_undefined_runtime()
  // below provokes.
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/ubsan:print_stacktrace=1:silence_unsigned_overflow=1:suppressions="
      KESTROVIA_SANITIZER_FILES "/ubsan.supp";
}

// UndefinedBehaviorSanitizer's handler of an addition that overflowed; absent from other builds.
void __ubsan_handle_add_overflow(void* data, std::uintptr_t lhs, std::uintptr_t rhs) __attribute__((weak));

// The system's libraries are not built for ThreadSanitizer: GLib, GIO, GDK, WebKit, FFmpeg, OpenCV and TBB
// hand memory between their own threads through atomics of their own, which it cannot see, and all it
// sees of those threads is their calls into the C library (malloc, free, memset), each then reading as
// racing with the next thread's. Those calls are left out of the race check when a library not built for
// it makes them; the locks they take still order the threads, and every access of our own code, handlers
// the libraries call back included, is still checked.
const char* __tsan_default_options() {
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/tsan:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
         ":suppressions=" KESTROVIA_SANITIZER_FILES "/tsan.supp";
}
}

namespace {

// The last `log_path` in a list of sanitizer settings (separated as the sanitizers' own reader separates
// them), copied into `out`; false when the list names none.
bool log_path_in(const char* options, char* out, std::size_t size) {
  if (options == nullptr) return false;
  constexpr const char* kKey = "log_path=";
  constexpr const char* kSeparators = ": ,\t\n\r";
  bool found = false;
  for (const char* p = options; *p != '\0';) {
    const std::size_t length = std::strcspn(p, kSeparators);
    const std::size_t key = std::strlen(kKey);
    if (length > key && std::strncmp(p, kKey, key) == 0 && length - key < size) {
      std::memcpy(out, p + key, length - key);
      out[length - key] = '\0';
      found = true;
    }
    p += length;
    if (*p != '\0') ++p;
  }
  return found;
}

using SetReportPath = void (*)(const char*);

// The path of the loaded shared library whose file name starts with `prefix` ("libasan.so"), if any.
struct LoadedLibrary {
  const char* prefix;
  char path[4096];
};

int find_library(dl_phdr_info* info, std::size_t, void* data) {
  auto* wanted = static_cast<LoadedLibrary*>(data);
  const char* name = info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
  name = name != nullptr ? name + 1 : info->dlpi_name;
  if (name == nullptr || std::strncmp(name, wanted->prefix, std::strlen(wanted->prefix)) != 0) return 0;
  if (std::strlen(info->dlpi_name) >= sizeof wanted->path) return 0;
  std::strcpy(wanted->path, info->dlpi_name);
  return 1;
}

// Points the report file of the sanitizer runtime `prefix` names (when this process has it loaded as a
// library of its own) at the `log_path` its environment variable names, else at the one of its defaults.
void report_into_log_path(const char* prefix, const char* variable, const char* defaults) {
  LoadedLibrary library{prefix, {}};
  if (dl_iterate_phdr(find_library, &library) == 0) return;
  void* handle = dlopen(library.path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return;
  // The runtime's own definition, not the one the process's lookup finds first.
  auto set = reinterpret_cast<SetReportPath>(dlsym(handle, "__sanitizer_set_report_path"));
  char path[4096];
  if (set != nullptr &&
      (log_path_in(std::getenv(variable), path, sizeof path) || log_path_in(defaults, path, sizeof path))) {
    set(path);
  }
  dlclose(handle);
}

// UndefinedBehaviorSanitizer's runtime as a library of its own (GCC's) starts at its first report. An
// unsigned addition that overflows is reported by no check GCC has, and silenced by the settings above:
// handing one to the runtime starts it and reports nothing.
void start_undefined_runtime() {
  if (__ubsan_handle_add_overflow == nullptr) return;
  struct TypeDescriptor {
    std::uint16_t kind;  // an integer
    std::uint16_t info;  // log2 of its width, shifted left once; the lowest bit says signed
    char name[16];
  };
  struct SourceLocation {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;
  };
  struct OverflowData {
    SourceLocation where;
    const TypeDescriptor* type;
  };
  static TypeDescriptor unsigned_int{0, 5 << 1, "'unsigned int'"};
  static OverflowData start{{"sanitizer start", 1, 1}, &unsigned_int};
  __ubsan_handle_add_overflow(&start, 0xffffffffU, 1);
}

// GCC links AddressSanitizer and UndefinedBehaviorSanitizer as two runtimes, each with a report file of its
// own. Starting, the second one names its log_path through the setter both export, and the process finds
// AddressSanitizer's: AddressSanitizer's reports would go to UBSan's path, and UBSan's own reports to the
// standard error, which no test run reads. Once both have started, each is pointed at its own path.
__attribute__((constructor)) void report_each_runtime_into_its_own_file() {
  start_undefined_runtime();
  report_into_log_path("libasan.so", "ASAN_OPTIONS", __asan_default_options());
  report_into_log_path("libubsan.so", "UBSAN_OPTIONS", __ubsan_default_options());
}

}  // namespace
