// Showing a file in the file manager: over a private D-Bus daemon with a fake FileManager1 of the test's
// own, and the folder opened with the URL opener when no file manager answers. The mail composer is a
// script of the test's own.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "bus_service.h"
#include "desktop_services.h"
#include "platform/linux/linux_system.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace kestrovia::linux_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Remembers the URIs of every ShowItems call; served on a thread of its own.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address)
      : service_(address, BusService::Served{kFileManagerXml, "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", &FakeFileManager::on_call, this}) {}
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::mutex mutex_;
  std::vector<std::string> shown_;
  BusService service_;  // last: gone first, so no call finds the rest gone
};

class NoClipboard : public platform::System {
 public:
  core::VoidResult open_url(const std::string&) override { return {}; }
  core::VoidResult clipboard_write_text(const std::string&) override { return {}; }
};

fs::path recording_script(const fs::path& dir, const std::string& name, const fs::path& seen) {
  fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
                        << ".tmp' '" << seen.string() << "'\n";
  ::chmod(script.c_str(), 0700);
  return script;
}

std::string wait_for(const fs::path& file) {
  kestrovia::testing::eventually([&] { return fs::exists(file); });
  return testing::read_text(file);
}

TEST(FileManager, ShowItemsOverTheBusElseTheFolderIsOpened) {
  testing::TempDir dir;
  fs::path file = dir.path() / "a clip.mp4";
  std::ofstream(file) << "x";
  fs::path opened = dir.path() / "opened";
  ScopedEnv opener("KESTROVIA_URL_OPENER", recording_script(dir.path(), "opener", opened).string());
  platform::LinuxSystem system(std::make_shared<NoClipboard>());

  {
    SessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "no private session bus: " << bus.log();
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(system.reveal_file(file));
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + dir.path().string() + "/a%20clip.mp4"});
    EXPECT_FALSE(fs::exists(opened));
  }
  {
    // A bus without a file manager: the folder goes to the URL opener.
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    ASSERT_TRUE(system.reveal_file(file));
    EXPECT_EQ(wait_for(opened), "file://" + dir.path().string() + "\n");
  }
}

TEST(FileManager, MailGoesToTheComposerWithTheAttachment) {
  testing::TempDir dir;
  fs::path seen = dir.path() / "seen";
  platform::LinuxSystem system(std::make_shared<NoClipboard>());
  {
    ScopedEnv composer("KESTROVIA_MAIL_COMPOSER", (dir.path() / "missing-composer").string());
    EXPECT_FALSE(system.can_compose_email());
  }
  ScopedEnv composer("KESTROVIA_MAIL_COMPOSER", recording_script(dir.path(), "composer", seen).string());
  ASSERT_TRUE(system.can_compose_email());
  ASSERT_TRUE(system.compose_email(dir.path() / "My clip.mp4"));
  EXPECT_EQ(wait_for(seen), "--attach\n" + (dir.path() / "My clip.mp4").string() + "\n");
}

}  // namespace
}  // namespace kestrovia::linux_test
