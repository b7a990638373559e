// The permission commands, as the pages call them.

#include "shell/permissions.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "host/app_process.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using namespace std::chrono_literals;
using platform::MediaType;
using platform::VirtualPermissions;
using testing::TestApp;
using Prompt = VirtualPermissions::Prompt;

class Permissions : public ::testing::Test {
 protected:
  // Each test gets a fresh app backed by the virtual permission service.
  TestApp app_;
  VirtualPermissions& perms() { return app_.desktop().permissions(); }
  void set_prompt_wait(std::chrono::milliseconds wait) {
    // Sets how long a media request waits on an unanswered prompt before giving up.
    app_.application().app().states.try_get<PermissionPromptWait>()->set(wait);
  }
  Json call(const std::string& command, const Json& args = Json::object()) {
    auto r = app_.call("home", command, args);
    // A refusal is wrapped as an object under "error", so it never compares equal to a plain
    // answer.
    return r.ok ? r.value : Json{{"error", r.value}};
  }
};

TEST_F(Permissions, StatusMapsEveryAnswerAndKeepsItsMemberOrder) {
  struct Case {
    bool screen, accessibility;
    std::optional<int> camera, microphone;
    const char* summary;
  };
  // Capture states map 0 to notDetermined, 1 to restricted, 2 to denied and 3 to granted, while 4,
  // -1 and none read as notDetermined. Screen and accessibility are yes-or-no, so false becomes
  // notDetermined.
  const Case cases[] = {
      {true, true, 3, 3, R"({"screen":"granted","camera":"granted","microphone":"granted","accessibility":"granted"})"},
      // The yes-or-no checks never say denied.
      {false, false, 2, 1,
       R"({"screen":"notDetermined","camera":"denied","microphone":"restricted","accessibility":"notDetermined"})"},
      {true, false, 0, std::nullopt,
       R"({"screen":"granted","camera":"notDetermined","microphone":"notDetermined","accessibility":"notDetermined"})"},
      {false, true, 4, -1,
       R"({"screen":"notDetermined","camera":"notDetermined","microphone":"notDetermined","accessibility":"granted"})"},
  };
  for (const auto& c : cases) {
    perms().set_screen(c.screen);
    perms().set_accessibility(c.accessibility);
    perms().set_capture(MediaType::Video, c.camera);
    perms().set_capture(MediaType::Audio, c.microphone);
    // Comparing dumped text also checks member order: screen, camera, microphone, accessibility.
    EXPECT_EQ(call("permissions_status").dump(), c.summary);
  }
}

TEST_F(Permissions, YesOrNoCommandsAnswerBooleans) {
  perms().set_accessibility(false);
  perms().set_input_monitoring(false);
  // Checking answers the current state. Requesting also shows the system's prompt, yet still
  // answers the current state, false here.
  EXPECT_EQ(call("permissions_accessibility"), false);
  EXPECT_EQ(call("permissions_request_accessibility"), false);
  EXPECT_EQ(perms().accessibility_prompts(), 1) << "the request shows the system's prompt";
  EXPECT_EQ(call("permissions_input_monitoring"), false);
  perms().set_input_monitoring_request(true);
  // The input-monitoring request answers what the request itself returns, which is set apart from
  // the current state.
  EXPECT_EQ(call("permissions_request_input_monitoring"), true);
  EXPECT_EQ(perms().input_monitoring_requests(), 1);

  perms().set_accessibility(true);
  perms().set_input_monitoring(true);
  EXPECT_EQ(call("permissions_accessibility"), true);
  EXPECT_EQ(call("permissions_request_accessibility"), true);
  EXPECT_EQ(call("permissions_input_monitoring"), true);
}

TEST_F(Permissions, ScreenRequestAnswersGrantedOrDeniedOnly) {
  perms().set_screen(false);
  perms().set_screen_request(false);
  // The answer is a status string, only granted or denied, and each call counts as one screen
  // request.
  EXPECT_EQ(call("permissions_request_screen"), "denied");
  perms().set_screen_request(true);
  EXPECT_EQ(call("permissions_request_screen"), "granted");
  EXPECT_EQ(perms().screen_requests(), 2);
}

TEST_F(Permissions, MediaRequestAnswersADecidedStatusWithoutAPrompt) {
  // These decided states, and none, answer the stored status directly without showing any prompt.
  const std::pair<std::optional<int>, const char*> cases[] = {
      {2, "denied"}, {1, "restricted"}, {3, "granted"}, {std::nullopt, "notDetermined"}};
  for (const auto& [state, status] : cases) {
    perms().set_capture(MediaType::Video, state);
    EXPECT_EQ(call("permissions_request", {{"kind", "camera"}}), status);
  }
  EXPECT_EQ(perms().capture_prompts(MediaType::Video), 0);
}

TEST_F(Permissions, MediaRequestAsksWhenUndecidedAndReadsTheStatusAfterARefusal) {
  struct Case {
    std::optional<int> before;
    Prompt prompt;
    const char* status;
  };
  // Undecided states, 0 and the undocumented 7, show a prompt. The answer is the prompt's outcome,
  // or the status read afterwards when the prompt is dismissed.
  const Case cases[] = {
      {0, Prompt::Grant, "granted"},
      {0, Prompt::Deny, "denied"},
      // The system released the prompt without an answer: the status as it stands.
      {0, Prompt::Dismiss, "notDetermined"},
      // A state the system does not document is asked about too.
      {7, Prompt::Grant, "granted"},
      {7, Prompt::Dismiss, "notDetermined"},
  };
  int prompts = 0;
  for (const auto& c : cases) {
    perms().set_capture(MediaType::Audio, c.before);
    perms().set_prompt(c.prompt);
    // The streamed *c.before labels a failure with the starting state; every case here sets one.
    EXPECT_EQ(call("permissions_request", {{"kind", "microphone"}}), c.status) << *c.before;
    // Each case adds exactly one microphone prompt.
    EXPECT_EQ(perms().capture_prompts(MediaType::Audio), ++prompts);
  }
  EXPECT_EQ(perms().capture_prompts(MediaType::Video), 0);
}

TEST_F(Permissions, AnUnansweredPromptEndsAfterTheWaitAndALateAnswerIsDropped) {
  set_prompt_wait(20ms);
  perms().set_capture(MediaType::Video, 0);
  perms().set_prompt(Prompt::Pending);
  // The request gives up after the 20 ms wait and answers the status as it stands.
  EXPECT_EQ(call("permissions_request", {{"kind", "camera"}}), "notDetermined");
  perms().answer_pending(true);  // nobody waits any more
  // The late answer still changes the system's state, which the next status read shows.
  EXPECT_EQ(call("permissions_status")["camera"], "granted");
}

TEST_F(Permissions, APromptAnsweredWhileWaitedForAnswersAtOnce) {
  perms().set_capture(MediaType::Video, 0);
  perms().set_capture(MediaType::Audio, 0);
  perms().set_prompt(Prompt::Pending);
  // Two requests wait side by side, each on its own prompt.
  auto camera = std::async(std::launch::async, [&] { return call("permissions_request", {{"kind", "camera"}}); });
  auto microphone = std::async(std::launch::async, [&] {
    return call("permissions_request", {{"kind", "microphone"}});
  });
  // Waits until both prompts are open before answering, so the single answer below reaches both
  // requests.
  ASSERT_TRUE(perms().wait_pending(2, 10s));
  // One answer settles every open prompt, so both requests return denied.
  perms().answer_pending(false);
  EXPECT_EQ(camera.get(), "denied");
  EXPECT_EQ(microphone.get(), "denied");
}

// The app ends at the close of the inner block while a camera request waits on a prompt allowed a
// day. The responder must still receive notDetermined, otherwise the get below would block.
TEST(PermissionsAtExit, APromptStillOpenDoesNotHoldUpTheEnd) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  auto& perms = desktop->permissions();
  perms.set_capture(MediaType::Video, 0);
  perms.set_prompt(Prompt::Pending);
  std::promise<host::Answer> answered;
  {
    TestApp::Options options;
    options.desktop = desktop;
    TestApp app(options);
    // Without the end stopping it, this wait would keep the application from ending for a day.
    app.application().app().states.try_get<PermissionPromptWait>()->set(24h);
    host::PageCall call;
    call.command = "permissions_request";
    call.payload = Json{{"kind", "camera"}};
    // The responder fulfils a promise that outlives the app, so the answer can be read after the
    // app has ended.
    call.responder = host::Responder([&](host::Answer a) { answered.set_value(std::move(a)); });
    app.host().page_call("home", std::move(call));
    // The prompt is open before the app starts ending.
    ASSERT_TRUE(perms.wait_pending(1, 10s));
  }
  auto answer = answered.get_future().get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Json>(answer->value), "notDetermined");
}

TEST_F(Permissions, KindAndPaneAreNamedAlternatives) {
  perms().set_capture(MediaType::Audio, 2);
  // A kind may also be a single-key map whose value is null.
  EXPECT_EQ(call("permissions_request", {{"kind", {{"microphone", nullptr}}}}), "denied");
  struct Case {
    const char* command;
    Json args;
    std::string refusal;
  };
  // Each refusal names the argument and the command, then the reason: wrong case, missing key, a
  // non-null value, two keys, an unknown pane, or null where a string or map is needed.
  const Case cases[] = {
      {"permissions_request",
       {{"kind", "Camera"}},
       "invalid args `kind` for command `permissions_request`: unknown variant `Camera`, expected `camera` or "
       "`microphone`"},
      {"permissions_request", Json::object(),
       "invalid args `kind` for command `permissions_request`: command permissions_request missing required key kind"},
      {"permissions_request",
       {{"kind", {{"camera", 1}}}},
       "invalid args `kind` for command `permissions_request`: invalid type: integer `1`, expected unit variant"},
      {"permissions_request",
       {{"kind", {{"camera", nullptr}, {"microphone", nullptr}}}},
       "invalid args `kind` for command `permissions_request`: invalid type: map, expected a string or a map with "
       "one key"},
      {"permissions_open_settings",
       {{"pane", "input_monitoring"}},
       "invalid args `pane` for command `permissions_open_settings`: unknown variant `input_monitoring`, expected one "
       "of `screen`, `camera`, `microphone`, `accessibility`, `inputMonitoring` or `speechRecognition`"},
      {"permissions_open_settings",
       {{"pane", nullptr}},
       "invalid args `pane` for command `permissions_open_settings`: invalid type: null, expected a string or a map "
       "with one key"},
  };
  for (const auto& c : cases) {
    auto r = app_.call("home", c.command, c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value, c.refusal);
  }
  // None of the refused camera requests reached a prompt.
  EXPECT_EQ(perms().capture_prompts(MediaType::Video), 0);
}

class OpenSettings : public Permissions {
 protected:
  // An opener that notes its arguments and exits with `status`.
  std::string opener(int status) {
    // Each exit status gets its own script in the test's home.
    auto path = app_.home() / fmt::format("opener-{}", status);
    // The script writes its argument count, then each argument on its own line, to the noted file
    // before exiting.
    std::ofstream(path) << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"" << noted_path().string()
                        << "\"\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::filesystem::path noted_path() { return app_.home() / "noted"; }
  // <not run> marks a script that never wrote the file.
  std::string noted() { return core::read_file(noted_path()).value_or("<not run>"); }
};

TEST_F(OpenSettings, HandsThePaneAddressToTheOpener) {
  perms().set_settings_opener(opener(0));
  // Each pane maps to the anchor of the privacy address, which is handed over as the opener's only
  // argument.
  const std::pair<const char*, const char*> panes[] = {
      {"screen", "Privacy_ScreenCapture"},        {"camera", "Privacy_Camera"},
      {"microphone", "Privacy_Microphone"},       {"accessibility", "Privacy_Accessibility"},
      {"inputMonitoring", "Privacy_ListenEvent"}, {"speechRecognition", "Privacy_SpeechRecognition"},
  };
  for (const auto& [pane, anchor] : panes) {
    auto r = app_.call("settings", "permissions_open_settings", {{"pane", pane}});
    ASSERT_TRUE(r.ok) << pane << ": " << r.value.dump();
    // A successful open answers null.
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(noted(), fmt::format("1\nx-kestrovia-settings:privacy?{}\n", anchor));
  }
}

TEST_F(OpenSettings, AnOpenerThatFailsOrCannotStartIsAnError) {
  perms().set_settings_opener(opener(1));
  auto failed = app_.call("settings", "permissions_open_settings", {{"pane", "camera"}});
  // A nonzero exit is reported as a capture error with a fixed message.
  EXPECT_EQ(failed.value, (Json{{"kind", "capture"}, {"message", "could not open System Settings"}}));

  perms().set_settings_opener((app_.home() / "no-such-opener").string());
  auto missing = app_.call("settings", "permissions_open_settings", {{"pane", "camera"}});
  // An opener that cannot start is reported as an io error carrying the OS's own text.
  EXPECT_EQ(missing.value, (Json{{"kind", "io"}, {"message", "No such file or directory (os error 2)"}}));
}

// A page on the other end of the IPC socket sees the same answers.
TEST(PermissionsOverIpc, StatusAndAWaitedRequest) {
  testing::TempDir socket_dir;
  auto socket = socket_dir.path() / "ipc.sock";
  TestApp::Options options;
  options.ipc_path = socket;
  TestApp app(options);
  auto& perms = app.desktop().permissions();
  // A 20 ms wait lets the pending camera request give up quickly.
  app.application().app().states.try_get<PermissionPromptWait>()->set(20ms);
  perms.set_screen(false);
  perms.set_capture(MediaType::Video, 0);
  perms.set_capture(MediaType::Audio, 2);
  perms.set_prompt(Prompt::Pending);

  testing::IpcClient client(socket);
  ASSERT_TRUE(client.connected());
  // Page commands are named under "cmd", apart from shell operations. Accessibility is not set
  // here, and the status shows it granted.
  auto status = client.request({{"label", "home"}, {"cmd", "permissions_status"}, {"args", Json::object()}});
  EXPECT_EQ(status["ok"].dump(),
            R"({"screen":"notDetermined","camera":"notDetermined","microphone":"denied","accessibility":"granted"})");
  auto request = client.request({{"label", "home"}, {"cmd", "permissions_request"}, {"args", {{"kind", "camera"}}}});
  EXPECT_EQ(request["ok"], "notDetermined") << request.dump();
  // screen is no request kind, since only camera and microphone are, and the refusal comes back
  // under "err".
  auto refused = client.request({{"label", "home"}, {"cmd", "permissions_request"}, {"args", {{"kind", "screen"}}}});
  EXPECT_EQ(refused["err"],
            "invalid args `kind` for command `permissions_request`: unknown variant `screen`, expected `camera` or "
            "`microphone`");
}

}  // namespace
}  // namespace kestrovia::shell
