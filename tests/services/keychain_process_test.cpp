// The real program with a keychain file that cannot be read: it starts, logs it, and keeps the secrets
// in the store's own file, whether the file was spoiled before the start or while it runs.

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "host/app_process.h"

namespace kestrovia::services {
namespace {

using ::kestrovia::testing::AppProcess;
using ::kestrovia::testing::IpcClient;

// The keychain file sits under the test home's .local/share folder.
std::filesystem::path keychain_file(const std::filesystem::path& home) {
  return home / ".local/share/com.kestrovia.desktop/keychain/keychain.json";
}

Json store_set(IpcClient& client, const std::string& body) {
  // The body goes base64-encoded, under the home label.
  return client.request({{"label", "home"}, {"cmd", "store_set"}, {"body", core::base64_encode(body)}});
}

Json stored_token(IpcClient& client) {
  return client.request(
      {{"label", "home"}, {"cmd", "store_get"}, {"args", {{"keys", Json::array({"kestrovia_drive_token"})}}}});
}

// Signal 0 only checks the process still exists; an abort message in its output counts as dead
// too.
bool alive(AppProcess& app) {
  return ::kill(app.pid(), 0) == 0 && app.output().find("Aborted") == std::string::npos;
}

// The folder is made before the program starts, so the first keychain access fails and the secret
// stays in the store's file for the whole run.
TEST(KeychainProcess, AFolderInPlaceOfTheKeychainFileAtStart) {
  AppProcess app([](const std::filesystem::path& home) { std::filesystem::create_directories(keychain_file(home)); });
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());

  Json set = store_set(client, R"({"kestrovia_drive_token":"t"})");
  EXPECT_TRUE(set.contains("ok")) << set.dump();
  EXPECT_EQ(stored_token(client).value("ok", Json()), (Json{{"kestrovia_drive_token", "t"}}));
  EXPECT_TRUE(alive(app));
  EXPECT_TRUE(app.wait_output("store: keychain unreadable (the keychain file " + keychain_file(app.home()).string() +
                              " cannot be read: Is a directory); secrets stay in the store's file this run"))
      << app.output();
}

TEST(KeychainProcess, AFolderInPlaceOfTheKeychainFileWhileRunning) {
  AppProcess app;
  ASSERT_TRUE(app.wait_ready()) << app.error();
  IpcClient client(app.socket());
  ASSERT_TRUE(client.connected());

  // The first write succeeds through the keychain, creating its file, which is then swapped for a
  // folder.
  ASSERT_TRUE(store_set(client, R"({"kestrovia_drive_token":"t1"})").contains("ok"));
  auto file = keychain_file(app.home());
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << app.output();
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);

  // The second write still succeeds, the new value reads back, and the log reports a failed
  // keychain write rather than an unreadable keychain at start.
  Json set = store_set(client, R"({"kestrovia_drive_token":"t2"})");
  EXPECT_TRUE(set.contains("ok")) << set.dump() << app.output();
  EXPECT_EQ(stored_token(client).value("ok", Json()), (Json{{"kestrovia_drive_token", "t2"}}));
  EXPECT_TRUE(alive(app));
  EXPECT_TRUE(app.wait_output("store: keychain write failed (the keychain file " + file.string() +
                              " cannot be read: Is a directory); secrets stay in the store's file"))
      << app.output();
}

}  // namespace
}  // namespace kestrovia::services
