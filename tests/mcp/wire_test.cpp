/*
 * Unit tests that pin the wire protocol helpers to exact outputs: hello and job encoding,
 * hello-reply parsing, failure-code mapping, session checks, socket-path choice, bundle-identifier
 * reading, the tool table with its schemas and hints, and schema conformance. Each test calls a
 * helper directly and compares exact strings, sizes or booleans, so any change to member order,
 * escaping or length limits fails here. The only shared resource is a temporary folder used within
 * one test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/socket_path.h"
#include "common/tools.h"
#include "common/wire.h"
#include "core/json.h"
#include "core/paths.h"
#include "mcp/app_locator.h"
#include "mcp/conform.h"
#include "support/test_app.h"

namespace kestrovia {
namespace {

using common::FailureKind;

TEST(Wire, HelloIsWrittenInProtocolOrderWithOnlyTheMembersGiven) {
  // The third member is empty, and the expected text shows it is left out rather than written as
  // null, while the rest keep the order client, session, clientVersion.
  common::ClientInfo info{"claude", "123-456", std::nullopt, "1.0"};
  EXPECT_EQ(*common::encode_hello(info, 3, std::nullopt),
            "{\"v\":3,\"hello\":{\"client\":\"claude\",\"session\":\"123-456\",\"clientVersion\":\"1.0\"}}\n");
  // A given watch flag is written at the top level after hello, not inside it; an empty client
  // string is still written.
  EXPECT_EQ(*common::encode_hello({"", std::nullopt, std::nullopt, std::nullopt}, 3, true),
            "{\"v\":3,\"hello\":{\"client\":\"\"},\"watch\":true}\n");
  // Each encoded line shown ends with a newline, so messages are framed one per line.
  EXPECT_EQ(*common::encode_job("7", "list_targets", Json::object()),
            "{\"id\":\"7\",\"tool\":\"list_targets\",\"args\":{}}\n");
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE(common::encode_hello({"\xff", std::nullopt, std::nullopt, std::nullopt}, 3, std::nullopt));
}

TEST(Wire, HelloReplyReader) {
  struct Case {
    std::string line;
    bool reads;
  };
  // Version must be a JSON integer from 0 to below 4294967296, so 3.0, a string, -1 and 2^32 all
  // fail; duplicate keys, missing ok, trailing text and non-objects fail too, while a null app and
  // unknown members are accepted.
  for (const Case& c : std::vector<Case>{
           {R"({"v":3,"ok":true,"app":"1.0"})", true},
           {R"({"v":3,"ok":true})", true},
           {R"({"v":3,"ok":true,"app":null,"extra":[1]})", true},
           {R"({"v":3.0,"ok":true})", false},
           {R"({"v":"3","ok":true})", false},
           {R"({"v":-1,"ok":true})", false},
           {R"({"v":4294967296,"ok":true})", false},
           {R"({"v":3,"ok":true,"ok":true})", false},
           {R"({"v":3})", false},
           {R"({"v":3,"ok":true} {})", false},
           {R"([1])", false},
       }) {
    EXPECT_EQ(common::read_hello_reply(c.line).has_value(), c.reads) << c.line;
  }
  // A refusal with ok false still reads successfully; the code maps to a kind and an absent
  // message becomes empty.
  auto refused = common::read_hello_reply(R"({"v":3,"ok":false,"app":"1","error":{"code":"busy"}})");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->kind, FailureKind::Busy);
  EXPECT_EQ(refused->error->message, "");
}

TEST(Wire, FailureCodesAndSessions) {
  EXPECT_EQ(common::failure_kind_from_code("not_found"), FailureKind::NotFound);
  EXPECT_EQ(common::failure_kind_from_code("off"), FailureKind::Off);
  // Code matching is case-sensitive, and any unknown or empty code falls back to Failed instead of
  // making the read fail.
  EXPECT_EQ(common::failure_kind_from_code("OFF"), FailureKind::Failed);
  EXPECT_EQ(common::failure_kind_from_code(""), FailureKind::Failed);
  EXPECT_EQ(common::failure_kind_from_code("whatever"), FailureKind::Failed);
  // Sessions must be 1 to 80 characters; a slash or underscore is refused, while digits joined by
  // a hyphen pass.
  EXPECT_TRUE(common::valid_session(std::string(80, 'a')));
  EXPECT_FALSE(common::valid_session(std::string(81, 'a')));
  EXPECT_FALSE(common::valid_session(""));
  EXPECT_FALSE(common::valid_session("a/b"));
  EXPECT_FALSE(common::valid_session("a_b"));
  EXPECT_TRUE(common::valid_session("4242-1765000000000000000"));
}

TEST(SocketPath, PrimaryThenTemporaryFolderThenNone) {
  EXPECT_EQ(*common::assistant_socket_path("/home/ann/.local/share", "/tmp", "com.kestrovia.desktop"),
            "/home/ann/.local/share/com.kestrovia.desktop/ai.sock");
  // A trailing slash on the data folder is not doubled.
  EXPECT_EQ(*common::assistant_socket_path("/data/", "/tmp", "x"), "/data/x/ai.sock");
  // 104 bytes is already too long for the primary path.
  std::string home(104 - std::string("/com.kestrovia.desktop/ai.sock").size(), 'h');
  // The first byte becomes a slash so the folder is absolute; home is 104 - 30 = 74 bytes, making
  // the primary path exactly 104 bytes.
  home[0] = '/';
  // At 104 bytes the primary path is refused and the temporary folder is used, under a
  // fixed-length per-application folder name.
  EXPECT_EQ(*common::assistant_socket_path(home, "/tmp", "com.kestrovia.desktop"),
            "/tmp/kestrovia-6fa6337934d6eb0e/ai.sock");
  home.pop_back();
  // One byte shorter gives a 103-byte primary path, which is accepted, so 103 bytes is the largest
  // length allowed.
  EXPECT_EQ(common::assistant_socket_path(home, "/tmp", "com.kestrovia.desktop")->size(), 103u);
  // When both folders give paths that are too long, there is no path at all.
  EXPECT_FALSE(common::assistant_socket_path(std::string(120, 'h'), std::string(120, 't'), "com.kestrovia.desktop"));
}

TEST(BundleId, MetadataFileRule) {
  testing::TempDir dir;
  auto file = dir.path() / "kestrovia-app.json";
  struct Case {
    std::string identifier;
    bool accepted;
  };
  // The identifier is trimmed of surrounding whitespace and may be up to 200 characters; empty,
  // leading-dot, underscore and slash forms are refused.
  for (const Case& c : std::vector<Case>{{"com.kestrovia.desktop", true},
                                         {"  com.kestrovia.desktop\n", true},
                                         {std::string(200, 'a'), true},
                                         {std::string(201, 'a'), false},
                                         {".com", false},
                                         {"com_kestrovia", false},
                                         {"", false},
                                         {"com/../x", false}}) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is read; each case overwrites it.
    std::ofstream(file) << Json{{"identifier", c.identifier}}.dump();
    EXPECT_EQ(mcp::read_bundle_id(file).has_value(), c.accepted) << c.identifier;
  }
  // Both unparseable content and a missing file give no identifier rather than an error.
  std::ofstream(file) << "not json";
  EXPECT_FALSE(mcp::read_bundle_id(file));
  EXPECT_FALSE(mcp::read_bundle_id(dir.path() / "missing.json"));
}

TEST(BundleId, TheBuiltMetadataNamesTheApplication) {
  // The metadata file produced by the build must carry the same identifier the core code uses.
  EXPECT_EQ(*mcp::read_bundle_id(KESTROVIA_APP_METADATA), core::kIdentifier);
}

TEST(ToolTable, FortyOneRowsWhoseSchemasParse) {
  auto table = common::tool_table();
  // Table order is fixed: the first and last names are asserted, and the name set below catches
  // duplicates.
  ASSERT_EQ(table.size(), 41u);
  EXPECT_EQ(table.front().name, "kestrovia_status");
  EXPECT_EQ(table.back().name, "set_teleprompter");
  std::set<std::string_view> names;
  for (const auto& tool : table) {
    names.insert(tool.name);
    EXPECT_FALSE(tool.title.empty()) << tool.name;
    EXPECT_FALSE(tool.description.empty()) << tool.name;
    // Both input and output schemas must be closed objects that refuse unlisted properties.
    for (auto text : {tool.input_schema, tool.output_schema}) {
      auto schema = core::parse_json(text);
      ASSERT_TRUE(schema && schema->is_object()) << tool.name;
      EXPECT_EQ((*schema)["type"], "object") << tool.name;
      EXPECT_EQ((*schema)["additionalProperties"], false) << tool.name;
    }
  }
  EXPECT_EQ(names.size(), 41u);
  // The second row takes no arguments, and its schema text must match this compact form byte for
  // byte.
  EXPECT_EQ(common::tool_table()[1].input_schema, R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_TRUE(common::find_tool("list_targets"));
  // Lookup is exact: no case folding and no trimming.
  EXPECT_FALSE(common::find_tool("List_Targets"));
  EXPECT_FALSE(common::find_tool("list_targets "));
}

TEST(ToolTable, Hints) {
  struct Case {
    const char* name;
    bool read_only, destructive, idempotent, open_world;
  };
  // The flags combine independently; for example, renaming is destructive yet idempotent, while
  // publishing alone is open-world.
  for (const Case& c : std::vector<Case>{{"kestrovia_status", true, false, true, false},
                                         {"publish_recording", false, false, false, true},
                                         {"rename_item", false, true, true, false},
                                         {"trash_item", false, true, false, false},
                                         {"pause_recording", false, false, true, false},
                                         {"capture_screenshot", false, false, false, false},
                                         {"set_teleprompter", false, true, true, false},
                                         {"stop_voice_over", false, true, false, false}}) {
    // The lookup result is dereferenced, so a misspelled name would crash the test instead of
    // failing it.
    auto hints = common::tool_hints(*common::find_tool(c.name));
    EXPECT_EQ(hints.read_only, c.read_only) << c.name;
    EXPECT_EQ(hints.destructive, c.destructive) << c.name;
    EXPECT_EQ(hints.idempotent, c.idempotent) << c.name;
    EXPECT_EQ(hints.open_world, c.open_world) << c.name;
  }
}

// Both optionals are dereferenced, so this helper is only for tool names known to exist with valid
// schemas.
Json input_schema(const char* tool) {
  return *core::parse_json(common::find_tool(tool)->input_schema);
}

TEST(ToolTable, ArgumentBoundsAndDefaults) {
  auto library = input_schema("list_library")["properties"]["limit"];
  EXPECT_EQ(library["minimum"], 1);
  EXPECT_EQ(library["maximum"], 200);
  EXPECT_EQ(library["default"], 50);
  auto reveal = input_schema("reveal_item");
  EXPECT_EQ(reveal["minProperties"], 1);
  EXPECT_EQ(reveal["maxProperties"], 1);
  EXPECT_EQ(input_schema("set_teleprompter")["properties"]["script"]["maxLength"], 100000);
  auto speeds = input_schema("edit_timeline")["properties"]["project_speed"]["enum"];
  // Nine speeds are offered, and 1.75 must not be one of them.
  EXPECT_EQ(std::count(speeds.begin(), speeds.end(), Json(1.75)), 0);
  EXPECT_EQ(speeds.size(), 9u);
  auto target = input_schema("capture_screenshot")["properties"]["target"];
  EXPECT_EQ(target["properties"]["width"]["exclusiveMinimum"], 0);
  EXPECT_EQ(input_schema("capture_screenshot")["properties"]["preview"]["default"], true);
  auto zooms = input_schema("edit_recording")["properties"]["zooms"];
  EXPECT_EQ(zooms["maxItems"], 50);
  EXPECT_EQ(zooms["items"]["properties"]["scale"]["minimum"], 1.1);
  EXPECT_EQ(zooms["items"]["properties"]["scale"]["default"], 2.2);
  auto change = input_schema("annotate_recording")["properties"]["change"]["items"];
  EXPECT_EQ(change["additionalProperties"], true);
  auto align = input_schema("annotate_screenshot")["properties"]["align"]["properties"]["ids"];
  EXPECT_EQ(align["uniqueItems"], true);
  // The all flag can only be given as true.
  EXPECT_EQ(input_schema("export_screenshot")["properties"]["all"]["enum"], Json::array({true}));
  EXPECT_EQ(input_schema("decorate_screenshot")["properties"]["add"]["items"]["properties"]["type"]["enum"].size(),
            48u);
  // The second placement form must name at least one property.
  EXPECT_EQ(input_schema("edit_screenshot")["properties"]["placement"]["oneOf"][1]["minProperties"], 1);
}

TEST(Conform, KeepsWhatTheSchemaListsAndRefusesWhatBreaksIt) {
  Json schema = *core::parse_json(R"({"type":"object","properties":{
      "id":{"type":"string"},"state":{"type":"string","enum":["recording","paused"]},
      "n":{"type":"integer"},"x":{"type":"number"},
      "items":{"type":"array","items":{"type":"object","properties":{"a":{"type":"boolean"}},"required":["a"]}},
      "shade":{"anyOf":[{"type":"boolean"},{"type":"object","properties":{"c":{"type":"string"}}}]}},
      "required":["id"],"additionalProperties":false})");
  // Unlisted members are dropped at every depth, including inside array items and the object
  // branch of anyOf, while listed ones keep their input order.
  auto kept = mcp::conform_to_schema(
      schema, *core::parse_json(R"({"id":"a","extra":1,"state":"paused","n":3,"x":1.5,"items":[{"a":true,"b":2}],
                                   "shade":{"c":"#fff","d":1}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"id":"a","state":"paused","n":3,"x":1.5,"items":[{"a":true}],"shade":{"c":"#fff"}})");
  // Refused in turn: missing required id, value outside the enum, 1.5 for an integer, array item
  // missing its required member, a string matching no anyOf branch, wrong id type, and a
  // non-object root.
  for (const char* bad : {R"({"state":"paused"})", R"({"id":"a","state":"stopped"})", R"({"id":"a","n":1.5})",
                          R"({"id":"a","items":[{"b":1}]})", R"({"id":"a","shade":"x"})", R"({"id":3})", "[]"}) {
    EXPECT_FALSE(mcp::conform_to_schema(schema, *core::parse_json(bad))) << bad;
  }
}

}  // namespace
}  // namespace kestrovia
