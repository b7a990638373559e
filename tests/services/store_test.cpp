/*
 * Exercises the file-backed store directly: opening a folder, reading and recovering index.json,
 * spilling long values to per-key blob files, the delayed flush thread, closing, and keeping
 * secret keys in a keychain item. Each test opens stores on a temporary folder with a
 * VirtualKeychain whose account is the folder path, so failures can be injected per keychain
 * operation. store_write_core changes memory and blob files at once, while the index reaches the
 * disk through the flush thread after flush_delay, through store_write_index, or at store_close.
 * open_quiet keeps the flush thread out of the way so tests decide when the index is written.
 */
#include "services/store.h"

#include <gtest/gtest.h>

#include "platform/virtual/virtual_keychain.h"
#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using testing::LogLines;
using testing::mode_of;
using testing::Plain;
using testing::plain;
using testing::read_text;
using testing::write_text;
using Op = platform::VirtualKeychain::Op;

// Counts the index writes of a store and lets a test wait for them.
class IndexWrites {
 public:
  // The 300 ms default delay leaves room for a burst of writes to collapse into one flush; each
  // reported index write is counted as ok or failed under the mutex before waiters are woken.
  StoreOptions options(std::chrono::milliseconds delay = std::chrono::milliseconds(300)) {
    StoreOptions o;
    o.flush_delay = delay;
    o.on_index_write = [this](const core::VoidResult& r) {
      std::lock_guard lock(mutex_);
      (r ? ok_ : failed_)++;
      changed_.notify_all();
    };
    return o;
  }
  // Waits at most ten seconds for at least n successful writes and returns false on timeout, so a
  // test fails instead of hanging.
  bool wait_ok(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ok_ >= n; });
  }
  int ok() {
    std::lock_guard lock(mutex_);
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ok_ = 0;
  int failed_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  // Every store in a test shares keychain_ and account_, so reopening the folder sees the same
  // item; a failed open records the failure and returns null.
  std::shared_ptr<Store> open(StoreOptions options = {}) {
    auto store = store_open(folder_, keychain_secret_backend(keychain_, account_), std::move(options));
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return store ? *store : nullptr;
  }

  // A store whose flush thread waits long enough that only explicit writes reach the disk.
  std::shared_ptr<Store> open_quiet() {
    StoreOptions o;
    o.flush_delay = std::chrono::hours(1);
    return open(std::move(o));
  }

  static void write(Store& store, const std::string& text) {
    auto applied = store_write_core(store, text);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // On a failed read this returns the string "<unreadable>", which no expected object equals, so
  // the comparison fails visibly.
  static Plain get(Store& store, std::optional<std::vector<std::string>> keys = std::nullopt) {
    auto text = store_get_json(store, keys);
    EXPECT_TRUE(text) << (text ? "" : text.error().message);
    return text ? plain(*text) : Plain("<unreadable>");
  }

  std::string index() { return read_text(folder_ / "index.json"); }
  std::optional<std::string> item() { return keychain_->item(std::string(kSecretService), account_); }

  ::kestrovia::testing::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "data" / "store";
  // The keychain account is the store folder's path, the same one tests use to inspect or plant
  // the item.
  std::string account_ = folder_.string();
  std::shared_ptr<platform::VirtualKeychain> keychain_ = std::make_shared<platform::VirtualKeychain>();
};

std::string big_string(size_t text_bytes, char fill = 'x') {
  return "\"" + std::string(text_bytes - 2, fill) + "\"";
}

// ---- files, opening and recovery ---------------------------------------------------------------------

TEST_F(StoreTest, AFreshFolderOpensEmptyAndPrivate) {
  // A new folder must produce no line from the store's log target, and both the store folder and
  // its blobs folder are owner-only.
  LogLines log;
  auto store = open();
  EXPECT_EQ(get(*store), Plain::object());
  EXPECT_EQ(log.count("kestrovia_lib::store"), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "index.corrupt.json"));
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_ / "blobs"), 0700u);

  write(*store, R"({"a":1})");
  // An explicit index write lists inline and spilled members and leaves no temporary file behind.
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_EQ(index(), R"({"inline":{"a":1},"spilled":{}})");
  EXPECT_EQ(mode_of(folder_ / "index.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "index.tmp"));
}

TEST_F(StoreTest, ReadsIndexFilesByTheirRules) {
  struct Case {
    std::string index;
    Plain expected;  // the store's content, or null when the index is unreadable
  };
  const std::string big = big_string(20000);
  // Missing members default to empty and unknown ones are ignored, and a key both spilled and
  // inline reads from its blob. Repeated members at either level, a negative or fractional size,
  // trailing text, or non-JSON make the index unreadable.
  const std::vector<Case> cases = {
      {"{}", Plain::object()},
      {R"({"inline":{"a":1},"other":[1,2]})", Plain{{"a", 1}}},
      {R"({"spilled":{"k":20000},"inline":{"k":1,"j":true}})",
       Plain{{"j", true}, {"k", big.substr(1, big.size() - 2)}}},
      {R"({"inline":{"a":1},"inline":{"b":2}})", nullptr},
      {R"({"inline":{"a":1,"a":2}})", nullptr},
      {R"({"spilled":{"k":-1}})", nullptr},
      {R"({"spilled":{"k":1.5}})", nullptr},
      {R"({"inline":{"a":1}} x)", nullptr},
      {"not json at all", nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder and plants the same blob file, which the spilled case
    // reads.
    std::filesystem::remove_all(folder_);
    write_text(folder_ / "index.json", c.index);
    write_text(folder_ / "blobs" / "6b.json", big);
    LogLines log;
    auto store = open_quiet();
    // An unreadable index leaves the store empty, is logged once, and is moved to
    // index.corrupt.json, with index.json gone.
    if (c.expected.is_null()) {
      EXPECT_EQ(get(*store), Plain::object()) << c.index;
      EXPECT_EQ(log.count("store: index unreadable ("), 1u) << c.index;
      EXPECT_EQ(read_text(folder_ / "index.corrupt.json"), c.index);
      EXPECT_FALSE(std::filesystem::exists(folder_ / "index.json"));
    } else {
      EXPECT_EQ(get(*store), c.expected) << c.index;
      EXPECT_EQ(log.count("kestrovia_lib::store"), 0u) << c.index;
    }
  }
}

TEST_F(StoreTest, ASecondCorruptIndexReplacesTheFirst) {
  write_text(folder_ / "index.json", "first");
  // Opening the store and dropping it at once is enough to move the bad index aside.
  open_quiet().reset();
  write_text(folder_ / "index.json", "second");
  open_quiet().reset();
  EXPECT_EQ(read_text(folder_ / "index.corrupt.json"), "second");
}

// A folder in the index's place is an index that cannot be read: the store opens empty, says nothing and
// moves nothing aside; the first index write then fails and is retried, never ending the process.
TEST_F(StoreTest, AnIndexThatCannotBeReadOpensEmptyWithoutAWord) {
  std::filesystem::create_directories(folder_ / "index.json");
  LogLines log;
  auto store = open_quiet();
  ASSERT_TRUE(store);
  EXPECT_EQ(get(*store), Plain::object());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "index.corrupt.json"));
  write(*store, R"({"a":1})");
  EXPECT_FALSE(store_write_index(*store));
  EXPECT_EQ(get(*store), Plain({{"a", 1}}));
}

TEST_F(StoreTest, SessionKeysLastOneRun) {
  {
    auto store = open();
    // Keys that start with "__session__/" are dropped on the next open, their spilled blob
    // included; "__session__" itself has no slash and survives.
    write(*store, "{\"__session__/big\":" + big_string(17000) + R"(,"__session__/x":1,"__session__":2})");
    ASSERT_TRUE(std::filesystem::exists(store_blob_path(folder_, "__session__/big")));
    store_close(*store);
  }
  auto store = open();
  EXPECT_EQ(get(*store), Plain({{"__session__", 2}}));
  EXPECT_FALSE(std::filesystem::exists(store_blob_path(folder_, "__session__/big")));
}

TEST_F(StoreTest, SpillsValuesLongerThan16384Bytes) {
  auto store = open_quiet();
  // 16384 bytes of text stay inline and one more byte spills; the blob holds the value text as
  // written and is owner-only.
  const std::string at_limit = big_string(16384), over = big_string(16385, 'y');
  write(*store, R"({"in":)" + at_limit + R"(,"a/b":)" + over + "}");
  // The slash is hex-encoded like every other byte: no sub-folder.
  EXPECT_EQ(store_blob_path(folder_, "a/b"), folder_ / "blobs" / "612f62.json");
  EXPECT_EQ(read_text(folder_ / "blobs" / "612f62.json"), over);
  EXPECT_EQ(mode_of(folder_ / "blobs" / "612f62.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(store_blob_path(folder_, "in")));
  // The index records the spilled key by its text size, 16385.
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_EQ(index(), R"({"inline":{"in":)" + at_limit + R"(},"spilled":{"a/b":16385}})");
  // Spilled values come after the others, whatever the order asked for.
  auto text = store_get_json(*store, std::vector<std::string>{"a/b", "in"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"in":)" + at_limit + R"(,"a/b":)" + over + "}");
}

// ---- the flush thread and closing -------------------------------------------------------------------

TEST_F(StoreTest, ABurstOfChangesBecomesOneIndexWrite) {
  IndexWrites writes;
  auto store = open(writes.options());
  // Ten distinct keys are written back to back, well within the 300 ms delay.
  for (int i = 0; i < 10; ++i) write(*store, fmt::format(R"({{"k{}":{}}})", i, i));
  ASSERT_TRUE(writes.wait_ok(1));
  // The delay is long next to ten writes in memory: all of them are in that one write.
  EXPECT_EQ(plain(index())["inline"].size(), 10u);
  store_close(*store);
  EXPECT_EQ(writes.ok(), 1);  // nothing was pending any more
}

TEST_F(StoreTest, AFailingIndexWriteIsLoggedAndRetriedUntilItSucceeds) {
  LogLines log;
  IndexWrites writes;
  // A 5 ms delay makes retries come quickly enough for three failures to be logged.
  auto store = open(writes.options(std::chrono::milliseconds(5)));
  // A folder where the temporary file should go makes every write fail, also for root.
  std::filesystem::create_directories(folder_ / "index.tmp");
  write(*store, R"({"a":1})");
  // Three logged failures show the write is retried rather than abandoned; once the folder is
  // removed, the next attempt succeeds.
  ASSERT_TRUE(log.wait_for("store: index write failed: ", 3));
  std::filesystem::remove(folder_ / "index.tmp");
  ASSERT_TRUE(writes.wait_ok(1));
  EXPECT_EQ(index(), R"({"inline":{"a":1},"spilled":{}})");
}

TEST_F(StoreTest, ClosingWritesPendingChangesAndLogsAFailure) {
  auto store = open_quiet();
  write(*store, R"({"a":1})");
  store_close(*store);
  EXPECT_EQ(index(), R"({"inline":{"a":1},"spilled":{}})");

  LogLines log;
  // The store still takes writes after store_close, and closing again flushes them; with index.tmp
  // blocked that flush fails and is logged once as an exit failure.
  write(*store, R"({"b":2})");
  std::filesystem::create_directories(folder_ / "index.tmp");
  store_close(*store);
  EXPECT_EQ(log.count("store: index write failed at exit: "), 1u);
}

// ---- writes and what a crash leaves ---------------------------------------------------------------------

TEST_F(StoreTest, ASpilledValueReplacedByAShortOneSurvivesACrashBeforeTheIndexFollows) {
  auto store = open_quiet();
  write(*store, R"({"k":)" + big_string(20000) + "}");
  ASSERT_TRUE(store_write_index(*store));
  // Replacing the spilled value with a short one changes memory only; the old blob stays while the
  // index on the disk still points to it.
  write(*store, R"({"k":"short"})");
  EXPECT_EQ(get(*store), Plain({{"k", "short"}}));

  // What a restart finds now, before any further index write: the older value, not nothing.
  {
    // Opening a second store on the same folder shows what a restart would find: the
    // 19998-character old value.
    auto after_crash = open_quiet();
    EXPECT_EQ(get(*after_crash)["k"].get<std::string>().size(), 19998u);
  }
  // Once an index without the spilled entry is on the disk, the old file goes.
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_FALSE(std::filesystem::exists(store_blob_path(folder_, "k")));
  EXPECT_EQ(get(*open_quiet()), Plain({{"k", "short"}}));
}

TEST_F(StoreTest, ABlobThatCannotBeWrittenChangesNothing) {
  auto store = open_quiet();
  write(*store, R"({"small":1,"big":2})");
  // Blocking the big key's temporary blob path fails the spill, and neither member of the body
  // changes.
  std::filesystem::create_directories(folder_ / "blobs" / (store_blob_path(folder_, "big").stem().string() + ".tmp"));
  auto applied = store_write_core(*store, R"({"small":3,"big":)" + big_string(20000) + "}");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(get(*store), (Plain{{"small", 1}, {"big", 2}}));
}

TEST_F(StoreTest, MissingAndDamagedBlobFiles) {
  LogLines log;
  auto store = open_quiet();
  write(*store, R"({"a":1,"gone":)" + big_string(20000) + R"(,"bad":)" + big_string(30000) + "}");
  std::filesystem::remove(store_blob_path(folder_, "gone"));
  write_text(store_blob_path(folder_, "bad"), "{\"half\": [1, 2");

  // A missing file: the key reads as absent, but its recorded size still counts.
  EXPECT_EQ(get(*store, std::vector<std::string>{"a", "gone"}), Plain({{"a", 1}}));
  // The recorded sizes add up: 20000 for gone plus 1 for a's text "1" makes 20001.
  EXPECT_EQ(store_bytes_in_use(*store, std::vector<std::string>{"gone", "a"}), 20001u);

  // A damaged file fails the read that includes it, by name, and the log says where.
  auto text = store_get_json(*store, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, core::ErrorKind::Json);
  EXPECT_NE(text.error().message.find("\"bad\""), std::string::npos) << text.error().message;
  EXPECT_EQ(log.count("store: the value of \"bad\" in "), 1u);
  EXPECT_EQ(get(*store, std::vector<std::string>{"a"}), Plain({{"a", 1}}));
}

TEST_F(StoreTest, ReadsKeysAndSizes) {
  auto store = open_quiet();
  write(*store, R"({"b":"abc","a":[1, 2],"ab":null,"big":)" + big_string(20000) + "}");
  // Keys come back sorted and filtered by prefix. Sizes are value text lengths: "abc" 5, [1, 2] 6,
  // null 4, the big value 20000. A key named twice counts twice and a missing one not at all, so
  // b, b, none gives 10.
  EXPECT_EQ(store_keys_with_prefix(*store, ""), (std::vector<std::string>{"a", "ab", "b", "big"}));
  EXPECT_EQ(store_keys_with_prefix(*store, "a"), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(store_bytes_in_use(*store, std::vector<std::string>{"b"}), 5u);
  EXPECT_EQ(store_bytes_in_use(*store, std::vector<std::string>{"b", "b", "none"}), 10u);
  EXPECT_EQ(store_bytes_in_use(*store, std::nullopt), 5u + 6u + 4u + 20000u);
  // Listed keys come in the order asked, twice when asked twice, and their text as written.
  auto text = store_get_json(*store, std::vector<std::string>{"a", "none", "b", "a"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":[1, 2],"b":"abc","a":[1, 2]})");
}

TEST_F(StoreTest, RemovalsTakeEachHeldKeyOnce) {
  auto store = open_quiet();
  write(*store, R"({"a":1,"big":)" + big_string(20000) + "}");
  ASSERT_TRUE(store_write_index(*store));
  // Each held key is returned once, in request order, and a removed spilled value loses its blob
  // file at once, unlike a replaced one.
  EXPECT_EQ(store_remove_keys(*store, {"a", "a", "missing", "big"}), (std::vector<std::string>{"a", "big"}));
  EXPECT_FALSE(std::filesystem::exists(store_blob_path(folder_, "big")));
  ASSERT_TRUE(store_write_index(*store));
  // Removing only absent keys leaves nothing pending.
  EXPECT_TRUE(store_remove_keys(*store, {"missing"}).empty());
  // With nothing pending, store_write_index succeeds without writing, so the deleted index stays
  // absent.
  std::filesystem::remove(folder_ / "index.json");
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "index.json"));
}

TEST_F(StoreTest, StoredReadsOneTypedValue) {
  auto store = open_quiet();
  write(*store, R"({"n":42,"s":"x"})");
  // read returns a record whose value is empty for an absent key, and fails with a JSON error when
  // the stored value is not of the type asked for.
  auto n = Stored<std::uint32_t>::read(*store, "n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, 42u);
  auto absent = Stored<std::uint32_t>::read(*store, "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->value);
  // Members given twice inside a value are the writer's business; the record itself has one member.
  write(*store, R"({"o":{"x":1,"x":2}})");
  auto nested = Stored<Json>::read(*store, "o");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->value && nested->value->is_object());
  auto wrong = Stored<std::uint32_t>::read(*store, "s");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::Json);
}

// ---- secrets in the keychain ---------------------------------------------------------------------------

TEST_F(StoreTest, SecretKeysLiveInTheKeychainItemOnly) {
  auto store = open_quiet();
  const std::string big_secret = big_string(20000, 's');
  // Secret keys go only to the keychain item, even one long enough to spill, so the index holds
  // just plain and the blobs folder stays empty.
  write(*store, R"({"kestrovia_drive_token":"t1","plain":1,"kestrovia_publish_secrets":)" + big_secret + "}");
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_EQ(index(), R"({"inline":{"plain":1},"spilled":{}})");
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "blobs"));
  auto data = item();
  ASSERT_TRUE(data);
  EXPECT_EQ(plain(*data),
            (Plain{{"kestrovia_drive_token", "t1"}, {"kestrovia_publish_secrets", big_secret.substr(1, 19998)}}));
  EXPECT_EQ(get(*store, std::vector<std::string>{"kestrovia_drive_token"}), Plain({{"kestrovia_drive_token", "t1"}}));

  // Removing every secret key deletes the item rather than leaving an empty one.
  store_remove_keys(*store, {"kestrovia_drive_token", "kestrovia_publish_secrets"});
  EXPECT_FALSE(item());
}

TEST_F(StoreTest, OpeningMergesTheItemWithTheIndex) {
  LogLines log;
  write_text(folder_ / "index.json", R"({"inline":{"kestrovia_drive_token":"from-index","a":1}})");
  // The item holds a different copy of the drive token, a secret the index lacks, and a key that
  // is not secret.
  keychain_->put(std::string(kSecretService), account_,
                 R"({"kestrovia_drive_token":"from-item","kestrovia_dropbox_token":"d","not_secret":5})");
  auto store = open_quiet();
  // The index's copy wins over the item's, the item's other secret is added, and keys in the item
  // that are not secret are dropped. The item is then rewritten to the merged secrets, and the
  // next index write strips them from the file.
  EXPECT_EQ(get(*store), (Plain{{"kestrovia_drive_token", "from-index"}, {"a", 1}, {"kestrovia_dropbox_token", "d"}}));
  EXPECT_EQ(plain(item().value_or("")),
            (Plain{{"kestrovia_drive_token", "from-index"}, {"kestrovia_dropbox_token", "d"}}));
  EXPECT_EQ(log.count("store: secret entries kept in the keychain"), 1u);
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_EQ(index(), R"({"inline":{"a":1},"spilled":{}})");
}

TEST_F(StoreTest, AnItemThatIsNotJsonIsReplaced) {
  LogLines log;
  // An item that is not JSON is logged and treated as holding no secrets, so with none to keep it
  // is deleted.
  keychain_->put(std::string(kSecretService), account_, "garbage");
  auto store = open_quiet();
  EXPECT_EQ(log.count("store: keychain item unreadable ("), 1u);
  EXPECT_EQ(log.count("store: secret entries kept in the keychain"), 1u);
  EXPECT_FALSE(item());  // no secret entries: the item goes
}

TEST_F(StoreTest, WithoutAReadableKeychainSecretsStayInTheFilesUntilItWorksAgain) {
  LogLines log;
  // Keychain reads fail with a denied status for this first store only.
  keychain_->fail(Op::Read, platform::KeychainError{platform::KeychainStatus::Failed, -25293, "denied"});
  {
    auto store = open_quiet();
    EXPECT_EQ(log.count("store: keychain unreadable (denied); secrets stay in the store's file this run"), 1u);
    // With the keychain unreadable, secrets are stored like plain keys: the short one inline in
    // the index, the long one as an owner-only blob.
    write(*store, R"({"kestrovia_dropbox_token":"d","kestrovia_drive_token":)" + big_string(20000) + "}");
    ASSERT_TRUE(store_write_index(*store));
    EXPECT_EQ(index(), R"({"inline":{"kestrovia_dropbox_token":"d"},"spilled":{"kestrovia_drive_token":20000}})");
    EXPECT_EQ(mode_of(store_blob_path(folder_, "kestrovia_drive_token")), 0600u);
  }
  keychain_->fail(Op::Read, std::nullopt);
  auto store = open_quiet();
  // The inline secret moves into the item; the spilled one stays, with a warning at every start.
  EXPECT_EQ(log.count("store: kestrovia_drive_token is spilled; left in the file"), 1u);
  EXPECT_EQ(plain(item().value_or("")), Plain({{"kestrovia_dropbox_token", "d"}}));
  ASSERT_TRUE(store_write_index(*store));
  EXPECT_EQ(index(), R"({"inline":{},"spilled":{"kestrovia_drive_token":20000}})");
}

TEST_F(StoreTest, AFailedKeychainSaveMovesTheSecretsIntoTheIndex) {
  LogLines log;
  IndexWrites writes;
  auto store = open(writes.options(std::chrono::milliseconds(5)));
  write(*store, R"({"kestrovia_onedrive_token":"o"})");
  // Updates of the item fail from here on; the next secret write logs once, deletes the item and
  // keeps the secret in the index instead.
  keychain_->fail(Op::Update, platform::KeychainError{platform::KeychainStatus::Failed, -25308, "no interaction"});
  write(*store, R"({"kestrovia_onedrive_token":"o2"})");
  EXPECT_EQ(log.count("store: keychain write failed (no interaction); secrets stay in the store's file"), 1u);
  EXPECT_FALSE(item());  // deleted when the keychain allows it
  ASSERT_TRUE(writes.wait_ok(1));
  store_close(*store);
  EXPECT_EQ(index(), R"({"inline":{"kestrovia_onedrive_token":"o2"},"spilled":{}})");
  // The rest of the run writes no more to the keychain.
  size_t adds = keychain_->calls(Op::Add);
  write(*store, R"({"kestrovia_onedrive_token":"o3"})");
  EXPECT_EQ(keychain_->calls(Op::Add), adds);
}

}  // namespace
}  // namespace kestrovia::services
