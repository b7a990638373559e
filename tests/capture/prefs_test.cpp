/*
 * Tests reading three capture preferences from the store's raw answer: whether the camera is on,
 * whether the kind is "recording" and whether the mode is "camera". The answer is a JSON object
 * whose kestrovia_capture_prefs member holds the preferences. Each view reads only its own field,
 * so a bad or repeated field spoils that answer alone. A document that fails as a whole, or a
 * failed store read, gives false for all three. The last test writes through the pages' store_set
 * command and reads back through capture_prefs_text.
 */
#include "capture/prefs.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

using testing::TestApp;

// One flag per view, all false by default, so Answers{} is the expected result whenever nothing
// can be read.
struct Answers {
  bool camera = false;
  bool kind = false;
  bool mode = false;
  bool operator==(const Answers&) const = default;
};

// Lets gtest print both sides when an expectation on Answers fails.
std::ostream& operator<<(std::ostream& os, const Answers& a) {
  return os << "camera " << a.camera << ", kind " << a.kind << ", mode " << a.mode;
}

// All three views take the same Result, so a failed store read reaches each of them.
Answers answers(const core::Result<std::string>& text) {
  return {capture_prefs_camera_on(text), capture_prefs_kind_is_recording(text), capture_prefs_mode_is_camera(text)};
}

// The store's answer around a stored value, as the store writes it.
std::string stored(const std::string& value) {
  return R"({"kestrovia_capture_prefs":)" + value + "}";
}

TEST(CapturePrefsViews, EachViewReadsOnlyItsOwnField) {
  struct Case {
    const char* what;
    std::string text;
    Answers expected;
  };
  // Matches are exact, so "Recording" and " recording" fail, while escapes are decoded before
  // comparing. A repeated field spoils only its own view, but a repeated top-level key, a wrong
  // outer type or text after the document spoils all three.
  const std::vector<Case> cases = {
      {"camera on alone", stored(R"({"camera":{"on":true}})"), {true, false, false}},
      {"all three, with fields of the pages",
       stored(R"({"camera":{"on":true,"deviceId":"cam-1"},"kind":"recording","mode":"camera","liveInk":{"size":3}})"),
       {true, true, true}},
      {"nothing stored", "{}", {}},
      {"a stored null", stored("null"), {}},
      {"camera off", stored(R"({"camera":{"on":false},"kind":"recording"})"), {false, true, false}},
      {"on null", stored(R"({"camera":{"on":null},"mode":"camera"})"), {false, false, true}},
      {"camera null", stored(R"({"camera":null,"mode":"camera"})"), {false, false, true}},
      {"on of the wrong type spoils only the camera",
       stored(R"({"camera":{"on":"yes"},"kind":"recording"})"),
       {false, true, false}},
      {"camera of the wrong type", stored(R"({"camera":5,"kind":"recording","mode":"camera"})"), {false, true, true}},
      {"camera given twice spoils only the camera",
       stored(R"({"camera":{"on":true},"camera":{"on":true},"kind":"recording","mode":"camera"})"),
       {false, true, true}},
      {"on given twice", stored(R"({"camera":{"on":true,"on":true},"kind":"recording"})"), {false, true, false}},
      {"kind given twice",
       stored(R"({"camera":{"on":true},"kind":"recording","kind":"recording"})"),
       {true, false, false}},
      {"an unread field given twice is skipped",
       stored(R"({"liveInk":{},"liveInk":5,"camera":{"on":true},"kind":"recording","mode":"camera"})"),
       {true, true, true}},
      {"an unread field of any type",
       stored(R"({"autoScrollSpeed":5,"camera":{"on":true,"x":[1,{"y":null}]}})"),
       {true, false, false}},
      {"kind of the wrong type", stored(R"({"camera":{"on":true},"kind":5,"mode":"camera"})"), {true, false, true}},
      {"kind in another case", stored(R"({"kind":"Recording","mode":"Camera"})"), {}},
      {"kind with a space", stored(R"({"kind":" recording","mode":"camera "})"), {}},
      {"escaped text reads as its characters",
       stored(R"({"kind":"rec\u006frding","mode":"c\u0061mera"})"),
       {false, true, true}},
      {"white space around the document", " \n" + stored(R"({"camera":{"on":true}})") + "\t ", {true, false, false}},
      {"something after the document", stored(R"({"camera":{"on":true},"kind":"recording"})") + " {}", {}},
      {"not JSON", "{\"kestrovia_capture_prefs\":", {}},
      {"not an object", "[1]", {}},
      {"the key given twice", stored(R"({"camera":{"on":true}})").insert(1, R"("kestrovia_capture_prefs":{},)"), {}},
      {"an array in place of the preferences", stored(R"([{"camera":{"on":true}}])"), {}},
      {"the preferences of the wrong type", stored(R"("recording")"), {}},
      {"other keys of the answer are skipped",
       R"({"kestrovia_theme":"dark","kestrovia_capture_prefs":{"mode":"camera"}})",
       {false, false, true}},
  };
  // The case name and the raw text are printed with any mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(answers(c.text), c.expected) << c.what << ": " << c.text;
  }
  EXPECT_EQ(answers(core::fail(core::AppError::io("the disk went away"))), Answers{}) << "a failed store read";
}

TEST(CapturePrefsViews, AnswerTheRecordsOfTheirView) {
  auto text = stored(R"({"camera":{"on":false},"kind":"screenshot"})");
  // A stored "on" of false reads as a camera record whose on is false, not as a missing record.
  auto camera = read_camera_view(text);
  ASSERT_TRUE(camera && camera->value && camera->value->camera);
  EXPECT_EQ(camera->value->camera->on, false);
  auto kind = read_kind_view(text);
  ASSERT_TRUE(kind && kind->value);
  EXPECT_EQ(kind->value->kind, "screenshot");
  auto mode = read_mode_view(text);
  ASSERT_TRUE(mode && mode->value);
  // The mode field is absent here, so the view's record holds no mode.
  EXPECT_FALSE(mode->value->mode);

  // "{}" is a successful read with no value, while an "on" of 1 fails the camera view outright.
  auto nothing = read_camera_view("{}");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->value);
  EXPECT_FALSE(read_camera_view(stored(R"({"camera":{"on":1}})")));
}

TEST(CapturePrefsViews, ReadWhatThePagesStored) {
  TestApp app;
  ASSERT_TRUE(app.open("home", "home").ok);
  auto& handle = app.application().app();
  EXPECT_EQ(answers(capture_prefs_text(handle)), Answers{}) << "nothing stored yet";

  auto set = app.call_raw("home", "store_set", stored(R"({"camera":{"on":true},"kind":"recording","mode":"camera"})"));
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(answers(capture_prefs_text(handle)), (Answers{true, true, true}));

  // The store keeps the value as the page wrote it, a doubled member included.
  set = app.call_raw("home", "store_set", stored(R"({"camera":{"on":true},"camera":{"on":true},"kind":"recording"})"));
  ASSERT_TRUE(set.ok) << set.value.dump();
  // The doubled camera spoils only the camera answer, and kind still reads as recording.
  EXPECT_EQ(answers(capture_prefs_text(handle)), (Answers{false, true, false}));

  // Removing the key returns every answer to false.
  ASSERT_TRUE(app.call("home", "store_remove", {{"keys", {"kestrovia_capture_prefs"}}}).ok);
  EXPECT_EQ(answers(capture_prefs_text(handle)), Answers{});
}

}  // namespace
}  // namespace kestrovia::capture
