/*
 * Tests the microphone commands that pages call by window label: reading and setting input volume,
 * and per-window level meters. The virtual microphones have their volumes, levels and open
 * failures scripted by each test. meter_reply and db_to_amplitude are checked directly.
 * MicrophoneTest then builds an app whose platform holds two virtual microphones and drives it
 * through app_->call. After a set, the volume script is read back to see which channels were
 * written, and meters are checked per window label and through the open_meters multiset.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "capture/microphone.h"
#include "platform/virtual/virtual_devices.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

using platform::ChannelLevel;
using platform::VirtualMicrophones;
using testing::TestApp;

// Negative infinity is checked below to map to amplitude 0, like NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each channel is an {average, peak} pair in decibels, turned into amplitude as 10^(dB/20), so -20
// dB gives level 0.1 and -6 dB gives peak 0.501. In the second reply the channel averaging -10
// beats the one at -30, so level is 0.316 and the peak comes from that channel's -9 dB (0.355),
// not from the other channel's 0 dB. An empty channel list gives null.
TEST(MeterReply, LoudestAverageChannelGivesLevelAndItsOwnPeak) {
  auto reply = meter_reply({{-20.0f, -6.0f}});
  EXPECT_FLOAT_EQ(reply["level"].get<float>(), 0.1f);
  EXPECT_NEAR(reply["peak"].get<float>(), 0.501f, 0.001f);
  reply = meter_reply({{-30.0f, 0.0f}, {-10.0f, -9.0f}});
  EXPECT_NEAR(reply["level"].get<float>(), 0.316f, 0.001f);
  EXPECT_NEAR(reply["peak"].get<float>(), 0.355f, 0.001f) << "the second channel's peak, not the greatest";
  reply = meter_reply({{-10.0f, -1.0f}, {-10.0f, -2.0f}});
  EXPECT_NEAR(reply["peak"].get<float>(), std::pow(10.0f, -1.0f / 20), 1e-6) << "on a tie the earlier channel stays";
  EXPECT_TRUE(meter_reply({}).is_null());
  // Amplitudes are held in range: +3 dB would be 1.41 but gives 1, and -200 dB would be 1e-10 but
  // gives 1e-8.
  EXPECT_FLOAT_EQ(db_to_amplitude(3.0f), 1.0f);
  EXPECT_FLOAT_EQ(db_to_amplitude(-200.0f), 0.00000001f);
  EXPECT_FLOAT_EQ(db_to_amplitude(-kInf), 0.0f);
  EXPECT_FLOAT_EQ(db_to_amplitude(std::nanf("")), 0.0f);
}

class MicrophoneTest : public ::testing::Test {
 protected:
  // Both microphones go into one VirtualDevices with mic-a as the default. platform_setup installs
  // it in the app's platform during construction, and set_devices gives the virtual microphones
  // the same list, so both see the same two devices.
  MicrophoneTest() {
    auto devices = std::make_shared<platform::VirtualDevices>();
    devices->set_devices(platform::DeviceKind::Microphone, {{"mic-a", "A", {}}, {"mic-b", "B", {}}});
    devices->set_default(platform::DeviceKind::Microphone, "mic-a");
    TestApp::Options o;
    o.platform_setup = [devices](platform::Platform& p) { p.devices = devices; };
    app_ = std::make_unique<TestApp>(o);
    mics().set_devices(devices);
  }
  VirtualMicrophones& mics() { return app_->desktop().microphones(); }
  // Keys are added only when a value is given, so an absent id leaves deviceId out rather than
  // sending null; both forms are checked to fall back to the default microphone.
  Json args(std::optional<std::string> id, std::optional<double> volume = std::nullopt) {
    Json a = Json::object();
    if (id) a["deviceId"] = *id;
    if (volume) a["volume"] = *volume;
    return a;
  }
  std::unique_ptr<TestApp> app_;
};

TEST_F(MicrophoneTest, VolumeReadThroughTheDeviceOrItsChannels) {
  // A script is {values by channel, channels that refuse a set, status of a set}; channel 0 holds
  // mic-a's device-wide volume here.
  mics().set_volume_script("mic-a", {{{0, 0.75f}}, {}, 0});
  EXPECT_FLOAT_EQ(app_->call("home", "mic_input_volume").value.get<float>(), 0.75f) << "no id: the default";
  EXPECT_FLOAT_EQ(app_->call("home", "mic_input_volume", Json{{"deviceId", nullptr}}).value.get<float>(), 0.75f);

  // With no channel 0, channels 1 and 2 are averaged: (0.2 + 0.6) / 2 = 0.4.
  mics().set_volume_script("mic-b", {{{1, 0.2f}, {2, 0.6f}}, {}, 0});
  EXPECT_NEAR(app_->call("home", "mic_input_volume", args("mic-b")).value.get<float>(), 0.4f, 1e-6);
  mics().set_volume_script("mic-b", {{{1, 0.2f}, {2, std::nullopt}}, {}, 0});
  EXPECT_NEAR(app_->call("home", "mic_input_volume", args("mic-b")).value.get<float>(), 0.2f, 1e-6)
      << "a channel whose read fails is skipped";
  // Channel 2's 1.5 is clamped to 1.0 and channel 4 is not read, so the result is (0.5 + 1.0) / 2
  // = 0.75.
  mics().set_volume_script("mic-b", {{{1, 0.5f}, {2, 1.5f}, {4, 0.0f}}, {}, 0});
  EXPECT_NEAR(app_->call("home", "mic_input_volume", args("mic-b")).value.get<float>(), 0.75f, 1e-6)
      << "channels 1 and 2 only, each clamped";
  // An empty script and an unknown id both answer null rather than an error.
  mics().set_volume_script("mic-b", {{}, {}, 0});
  EXPECT_TRUE(app_->call("home", "mic_input_volume", args("mic-b")).value.is_null());
  EXPECT_TRUE(app_->call("home", "mic_input_volume", args("unplugged")).value.is_null());
}

TEST_F(MicrophoneTest, VolumeSetClampedAndRefusals) {
  struct Case {
    double given;
    float stored;
  };
  // Out-of-range volumes are clamped before they are stored, 1.5 to 1.0 and -0.25 to 0.0, and a
  // successful set answers null.
  for (auto c : {Case{1.5, 1.0f}, Case{-0.25, 0.0f}, Case{0.5, 0.5f}}) {
    auto r = app_->call("home", "mic_input_volume_set", args("mic-a", c.given));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    EXPECT_FLOAT_EQ(*mics().volume_script("mic-a").values[0], c.stored) << c.given;
  }
  // 1e39 is beyond float range, so it is refused as not a number even for an unknown device; only
  // a valid volume reaches the device lookup.
  auto r = app_->call("home", "mic_input_volume_set", args("unplugged", 1e39));
  EXPECT_EQ(r.value, (Json{{"kind", "invalid"}, {"message", "volume is not a number"}})) << "checked before the device";
  r = app_->call("home", "mic_input_volume_set", args("unplugged", 0.5));
  EXPECT_EQ(r.value["message"], "that microphone is not connected");

  // Channel 2 refuses the set, so the call reports unsupported, yet channel 1 keeps its new value
  // because writes already made stay in place.
  mics().set_volume_script("mic-b", {{{1, 0.2f}, {2, 0.2f}}, {2}, 0});
  r = app_->call("home", "mic_input_volume_set", args("mic-b", 0.9));
  EXPECT_EQ(r.value, (Json{{"kind", "unsupported"}, {"message", "this microphone's volume is set on the device"}}));
  EXPECT_FLOAT_EQ(*mics().volume_script("mic-b").values[1], 0.9f) << "channel 1 was written before channel 2 refused";
  mics().set_volume_script("mic-b", {{}, {}, 0});
  EXPECT_EQ(app_->call("home", "mic_input_volume_set", args("mic-b", 0.9)).value["kind"], "unsupported");
  // A nonzero status in the script comes back as a capture error, with the status in parentheses.
  mics().set_volume_script("mic-b", {{{0, 0.2f}}, {}, -50});
  EXPECT_EQ(app_->call("home", "mic_input_volume_set", args("mic-b", 0.9)).value,
            (Json{{"kind", "capture"}, {"message", "macOS refused the microphone volume (-50)"}}));
  EXPECT_FALSE(app_->call("home", "mic_input_volume_set", args("mic-b")).ok) << "volume is required";
}

TEST_F(MicrophoneTest, MetersPerWindowStartStopAndFallBack) {
  ASSERT_TRUE(app_->open("home", "home").ok);
  ASSERT_TRUE(app_->open("recorder", "recorder").ok);
  // Reading a level and stopping a meter both answer null, not an error, when the window has no
  // meter.
  EXPECT_TRUE(app_->call("home", "mic_meter_level").value.is_null()) << "before any start";
  EXPECT_TRUE(app_->call("home", "mic_meter_stop").value.is_null()) << "without a meter";
  mics().set_levels("mic-a", {{-20.0f, -6.0f}});
  mics().set_levels("mic-b", {{-40.0f, -20.0f}});
  // Each window gets its own meter: home meters the default mic-a and recorder meters mic-b. They
  // read back as 10^(-20/20) = 0.1 and 10^(-40/20) = 0.01.
  ASSERT_TRUE(app_->call("home", "mic_meter_start").ok);
  ASSERT_TRUE(app_->call("recorder", "mic_meter_start", args("mic-b")).ok);
  EXPECT_FLOAT_EQ(app_->call("home", "mic_meter_level").value["level"].get<float>(), 0.1f);
  EXPECT_FLOAT_EQ(app_->call("recorder", "mic_meter_level").value["level"].get<float>(), 0.01f);
  EXPECT_EQ(mics().open_meters(), (std::multiset<std::string>{"mic-a", "mic-b"}));

  // An unplugged id meters the default microphone; a start first stops the window's own meter.
  ASSERT_TRUE(app_->call("recorder", "mic_meter_start", args("unplugged")).ok);
  EXPECT_EQ(mics().open_meters(), (std::multiset<std::string>{"mic-a", "mic-a"}));
  // With mic-b failing to open, the start reports the open failure as a capture error. The
  // recorder's earlier mic-a meter is already stopped, so afterwards that window has none.
  mics().set_open_failure("mic-b", "The device is busy");
  auto failed = app_->call("recorder", "mic_meter_start", args("mic-b"));
  EXPECT_EQ(failed.value, (Json{{"kind", "capture"}, {"message", "The device is busy"}}));
  EXPECT_TRUE(app_->call("recorder", "mic_meter_level").value.is_null()) << "a failed start leaves no meter";

  // Stopping home closes its mic-a meter, and the recorder's is already gone, so no meters stay
  // open.
  EXPECT_TRUE(app_->call("home", "mic_meter_stop").ok);
  EXPECT_TRUE(app_->call("home", "mic_meter_level").value.is_null());
  EXPECT_TRUE(mics().open_meters().empty());
}

TEST_F(MicrophoneTest, NoMicrophoneAtAll) {
  // After construction, the fixture's devices are replaced in both the app's platform and the
  // virtual microphones by an empty list with no default.
  auto devices = std::make_shared<platform::VirtualDevices>();
  devices->set_devices(platform::DeviceKind::Microphone, {});
  devices->set_default(platform::DeviceKind::Microphone, std::nullopt);
  app_->application().app().platform.devices = devices;
  mics().set_devices(devices);
  ASSERT_TRUE(app_->open("home", "home").ok);
  // Starting a meter with nothing to fall back to is an invalid-argument error, while reading the
  // volume only answers null.
  EXPECT_EQ(app_->call("home", "mic_meter_start").value,
            (Json{{"kind", "invalid"}, {"message", "no microphone is connected"}}));
  EXPECT_TRUE(app_->call("home", "mic_input_volume").value.is_null());
}

TEST_F(MicrophoneTest, ClosingTheHomeOrRecorderStopsItsMeter) {
  ASSERT_TRUE(app_->open("home", "home").ok);
  ASSERT_TRUE(app_->open("settings", "settings").ok);
  ASSERT_TRUE(app_->call("home", "mic_meter_start").ok);
  ASSERT_TRUE(app_->call("settings", "mic_meter_start").ok);
  // Windows are destroyed on the main thread, and the home meter's removal is awaited with
  // eventually rather than checked once.
  app_->on_main([&] { (void)app_->host().destroy("home"); });
  app_->on_main([&] { (void)app_->host().destroy("settings"); });
  auto meters = app_->application().app().states.try_get<MicMeter>();
  EXPECT_TRUE(kestrovia::testing::eventually([&] { return !meters->has("home"); }));
  // Settings is closed too yet keeps its meter, so only some windows stop theirs on close.
  EXPECT_TRUE(meters->has("settings")) << "other windows keep their meter";
}

}  // namespace
}  // namespace kestrovia::capture
