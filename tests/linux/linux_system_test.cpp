// Web addresses go to the desktop's opener, started on its own: the call returns while the opener still runs,
// and an opener that cannot be started, or that ends at once with a failure as Show in Folder's, is an error, not
// silence.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/linux_system.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::platform {
namespace {

using namespace std::chrono_literals;

class NoClipboard : public System {
 public:
  core::VoidResult open_url(const std::string&) override { return {}; }
  core::VoidResult clipboard_write_text(const std::string&) override { return {}; }
};

TEST(LinuxSystem, OpensAddressesWithTheOpenerWithoutWaitingForIt) {
  testing::TempDir dir;
  auto seen = dir.path() / "seen";
  auto go = dir.path() / "go";
  auto opener = dir.path() / "opener";
  {
    // Writes only once the test says so, after the call has returned: a call that waited for it would never
    // return. What it writes appears whole (written aside, then moved).
    std::ofstream script(opener);
    script << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\nprintf '%s' \"$1\" > '"
           << seen.string() << ".tmp' && mv '" << seen.string() << ".tmp' '" << seen.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0700);
  ::setenv("KESTROVIA_URL_OPENER", opener.c_str(), 1);
  LinuxSystem system(std::make_shared<NoClipboard>());

  const std::string url = "https://example.com/a b?c=$(touch x)";
  ASSERT_TRUE(system.open_url(url));
  std::ofstream(go).put('\n');
  kestrovia::testing::eventually([&] { return std::filesystem::exists(seen); });
  EXPECT_EQ(testing::read_text(seen), url);  // one argument, as given: no shell ever reads it
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));

  ::setenv("KESTROVIA_URL_OPENER", (dir.path() / "no-such-opener").c_str(), 1);
  auto missing = system.open_url(url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
  // The sentence names the missing program, not only the system's "No such file or directory".
  EXPECT_NE(missing.error().message.find("no-such-opener is not installed"), std::string::npos)
      << missing.error().message;

  // xdg-open with no program for the address ends at once with status 3.
  auto refusing = dir.path() / "refusing";
  std::ofstream(refusing) << "#!/bin/sh\nexit 3\n";
  ::chmod(refusing.c_str(), 0700);
  ::setenv("KESTROVIA_URL_OPENER", refusing.c_str(), 1);
  auto refused = system.reveal_file(dir.path() / "seen");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("ended with status 3"), std::string::npos) << refused.error().message;
  ::unsetenv("KESTROVIA_URL_OPENER");
}

}  // namespace
}  // namespace kestrovia::platform
