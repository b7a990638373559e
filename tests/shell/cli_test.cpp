/*
 * These tests feed parse_command_line an argv built from strings, with stdout and stderr captured,
 * and check what reaches the launch and what ends it. Help and version end the launch with exit
 * code 0 and no options. Malformed input ends it with exit code 2 and the usage text on stderr
 * only. Accepted input yields options whose ipc_path is split out and whose args keep the
 * remaining arguments in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/cli.h"

namespace kestrovia::shell {
namespace {

// The parse result together with everything the parser printed, so each test can check the outcome
// and the text it wrote.
struct Run {
  ParsedCommandLine parsed;
  std::string out;
  std::string err;
};

// The program name is put first because argv[0] is never read as an option. The argv pointers
// point into args, which stays alive until the parse returns, and the array ends in a null pointer
// as main's would.
Run parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrovia");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto parsed = parse_command_line(static_cast<int>(args.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(parsed), std::move(out), std::move(err)};
}

// Help wins wherever it appears: the option before it is dropped, and the unknown option after it
// is never reported. Both help spellings print usage that names --headless-ipc PATH and the
// KESTROVIA_VIRTUAL_DESKTOP variable.
TEST(CommandLine, HelpAndVersionEndTheLaunchWithSuccess) {
  for (const char* help : {"--help", "-h"}) {
    auto run = parse({"--background", help, "--no-such-option"});
    EXPECT_FALSE(run.parsed.options);
    EXPECT_EQ(run.parsed.exit_code, 0);
    EXPECT_NE(run.out.find("--headless-ipc PATH"), std::string::npos);
    EXPECT_NE(run.out.find("KESTROVIA_VIRTUAL_DESKTOP"), std::string::npos);
  }
  auto version = parse({"--version"});
  EXPECT_FALSE(version.parsed.options);
  EXPECT_EQ(version.parsed.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("Kestrovia ")) << version.out;
}

// Each case must give exit code 2, a usage line on stderr and empty stdout. An empty value after
// "=" counts as missing, just like a value that is absent. "--helpme" is refused rather than read
// as a longer spelling of --help.
TEST(CommandLine, UnknownOptionsAndMissingValuesAreRefusedWithTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                {"-x"},
                                                                {"--headless-ipc"},
                                                                {"--headless-ipc="},
                                                                {"--background", "--helpme"},
                                                                {"--shortcut"},
                                                                {"--shortcut="}}) {
    auto run = parse(args);
    EXPECT_FALSE(run.parsed.options) << args.front();
    EXPECT_EQ(run.parsed.exit_code, 2) << args.front();
    EXPECT_NE(run.err.find("Usage: kestrovia"), std::string::npos) << args.front();
    EXPECT_TRUE(run.out.empty());
  }
}

// The IPC path and its value are taken out of args, while launch flags and files keep their order.
// After "--", "-odd.mp4" passes as a file instead of being read as an option. The joined "=value"
// form gives the same path as the separated form.
TEST(CommandLine, KeepsTheLaunchOptionsAndFilesInOrder) {
  auto run = parse({"--background", "--headless-ipc", "/tmp/k.sock", "a.png", "--headless", "--", "-odd.mp4"});
  ASSERT_TRUE(run.parsed.options);
  EXPECT_EQ(run.parsed.options->ipc_path, "/tmp/k.sock");
  EXPECT_EQ(run.parsed.options->args, (std::vector<std::string>{"--background", "a.png", "--headless", "-odd.mp4"}));
  auto joined = parse({"--headless-ipc=/run/x.sock"});
  ASSERT_TRUE(joined.parsed.options);
  EXPECT_EQ(joined.parsed.options->ipc_path, "/run/x.sock");
}

// Both spellings reach the launch as the same two separate arguments, so whatever reads args sees
// a single shape.
TEST(CommandLine, AShortcutsActionIsHandedOnAsTwoArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--shortcut", "screen"}, {"--shortcut=screen"}}) {
    auto run = parse(args);
    ASSERT_TRUE(run.parsed.options) << run.err;
    EXPECT_EQ(run.parsed.options->args, (std::vector<std::string>{"--shortcut", "screen"})) << args.front();
  }
}

}  // namespace
}  // namespace kestrovia::shell
