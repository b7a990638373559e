#include "media/edits.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/sqlite.h"
#include "services/store.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::LogLines;
using testing::TempDir;
using testing::TestApp;

// Rows as texts ("NULL" for SQL NULL), read through a connection of the test's own beside the
// application's, so that what is checked is what lies in the file.
using Rows = std::vector<std::vector<std::string>>;

// Failures are recorded with ADD_FAILURE and an empty result returned, so the caller's expectation
// still runs and fails visibly.
Rows query(const fs::path& db, const std::string& sql) {
  auto connection = core::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE);
  if (!connection) {
    ADD_FAILURE() << connection.error().message;
    return {};
  }
  auto stmt = connection->prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return {};
  }
  Rows rows;
  for (;;) {
    auto row = stmt->step();
    // A step answers an error or whether a row came: an error is reported and, like the end of the
    // rows, stops the loop.
    if (!row) ADD_FAILURE() << row.error().message;
    if (!row || !*row) break;
    auto& out = rows.emplace_back();
    for (int i = 0; i < stmt->column_count(); ++i) {
      // SQL NULL shows as "NULL", so a text column holding "NULL" would read the same.
      out.push_back(stmt->column_is_null(i) ? "NULL" : std::string(stmt->column_text(i)));
    }
  }
  return rows;
}

// A failed ASSERT in a void helper returns from the helper only; the calling test goes on.
void run_sql(const fs::path& db, const std::string& sql) {
  auto connection = core::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection) << connection.error().message;
  auto done = connection->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// what labels the failing case in the output.
void expect_invalid(const CallResult& r, const std::string& message, const std::string& what = {}) {
  EXPECT_FALSE(r.ok) << what;
  EXPECT_EQ(r.value, (Json{{"kind", "invalid"}, {"message", message}})) << what;
}

// ---- the commands -------------------------------------------------------------------------------

class EditsCommands : public ::testing::Test {
 protected:
  // One window open, so that events have someone to reach.
  EditsCommands() { EXPECT_TRUE(app_.open("home", "home").ok); }

  CallResult put(const std::string& kind, const std::string& id, const std::string& body) {
    // The kind and id go as headers and the body as raw bytes.
    return app_.call_raw("home", "edits_put", body, {{"x-edits-kind", kind}, {"x-edits-id", id}});
  }
  void put_ok(const std::string& kind, const std::string& id, const std::string& body) {
    auto r = put(kind, id, body);
    ASSERT_TRUE(r.ok) << r.value.dump();
    // A successful put answers null.
    EXPECT_EQ(r.value, nullptr);
  }
  CallResult get(const std::string& kind, const Json& ids) {
    return app_.call("home", "edits_get", {{"kind", kind}, {"ids", ids}});
  }
  // The raw reply of a successful edits_get.
  std::string got(const std::string& kind, const Json& ids) {
    auto r = get(kind, ids);
    EXPECT_TRUE(r.ok) << r.value.dump();
    // The reply is raw bytes rather than parsed JSON, so tests compare the exact text, member
    // order and spacing included.
    EXPECT_TRUE(r.bytes.has_value());
    // A placeholder that no expected text equals, so a missing body fails the comparison.
    return r.bytes.value_or("<not bytes>");
  }
  CallResult ids(const std::string& kind) { return app_.call("home", "edits_ids", {{"kind", kind}}); }
  CallResult del(const std::string& kind, const Json& ids) {
    return app_.call("home", "edits_delete", {{"kind", kind}, {"ids", ids}});
  }

  // The payloads of "edits://changed" that reached the window, in order.
  std::vector<Json> changes() {
    std::vector<Json> out;
    for (const auto& e : app_.events("home")) {
      if (e.name == "edits://changed") out.push_back(e.payload);
    }
    return out;
  }

  // The database lives in the application's data folder.
  fs::path db() { return app_.application().app().paths.data_dir / "edits.sqlite"; }

  TestApp app_;
};

Json changed(const std::string& kind, const std::vector<std::string>& ids) {
  return Json{{"kind", kind}, {"ids", ids}};
}

TEST_F(EditsCommands, StartUpLaysOutTheDatabase) {
  // Schema version 1 and write-ahead logging, set at start-up.
  EXPECT_EQ(query(db(), "PRAGMA user_version"), (Rows{{"1"}}));
  EXPECT_EQ(query(db(), "PRAGMA journal_mode"), (Rows{{"wal"}}));
  // Exactly three tables: one per kind of edits, and the names.
  EXPECT_EQ(query(db(), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (Rows{{"capture_names"}, {"picture_edits"}, {"recording_edits"}}));
}

// A capture's name is kept as given, Unicode and all, apart from the spaces at either end; its id stays the file
// name, and its edits never notice.
TEST_F(EditsCommands, NamesAreKeptAsGivenBesideTheEdits) {
  auto set = [&](const std::string& id, const Json& name) {
    return app_.call("home", "name_set", {{"id", id}, {"name", name}});
  };
  put_ok("recording", "clip.mp4", R"({"edits":{"trim":{"startMs":5}}})");
  // Spaces at both ends are trimmed and the reply is the name as kept.
  auto kept = set("clip.mp4", "  Café Menü  ");
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(kept.value, "Café Menü");
  // 120 characters of two bytes each fit; one more does not.
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "é";
  // 120 two-byte characters are 240 bytes, so the limit counts characters.
  EXPECT_EQ(set("shot.png", long_name).value, long_name);
  EXPECT_EQ(app_.call("home", "names_get").value, (Json{{"clip.mp4", "Café Menü"}, {"shot.png", long_name}}));
  // Naming a capture leaves its edits row untouched.
  EXPECT_EQ(got("recording", {"clip.mp4"}), R"({"clip.mp4":{"edits":{"trim":{"startMs":5}}}})");

  const std::string too_long = long_name + "e";
  struct Refusal {
    std::string id;
    Json name;
    std::string message;
  };
  // 121 characters, only white space, or a value that is not a string share one message; the id is
  // still held to the file-name rule.
  const Refusal refusals[] = {
      {"clip.mp4", too_long, "a name is 1 to 120 characters, and not only spaces"},
      {"clip.mp4", " \t ", "a name is 1 to 120 characters, and not only spaces"},
      {"clip.mp4", 7, "a name is 1 to 120 characters, and not only spaces"},
      {"../clip.mp4", "Menu", "not a media file name: ../clip.mp4"},
  };
  for (const auto& r : refusals) expect_invalid(set(r.id, r.name), r.message, r.name.dump());
  // No refusal changed the kept name.
  EXPECT_EQ(app_.call("home", "names_get").value["clip.mp4"], "Café Menü");

  // null gives the capture its file name back.
  EXPECT_EQ(set("shot.png", nullptr).value, nullptr);
  // Clearing deletes the row from capture_names too.
  EXPECT_EQ(app_.call("home", "names_get").value, (Json{{"clip.mp4", "Café Menü"}}));
  EXPECT_EQ(query(db(), "SELECT id, name FROM capture_names"), (Rows{{"clip.mp4", "Café Menü"}}));
  std::vector<Json> named;
  for (const auto& e : app_.events("home"))
    if (e.name == "names://changed") named.push_back(e.payload);
  // One event per successful call, the clearing included; the refusals sent none.
  EXPECT_EQ(named, (std::vector<Json>{Json{{"ids", {"clip.mp4"}}}, Json{{"ids", {"shot.png"}}},
                                      Json{{"ids", {"shot.png"}}}}));
}

TEST_F(EditsCommands, PutGetIdsAndDeleteKeepTheEditsPerKind) {
  put_ok("recording", "b.mp4", R"({"edits":{"cut":[1,2]}})");
  put_ok("recording", "a.mp4", R"({"edits":{"cut":[]},"history":{"past":[{"cut":[3]}]}})");
  // A picture's history is accepted and never kept.
  put_ok("picture", "p.png", R"({"history":{"h":1},"edits":{"crop":null}})");
  // One event per put, in order, with the kind it was put under.
  EXPECT_EQ(changes(), (std::vector<Json>{changed("recording", {"b.mp4"}), changed("recording", {"a.mp4"}),
                                          changed("picture", {"p.png"})}));

  // Ids come back sorted, "a.mp4" before "b.mp4", though "b.mp4" was put first.
  EXPECT_EQ(ids("recording").value, (Json{"a.mp4", "b.mp4"}));
  EXPECT_EQ(ids("picture").value, (Json{"p.png"}));

  // In request order, unknown ids left out, an id asked twice listed twice, no history member without one.
  EXPECT_EQ(got("recording", {"b.mp4", "missing.mp4", "a.mp4", "a.mp4"}),
            R"({"b.mp4":{"edits":{"cut":[1,2]}},"a.mp4":{"edits":{"cut":[]},"history":{"past":[{"cut":[3]}]}},)"
            R"("a.mp4":{"edits":{"cut":[]},"history":{"past":[{"cut":[3]}]}}})");
  EXPECT_EQ(got("picture", {"p.png"}), R"({"p.png":{"edits":{"crop":null}}})");
  EXPECT_EQ(got("picture", {"b.mp4"}), "{}");  // the kinds are separate tables
  EXPECT_EQ(got("recording", Json::array()), "{}");

  // Only the ids that had a row are answered and announced; an id given twice is listed once.
  auto deleted = del("recording", {"zz.mp4", "a.mp4", "a.mp4"});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  // The reply lists "a.mp4" once; "zz.mp4" had no row.
  EXPECT_EQ(deleted.value, (Json{"a.mp4"}));
  EXPECT_EQ(changes().back(), changed("recording", {"a.mp4"}));
  EXPECT_EQ(ids("recording").value, (Json{"b.mp4"}));

  // Deleting nothing, by an unknown id or an empty list, sends no event.
  const auto announced = changes().size();
  EXPECT_EQ(del("recording", {"a.mp4"}).value, Json::array());
  EXPECT_EQ(del("picture", Json::array()).value, Json::array());
  EXPECT_EQ(changes().size(), announced);

  EXPECT_EQ(del("picture", {"p.png"}).value, (Json{"p.png"}));
  EXPECT_EQ(ids("picture").value, Json::array());
}

TEST_F(EditsCommands, KeepsTheExactTextOfBothValues) {
  // Odd spacing, an escape sequence, raw two-byte text and a number in exponent form, all of which
  // a parse and re-dump would change.
  const std::string edits = "{ \"title\" :  \"two  spaces\\n\\u00e9 caf\xc3\xa9\" ,\n\t\"n\": 1.50e+3 }";
  const std::string history = "[ 1 ,\t{ } ]";
  // History comes before edits and an unknown "extra" member follows; the reply puts edits first,
  // drops "extra", and keeps both values' texts byte for byte.
  put_ok("recording", "r.mp4", "  {\n \"history\" : " + history + " ,  \"edits\":" + edits + " , \"extra\": 7 }\n");
  EXPECT_EQ(got("recording", {"r.mp4"}), "{\"r.mp4\":{\"edits\":" + edits + ",\"history\":" + history + "}}");
  // The stored texts are the same bytes.
  EXPECT_EQ(query(db(), "SELECT edits, history FROM recording_edits"), (Rows{{edits, history}}));
}

TEST_F(EditsCommands, RecordingHistoryNullIsNoneAndALaterPutReplacesTheWholeRow) {
  // An explicit null history and a missing one are both stored as SQL NULL, and the reply then has
  // no history member.
  put_ok("recording", "r.mp4", R"({"edits":{"v":1},"history":null})");
  put_ok("recording", "s.mp4", R"({"edits":{"v":1}})");
  EXPECT_EQ(query(db(), "SELECT id, history FROM recording_edits ORDER BY id"),
            (Rows{{"r.mp4", "NULL"}, {"s.mp4", "NULL"}}));
  EXPECT_EQ(got("recording", {"r.mp4"}), R"({"r.mp4":{"edits":{"v":1}}})");

  // Zeroing updated_at shows that the next put stamps the row again, read as "1" for updated_at >
  // 0.
  run_sql(db(), "UPDATE recording_edits SET updated_at = 0");
  put_ok("recording", "r.mp4", R"({"edits":{"v":2},"history":{"h":[1]}})");
  auto row = query(db(), "SELECT edits, history, updated_at > 0 FROM recording_edits WHERE id = 'r.mp4'");
  EXPECT_EQ(row, (Rows{{R"({"v":2})", R"({"h":[1]})", "1"}}));

  // Writing without a history takes the kept one away too.
  put_ok("recording", "r.mp4", R"({"edits":{"v":3}})");
  EXPECT_EQ(got("recording", {"r.mp4"}), R"({"r.mp4":{"edits":{"v":3}}})");

  put_ok("picture", "p.png", R"({"edits":{"v":1}})");
  run_sql(db(), "UPDATE picture_edits SET updated_at = 0");
  put_ok("picture", "p.png", R"({"edits":{"v":2}})");
  // Pictures are replaced and stamped the same way.
  EXPECT_EQ(query(db(), "SELECT edits, updated_at > 0 FROM picture_edits"), (Rows{{R"({"v":2})", "1"}}));
}

TEST_F(EditsCommands, KindTextsAreExact) {
  // Kinds are matched exactly: another case, a plural, empty, or a trailing space are refused
  // alike by all four commands.
  for (std::string kind : {"Recording", "pictures", "", "recording "}) {
    const auto message = "no edits are kept for " + kind;
    expect_invalid(ids(kind), message, kind);
    expect_invalid(get(kind, Json::array()), message, kind);
    expect_invalid(del(kind, Json::array()), message, kind);
    expect_invalid(put(kind, "a.mp4", R"({"edits":{}})"), message, kind);
  }
  // No refused call made a row.
  EXPECT_EQ(ids("recording").value, Json::array());
}

TEST_F(EditsCommands, ReadsAndDeletesTakeAtMost500ValidIds) {
  put_ok("recording", "keep.mp4", R"({"edits":{}})");
  Json many = Json::array();
  // 500 ids, one of them with a row, is the largest list accepted; unknown ids are left out of the
  // reply.
  for (int i = 0; i < 499; ++i) many.push_back(fmt::format("clip-{}.mp4", i));
  many.push_back("keep.mp4");
  EXPECT_EQ(got("recording", many), R"({"keep.mp4":{"edits":{}}})");

  auto too_many = many;
  too_many.push_back("x.mp4");
  // The 501st id is refused for reads and deletes alike.
  expect_invalid(get("recording", too_many), "at most 500 ids at once");
  expect_invalid(del("recording", too_many), "at most 500 ids at once");

  // A bad id anywhere in the list refuses the whole call: nothing is deleted.
  for (std::string bad : {std::string(".hidden"), std::string(201, 'a'), std::string("a/b.mp4"), std::string()}) {
    // A leading dot, 201 characters, a slash or an empty id each break the file-name rule, and the
    // whole call is refused.
    expect_invalid(get("recording", {"keep.mp4", bad}), "not a media file name: " + bad, bad);
    expect_invalid(del("recording", {"keep.mp4", bad}), "not a media file name: " + bad, bad);
  }
  // keep.mp4 survived the refused deletes.
  EXPECT_EQ(ids("recording").value, (Json{"keep.mp4"}));
  // Deleting the 500 answers only the one that had a row.
  EXPECT_EQ(del("recording", many).value, (Json{"keep.mp4"}));
}

TEST_F(EditsCommands, PutRefusals) {
  // A JSON body, null included, is never taken as the edits.
  for (const Json& body : {Json(nullptr), Json{{"edits", Json::object()}}}) {
    // Null is refused here too, unlike media_write, where it stands for an empty piece.
    expect_invalid(app_.call("home", "edits_put", body), "edits_put takes a raw JSON body", body.dump());
  }

  struct Case {
    host::Headers headers;
    std::string body;
    std::string message;
  };
  const std::string ok = R"({"edits":{}})";
  // Headers are checked in order: the kind header, where bytes outside visible ASCII count as
  // missing, then the kind's text, then the id header, then the id's rule; header names match in
  // any case.
  const Case cases[] = {
      {{{"x-edits-id", "a.mp4"}}, ok, "edits_put needs an x-edits-kind header"},
      {{{"x-edits-kind", "recording\x80"}, {"x-edits-id", "a.mp4"}}, ok, "edits_put needs an x-edits-kind header"},
      // The kind is checked before the id header is looked for.
      {{{"x-edits-kind", "video"}}, ok, "no edits are kept for video"},
      {{{"x-edits-kind", "recording"}}, ok, "edits_put needs an x-edits-id header"},
      {{{"X-Edits-Kind", "recording"}, {"x-edits-id", "a\n.mp4"}}, ok, "edits_put needs an x-edits-id header"},
      {{{"x-edits-kind", "recording"}, {"x-edits-id", ".a.mp4"}}, ok, "not a media file name: .a.mp4"},
      {{{"x-edits-kind", "recording"}, {"x-edits-id", std::string(201, 'a')}},
       ok,
       "not a media file name: " + std::string(201, 'a')},
      {{{"x-edits-kind", "recording"}, {"x-edits-id", ""}}, ok, "not a media file name: "},
  };
  for (const auto& c : cases) {
    expect_invalid(app_.call_raw("home", "edits_put", c.body, c.headers), c.message, c.message);
  }

  const char* shape = "edits are saved as { edits, history }";
  const char* object = "a capture's edits are an object";
  // Anything but a single JSON object with an edits member and no repeated member gets the shape
  // message, a repeated unknown member included; an edits member that is not an object, null
  // included, gets the object message.
  const std::pair<std::string, std::string> bodies[] = {
      {"", shape},
      {"not json", shape},
      {R"({"edits":{}} {})", shape},
      {R"({"edits":{})", shape},
      {R"({"history":{}})", shape},
      {R"({"edits":{},"edits":{}})", shape},
      {R"({"edits":{},"x":1,"x":2})", shape},
      {"[]", shape},
      {"null", shape},
      {R"({"edits":[]})", object},
      {R"({"edits":null})", object},
      {R"({"edits":"{}"})", object},
      {R"({"edits":1})", object},
  };
  for (const auto& [body, message] : bodies) expect_invalid(put("recording", "a.mp4", body), message, body);

  // No refused body stored a row or sent an event.
  EXPECT_EQ(ids("recording").value, Json::array());
  EXPECT_TRUE(changes().empty());
  // A valid put still goes through after all the refusals.
  put_ok("recording", "a.mp4", R"({"edits":{}})");
}

TEST_F(EditsCommands, BodiesUpTo8MiBAreKept) {
  const std::string head = R"({"edits":{"p":")", tail = R"("}})";
  // The filler makes the whole body exactly 8 MiB, 8,388,608 bytes.
  const std::string exact = head + std::string(8'388'608 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 8'388'608u);
  put_ok("picture", "big.png", exact);
  // Compared as a whole, so that a failure does not print eight megabytes.
  EXPECT_TRUE(got("picture", {"big.png"}) == R"({"big.png":{"edits":)" + exact.substr(9, exact.size() - 10) + "}}");

  // One byte more, even of harmless white space, is refused before the body is read; the id comes first.
  expect_invalid(put("picture", "big.png", exact + " "), "those edits are too large to keep");
  // With the id broken too, the id's message wins.
  expect_invalid(put("picture", ".big.png", exact + " "), "not a media file name: .big.png");
  // 8,388,609 bytes that are not even JSON get the size message, not the shape one.
  expect_invalid(put("picture", "big.png", std::string(8'388'609, '[')), "those edits are too large to keep");
}

// ---- the start-up step and the legacy move ------------------------------------------------------

// Opens the edits database of a data folder of its own against a store of its own, as start-up does.
class EditsStartUp : public ::testing::Test {
 protected:
  EditsStartUp() {
    // Opens the store in a folder of its own under tmp_.
    auto opened = services::store_open(store_folder(), nullptr);
    EXPECT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  // Closes the store when the fixture is torn down.
  ~EditsStartUp() override { services::store_close(*store_); }

  fs::path store_folder() { return tmp_.path() / "store"; }
  fs::path data() { return tmp_.path() / "data"; }
  fs::path db() { return data() / "edits.sqlite"; }

  // Seeds the store with the given JSON text; a failed write ends only this helper.
  void seed(const std::string& text) { ASSERT_TRUE(services::store_write_core(*store_, text)); }

  core::Result<std::shared_ptr<EditsDb>> open(const fs::path& data_dir) {
    // A copy of the host App with its data folder moved, so each open can target a folder of its
    // own.
    host::App copy = app_.application().app();
    copy.paths.data_dir = data_dir;
    core::Result<std::shared_ptr<EditsDb>> opened;
    // edits_open is called through on_main, and its result is read once on_main returns.
    app_.on_main([&] { opened = edits_open(copy, *store_); });
    return opened;
  }
  // Opens and closes again, as one start of the application does.
  void start() {
    // The returned database is dropped at the end of start, so each start opens and closes it.
    auto opened = open(data());
    ASSERT_TRUE(opened) << opened.error().message;
  }

  std::vector<std::string> legacy_keys() {
    // Every key still in the store under the legacy prefix, unrelated ones such as kestrovia_theme
    // included.
    auto keys = services::store_keys_with_prefix(*store_, "kestrovia_");
    return keys;
  }
  // Only the library's log lines that mention edits.
  std::vector<std::string> edits_lines(const LogLines& log) {
    std::vector<std::string> out;
    for (const auto& line : log.all()) {
      if (line.starts_with("[kestrovia_lib]") && line.find("edits:") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  TestApp app_;
  TempDir tmp_;
  std::shared_ptr<services::Store> store_;
};

TEST_F(EditsStartUp, FailsOnlyWhenTheDatabaseCannotBeOpened) {
  // A data folder under a plain file cannot be made: kind Io.
  std::ofstream(tmp_.path() / "file") << "x";
  auto in_file = open(tmp_.path() / "file" / "data");
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().kind, core::ErrorKind::Io);

  // edits.sqlite as a folder fails with kind Database and a message.
  fs::create_directories(data() / "edits.sqlite");
  auto on_folder = open(data());
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().kind, core::ErrorKind::Database);
  EXPECT_FALSE(on_folder.error().message.empty());

  // Missing parents are created; an existing database keeps its rows.
  fs::remove_all(data());
  auto deep = tmp_.path() / "a" / "b";
  // A second open of the same folder keeps the row written between the two.
  ASSERT_TRUE(open(deep));
  run_sql(deep / "edits.sqlite", "INSERT INTO picture_edits VALUES ('p.png', '{}', 5)");
  ASSERT_TRUE(open(deep));
  EXPECT_EQ(query(deep / "edits.sqlite", "SELECT * FROM picture_edits"), (Rows{{"p.png", "{}", "5"}}));
}

TEST_F(EditsStartUp, MovesTheLegacyKeysCountsWhatItSkipsAndRemovesThem) {
  // Picture edits take one key per file, recordings one object for all; kestrovia_theme is the
  // only key that is not about edits.
  seed(R"({
    "kestrovia_video_edits": {"a.mp4": { "cut" : [1] }, "b.mp4": {"cut":[]}, ".hidden.mp4": {}, "x/y.mp4": {},
                              "list.mp4": [1], "": {}},
    "kestrovia_video_history": {"a.mp4": { "past": [] }, "b.mp4": [2], "orphan.mp4": {}},
    "kestrovia_picture_edits:p.png": {"crop": 1},
    "kestrovia_picture_edits:": {},
    "kestrovia_picture_edits:q.png": "text",
    "kestrovia_picture_edits:.r.png": {},
    "kestrovia_theme": "dark"
  })");
  LogLines log;
  start();
  // Skipped: four recordings (bad names, not an object), one history without a recording, three pictures.
  EXPECT_EQ(edits_lines(log), (std::vector<std::string>{"[kestrovia_lib][INFO] edits: moved into the database: "
                                                        "Migrated { recordings: 2, pictures: 1, skipped: 8 }"}));
  // b.mp4's history is not an object, so it is stored as NULL without counting as skipped.
  EXPECT_EQ(query(db(), "SELECT id, edits, history, updated_at > 0 FROM recording_edits ORDER BY id"),
            (Rows{{"a.mp4", R"({ "cut" : [1] })", R"({ "past": [] })", "1"}, {"b.mp4", R"({"cut":[]})", "NULL", "1"}}));
  // Only p.png moved; the empty name, the text value and the leading dot were skipped.
  EXPECT_EQ(query(db(), "SELECT id, edits FROM picture_edits"), (Rows{{"p.png", R"({"crop": 1})"}}));
  // One time for the whole move.
  EXPECT_EQ(query(db(),
                  "SELECT COUNT(DISTINCT updated_at) FROM (SELECT updated_at FROM recording_edits "
                  "UNION ALL SELECT updated_at FROM picture_edits)"),
            (Rows{{"1"}}));
  // Only the unrelated key remains.
  EXPECT_EQ(legacy_keys(), (std::vector<std::string>{"kestrovia_theme"}));

  // The next start finds nothing to do.
  start();
  // Still one line: the second start logs nothing.
  EXPECT_EQ(edits_lines(log).size(), 1u);
}

TEST_F(EditsStartUp, LegacyValuesThatAreNotObjectsAreDroppedQuietly) {
  LogLines log;
  // Without a legacy key no log line is written.
  start();  // no legacy key at all
  EXPECT_TRUE(edits_lines(log).empty());

  // Empty or non-object values have nothing to move: the keys go all the same, with no log line
  // and no row.
  for (std::string value : {"{}", "[1]", "\"text\"", "null"}) {
    seed(R"({"kestrovia_video_edits":)" + value + R"(,"kestrovia_video_history":)" + value + "}");
    start();
    EXPECT_TRUE(legacy_keys().empty()) << value;
  }
  EXPECT_TRUE(edits_lines(log).empty());
  // None of those values made a row.
  EXPECT_TRUE(query(db(), "SELECT id FROM recording_edits").empty());
}

TEST_F(EditsStartUp, AFailedMoveIsRolledBackKeepsTheKeysAndIsRedoneWithoutOverwritingNewerRows) {
  start();
  // Two recordings and one picture, each marked "old".
  seed(R"({"kestrovia_video_edits":{"a.mp4":{"old":1},"b.mp4":{"old":2}},"kestrovia_picture_edits:p.png":{"old":3}})");
  // Recordings are moved before pictures, so the failure comes after rows were written.
  run_sql(db(),
          "CREATE TRIGGER no_pictures BEFORE INSERT ON picture_edits BEGIN SELECT RAISE(ABORT, 'no pictures "
          "today'); END;");
  LogLines log;
  start();
  // The failure is logged with the trigger's message.
  EXPECT_EQ(
      edits_lines(log),
      (std::vector<std::string>{"[kestrovia_lib][ERROR] edits: not moved into the database yet: no pictures today"}));
  // The recordings inserted before the failure were rolled back.
  EXPECT_TRUE(query(db(), "SELECT id FROM recording_edits").empty());
  // Both legacy keys stay, so the next start tries again.
  EXPECT_EQ(legacy_keys().size(), 2u);

  // A page writes in between; its row wins over the legacy value, which still counts as moved.
  run_sql(db(), "DROP TRIGGER no_pictures; INSERT INTO recording_edits VALUES ('a.mp4', '{\"page\":1}', NULL, 7)");
  start();
  EXPECT_EQ(
      edits_lines(log).back(),
      "[kestrovia_lib][INFO] edits: moved into the database: Migrated { recordings: 2, pictures: 1, skipped: 0 }");
  // a.mp4 keeps the page's text and updated_at 7, yet the log still counts two recordings; b.mp4
  // and p.png come from the legacy values.
  EXPECT_EQ(query(db(), "SELECT id, edits, updated_at FROM recording_edits WHERE id = 'a.mp4'"),
            (Rows{{"a.mp4", R"({"page":1})", "7"}}));
  EXPECT_EQ(query(db(), "SELECT id, edits FROM recording_edits WHERE id = 'b.mp4'"), (Rows{{"b.mp4", R"({"old":2})"}}));
  EXPECT_EQ(query(db(), "SELECT id FROM picture_edits"), (Rows{{"p.png"}}));
  // The move succeeded, so both keys are gone.
  EXPECT_TRUE(legacy_keys().empty());
}

TEST_F(EditsStartUp, AStoreThatCannotBeReadKeepsEveryKey) {
  // Large enough that the store keeps the value in a blob file of its own, as the check on the
  // blob path shows.
  const std::string key = "kestrovia_picture_edits:big.png";
  seed(R"({"kestrovia_video_edits":{"a.mp4":{}},")" + key + R"(":{"p":")" + std::string(20000, 'x') + R"("}})");
  auto blob = services::store_blob_path(store_folder(), key);
  ASSERT_TRUE(fs::exists(blob));
  // Overwrites the blob with broken JSON so reading that key fails.
  std::ofstream(blob, std::ios::trunc) << "{broken";

  LogLines log;
  auto opened = open(data());
  ASSERT_TRUE(opened) << opened.error().message;  // the move never ends start-up
  auto lines = edits_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[kestrovia_lib][ERROR] edits: not moved into the database yet: the stored value of"))
      << lines[0];
  // Both keys stay, in sorted order, and no row was moved, not even the readable recording.
  EXPECT_EQ(legacy_keys(), (std::vector<std::string>{key, "kestrovia_video_edits"}));
  EXPECT_TRUE(query(db(), "SELECT id FROM recording_edits").empty());
}

TEST(EditsMigrated, DebugForm) {
  // The fields print in order: recordings, pictures, skipped.
  EXPECT_EQ((Migrated{2, 1, 0}).debug(), "Migrated { recordings: 2, pictures: 1, skipped: 0 }");
}

}  // namespace
}  // namespace kestrovia::media
