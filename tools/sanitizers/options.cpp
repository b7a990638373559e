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

extern "C" {

const char* __asan_default_options() {
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/asan:detect_leaks=1:check_initialization_order=1";
}

// The leak check of an AddressSanitizer build.
const char* __lsan_default_options() { return "suppressions=" KESTROVIA_SANITIZER_FILES "/lsan.supp"; }

const char* __ubsan_default_options() {
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/ubsan:print_stacktrace=1:suppressions=" KESTROVIA_SANITIZER_FILES
         "/ubsan.supp";
}

const char* __tsan_default_options() {
  return "log_path=" KESTROVIA_SANITIZER_LOGS "/tsan:second_deadlock_stack=1:suppressions=" KESTROVIA_SANITIZER_FILES
         "/tsan.supp";
}
}
