/*
 * These tests drive the command dispatcher in two ways: through TestApp, as a page's call travels,
 * and directly over a small command table that a fixture builds. A direct call is wrapped in a
 * PageCall whose responder fulfils a promise. This lets a test see whether the answer arrived
 * before invoke returned and wait for it afterwards. The checks cover exact name matching, the
 * exact refusal text and the order in which arguments are checked, null and optional values, bytes
 * payloads, lent state, inline and worker execution, and the two-member error object a page
 * receives.
 */
#include "shell/dispatcher.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "page_api/window_kind.h"
#include "support/test_app.h"

namespace kestrovia::shell {
namespace {

using testing::TestApp;

// This is the exact refusal text for a required key that is absent. The key and the command each
// appear twice, in fixed places.
std::string missing_key(const std::string& command, const std::string& key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

// This is the refusal text for a raw bytes payload reaching a command whose first declared
// parameter is a keyed value.
std::string bytes_refusal(const std::string& command, const std::string& key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
      key, command, command, key);
}

// One call handed straight to a dispatcher, as the host hands it over.
struct Dispatched {
  // found is invoke's return value: whether a command of that name exists in the table.
  bool found = false;
  // True when the responder had answered before invoke returned. Synchronous commands and refusals
  // answer before then; asynchronous commands do not.
  bool answered_on_return = false;
  std::future<host::Answer> answer;

  // Waits at most 30 seconds, so a call that is never answered fails the test instead of hanging
  // it.
  host::Answer get() {
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(Json("no answer"));
    }
    return answer.get();
  }
};

// The promise is held by a shared_ptr so that the responder's lambda keeps it alive after this
// function returns. A copy of the responder is kept before the call is moved into invoke, so that
// answered() can still be read afterwards. The test relies on copies sharing that state.
Dispatched dispatch(Dispatcher& dispatcher, std::string command, host::Payload payload,
                    std::optional<std::string> label = std::nullopt) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  Dispatched out;
  out.answer = promise->get_future();
  host::PageCall call;
  call.command = std::move(command);
  call.label = std::move(label);
  call.payload = std::move(payload);
  call.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
  auto responder = call.responder;
  out.found = dispatcher.invoke(std::move(call));
  out.answered_on_return = responder.answered();
  return out;
}

// Unwraps the Json value of a successful answer. A refusal instead records a failure and yields
// null; refusal below does the reverse.
Json ok_value(host::Answer answer) {
  if (!answer) {
    ADD_FAILURE() << "refused: " << answer.error().dump();
    return nullptr;
  }
  return std::get<Json>(answer->value);
}

Json refusal(host::Answer answer) {
  if (answer) {
    ADD_FAILURE() << "answered instead of refusing";
    return nullptr;
  }
  return answer.error();
}

// ---- through the application, as a page calls ---------------------------------------------------

TEST(DispatcherNames, MatchExactlyAndDeclineAnythingElseWithTheNameAsSent) {
  TestApp app;
  // Only the exact name succeeds. Each variant below (other letter case, surrounding spaces, a
  // truncated name, a trailing newline, hyphens) is declined with "Command X not found", quoting
  // the name exactly as sent.
  EXPECT_TRUE(app.call("home", "window_is_open", {{"kind", "home"}}).ok);
  for (const std::string name : {"Window_is_open", "window_is_Open", "WINDOW_IS_OPEN", "window_is_open ",
                                 " window_is_open", "window_is_ope", "window_is_open\n", "window-is-open"}) {
    SCOPED_TRACE(name);
    auto r = app.call("home", name, {{"kind", "home"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(fmt::format("Command {} not found", name)));
  }
}

TEST(DispatcherArguments, MissingRequiredKeyIsRefusedForAnyPayloadWithoutIt) {
  TestApp app;
  // None of these payloads has "kind" as an object key: not an object, an array, null, a key with
  // other letter case, or a bare string. All get the same missing-key text.
  for (const Json& payload : {Json::object(), Json::array(), Json(nullptr), Json{{"Kind", "home"}},
                              Json::array({"home"}), Json("home")}) {
    SCOPED_TRACE(payload.dump());
    auto r = app.call("home", "window_is_open", payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(missing_key("window_is_open", "kind")));
  }
}

TEST(DispatcherArguments, BytesPayloadIsRefusedAtTheFirstKey) {
  TestApp app;
  // A bytes body is refused at the first declared key even when its text is valid JSON.
  // window_open shows that this holds for other commands too.
  for (const char* body : {"", "{\"kind\":\"home\"}"}) {
    auto r = app.call_raw("home", "window_is_open", body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(bytes_refusal("window_is_open", "kind")));
  }
  auto r = app.call_raw("home", "window_open", "x");
  EXPECT_EQ(r.value, Json(bytes_refusal("window_open", "kind")));
}

TEST(DispatcherArguments, ValueOfTheWrongFormIsRefusedWithTheReadersDescription) {
  TestApp app;
  const std::string prefix = "invalid args `kind` for command `window_is_open`: ";
  struct Case {
    Json kind;
    std::string detail;
  };
  // The detail names the JSON type that was found. Null is a wrong type here, not an absent value,
  // because the key is required.
  const Case cases[] = {
      {5, "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},  // null does not stand for a required value
      {true, "invalid type: boolean `true`, expected a string"},
      {Json::array(), "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.dump());
    auto r = app.call("home", "window_is_open", {{"kind", c.kind}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(prefix + c.detail));
  }

  // A name outside the fixed set: the refusal lists every allowed name.
  for (const char* kind : {"Home", "scroll-preview", "home ", ""}) {
    SCOPED_TRACE(kind);
    auto r = app.call("home", "window_open", {{"kind", kind}});
    ASSERT_TRUE(r.value.is_string());
    std::string text = r.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(fmt::format("invalid args `kind` for command `window_open`: unknown variant `{}`, expected ",
                                             kind)))
        << text;
    for (auto name : kWindowKindNames) EXPECT_NE(text.find(fmt::format("`{}`", name)), std::string::npos) << name;
  }
  EXPECT_TRUE(app.windows().empty());
}

TEST(DispatcherArguments, NullOptionalIsAbsentAndUnreadMembersAreIgnored) {
  TestApp app;
  // A null query counts as absent. "label" and "x" are never read, so the window is labelled from
  // its kind, "home", rather than "other".
  auto r = app.call("home", "window_open", {{"kind", "home"}, {"query", nullptr}, {"label", "other"}, {"x", 1}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json(nullptr));
  ASSERT_TRUE(app.window("home"));
  EXPECT_FALSE(app.window("other"));
  EXPECT_EQ(app.window("home")->url, "kestrovia://localhost/windows/home.html");

  // On an open window a null query leaves its page alone, as no query does; an empty one would not.
  ASSERT_TRUE(app.call("home", "window_open", {{"kind", "home"}, {"query", "tab=2"}}).ok);
  ASSERT_TRUE(app.call("home", "window_open", {{"kind", "home"}, {"query", nullptr}}).ok);
  EXPECT_EQ(app.window("home")->url, "kestrovia://localhost/windows/home.html?tab=2");

  // An unread member with any value does not disturb a command that otherwise reads its keys
  // normally.
  EXPECT_EQ(app.call("home", "window_is_open", {{"kind", "home"}, {"extra", {1, 2}}}).value, Json(true));
  EXPECT_EQ(app.call("home", "window_is_open", {{"kind", "studio"}}).value, Json(false));
}

TEST(DispatcherArguments, OptionalValueOfTheWrongFormIsStillRefused) {
  TestApp app;
  // A wrong type on an optional key is still refused, and the refusal comes before the window
  // would be opened.
  auto r = app.call("home", "window_open", {{"kind", "home"}, {"query", 3}});
  EXPECT_EQ(r.value, Json("invalid args `query` for command `window_open`: invalid type: integer `3`, expected a string"));
  EXPECT_FALSE(app.window("home"));
}

// cursor_location declares no payload parameters, so every JSON payload and even a binary bytes
// body gives the same answer. A desktop with no pointer position answers null.
TEST(DispatcherArguments, CommandWithoutPayloadArgumentsIgnoresThePayload) {
  auto desktop = std::make_shared<platform::VirtualDesktop>();
  desktop->set_pointer(platform::PointF{12.25, 800.5});
  TestApp app({.desktop = desktop});
  const Json expected = {{"x", 12.25}, {"y", 800.5}};
  for (const Json& payload : {Json::object(), Json(nullptr), Json::array({1, 2}), Json{{"x", "y"}}}) {
    auto r = app.call("home", "cursor_location", payload);
    ASSERT_TRUE(r.ok) << payload.dump();
    EXPECT_EQ(r.value, expected);
  }
  auto raw = app.call_raw("home", "cursor_location", std::string("\x00\x01 bytes", 8));
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(raw.value, expected);

  desktop->set_pointer(std::nullopt);
  EXPECT_EQ(app.call("home", "cursor_location").value, Json(nullptr));
}

// ---- a dispatcher over a small table of its own --------------------------------------------------

struct Tally {
  // A counter that the count command reaches as lent state.
  std::atomic<int> calls{0};
};
// This type is never passed to states.manage, so a command asking for it can never get it.
struct NeverRegistered {};

class OwnTable : public ::testing::Test {
 protected:
  // Each command tests one rule: all-optional keys, three required keys in declaration order, the
  // calling window ahead of the payload, lent and missing state, io and shell failures, and an
  // async body that waits on the gate. ran counts the bodies that really ran, which shows that
  // refusals happen before a body is entered.
  OwnTable() {
    auto table = std::make_shared<CommandTable>();
    table->add(sync_command(
        "optional_only",
        [this](std::optional<std::string> name, std::optional<bool> loud) -> Json {
          ++ran;
          return Json{{"name", name ? Json(*name) : Json(nullptr)}, {"loud", loud ? Json(*loud) : Json(nullptr)}};
        },
        OptionalArg<std::string>{"name"}, OptionalArg<bool>{"loud"}));
    table->add(sync_command(
        "ordered",
        [this](std::string first, bool second, std::int32_t third) -> Json {
          ++ran;
          return Json{first, second, third};
        },
        Arg<std::string>{"first"}, Arg<bool>{"second"}, Arg<std::int32_t>{"third"}));
    table->add(sync_command(
        "window_then_key", [this](CallingWindow w, std::string) -> Json { ++ran; return w.label; }, Window{},
        Arg<std::string>{"key"}));
    table->add(sync_command(
        "count", [](Tally& t) -> Json { return ++t.calls; }, State<Tally>{}));
    table->add(sync_command(
        "needs_missing_state", [this](NeverRegistered&) -> Json { ++ran; return nullptr; }, State<NeverRegistered>{}));
    table->add(sync_command(
        "fail_io",
        [](std::string path) -> core::Result<Json> {
          std::error_code ec;
          // Creating a child under a path that does not exist fails, and the error code is carried
          // into an io error.
          std::filesystem::create_directory(std::filesystem::path(path) / "x", ec);
          if (ec) return core::fail(core::AppError::io(ec));
          return nullptr;
        },
        Arg<std::string>{"path"}));
    table->add(sync_command("fail_shell", []() -> core::VoidResult { return core::fail(core::AppError::shell("no")); }));
    table->add(async_command(
        "gated",
        [this]() -> Json {
          // Bounded, so that a dispatcher that ran this inline would fail rather than hang.
          if (gate.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "gate never opened";
          // The answer names the thread that ran the body by comparing it with the thread that
          // built the fixture.
          return std::this_thread::get_id() == test_thread ? "ran on the caller" : "ran on a worker";
        }));
    // The dispatcher sees only this table, not the application's own commands, but it shares the
    // application's state registry.
    dispatcher = std::make_unique<Dispatcher>(app.application().app(), table);
  }

  TestApp app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<int> ran{0};
  std::promise<void> open_gate;
  // gate is declared after open_gate so that open_gate exists when gate is initialised from its
  // future. Shared so that any copy can wait on it.
  std::shared_future<void> gate = open_gate.get_future().share();
  std::thread::id test_thread = std::this_thread::get_id();
};

// Four JSON payloads plus one keyed call make ran equal 5. The bytes payload is then refused at
// "name", the first declared key, even though every key is optional, and the body does not run, so
// ran stays 5.
TEST_F(OwnTable, AllOptionalKeysRunWithAnyJsonButNotWithBytes) {
  for (const Json& payload : {Json::object(), Json(nullptr), Json::array(), Json(7)}) {
    SCOPED_TRACE(payload.dump());
    auto d = dispatch(*dispatcher, "optional_only", payload);
    EXPECT_EQ(ok_value(d.get()), (Json{{"name", nullptr}, {"loud", nullptr}}));
  }
  EXPECT_EQ(ok_value(dispatch(*dispatcher, "optional_only", Json{{"name", "a"}, {"loud", nullptr}}).get()),
            (Json{{"name", "a"}, {"loud", nullptr}}));
  EXPECT_EQ(ran, 5);

  auto d = dispatch(*dispatcher, "optional_only", host::Bytes("{}"));
  EXPECT_EQ(refusal(d.get()), Json(bytes_refusal("optional_only", "name")));
  EXPECT_EQ(ran, 5);
}

TEST_F(OwnTable, FirstFailingParameterInDeclarationOrderIsReported) {
  struct Case {
    Json payload;
    std::string expected;
  };
  // Parameters are checked in declaration order, whatever the key order in the payload, and only
  // the first failure is reported. 1 << 40 is 1099511627776, which is outside i32, so it gives
  // "invalid value" rather than "invalid type". No body runs.
  const Case cases[] = {
      {Json::object(), missing_key("ordered", "first")},
      {{{"third", "x"}, {"second", "x"}, {"first", 1}},
       "invalid args `first` for command `ordered`: invalid type: integer `1`, expected a string"},
      {{{"third", "x"}, {"first", "a"}}, missing_key("ordered", "second")},
      {{{"third", "x"}, {"second", "no"}, {"first", "a"}},
       "invalid args `second` for command `ordered`: invalid type: string \"no\", expected a boolean"},
      {{{"first", "a"}, {"second", true}, {"third", 1LL << 40}},
       "invalid args `third` for command `ordered`: invalid value: integer `1099511627776`, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(refusal(dispatch(*dispatcher, "ordered", c.payload).get()), Json(c.expected));
  }
  EXPECT_EQ(ran, 0);
  // The answer lists the values in parameter order even though the payload gives them in another
  // order.
  EXPECT_EQ(ok_value(dispatch(*dispatcher, "ordered", Json{{"third", -3}, {"first", "a"}, {"second", false}}).get()),
            (Json{"a", false, -3}));

  // The calling window comes before the payload: a call from no window is refused for that first.
  auto d = dispatch(*dispatcher, "window_then_key", Json::object());
  EXPECT_EQ(refusal(d.get()), Json("current webview is not the webview of a window"));
  EXPECT_EQ(refusal(dispatch(*dispatcher, "window_then_key", Json::object(), "home").get()),
            Json(missing_key("window_then_key", "key")));
  EXPECT_EQ(ok_value(dispatch(*dispatcher, "window_then_key", Json{{"key", "k"}}, "home").get()), Json("home"));
}

TEST_F(OwnTable, SyncAnswersBeforeInvokeReturnsAsyncAnswersLaterOnAWorker) {
  // Names match exactly here too. An unknown name makes invoke return false without answering.
  auto unknown = dispatch(*dispatcher, "Gated", Json::object());
  EXPECT_FALSE(unknown.found);
  EXPECT_FALSE(unknown.answered_on_return);

  auto sync = dispatch(*dispatcher, "optional_only", Json::object());
  EXPECT_TRUE(sync.found);
  EXPECT_TRUE(sync.answered_on_return);

  auto refused = dispatch(*dispatcher, "ordered", Json::object());
  EXPECT_TRUE(refused.found);
  EXPECT_TRUE(refused.answered_on_return);

  // The async command answers only after the gate opens, and its body ran on a thread other than
  // the test thread.
  auto async = dispatch(*dispatcher, "gated", Json::object());
  EXPECT_TRUE(async.found);
  EXPECT_FALSE(async.answered_on_return);
  open_gate.set_value();
  EXPECT_EQ(ok_value(async.get()), Json("ran on a worker"));
}

TEST_F(OwnTable, RegisteredStateIsLentUnregisteredOneIsRefused) {
  auto tally = std::make_shared<Tally>();
  // The state is registered after the dispatcher was built and is still found. Both calls get the
  // same instance, so the count reaches 2 and the test's own pointer sees 2. An empty bytes
  // payload is accepted because no key is read.
  ASSERT_TRUE(app.application().app().states.manage(tally));
  EXPECT_EQ(ok_value(dispatch(*dispatcher, "count", Json::object()).get()), Json(1));
  EXPECT_EQ(ok_value(dispatch(*dispatcher, "count", host::Bytes("")).get()), Json(2));
  EXPECT_EQ(tally->calls, 2);

  // The refusal names both the command and the state type it lacked, and the body never ran.
  Json text = refusal(dispatch(*dispatcher, "needs_missing_state", Json::object()).get());
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("needs_missing_state"), std::string::npos) << text;
  EXPECT_NE(text.get<std::string>().find("NeverRegistered"), std::string::npos) << text;
  EXPECT_EQ(ran, 0);
}

TEST_F(OwnTable, CommandFailuresReachThePageAsKindAndMessageOnly) {
  // The test expects ENOENT for a child of this /proc path. The page receives exactly two members,
  // with "kind" serialised first, as the 15-character prefix shows. The message is the strerror
  // text followed by the errno in parentheses.
  Json io = refusal(dispatch(*dispatcher, "fail_io", Json{{"path", "/proc/kestrovia-none"}}).get());
  ASSERT_TRUE(io.is_object());
  EXPECT_EQ(io.dump().substr(0, 15), R"({"kind":"io","m)");
  EXPECT_EQ(io.size(), 2u);
  EXPECT_EQ(io["message"], Json(fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT)));

  // A non-io failure has no number suffix: its message is passed on exactly as given.
  EXPECT_EQ(refusal(dispatch(*dispatcher, "fail_shell", Json::object()).get()).dump(),
            R"({"kind":"shell","message":"no"})");
}

// ---- the error object ---------------------------------------------------------------------------

TEST(AppErrorObject, KindTextThenMessageAndNothingElse) {
  using K = core::ErrorKind;
  // The index check proves that the enumerators are numbered from 0 in this order with no gaps, so
  // a new kind must be added here in the same position.
  const std::pair<K, const char*> kinds[] = {
      {K::Io, "io"},           {K::Json, "json"},         {K::Shell, "shell"},       {K::Permission, "permission"},
      {K::Unsupported, "unsupported"}, {K::Invalid, "invalid"}, {K::Capture, "capture"}, {K::Folder, "folder"},
      {K::Database, "database"}, {K::Service, "service"},   {K::Network, "network"},   {K::Cancelled, "cancelled"},
      {K::Verify, "verify"},   {K::Busy, "busy"},         {K::Download, "download"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    auto [kind, text] = kinds[i];
    EXPECT_EQ(static_cast<size_t>(kind), i);
    core::AppError e{kind, "not a folder: \"/x\""};
    // The quotes inside the message are escaped by JSON serialisation; the object holds nothing
    // besides kind and message.
    EXPECT_EQ(e.to_json().dump(), fmt::format(R"({{"kind":"{}","message":"not a folder: \"/x\""}})", text));
  }
  // The diagnostic form, for logs only, names the variant and quotes the sentence.
  EXPECT_EQ(core::AppError::invalid("not a folder: \"/x\"").debug(), R"(Invalid("not a folder: \"/x\""))");
}

TEST(AppErrorObject, SystemErrorsEndInTheirNumber) {
  for (int err : {ENOENT, EACCES, ENOSPC}) {
    const std::string suffix = fmt::format(" (os error {})", err);
    // All three ways of building an io error from the same errno give the same kind and the same
    // message ending in " (os error N)".
    for (const auto& e : {core::AppError::io_errno(err), core::AppError::io(std::error_code(err, std::system_category())),
                          core::AppError::io(std::make_error_code(static_cast<std::errc>(err)))}) {
      EXPECT_EQ(e.kind, core::ErrorKind::Io);
      EXPECT_EQ(e.message, std::strerror(err) + suffix);
    }
  }
}

}  // namespace
}  // namespace kestrovia::shell
