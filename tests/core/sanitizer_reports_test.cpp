// The sanitizer builds' reports reach the files the test run reads (tools/sanitizers/options.cpp): a
// report written to the standard error instead would fail no case.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_app.h"

extern "C" void __ubsan_handle_add_overflow(void*, std::uintptr_t, std::uintptr_t) __attribute__((weak));

namespace kestrovia::testing {
namespace {

constexpr const char* kFaultingChild = "KESTROVIA_SANITIZER_FAULTING_CHILD";

// The child's part: a signed overflow, and (with AddressSanitizer) memory never freed.
void commit_faults() {
  volatile std::int64_t lowest = INT64_MIN;
  volatile std::int64_t below = lowest - 1;
  (void)below;
#ifdef __SANITIZE_ADDRESS__
  void* volatile lost = std::malloc(24);
  lost = nullptr;
  (void)lost;
#endif
}

// The files in `folder` by the names they start with ("asan", "ubsan"), each with its text.
std::map<std::string, std::string> reports_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    found[name.substr(0, name.find('.'))] += read_text(entry.path());
  }
  return found;
}

TEST(SanitizerReports, EachRuntimeReportsIntoItsOwnFileInTheFolderItsSettingsName) {
  if (std::getenv(kFaultingChild) != nullptr) {
    commit_faults();
    return;
  }
  if (__ubsan_handle_add_overflow == nullptr) GTEST_SKIP() << "a build without UndefinedBehaviorSanitizer";
  TempDir logs;
  // This program once more, running this case as the child: its environment with the report folder
  // replaced (the case's own folder would fail this case for the child's reports).
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    if (!item.starts_with("ASAN_OPTIONS=") && !item.starts_with("UBSAN_OPTIONS=")) env_text.push_back(item);
  }
  env_text.push_back("ASAN_OPTIONS=log_path=" + (logs.path() / "asan").string());
  env_text.push_back("UBSAN_OPTIONS=log_path=" + (logs.path() / "ubsan").string());
  env_text.push_back(std::string(kFaultingChild) + "=1");
  std::vector<std::string> argv_text = {
      "/proc/self/exe", "--gtest_filter=SanitizerReports.EachRuntimeReportsIntoItsOwnFileInTheFolderItsSettingsName"};
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its output is of no interest: what counts is what reaches the files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  const auto reports = reports_in(logs.path());
  ASSERT_TRUE(reports.contains("ubsan"));
  EXPECT_NE(reports.at("ubsan").find("runtime error: signed integer overflow"), std::string::npos)
      << reports.at("ubsan");
  // Nothing but the child's own fault: starting the runtime reported nothing.
  EXPECT_EQ(reports.at("ubsan").find("unsigned"), std::string::npos) << reports.at("ubsan");
#ifdef __SANITIZE_ADDRESS__
  ASSERT_TRUE(reports.contains("asan"));
  EXPECT_NE(reports.at("asan").find("LeakSanitizer: detected memory leaks"), std::string::npos) << reports.at("asan");
  EXPECT_EQ(reports.at("asan").find("runtime error"), std::string::npos) << reports.at("asan");
  EXPECT_EQ(reports.at("ubsan").find("LeakSanitizer"), std::string::npos) << reports.at("ubsan");
#endif
}

}  // namespace
}  // namespace kestrovia::testing
