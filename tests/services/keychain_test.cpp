// The keychain backends the store runs on, through the store's own view of them.

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/secret_service_keychain.h"
#include "platform/virtual/virtual_keychain.h"
#include "services/secret_backend.h"
#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using platform::KeychainStatus;

TEST(FileKeychain, KeepsItemsPrivatelyWithTheStatusesTheStoreTellsApart) {
  ::kestrovia::testing::TempDir dir;
  auto folder = dir.path() / "keychain";
  platform::FileKeychain keychain(folder);

  EXPECT_EQ(keychain.read("svc", "acct").error().status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.update("svc", "acct", "x").error().status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.remove("svc", "acct").error().status, KeychainStatus::NotFound);

  ASSERT_TRUE(keychain.add("svc", "acct", std::string("bin\0ary", 7)));
  EXPECT_EQ(keychain.add("svc", "acct", "again").error().status, KeychainStatus::Duplicate);
  ASSERT_TRUE(keychain.add("svc", "other", "second"));
  EXPECT_EQ(*keychain.read("svc", "acct"), std::string("bin\0ary", 7));
  ASSERT_TRUE(keychain.update("svc", "acct", "new"));
  EXPECT_EQ(*platform::FileKeychain(folder).read("svc", "acct"), "new");  // it is on the disk
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  EXPECT_EQ(testing::mode_of(keychain.file()), 0600u);

  ASSERT_TRUE(keychain.remove("svc", "acct"));
  EXPECT_EQ(keychain.read("svc", "acct").error().status, KeychainStatus::NotFound);
  EXPECT_EQ(*keychain.read("svc", "other"), "second");

  // A damaged file is a failure, never an empty keychain that the next write would overwrite.
  testing::write_text(keychain.file(), "{\"items\": [");
  auto damaged = keychain.read("svc", "other");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().status, KeychainStatus::Failed);
  EXPECT_FALSE(keychain.add("svc", "third", "x"));
}

TEST(SecretBackend, WritesAddThenUpdateAndDeletesQuietly) {
  auto keychain = std::make_shared<platform::VirtualKeychain>();
  auto backend = keychain_secret_backend(keychain, "/data/store");
  EXPECT_EQ(*backend->read(), std::nullopt);
  ASSERT_TRUE(backend->write("{\"a\":1}"));
  ASSERT_TRUE(backend->write("{\"a\":2}"));
  EXPECT_EQ(keychain->item("com.kestrovia.desktop.secrets", "/data/store"), "{\"a\":2}");
  ASSERT_TRUE(backend->remove());
  ASSERT_TRUE(backend->remove());  // nothing there is no failure
  keychain->fail(platform::VirtualKeychain::Op::Read, platform::KeychainError{KeychainStatus::Failed, -25293, ""});
  auto failed = backend->read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "error code -25293");
}

TEST(SecretBackend, TheAccountIsThePathAsText) {
  EXPECT_EQ(common::utf8_lossy("/home/é/store"), "/home/é/store");
  EXPECT_EQ(common::utf8_lossy("/a\xff\xc3/b"), "/a\xEF\xBF\xBD\xEF\xBF\xBD/b");
}

TEST(SecretService, IsNotProbedWithoutASessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string old = saved ? saved : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::kestrovia::testing::TempDir runtime;
  ::kestrovia::testing::ScopedHome home(runtime.path());  // XDG_RUNTIME_DIR without a bus socket
  EXPECT_FALSE(platform::SecretServiceKeychain::available());
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

}  // namespace
}  // namespace kestrovia::services
