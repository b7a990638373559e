/*
 * Checks how a recording request and its target are decoded from JSON and how a rectangle is
 * written back. Each request starts from an id and a display target plus only the keys under test.
 * Refusals are compared by their exact error text. Frame rates are checked both as decoded and
 * after effective_fps brings them into range.
 */
#include <gtest/gtest.h>

#include "capture/request.h"

namespace kestrovia::capture {
namespace {

using core::decode_json;

// The target shared by every request that read_request builds: display 7, which the defaults test
// shows decoding with no region and the application's own windows left out.
Json target_json() {
  return Json::parse(R"({"kind": "display", "id": 7})");
}

// Starts from the two required keys and copies each key of extra over them, so a test can replace
// id or target as well as add fields. A failed decode is reported with its JSON and error, and a
// default request is returned so the test goes on.
RecordingRequest read_request(Json extra) {
  Json j = Json::object();
  j["id"] = "rec-1";
  j["target"] = target_json();
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  auto r = decode_json<RecordingRequest>(j);
  EXPECT_TRUE(r) << j.dump() << ": " << r.error();
  return r.value_or(RecordingRequest{});
}

TEST(RecordingRequestTest, OnlyIdAndTargetTakeEveryDefault) {
  auto q = read_request(Json::object());
  EXPECT_EQ(q.id, "rec-1");
  EXPECT_EQ(q.target, (TargetRef{TargetKind::Display, 7, std::nullopt, false}));
  EXPECT_EQ(q.fps, 60u);
  EXPECT_FALSE(q.microphone);
  EXPECT_EQ(q.microphone_id, std::nullopt);
  EXPECT_FALSE(q.system_audio);
  EXPECT_TRUE(q.shows_cursor);
  EXPECT_TRUE(q.telemetry);
  EXPECT_FALSE(q.keyboard_timing);
  EXPECT_FALSE(q.standard);
}

// The "unknown" key is ignored rather than refused. An explicit null for microphoneId reads as no
// microphone, while the boolean fields refuse null.
TEST(RecordingRequestTest, GivenValuesWinOverDefaults) {
  auto q = read_request(Json::parse(R"({"fps": 30, "microphone": true, "microphoneId": "mic-A",
      "systemAudio": true, "showsCursor": false, "telemetry": false, "keyboardTiming": true, "standard": true,
      "unknown": [1, 2]})"));
  EXPECT_EQ(q.fps, 30u);
  EXPECT_TRUE(q.microphone);
  EXPECT_EQ(q.microphone_id, "mic-A");
  EXPECT_TRUE(q.system_audio);
  EXPECT_FALSE(q.shows_cursor);
  EXPECT_FALSE(q.telemetry);
  EXPECT_TRUE(q.keyboard_timing);
  EXPECT_TRUE(q.standard);
  EXPECT_EQ(read_request(Json::parse(R"({"microphoneId": null})")).microphone_id, std::nullopt);
}

// Decoding keeps any whole u32, even 0 and 240. Only effective_fps moves it into range: 0 becomes
// 1, 240 becomes 120, and 60 passes unchanged.
TEST(RecordingRequestTest, FrameRatesAreReadWholeAndClampedOnlyWhenUsed) {
  EXPECT_EQ(read_request(Json::parse(R"({"fps": 0})")).fps, 0u);
  EXPECT_EQ(read_request(Json::parse(R"({"fps": 240})")).fps, 240u);
  EXPECT_EQ(effective_fps(0), 1u);
  EXPECT_EQ(effective_fps(240), 120u);
  EXPECT_EQ(effective_fps(60), 60u);
}

TEST(RecordingRequestTest, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A negative integer and 4294967296, one past the u32 maximum, are invalid values, while a
  // fraction is an invalid type. A top-level array is refused as the wrong type for the whole
  // struct.
  const Case cases[] = {
      {R"({"target": {"kind": "display", "id": 1}})", "missing field `id`"},
      {R"({"id": "x"})", "missing field `target`"},
      {R"({"id": 5, "target": {"kind": "display", "id": 1}})", "invalid type: integer `5`, expected a string"},
      {R"({"id": "x", "target": {"kind": "display", "id": 1}, "fps": -1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id": "x", "target": {"kind": "display", "id": 1}, "fps": 30.5})",
       "invalid type: floating point `30.5`, expected u32"},
      {R"({"id": "x", "target": {"kind": "display", "id": 1}, "fps": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": "x", "target": {"kind": "display", "id": 1}, "showsCursor": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id": "x", "target": {"kind": "display", "id": 1}, "telemetry": null})",
       "invalid type: null, expected a boolean"},
      {R"({"id": "x", "target": {"kind": "screen", "id": 1}})",
       "unknown variant `screen`, expected one of `display`, `window` or `camera`"},
      {R"([1, 2])", "invalid type: sequence, expected struct RecordingRequest"},
  };
  for (const auto& c : cases) {
    auto r = decode_json<RecordingRequest>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(TargetRefTest, KindsAndRegions) {
  struct Case {
    const char* json;
    std::optional<TargetRef> expected;  // none: refused
  };
  const Rect region{10, 20, 300, 200};
  // The kind is accepted as a plain string or as an object with exactly one key whose value is
  // null; two keys or a non-null value are refused. A region may use floats and carry extra keys.
  // The id covers the whole u32 range, 0 through 4294967295.
  const Case cases[] = {
      {R"({"kind": "window", "id": 4294967295})", TargetRef{TargetKind::Window, 4294967295u, {}, false}},
      {R"({"kind": {"window": null}, "id": 3})", TargetRef{TargetKind::Window, 3, {}, false}},
      {R"({"kind": {"camera": null}, "id": 0})", TargetRef{TargetKind::Camera, 0, {}, false}},
      {R"({"kind": "display", "id": 1, "region": null})", TargetRef{TargetKind::Display, 1, {}, false}},
      {R"({"kind": "display", "id": 1, "region": {"x": 10, "y": 20, "width": 300, "height": 200}})",
       TargetRef{TargetKind::Display, 1, region, false}},
      {R"({"kind": "display", "id": 1, "region": {"x": 10.0, "y": 20.0, "width": 300.0, "height": 200.0, "z": 1}})",
       TargetRef{TargetKind::Display, 1, region, false}},
      {R"({"kind": "display", "id": 1, "includeOwnWindows": true})", TargetRef{TargetKind::Display, 1, {}, true}},
      {R"({"kind": {"window": null, "display": null}, "id": 1})", std::nullopt},
      {R"({"kind": {"window": 1}, "id": 1})", std::nullopt},
      {R"({"kind": "screen", "id": 1})", std::nullopt},
      {R"({"kind": 2, "id": 1})", std::nullopt},
      {R"({"kind": "display", "id": -1})", std::nullopt},
      {R"({"kind": "display", "id": 4294967296})", std::nullopt},
      {R"({"kind": "display", "id": 1.5})", std::nullopt},
      {R"({"kind": "display"})", std::nullopt},
      {R"({"kind": "display", "id": 1, "region": {"x": 1, "y": 2, "height": 3}})", std::nullopt},
      {R"({"kind": "display", "id": 1, "includeOwnWindows": "true"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_json<TargetRef>(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
    }
  }
  // Decoded as a bare Rect, the same missing width names the field in its error; the TargetRef
  // cases above only see a refusal.
  auto no_width = decode_json<Rect>(Json::parse(R"({"x": 1, "y": 2, "height": 3})"));
  ASSERT_FALSE(no_width);
  EXPECT_EQ(no_width.error(), "missing field `width`");
}

TEST(RectTest, WrittenWithItsFourKeysInOrder) {
  // Whole numbers are written as floats, so 1 becomes 1.0. An empty optional is written as null.
  EXPECT_EQ(rect_json(Rect{1, 2.5, 3, 4}).dump(), R"({"x":1.0,"y":2.5,"width":3.0,"height":4.0})");
  EXPECT_EQ(rect_json(std::optional<Rect>()).dump(), "null");
}

}  // namespace
}  // namespace kestrovia::capture
