#include <gtest/gtest.h>

#include "services/store.h"
#include "support.h"
#include "support/test_app.h"

namespace kestrovia::services {
namespace {

using ::kestrovia::testing::TestApp;
using testing::LogLines;
using testing::Plain;
using testing::plain;

// The application with one window open, so that events have someone to reach.
class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() { EXPECT_TRUE(app_.open("home", "home").ok); }

  ::kestrovia::testing::CallResult set(const std::string& body) { return app_.call_raw("home", "store_set", body); }

  // A failed call is reported but its value is still returned, so the comparison that follows
  // fails as well.
  Json get(Json args = Json::object()) {
    auto r = app_.call("home", "store_get", args);
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  // The payloads of "store://changed" that reached the window, in order.
  std::vector<Json> changes(const std::string& label = "home") {
    std::vector<Json> out;
    // Events are collected afresh on each call, so sizes taken at different points of a test are
    // running totals, not new events.
    for (const auto& e : app_.events(label)) {
      if (e.name == "store://changed") out.push_back(e.payload);
    }
    return out;
  }

  // These dereference try_get without a check and rely on the application having registered Store
  // and StoreHooks at start-up.
  Store& store() { return *app_.application().app().states.try_get<Store>(); }
  StoreHooks& hooks() { return *app_.application().app().states.try_get<StoreHooks>(); }
  std::filesystem::path folder() { return app_.application().app().paths.data_dir / "store"; }

  TestApp app_;
};

// Builds a JSON string whose whole text is text_bytes long: two quotes plus text_bytes - 2 filler
// characters, so big_value(20000) is 19998 characters of content; text_bytes must be at least 2.
std::string big_value(size_t text_bytes) {
  return "\"" + std::string(text_bytes - 2, 'v') + "\"";
}

TEST_F(StoreCommands, SetAnnouncesEachMemberAsWrittenAndGetAnswersIt) {
  const std::string big = big_value(20000);
  // Key "b" appears twice and the spacing is uneven; the 20000-byte value is over the spill size,
  // so it is announced only as spilled.
  auto r = set("{\"b\" : [1,  2], \"a\":{\"x\":\"y\"}, \"big\":" + big + ", \"b\": true}");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  auto c = changes();
  ASSERT_EQ(c.size(), 1u);
  // In the order written (a repeated key at its first place, with its last value); spilled by a flag.
  EXPECT_EQ(c[0].dump(), R"({"b":{"newValue":true},"a":{"newValue":{"x":"y"}},"big":{"spilled":true}})");

  auto all = get();
  EXPECT_EQ(plain(all.dump()), (Plain{{"b", true}, {"a", {{"x", "y"}}}, {"big", big.substr(1, big.size() - 2)}}));
  EXPECT_EQ((--all.end()).key(), "big");  // spilled values come last
  // An empty key list answers an empty object, a list with a missing key answers only the held
  // keys, and a null list means every key.
  EXPECT_EQ(get({{"keys", Json::array()}}), Json::object());
  EXPECT_EQ(get({{"keys", {"missing", "a"}}}), (Json{{"a", {{"x", "y"}}}}));
  EXPECT_EQ(get({{"keys", nullptr}}).size(), 3u);
}

TEST_F(StoreCommands, SetRefusals) {
  auto json_args = app_.call("home", "store_set", {{"a", 1}});
  EXPECT_FALSE(json_args.ok);
  EXPECT_EQ(json_args.value, (Json{{"kind", "invalid"}, {"message", "store_set takes a raw JSON body"}}));

  // A top-level array, trailing text, a cut-off object and a bare string are each refused with
  // kind "json", and none of them writes or announces anything.
  for (std::string body : {"[1,2]", "{\"a\":1} trailing", "{\"a\":", "\"text\""}) {
    auto r = set(body);
    EXPECT_FALSE(r.ok) << body;
    EXPECT_EQ(r.value["kind"], "json") << body;
  }
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(get(), Json::object());

  // An empty object changes nothing but is still announced.
  auto empty = set("{}");
  EXPECT_TRUE(empty.ok);
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0], Json::object());
}

TEST_F(StoreCommands, ABlobThatCannotBeWrittenFailsTheWholeSet) {
  ASSERT_TRUE(set(R"({"short":1})").ok);
  // A directory at the blob's ".tmp" path makes the spilled write fail; the inline "short" in the
  // same body must then stay at 1 as well.
  std::filesystem::create_directories(store_blob_path(folder(), "big").replace_extension(".tmp"));
  auto r = set(R"({"short":2,"big":)" + big_value(20000) + "}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
  EXPECT_EQ(get(), (Json{{"short", 1}}));
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(StoreCommands, RemoveAndClearAnnounceWhatWentAway) {
  ASSERT_TRUE(set(R"({"a":1,"b":2})").ok);
  // Removing "a" twice plus a missing key announces "a" once with an empty object; the second call
  // names only a missing key and announces nothing, so two events exist in all.
  ASSERT_TRUE(app_.call("home", "store_remove", {{"keys", {"a", "a", "missing"}}}).ok);
  ASSERT_TRUE(app_.call("home", "store_remove", {{"keys", {"missing"}}}).ok);
  auto c = changes();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].dump(), R"({"a":{}})");

  auto missing = app_.call("home", "store_remove", Json::object());
  EXPECT_EQ(missing.error_text(),
            "invalid args `keys` for command `store_remove`: command store_remove missing required key keys");

  // Clear announces only what it removed, here "b"; a clear of an empty store succeeds with null
  // and adds no event.
  ASSERT_TRUE(app_.call("home", "store_clear").ok);
  ASSERT_EQ(changes().size(), 3u);
  EXPECT_EQ(changes()[2].dump(), R"({"b":{}})");
  auto again = app_.call("home", "store_clear");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, nullptr);
  EXPECT_EQ(changes().size(), 3u);
}

TEST_F(StoreCommands, BytesInUseCountsValueTexts) {
  // Sizes are value texts as written: "abc" with its quotes is 5, 12 is 2, the big value 20000. So
  // s gives 5; big, s, s counts s twice, 20000 + 5 + 5 = 20010; no keys means all held keys, 20000
  // + 5 + 2 = 20007.
  ASSERT_TRUE(set(R"({"s":"abc","n":12,"big":)" + big_value(20000) + "}").ok);
  std::filesystem::remove(store_blob_path(folder(), "big"));
  EXPECT_EQ(app_.call("home", "store_bytes_in_use", {{"keys", {"s"}}}).value, 5);
  EXPECT_EQ(app_.call("home", "store_bytes_in_use", {{"keys", {"big", "s", "s"}}}).value, 20010);
  EXPECT_EQ(app_.call("home", "store_bytes_in_use").value, 20007);
  // The file is gone, so the value is too, though its size still counts.
  EXPECT_EQ(plain(get().dump()), (Plain{{"s", "abc"}, {"n", 12}}));
}

TEST_F(StoreCommands, TheWindowsReactAfterTheEventInTheirOrder) {
  std::vector<std::string> calls;
  // Each hook records its name, adding "before the event" if home has seen no change event yet
  // when the hook runs.
  auto record = [&](std::string what) {
    return [&, what](host::App&) { calls.push_back(what + (changes().empty() ? " before the event" : "")); };
  };
  hooks().on_capture_prefs_written = record("bubble");
  hooks().on_theme_written = record("theme");
  hooks().on_accent_choice_changed = record("accent");

  ASSERT_TRUE(
      set(R"({"kestrovia_follow_system_accent":false,"kestrovia_theme":"dark","kestrovia_capture_prefs":{}})").ok);
  // The hooks run after the event and in a fixed order, not in the order the keys appear in the
  // body.
  EXPECT_EQ(calls, (std::vector<std::string>{"bubble", "theme", "accent"}));

  calls.clear();
  ASSERT_TRUE(app_.call("home", "store_remove", {{"keys", {"kestrovia_theme", "kestrovia_capture_prefs"}}}).ok);
  EXPECT_TRUE(calls.empty());
  size_t before = changes().size();
  // The replacement hook records the event count at the moment it runs, to compare with the count
  // taken before the clear.
  hooks().on_accent_choice_changed = [&](host::App&) {
    calls.push_back(fmt::format("accent after {}", changes().size()));
  };
  ASSERT_TRUE(app_.call("home", "store_clear").ok);
  // The accent is reloaded before the removal is announced.
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("accent after {}", before)}));
}

TEST_F(StoreCommands, NativeWritesAnnounceTheirOwnForms) {
  auto& app = app_.application().app();
  const std::string big = big_value(20000);
  ASSERT_TRUE(store_write_value(app, store(), "w", big));
  // The announcement differs from the text written: a comes before b, 1.50 reads as 1.5 and [ 1 ]
  // as [1], unlike store_set, which keeps the written order.
  ASSERT_TRUE(store_apply_json(app, store(), R"({"b":1.50,"a":[ 1 ]})"));
  // The silent write lands in the store but adds no event, which is why only two announcements
  // follow.
  ASSERT_TRUE(store_write_silent(app, R"({"quiet":true})"));
  auto c = changes();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (Json{{"w", {{"newValue", big.substr(1, big.size() - 2)}}}}));
  EXPECT_EQ(c[1].dump(), R"({"a":{"newValue":[1]},"b":{"newValue":1.5}})");
  EXPECT_EQ(get({{"keys", {"quiet"}}}), (Json{{"quiet", true}}));

  // A value text is one JSON value: it cannot smuggle in members of its own.
  auto smuggled = store_write_value(app, store(), "x", R"(1,"other":2)");
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().kind, core::ErrorKind::Json);
  EXPECT_EQ(get({{"keys", {"x", "other"}}}), Json::object());

  // Before the store is registered (an application handle without it), silent writes are refused.
  core::StateRegistry empty;
  // An App over the same host, platform, runtime and paths, but with an empty state registry, so
  // no Store is found in it.
  host::App bare{app.host, app.platform, empty, app.runtime, app.paths};
  auto refused = store_write_silent(bare, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the store is not open yet");
}

TEST_F(StoreCommands, BooleanReadsFallBackForAnythingButABoolean) {
  auto& app = app_.application().app();
  ASSERT_TRUE(set(R"({"on":true,"off":false,"text":"true","zero":0,"null":null})").ok);
  struct Case {
    const char* key;
    bool fallback;
    bool expected;
  };
  // Only a stored JSON boolean is returned; the string "true", the number 0, null and a missing
  // key all give the fallback, and every read still succeeds.
  for (auto c : std::vector<Case>{{"on", false, true},
                                  {"off", true, false},
                                  {"text", false, false},
                                  {"zero", true, true},
                                  {"null", true, true},
                                  {"absent", true, true}}) {
    auto r = store_get_bool(app, c.key, c.fallback);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(*r, c.expected) << c.key;
  }
}

TEST_F(StoreCommands, ThePublishSecretsReachOnlySettings) {
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  const std::string secrets = R"({"refresh":{"youtube:c":"rt"}})";
  ASSERT_TRUE(app_.call_raw("settings", "store_set", R"({"kestrovia_publish_secrets":)" + secrets + R"(,"a":1})").ok);
  // A native write of the secrets key alone produces an event only for settings, so home's list
  // stays at one.
  ASSERT_TRUE(store_write_value(app_.application().app(), store(), "kestrovia_publish_secrets", secrets));
  ASSERT_TRUE(app_.call("settings", "store_remove", {{"keys", {"kestrovia_publish_secrets"}}}).ok);
  // Home hears of the plain key only; a change of the secrets alone does not reach it at all.
  auto home = changes();
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].dump(), R"({"a":{"newValue":1}})");
  auto settings = changes("settings");
  // Settings sees its own set, the native write and the removal; the set's event carries the
  // secret value in full.
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].dump(),
            R"({"kestrovia_publish_secrets":{"newValue":{"refresh":{"youtube:c":"rt"}}},"a":{"newValue":1}})");
  EXPECT_EQ(settings[2].dump(), R"({"kestrovia_publish_secrets":{}})");

  ASSERT_TRUE(app_.call_raw("settings", "store_set", R"({"kestrovia_publish_secrets":)" + secrets + "}").ok);
  // Home's reads leave out the secrets key whether all keys are asked for or the key is named,
  // while settings gets it back parsed.
  for (Json args : {Json::object(), Json{{"keys", {"kestrovia_publish_secrets", "a"}}}}) {
    EXPECT_EQ(get(args), (Json{{"a", 1}})) << args.dump();
    auto r = app_.call("settings", "store_get", args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["kestrovia_publish_secrets"], *core::parse_json(secrets)) << args.dump();
  }
}

TEST_F(StoreCommands, ThePublishSecretsAreChangedOnlyInSettings) {
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  const std::string secrets = R"({"refresh":{"youtube:c":"rt"}})";
  ASSERT_TRUE(app_.call_raw("settings", "store_set", R"({"kestrovia_publish_secrets":)" + secrets + "}").ok);
  auto held = [&] { return app_.call("settings", "store_get").value; };
  const Json before = held();
  const auto announced = changes("settings").size();

  // Another window's write naming the key changes nothing, not even its other members; its removals and its
  // clear leave the key where it is.
  auto r = set(R"({"a":1,"kestrovia_publish_secrets":{}})");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json({{"kind", "invalid"}, {"message", "Publishing accounts are changed in Settings."}}));
  EXPECT_EQ(held(), before);
  ASSERT_TRUE(app_.call("home", "store_remove", {{"keys", {"kestrovia_publish_secrets"}}}).ok);
  EXPECT_EQ(held(), before);
  // The plain write and home's clear reach settings as usual; the refused set and home's removal
  // of the secrets key announced nothing.
  ASSERT_TRUE(set(R"({"b":2})").ok);
  ASSERT_TRUE(app_.call("home", "store_clear").ok);
  EXPECT_EQ(held(), (Json{{"kestrovia_publish_secrets", *core::parse_json(secrets)}}));
  EXPECT_EQ(changes("settings").size(), announced + 2);  // b written, b cleared

  // Settings itself still changes it.
  ASSERT_TRUE(app_.call("settings", "store_clear").ok);
  EXPECT_EQ(held(), Json::object());

  // So with the captures folder read at start-up.
  EXPECT_EQ(set(R"({"kestrovia_capture_folder":"/"})").value,
            Json({{"kind", "invalid"}, {"message", "The captures folder is chosen in Settings."}}));
  EXPECT_EQ(held(), Json::object());
  // Settings may set the captures folder, and home's removal of it is ignored just as for the
  // secrets.
  ASSERT_TRUE(app_.call_raw("settings", "store_set", R"({"kestrovia_capture_folder":"/x"})").ok);
  ASSERT_TRUE(app_.call("home", "store_remove", {{"keys", {"kestrovia_capture_folder"}}}).ok);
  EXPECT_EQ(held(), (Json{{"kestrovia_capture_folder", "/x"}}));

  // And with letting assistants publish without asking: no other page (the assistants' worker is one) turns it on.
  EXPECT_EQ(set(R"({"kestrovia_ai_publish_without_asking":true})").value,
            Json({{"kind", "invalid"}, {"message", "Whether assistants publish without asking is chosen in Settings."}}));
  ASSERT_TRUE(app_.call_raw("settings", "store_set", R"({"kestrovia_ai_publish_without_asking":true})").ok);
  EXPECT_EQ(held()["kestrovia_ai_publish_without_asking"], true);
}

TEST_F(StoreCommands, SecretsGoToTheKeychainAndTheStoreIsPrivate) {
  // A secret key such as the drive token must not appear in index.json, yet reads still answer it.
  ASSERT_TRUE(set(R"({"kestrovia_drive_token":"tok","plain":1})").ok);
  // The index follows within the flush delay; closing writes it at once.
  store_close(store());
  auto index = testing::read_text(folder() / "index.json");
  EXPECT_EQ(index.find("tok"), std::string::npos) << index;
  EXPECT_EQ(get({{"keys", {"kestrovia_drive_token"}}}), (Json{{"kestrovia_drive_token", "tok"}}));
  EXPECT_EQ(testing::mode_of(folder()), 0700u);
  EXPECT_EQ(testing::mode_of(folder() / "index.json"), 0600u);
}

}  // namespace
}  // namespace kestrovia::services
