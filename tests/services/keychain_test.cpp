// The keychain backends the store runs on, through the store's own view of them.

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/secret_service_keychain.h"
#include "platform/virtual/virtual_keychain.h"
#include "services/secret_backend.h"
#include "services/store.h"
#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using platform::KeychainStatus;
using testing::LogLines;
using testing::Plain;
using testing::plain;
using testing::read_text;

// A missing item gives NotFound for read, update and remove, a second add gives Duplicate, and a
// damaged file gives Failed. Writes reach the disk, as a new FileKeychain on the same folder reads
// them, with the folder 0700 and the file 0600.
TEST(FileKeychain, KeepsItemsPrivatelyWithTheStatusesTheStoreTellsApart) {
  ::kestrovia::testing::TempDir dir;
  auto folder = dir.path() / "keychain";
  platform::FileKeychain keychain(folder);

  EXPECT_EQ(keychain.read("svc", "acct").error().status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.update("svc", "acct", "x").error().status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.remove("svc", "acct").error().status, KeychainStatus::NotFound);

  // The length 7 keeps the embedded NUL byte, which a plain literal would end at.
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
  // Refusing the add keeps the damaged file from being replaced by a keychain holding only the new
  // item.
  EXPECT_FALSE(keychain.add("svc", "third", "x"));
}

// Only a missing file is an empty keychain; anything else that keeps the file from being read is a
// failure the store logs, never an exception and never "no item".
TEST(FileKeychain, AFileThatCannotBeReadIsAFailureNeverAMissingItem) {
  ::kestrovia::testing::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"a folder in the file's place",
       [](const std::filesystem::path& folder) { std::filesystem::create_directories(folder / "keychain.json"); },
       "cannot be read: Is a directory"},
      {"a file in the folder's place", [](const std::filesystem::path& folder) { testing::write_text(folder, "x"); },
       "cannot be read: Not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered parent folder so one spoiled path cannot affect the other.
    auto folder = dir.path() / std::to_string(n++) / "keychain";
    c.spoil(folder);
    platform::FileKeychain keychain(folder);
    auto read = keychain.read("svc", "acct");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, KeychainStatus::Failed);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    EXPECT_EQ(keychain.add("svc", "acct", "x").error().status, KeychainStatus::Failed);
    EXPECT_EQ(keychain.update("svc", "acct", "x").error().status, KeychainStatus::Failed);
    EXPECT_EQ(keychain.remove("svc", "acct").error().status, KeychainStatus::Failed);
  }
}

// The store on the real file keychain whose file turns into a folder, before the start and while it runs.
TEST(FileKeychain, TheStoreKeepsItsSecretsInItsOwnFileWhenTheKeychainFileCannotBeRead) {
  // The log capture starts first so it sees the store's messages. The hour-long flush delay keeps
  // background flushes out of the way; the index is written explicitly with store_write_index.
  LogLines log;
  ::kestrovia::testing::TempDir dir;
  auto keychain_folder = dir.path() / "keychain";
  auto keychain = std::make_shared<platform::FileKeychain>(keychain_folder);
  StoreOptions quiet;
  quiet.flush_delay = std::chrono::hours(1);

  std::filesystem::create_directories(keychain->file());
  {
    // With a folder at the keychain file's path before open, one unreadable-keychain line is
    // logged and the secret ends up inline in index.json.
    auto store = store_open(dir.path() / "first", keychain_secret_backend(keychain, "first"), quiet);
    ASSERT_TRUE(store);
    EXPECT_EQ(log.count("store: keychain unreadable (the keychain file " + keychain->file().string() +
                        " cannot be read: Is a directory); secrets stay in the store's file this run"),
              1u);
    ASSERT_TRUE(store_write_core(**store, R"({"kestrovia_drive_token":"t"})"));
    ASSERT_TRUE(store_write_index(**store));
    EXPECT_EQ(read_text(dir.path() / "first" / "index.json"),
              R"({"inline":{"kestrovia_drive_token":"t"},"spilled":{}})");
    store_close(**store);
  }

  // Removing the folder lets the second store create the keychain file on its first write; turning
  // the file into a folder then makes the next write log a failure once while the value stays
  // readable and lands inline in the index.
  std::filesystem::remove(keychain->file());
  auto store = store_open(dir.path() / "second", keychain_secret_backend(keychain, "second"), quiet);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store_write_core(**store, R"({"kestrovia_drive_token":"t1"})"));
  ASSERT_TRUE(std::filesystem::is_regular_file(keychain->file()));
  std::filesystem::remove(keychain->file());
  std::filesystem::create_directories(keychain->file());
  ASSERT_TRUE(store_write_core(**store, R"({"kestrovia_drive_token":"t2"})"));
  EXPECT_EQ(log.count("store: keychain write failed (the keychain file " + keychain->file().string() +
                      " cannot be read: Is a directory); secrets stay in the store's file"),
            1u);
  EXPECT_EQ(plain(*store_get_json(**store, std::nullopt)), Plain({{"kestrovia_drive_token", "t2"}}));
  ASSERT_TRUE(store_write_index(**store));
  EXPECT_EQ(read_text(dir.path() / "second" / "index.json"),
            R"({"inline":{"kestrovia_drive_token":"t2"},"spilled":{}})");
  store_close(**store);
}

// A keychain service that is slow to answer: reading the item waits until the test lets it go.
class SlowBackend : public SecretBackend {
 public:
  // read blocks until release is called and sets asked_ first so the test knows the store has
  // started reading; write and remove never block and just change the held item.
  explicit SlowBackend(std::string item) : item_(std::move(item)) {}

  std::expected<std::optional<std::string>, SecretError> read() override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::optional<std::string>(item_);
  }
  std::expected<void, SecretError> write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    item_ = data;
    return {};
  }
  std::expected<void, SecretError> remove() override {
    std::lock_guard lock(mutex_);
    item_.clear();
    return {};
  }

  // Gives up after 60 seconds, returning false if read was never called.
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return asked_; });
  }
  // The flag is set under the lock and the notify happens after it, so a waiter woken by it sees
  // released_ true.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string item() {
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string item_;
  bool asked_ = false;
  bool released_ = false;
};

// With read_secrets_in_background, store_open returns while read is still blocked, and non-secret
// keys work meanwhile.
TEST(StoreSecrets, ReadInTheBackgroundOnlySecretKeysWaitForTheKeychain) {
  ::kestrovia::testing::TempDir dir;
  auto backend = std::make_shared<SlowBackend>(R"({"kestrovia_drive_token":"kept"})");
  StoreOptions options;
  options.flush_delay = std::chrono::hours(1);
  options.read_secrets_in_background = true;
  auto store = store_open(dir.path(), backend, options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(backend->wait_asked());

  // Other keys are read and written while the keychain has not answered.
  ASSERT_TRUE(store_write_core(**store, R"({"theme":"dark"})"));
  EXPECT_EQ(plain(*store_get_json(**store, std::vector<std::string>{"theme"})), Plain({{"theme", "dark"}}));
  EXPECT_EQ(store_keys_with_prefix(**store, "theme"), std::vector<std::string>{"theme"});
  EXPECT_TRUE(store_has_keys(**store));

  // What touches a secret key, or every key, waits for the item, then sees it.
  auto everything = std::async(std::launch::async, [&] { return *store_get_json(**store, std::nullopt); });
  auto secret = std::async(std::launch::async,
                           [&] { return *store_get_json(**store, std::vector<std::string>{"kestrovia_drive_token"}); });
  auto written = std::async(std::launch::async, [&] {
    return store_write_core(**store, R"({"kestrovia_dropbox_token":"new"})").has_value();
  });
  auto listed = std::async(std::launch::async, [&] { return store_keys_with_prefix(**store, "kestrovia_drive"); });
  // Only the whole-store read is checked to be still waiting after 50 ms; the others are checked
  // only for their results after release.
  EXPECT_EQ(everything.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  backend->release();
  EXPECT_EQ(plain(everything.get()).value("kestrovia_drive_token", ""), "kept");
  EXPECT_EQ(plain(secret.get()), Plain({{"kestrovia_drive_token", "kept"}}));
  EXPECT_TRUE(written.get());
  EXPECT_EQ(listed.get(), std::vector<std::string>{"kestrovia_drive_token"});
  // The secret written while the item was being read went to the keychain beside the one it held.
  EXPECT_EQ(plain(backend->item()), Plain({{"kestrovia_drive_token", "kept"}, {"kestrovia_dropbox_token", "new"}}));
  store_close(**store);
}

// Secrets found in the index at start move into the keychain, and the index is written without them soon
// after, not at the next change or the exit: the flush thread, asleep with nothing to do while the item
// was read, used to be left asleep.
TEST(StoreSecrets, SecretsMovedOutOfTheIndexAtStartLeaveTheFileSoon) {
  ::kestrovia::testing::TempDir dir;
  // The index starts with a secret beside an ordinary key, and the backend holds an empty object.
  testing::write_text(dir.path() / "index.json",
                      R"({"inline":{"kestrovia_drive_token":"t2","a":1},"spilled":{}})");
  auto backend = std::make_shared<SlowBackend>("{}");
  std::mutex mutex;
  std::condition_variable changed;
  int writes = 0;
  StoreOptions options;
  options.flush_delay = std::chrono::milliseconds(5);
  options.read_secrets_in_background = true;
  // Counts successful index writes under the mutex and wakes the waiting test; mutex, changed and
  // writes are declared before the store so they outlive it.
  options.on_index_write = [&](const core::VoidResult& written) {
    std::lock_guard lock(mutex);
    if (written) ++writes;
    changed.notify_all();
  };
  auto store = store_open(dir.path(), backend, options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(backend->wait_asked());
  backend->release();
  {
    std::unique_lock lock(mutex);
    // The 5 ms flush delay means a write should follow soon after release; 30 seconds is only the
    // bound on waiting.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return writes > 0; }));
  }
  EXPECT_EQ(read_text(dir.path() / "index.json"), R"({"inline":{"a":1},"spilled":{}})");
  EXPECT_EQ(plain(backend->item()), Plain({{"kestrovia_drive_token", "t2"}}));
  store_close(**store);
}

TEST(SecretBackend, WritesAddThenUpdateAndDeletesQuietly) {
  auto keychain = std::make_shared<platform::VirtualKeychain>();
  // Reading with no item gives an empty optional, not an error; the first write adds and the
  // second replaces, and the item sits under the secrets service with the path as account.
  auto backend = keychain_secret_backend(keychain, "/data/store");
  EXPECT_EQ(*backend->read(), std::nullopt);
  ASSERT_TRUE(backend->write("{\"a\":1}"));
  ASSERT_TRUE(backend->write("{\"a\":2}"));
  EXPECT_EQ(keychain->item("com.kestrovia.desktop.secrets", "/data/store"), "{\"a\":2}");
  ASSERT_TRUE(backend->remove());
  ASSERT_TRUE(backend->remove());  // nothing there is no failure
  // An injected read failure with an empty message is reported as its numeric code.
  keychain->fail(platform::VirtualKeychain::Op::Read, platform::KeychainError{KeychainStatus::Failed, -25293, ""});
  auto failed = backend->read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "error code -25293");
}

TEST(SecretBackend, TheAccountIsThePathAsText) {
  // Valid UTF-8 passes unchanged; each invalid byte is replaced by the same three-byte replacement
  // sequence.
  EXPECT_EQ(common::utf8_lossy("/home/é/store"), "/home/é/store");
  EXPECT_EQ(common::utf8_lossy("/a\xff\xc3/b"), "/a\xEF\xBF\xBD\xEF\xBF\xBD/b");
}

TEST(SecretService, IsNotProbedWithoutASessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string old = saved ? saved : "";
  // The bus address is saved and unset, and the home guard points the runtime folder at an empty
  // temporary folder, so neither way to reach a session bus exists.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::kestrovia::testing::TempDir runtime;
  ::kestrovia::testing::ScopedHome home(runtime.path());  // XDG_RUNTIME_DIR without a bus socket
  EXPECT_FALSE(platform::SecretServiceKeychain::available());
  // EXPECT, not ASSERT, above keeps this restore reachable; the variable is put back only if it
  // was set.
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

}  // namespace
}  // namespace kestrovia::services
