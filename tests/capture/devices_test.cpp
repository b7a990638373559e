/*
 * Tests how capture devices are listed. device_display_name trims Unicode white space, keeps at
 * most 120 scalar values, replaces invalid bytes and falls back to a given name when nothing is
 * left. largest_format picks a camera's size by width first. device_list puts the default first
 * and drops empty and repeated ids. The capture_devices command is run from its own CommandTable,
 * the way the dispatcher runs it, against VirtualDevices, and its JSON answer is checked.
 */
#include <future>

#include <gtest/gtest.h>

#include "capture/devices.h"
#include "platform/virtual/virtual_devices.h"
#include "page_api/command.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

using platform::CaptureDeviceInfo;
using platform::DeviceKind;
using platform::FormatSize;

TEST(DeviceName, TrimmedCutAndFallingBack) {
  std::string cjk;
  // 120 scalar values alternating between 4-byte and 3-byte characters make 420 bytes. The limit
  // counts scalar values, so all of them are kept.
  for (int i = 0; i < 120; ++i) cjk += i % 2 ? "\xF0\x9F\x8E\xA4" : "\xE9\x9F\xB3";  // 🎤 and 音
  std::string long_ascii(130, 'a');
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"  USB Mic \t", "USB Mic"},
      {"   ", "Microphone"},
      {"", "Microphone"},
      // No-break space, ideographic space, U+0085 and the narrow no-break space are white space too.
      {"\xC2\xA0\xE3\x80\x80"
       "Desk\xE2\x80\xAF"
       "Mic\xC2\x85",
       "Desk\xE2\x80\xAF"
       "Mic"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // the zero-width space is not white space
      {long_ascii, std::string(120, 'a')},
      {cjk, cjk},  // 120 scalar values, many of them 4 bytes: whole
      {"  " + cjk + "x", cjk},
      {"Mic\xFF", "Mic\xEF\xBF\xBD"},  // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_display_name(c.raw, "Microphone"), c.expected) << c.raw;
  }
}

TEST(LargestFormat, WidthDecidesBeforeHeight) {
  using S = std::optional<DeviceSize>;
  // 1920 is wider, so it wins even though 1280 x 1440 holds more pixels.
  EXPECT_EQ(largest_format({{1920, 1080}, {1280, 1440}}), (S{{1920, 1080}}));
  EXPECT_EQ(largest_format({{1280, 720}, {1280, 960}}), (S{{1280, 960}}));
  EXPECT_EQ(largest_format({}), S{});
  EXPECT_EQ(largest_format({{0, 720}, {-5, 1080}}), S{}) << "no positive width";
  EXPECT_EQ(largest_format({{640, -1}}), S{}) << "negative counts as zero";
  // The widest format, 640 x 0 after clamping, is unusable, and the answer is none rather than the
  // smaller 320 x 240.
  EXPECT_EQ(largest_format({{640, -1}, {320, 240}}), S{}) << "640 x 0 is the largest, and it is unusable";
}

TEST(DeviceList, DefaultFirstDuplicatesAndEmptyIdsDropped) {
  std::vector<CaptureDeviceInfo> raw = {
      {"a", "First", {}}, {"", "No id", {}}, {"b", "Second", {}}, {"c", "  Third  ", {}}, {"a", "Again", {}}};
  auto names = [](const std::vector<CaptureDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id + ":" + d.name + (d.is_default ? "*" : ""));
    return out;
  };
  // c is the default, so it moves to the front with its padding trimmed. The empty id is dropped,
  // and the second a keeps its first name, First.
  EXPECT_EQ(names(device_list(raw, std::string("c"), "Microphone", false)),
            (std::vector<std::string>{"c:Third*", "a:First", "b:Second"}));
  EXPECT_EQ(names(device_list(raw, std::string("zz"), "Microphone", false)),
            (std::vector<std::string>{"a:First", "b:Second", "c:Third"}))
      << "a default that is not listed marks nothing";
  EXPECT_EQ(names(device_list(raw, std::nullopt, "Microphone", false)),
            (std::vector<std::string>{"a:First", "b:Second", "c:Third"}));
  EXPECT_EQ(names(device_list(raw, std::string("A"), "Microphone", false)).front(), "a:First")
      << "ids compare byte for byte";
}

class DevicesCommand : public ::testing::Test {
 protected:
  // The commands go into the test's own table, not the app's.
  DevicesCommand() : app_(options()) { register_device_commands(table_); }

  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.platform_setup = [this](platform::Platform& p) { p.devices = devices_; };
    return o;
  }

  // As the dispatcher runs it, on a worker.
  Json call() {
    // run answers through the responder, possibly from another thread; the promise turns that into
    // a blocking get.
    auto promise = std::make_shared<std::promise<host::Answer>>();
    host::PageCall c;
    c.command = "capture_devices";
    c.label = "settings";
    c.payload = Json::object();
    c.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
    auto entry = table_.find("capture_devices");
    EXPECT_TRUE(entry);
    EXPECT_EQ(entry->mode, page_api::CommandMode::Async);
    entry->run(app_.application().app(), c);
    auto answer = promise->get_future().get();
    EXPECT_TRUE(answer);
    return answer ? std::get<Json>(answer->value) : Json();
  }

  std::shared_ptr<platform::VirtualDevices> devices_ = std::make_shared<platform::VirtualDevices>();
  page_api::CommandTable table_;
  testing::TestApp app_;
};

TEST_F(DevicesCommand, ListsMicrophonesThenCamerasWithSizesOnlyForCameras) {
  // m2's empty name and c1's blank name fall back to Microphone and Camera. maxSize appears only
  // on cameras that list sizes: m2 lists one but is a microphone, and c2 lists none.
  devices_->set_devices(DeviceKind::Microphone, {{"m1", "Built-in", {}}, {"m2", "", {{10, 10}}}, {"m3", "USB", {}}});
  devices_->set_default(DeviceKind::Microphone, "m3");
  devices_->set_devices(DeviceKind::Camera, {{"c1", "   ", {{1920, 1080}, {1280, 1440}}}, {"c2", "Doc cam", {}}});
  devices_->set_default(DeviceKind::Camera, std::nullopt);
  EXPECT_EQ(
      call().dump(),
      R"({"microphones":[{"id":"m3","name":"USB","isDefault":true},{"id":"m1","name":"Built-in","isDefault":false},)"
      R"({"id":"m2","name":"Microphone","isDefault":false}],)"
      R"("cameras":[{"id":"c1","name":"Camera","isDefault":false,"maxSize":{"width":1920,"height":1080}},)"
      R"({"id":"c2","name":"Doc cam","isDefault":false}]})");

  // Asked afresh each time: a camera unplugged is gone at once.
  devices_->set_devices(DeviceKind::Camera, {});
  // The devices are read on every call, so an emptied camera list shows at once.
  EXPECT_EQ(call()["cameras"], Json::array());
}

}  // namespace
}  // namespace kestrovia::capture
