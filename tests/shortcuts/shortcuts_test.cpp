// The shortcuts through the IPC socket, as the Settings page and the user's keys reach them, with the
// virtual desktop's key grabs and screenshot keys.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_state.h"
#include "host/app_process.h"
#include "platform/desktop_words.h"
#include "services/store.h"
#include "shortcuts/bindings.h"
#include "shortcuts/escape.h"
#include "shortcuts/system_keys.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
using shortcuts::Bindings;

// What the tools that the shortcuts drive were asked to do.
struct Tools {
  // Guards every field and hints_, since the hooks run inside the app while the test body reads
  // them from its own thread.
  std::mutex mutex;
  // Empty while Auto-Scroll is off; otherwise the mode it was started in.
  std::optional<shortcuts::AutoScrollMode> autoscroll;
  std::optional<shortcuts::InkArmed> ink;
  // Three states for scroll_auto_off: empty when there is no scrolling capture, true while it
  // scrolls by itself, false when it exists but is still.
  std::optional<bool> scroll_auto;  // none: no scrolling capture
  // Each hook appends what it did, in order; calls() drains the list.
  std::vector<std::string> calls;

  // The caller must already hold mutex.
  void note(std::string call) { calls.push_back(std::move(call)); }
};

// Starts a TestApp listening on an IPC socket in a temporary directory, talks to it as the
// Settings page would, and replaces the Bindings' neighbour hooks with fakes that record into
// tools_.
class Shortcuts : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ and socket_ exist before options() reads
  // socket_ for app_, and the app is listening before client_ connects.
  Shortcuts() : app_(options()), client_(socket_) {}

  TestApp::Options options() {
    TestApp::Options o;
    o.ipc_path = socket_;
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(client_.connected());
    // The hooks are set on the app's main thread through on_main, not from the test thread.
    app_.on_main([this] {
      auto& n = bindings().neighbours;
      // Reports the fake's current mode so the bindings can tell whether a release should end
      // Auto-Scroll.
      n.autoscroll_mode = [this](host::App&) {
        std::lock_guard lock(tools_.mutex);
        return tools_.autoscroll;
      };
      n.autoscroll_start = [this](host::App&, shortcuts::AutoScrollMode mode) {
        std::lock_guard lock(tools_.mutex);
        tools_.autoscroll = mode;
        tools_.note(mode == shortcuts::AutoScrollMode::Hold ? "scroll hold" : "scroll toggle");
      };
      n.autoscroll_stop = [this](host::App&) {
        std::lock_guard lock(tools_.mutex);
        // Nothing is noted when Auto-Scroll is already off, so a call that stops nothing leaves
        // calls empty; "a release ends nothing" depends on this.
        if (tools_.autoscroll) tools_.note("scroll stop");
        tools_.autoscroll.reset();
      };
      n.ink_armed = [this](host::App&) {
        std::lock_guard lock(tools_.mutex);
        return tools_.ink;
      };
      n.ink_arm = [this](host::App&, shortcuts::InkTool tool, shortcuts::InkPress press) {
        std::lock_guard lock(tools_.mutex);
        tools_.ink = shortcuts::InkArmed{tool, press};
        tools_.note(
            fmt::format("arm {} {}", static_cast<int>(tool), press == shortcuts::InkPress::Held ? "held" : "sticky"));
      };
      n.ink_disarm = [this](host::App&) {
        std::lock_guard lock(tools_.mutex);
        // As with autoscroll_stop, disarming idle ink notes nothing.
        if (tools_.ink) tools_.note("disarm");
        tools_.ink.reset();
      };
      // Returns the state before the call and stops a capture that was scrolling by itself: true
      // becomes false, false and empty are left as they are.
      n.scroll_auto_off = [this](host::App&) {
        std::lock_guard lock(tools_.mutex);
        auto was = tools_.scroll_auto;
        if (tools_.scroll_auto) tools_.scroll_auto = false;
        return was;
      };
      // Copies the menu-bar hints each time the bindings report them.
      n.on_hints_changed = [this](const shortcuts::KeyMap& keys) {
        std::lock_guard lock(tools_.mutex);
        hints_ = keys;
      };
    });
  }

  host::App& app() { return app_.application().app(); }
  // Assumes the Bindings state was installed at start-up and dereferences it without a check.
  Bindings& bindings() { return *app().states.try_get<Bindings>(); }
  platform::VirtualGlobalShortcuts& grabs() { return app_.desktop().global_shortcuts(); }
  platform::VirtualScreenshotKeys& system_keys() { return app_.desktop().screenshot_keys(); }

  Json page(const std::string& cmd, Json args = Json::object()) {
    // Sends the request as the "settings" page; the answer holds either "ok" or "err".
    return client_.request({{"label", "settings"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto answer = page(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    // A null Json when the answer was a refusal, which the EXPECT above has already marked as a
    // failure.
    return answer.value("ok", Json());
  }
  // The sentence of a refusal.
  std::string refusal(const std::string& cmd, Json args) {
    auto answer = page(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    // Empty when the refusal carries no message.
    return answer.value("err", Json::object()).value("message", std::string());
  }
  bool key(const std::string& accelerator, bool pressed = true) {
    // Presses or releases the accelerator as the user would; the answer is true only when a
    // registered shortcut took the key, so keys nobody listens for give false.
    auto answer = client_.request({{"host", "key"}, {"accelerator", accelerator}, {"pressed", pressed}});
    return answer.value("ok", false);
  }
  // Null when no entry names the action.
  Json entry(const Json& list, const std::string& action) {
    for (const auto& e : list) {
      if (e["action"] == action) return e;
    }
    return nullptr;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(tools_.mutex);
    // exchange empties the list, so each check sees only the calls since the previous one.
    return std::exchange(tools_.calls, {});
  }
  Json stored(const std::string& key) {
    auto store = app().states.try_get<services::Store>();
    auto text = services::store_get_json(*store, std::vector<std::string>{key});
    // Null when the key is absent or its text is not valid JSON.
    return text ? core::parse_json(*text).value_or(Json()).value(key, Json()) : Json();
  }
  // Loads the bindings again from the store, as a new start would.
  void reload() {
    app_.on_main([this] {
      // Suspending first lets go of the current grabs; keys is then cleared under its lock, and
      // shortcuts_init reads the store again and registers what it finds, as the later key()
      // checks show.
      shortcuts::shortcuts_set_suspended(app(), true);
      {
        std::lock_guard lock(bindings().keys_mutex);
        bindings().keys.clear();
      }
      shortcuts::shortcuts_init(app());
    });
  }
  void store(const Json& value) {
    // Replaces the whole stored kestrovia_shortcuts value through the settings page's store_set;
    // nothing changes in the bindings until reload().
    auto body = Json{{"kestrovia_shortcuts", value}}.dump();
    auto r = app_.call_raw("settings", "store_set", body, {{"content-type", "application/json"}});
    ASSERT_TRUE(r.ok) << r.error_text();
  }
  template <class Pred>
  bool eventually(Pred pred) {
    return kestrovia::testing::eventually(std::move(pred));
  }
  std::string worker_url() {
    auto w = app_.window("worker");
    // Empty when no worker window is open.
    return w ? w->url : "";
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  TestApp app_;
  IpcClient client_;
  Tools tools_;
  // Written by on_hints_changed; read under tools_.mutex.
  shortcuts::KeyMap hints_;
};

TEST_F(Shortcuts, StartUpRegistersTheDefaults) {
  auto list = ok("shortcuts_list");
  ASSERT_EQ(list.size(), 12u);
  // systemKeys shows the desktop's own screenshot keys for the action; "via" tells that screen
  // currently fires through its keys.
  EXPECT_EQ(entry(list, "screen"), core::parse_json(R"({"action":"screen","whileRecording":false,)"
                                                    R"("keys":["⌃","⌥","⌘","S"],"defaultKeys":["⌃","⌥","⌘","S"],)"
                                                    R"("isDefault":true,"registered":true,"systemKeys":["⇧","⌘","3"],"via":"keys"})")
                                       .value());
  for (const auto& e : list) {
    EXPECT_TRUE(e["isDefault"].get<bool>()) << e.dump();
    EXPECT_TRUE(e["registered"].get<bool>()) << e.dump();
    // Only screen, area and all have desktop screenshot keys.
    bool has_system = e["action"] == "screen" || e["action"] == "area" || e["action"] == "all";
    EXPECT_EQ(e["systemKeys"].empty(), !has_system) << e.dump();
  }
  // Outside a recording only the eight always-on actions stay registered.
  EXPECT_EQ(app_.host().global_shortcuts().size(), 8u);
  // Ctrl+Shift+KeyA is draw_pen's default, one of the recording-only keys, so outside a recording
  // no grab hears it.
  EXPECT_FALSE(key("Ctrl+Shift+KeyA"));
  // The menu-bar hints follow the load.
  reload();
  std::lock_guard lock(tools_.mutex);
  EXPECT_EQ(hints_.size(), 12u);
  EXPECT_EQ(hints_["recorder"], "Ctrl+Shift+Cmd+KeyR");
}

TEST_F(Shortcuts, StoredBindingsAreCheckedAtStartUp) {
  // Ctrl+Shift+KeyC is draw_ellipse's default; marking it taken makes its registration fail at the
  // next load.
  grabs().set_taken_elsewhere(*platform::parse_accelerator("Ctrl+Shift+KeyC"), true);
  // Null unbinds draw_pen, the lower-case text for screen is made canonical, Cmd+Space is refused
  // so area falls back, and the unknown "nope" is ignored.
  store({{"draw_pen", nullptr}, {"screen", "cmd+shift+keya"}, {"area", "Cmd+Space"}, {"nope", "Ctrl+KeyQ"}});
  reload();
  auto list = ok("shortcuts_list");
  auto pen = entry(list, "draw_pen");
  EXPECT_EQ(pen["keys"], Json::array());
  EXPECT_FALSE(pen["isDefault"].get<bool>());
  EXPECT_FALSE(pen["registered"].get<bool>());
  EXPECT_EQ(entry(list, "screen")["keys"], Json({"⇧", "⌘", "A"}));
  EXPECT_TRUE(key("Shift+Cmd+KeyA"));
  EXPECT_TRUE(entry(list, "area")["isDefault"].get<bool>()) << "a refused binding falls back to the defaults";
  // It keeps its default keys but is not registered, since the grab was refused.
  EXPECT_FALSE(entry(list, "draw_ellipse")["registered"].get<bool>()) << "another program holds its keys";

  // A function key past any number the parser can hold is refused like any other key it cannot listen for.
  store({{"screen", "Ctrl+F2147483648"}, {"studio", "F99999999999"}});
  // Both texts are refused at load, so screen and studio keep their defaults.
  reload();
  list = ok("shortcuts_list");
  EXPECT_TRUE(entry(list, "screen")["isDefault"].get<bool>());
  EXPECT_TRUE(entry(list, "studio")["isDefault"].get<bool>());
  EXPECT_FALSE(key("Ctrl+F99999999999"));

  // A stored value that is not an object, or an entry that is neither text nor null, leaves every
  // action on its defaults.
  for (Json shape : {Json::array({"screen"}), Json{{"screen", 5}}}) {
    store(shape);
    reload();
    for (const auto& e : ok("shortcuts_list")) EXPECT_TRUE(e["isDefault"].get<bool>()) << shape.dump();
  }
}

TEST_F(Shortcuts, AStoredValueThatRepeatsKeysLeavesTheLaterActionUnbound) {
  // Edited by hand: `window` repeats screen's default keys, `recorder` the keys of `area` written in another
  // order, `draw_rect` the default keys of `studio`.
  store({{"window", "Ctrl+Alt+Cmd+KeyS"},
         {"area", "cmd+shift+keyx"},
         {"recorder", "Shift+Cmd+KeyX"},
         {"draw_rect", "Ctrl+Alt+Cmd+KeyO"}});
  {
    // LogLines counts the log lines written while it lives, so only this reload's warnings are
    // counted.
    LogLines log;
    reload();
    EXPECT_EQ(log.count_line("[kestrovia_lib::shortcuts][WARN] shortcut Ctrl+Alt+Cmd+KeyS of window left unbound: "
                             "it is already the shortcut for screen"),
              1u);
  }
  auto list = ok("shortcuts_list");
  // screen keeps its default and window, which repeated it, loses its keys; studio keeps
  // Ctrl+Alt+Cmd+KeyO while draw_rect is left unbound.
  EXPECT_TRUE(entry(list, "screen")["isDefault"].get<bool>());
  EXPECT_EQ(entry(list, "window")["keys"], Json::array());
  // area's lower-case text is made canonical and kept; recorder, repeating it in another order, is
  // left unbound.
  EXPECT_EQ(entry(list, "area")["keys"], Json({"⇧", "⌘", "X"}));
  EXPECT_EQ(entry(list, "recorder")["keys"], Json::array());
  EXPECT_TRUE(entry(list, "studio")["isDefault"].get<bool>());
  EXPECT_EQ(entry(list, "draw_rect")["keys"], Json::array());
  EXPECT_FALSE(entry(list, "draw_rect")["registered"].get<bool>());

  // Binding `window` now takes nothing from `screen`, whose keys go on working.
  ok("shortcuts_set", {{"action", "window"}, {"accelerator", "Ctrl+Alt+Cmd+KeyZ"}});
  // screen's default still fires and opens the worker for screen.
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyS"));
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=screen");
}

TEST_F(Shortcuts, AnActionKeyOpensTheWorkerOnceWhileItRuns) {
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyS"));
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=screen");
  // The worker is still busy with the first capture: a second key neither opens nor redirects it.
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyA"));
  // The release is taken by the grab too, but sends nothing on to the worker.
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyS", false));
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=screen");
  // Closing the worker lets the next action open a fresh one.
  ASSERT_TRUE(app_.host().destroy("worker"));

  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyR"));
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=record") << "no recording runs";
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyP")) << "pause without a recording does nothing";
  // Ctrl+Alt+Cmd+KeyO is studio's default; it opens the studio window, not the worker.
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyO"));
  EXPECT_TRUE(app_.window("studio"));
  ASSERT_TRUE(app_.host().destroy("worker"));

  // During the countdown the record key cancels the start instead of opening the worker.
  auto capture = app().states.try_get<capture::CaptureState>();
  // A PendingStart in the capture state stands for a running countdown; its cancel flag is copied
  // before the move so the test can still read it.
  capture::PendingStart pending;
  auto cancel = pending.cancel;
  capture->pending.put(std::move(pending));
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyR"));
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(app_.window("worker"));
  // Removing the pending start leaves the capture state as it was for later checks.
  capture->pending.take();

  // The menu-bar item's ids reach the page's address escaped.
  app_.on_main([this] { shortcuts::shortcut_run_action(app(), "a b&c=d#e"); });
  // Each reserved character is percent-encoded: space %20, & %26, = %3D, # %23.
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=a%20b%26c%3Dd%23e");
}

TEST_F(Shortcuts, SuspendedUntilTheSettingsWindowCloses) {
  // A successful suspend answers ok with null; every grab is then let go.
  EXPECT_EQ(ok("shortcuts_suspend", {{"suspended", true}}), nullptr);
  EXPECT_FALSE(key("Ctrl+Alt+Cmd+KeyS"));
  EXPECT_TRUE(app_.host().global_shortcuts().empty());
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  ASSERT_TRUE(app_.host().destroy("settings"));
  // The suspension is lifted asynchronously once the settings window is gone, so the eight
  // always-on grabs are awaited.
  EXPECT_TRUE(eventually([&] { return app_.host().global_shortcuts().size() == 8u; }));
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyS"));
}

TEST_F(Shortcuts, SettingAShortcut) {
  // Modifiers may come in any order and after the key; the stored text is canonical.
  auto list = ok("shortcuts_set", {{"action", "window"}, {"accelerator", "k+cmd+alt+ctrl"}});
  EXPECT_EQ(entry(list, "window")["keys"], Json({"⌃", "⌥", "⌘", "K"}));
  // Only the changed action is stored; the defaults are not written out.
  EXPECT_EQ(stored("kestrovia_shortcuts"), Json({{"window", "Ctrl+Alt+Cmd+KeyK"}}));
  // Ctrl+Alt+Cmd+KeyW is window's default.
  EXPECT_FALSE(key("Ctrl+Alt+Cmd+KeyW")) << "the old keys are let go";
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyK"));
  {
    std::lock_guard lock(tools_.mutex);
    EXPECT_EQ(hints_["window"], "Ctrl+Alt+Cmd+KeyK");
  }

  struct Refusal {
    Json args;
    std::string sentence;
  };
  // Refusals cover an unknown action, no key, only Shift as a modifier, combinations the desktop
  // keeps, keys another action holds (named by its label) and keys the grab parser cannot take,
  // such as a lower-case "space" that keys_parse itself accepts.
  const Refusal refusals[] = {
      {{{"action", "Screen"}, {"accelerator", "x"}}, "no shortcut is called \"Screen\""},
      {{{"action", "window"}, {"accelerator", ""}}, "Add a key to the modifiers."},
      {{{"action", "window"}, {"accelerator", "Shift+KeyA"}},
       "Use at least one of ⌃, ⌥ or ⌘ — without them it would take the key from every app."},
      {{{"action", "window"}, {"accelerator", "Shift+Space"}},
       "Use at least one of ⌃, ⌥ or ⌘ — without them it would take the key from every app."},
      {{{"action", "window"}, {"accelerator", "Cmd+Space"}}, "⌘Space belongs to macOS. It opens Spotlight."},
      {{{"action", "window"}, {"accelerator", "Cmd+Shift+Tab"}}, "⇧⌘⇥ belongs to macOS. It switches apps."},
      {{{"action", "window"}, {"accelerator", "Ctrl+Alt+Cmd+KeyS"}},
       "⌃⌥⌘S is already the shortcut for Capture a Screen."},
      {{{"action", "window"}, {"accelerator", "Ctrl+Shift+KeyA"}},
       "⌃⇧A is already the shortcut for Draw with the Pen."},
      {{{"action", "window"}, {"accelerator", "Ctrl+Wobble"}}, "Wobble is not a key Kestrovia can listen for."},
      {{{"action", "window"}, {"accelerator", "Ctrl+space"}}, "space is not a key Kestrovia can listen for."},
      {{{"action", "studio"}, {"accelerator", "F99999999999"}}, "F99999999999 is not a key Kestrovia can listen for."},
  };
  // None of these refusals changes window's binding, as the later checks on Ctrl+Alt+Cmd+KeyK
  // show.
  for (const auto& r : refusals) EXPECT_EQ(refusal("shortcuts_set", r.args), r.sentence) << r.args.dump();

  // Keys another program holds: the old keys work again and nothing is stored.
  LogLines log;
  // With the grab refused, registration fails after the old keys were let go; they are registered
  // again and the store is left untouched.
  grabs().set_taken_elsewhere(*platform::parse_accelerator("Ctrl+Alt+Cmd+KeyJ"), true);
  EXPECT_EQ(refusal("shortcuts_set", {{"action", "window"}, {"accelerator", "Ctrl+Alt+Cmd+KeyJ"}}),
            "Another app is using ⌃⌥⌘J. Choose a different combination.");
  EXPECT_EQ(log.count_line("[kestrovia_lib::shortcuts][WARN] shortcut Ctrl+Alt+Cmd+KeyJ not registered: taken by "
                           "another program"),
            1u);
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyK"));
  EXPECT_EQ(stored("kestrovia_shortcuts"), Json({{"window", "Ctrl+Alt+Cmd+KeyK"}}));

  // Function keys need no modifier; null removes a binding; the same binding again writes nothing.
  list = ok("shortcuts_set", {{"action", "studio"}, {"accelerator", "F5"}});
  // Function keys skip the rule that needs ⌃, ⌥ or ⌘.
  EXPECT_EQ(entry(list, "studio")["keys"], Json({"F5"}));
  list = ok("shortcuts_set", {{"action", "pause"}});
  // A missing accelerator counts as null and unbinds the action.
  EXPECT_EQ(entry(list, "pause")["keys"], Json::array());
  EXPECT_FALSE(key("Ctrl+Alt+Cmd+KeyP"));
  // An unbound action is stored as null, so a reload keeps it unbound instead of falling back to
  // its default.
  EXPECT_EQ(stored("kestrovia_shortcuts"),
            Json({{"window", "Ctrl+Alt+Cmd+KeyK"}, {"pause", nullptr}, {"studio", "F5"}}));
}

TEST_F(Shortcuts, ResettingPutsDisplacedActionsBack) {
  // screen moves to X and area takes screen's old default S.
  ok("shortcuts_set", {{"action", "screen"}, {"accelerator", "Ctrl+Alt+Cmd+KeyX"}});
  ok("shortcuts_set", {{"action", "area"}, {"accelerator", "Ctrl+Alt+Cmd+KeyS"}});
  // Resetting screen to S collides with area, so area goes back to its own default,
  // Ctrl+Alt+Cmd+KeyA, and X is let go.
  auto list = ok("shortcuts_reset", {{"action", "screen"}});
  EXPECT_TRUE(entry(list, "screen")["isDefault"].get<bool>());
  EXPECT_TRUE(entry(list, "area")["isDefault"].get<bool>()) << "area held screen's keys and goes back to its own";
  EXPECT_TRUE(key("Ctrl+Alt+Cmd+KeyA"));
  EXPECT_FALSE(key("Ctrl+Alt+Cmd+KeyX"));

  ok("shortcuts_set", {{"action", "record"}});
  EXPECT_EQ(refusal("shortcuts_reset", {{"action", "everything"}}), "no shortcut is called \"everything\"");
  // A null action resets every action; the store is left as an empty object and the eight
  // always-on grabs are registered again.
  list = ok("shortcuts_reset", {{"action", nullptr}});
  for (const auto& e : list) EXPECT_TRUE(e["isDefault"].get<bool>()) << e.dump();
  EXPECT_EQ(stored("kestrovia_shortcuts"), Json::object());
  EXPECT_EQ(app_.host().global_shortcuts().size(), 8u);
}

TEST_F(Shortcuts, WhileRecordingKeysFollowPressAndRelease) {
  // What the drawing layers do when a recording starts: the four keys become live.
  app_.on_main([this] {
    {
      // The recording flag is set under live_mutex and the four recording-only actions are
      // registered under keys_mutex; an empty result from shortcut_register means it succeeded.
      std::lock_guard lock(bindings().live_mutex);
      bindings().recording = true;
    }
    std::lock_guard lock(bindings().keys_mutex);
    for (const char* id : {"auto_scroll", "draw_pen", "draw_ellipse", "draw_rect"}) {
      ASSERT_FALSE(shortcuts::shortcut_register(app(), bindings(), id, *bindings().keys[id]));
    }
  });
  const char* pen = "Ctrl+Shift+KeyA";
  const char* ellipse = "Ctrl+Shift+KeyC";
  EXPECT_TRUE(key(pen));
  EXPECT_TRUE(key(pen)) << "a repeat";
  EXPECT_TRUE(key(pen, false));
  // A held key arms the pen (tool 0) on press; the repeated press arms nothing more and the
  // release disarms.
  EXPECT_EQ(calls(), (std::vector<std::string>{"arm 0 held", "disarm"}));

  EXPECT_TRUE(key(pen));
  EXPECT_TRUE(key(ellipse));
  EXPECT_TRUE(key(pen, false)) << "the pen is no longer what is held";
  EXPECT_TRUE(key(ellipse, false));
  // Pressing the ellipse (tool 1) while the pen is held re-arms; the pen's release does nothing
  // because the ellipse is now held, and the ellipse's release disarms.
  EXPECT_EQ(calls(), (std::vector<std::string>{"arm 0 held", "arm 1 held", "disarm"}));

  // From the menu the pen is sticky; its key then ends drawing.
  app_.on_main([this] { shortcuts::shortcut_run_action(app(), "draw_pen"); });
  // Armed from the menu, the pen is sticky: the key press disarms and the release adds nothing.
  EXPECT_TRUE(key(pen));
  EXPECT_TRUE(key(pen, false));
  EXPECT_EQ(calls(), (std::vector<std::string>{"arm 0 sticky", "disarm"}));

  const char* scroll = "Ctrl+Shift+KeyS";
  EXPECT_TRUE(key(scroll));
  EXPECT_TRUE(key(scroll));
  EXPECT_TRUE(key(scroll, false));
  app_.on_main([this] { shortcuts::shortcut_run_action(app(), "auto_scroll"); });
  EXPECT_TRUE(key(scroll, false)) << "a toggled Auto-Scroll ignores the release";
  EXPECT_TRUE(key(scroll));
  // A press starts Auto-Scroll in Hold mode, the repeat adds nothing and the release stops it;
  // started from the menu it toggles, ignores the release, and the next press stops it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"scroll hold", "scroll stop", "scroll toggle", "scroll stop"}));
}

TEST_F(Shortcuts, EscapeIsSharedByItsHolders) {
  auto escape_held = [&] {
    auto held = app_.host().global_shortcuts();
    return std::find(held.begin(), held.end(), "Escape") != held.end();
  };
  ASSERT_TRUE(app_.open("settings", "settings").ok);  // a page to hear the events
  auto& a = app();
  // Holders are bit flags; Escape stays grabbed while any holder has claimed it.
  shortcuts::escape_hold(a, shortcuts::kEscapeAutoScroll);
  shortcuts::escape_hold(a, shortcuts::kEscapeScrollCapture);
  EXPECT_TRUE(escape_held());
  shortcuts::escape_release(a, shortcuts::kEscapeAutoScroll);
  EXPECT_TRUE(escape_held());
  shortcuts::escape_release(a, shortcuts::kEscapeDrawing);
  EXPECT_TRUE(escape_held()) << "a holder that does not hold changes nothing";
  shortcuts::escape_release(a, shortcuts::kEscapeScrollCapture);
  EXPECT_FALSE(escape_held());
  shortcuts::escape_hold(a, shortcuts::kEscapeDrawing);
  shortcuts::escape_hold(a, shortcuts::kEscapeDrawing);
  shortcuts::escape_release(a, shortcuts::kEscapeDrawing);
  EXPECT_FALSE(escape_held()) << "claims are not counted";

  // One press ends drawing and Auto-Scroll; a capture scrolling by itself stops scrolling first.
  shortcuts::escape_hold(a, shortcuts::kEscapeDrawing | shortcuts::kEscapeAutoScroll);
  {
    // Sticky ink, toggled Auto-Scroll and a capture scrolling by itself are set up together so one
    // Escape press can be traced through all three.
    std::lock_guard lock(tools_.mutex);
    tools_.ink = shortcuts::InkArmed{shortcuts::InkTool::Pen, shortcuts::InkPress::Sticky};
    tools_.autoscroll = shortcuts::AutoScrollMode::Toggle;
    tools_.scroll_auto = true;
  }
  EXPECT_TRUE(key("Escape", false));
  EXPECT_TRUE(calls().empty()) << "a release ends nothing";
  EXPECT_TRUE(key("Escape"));
  // The first press stops Auto-Scroll and disarms ink, and scroll_auto_off switches the capture's
  // own scrolling off; no event reaches the page yet.
  EXPECT_EQ(calls(), (std::vector<std::string>{"scroll stop", "disarm"}));
  EXPECT_TRUE(app_.events("settings").empty());
  EXPECT_TRUE(key("Escape"));
  EXPECT_TRUE(app_.wait_for_event("settings", "scroll://escape"));
  {
    std::lock_guard lock(tools_.mutex);
    tools_.scroll_auto.reset();
  }
  EXPECT_TRUE(key("Escape"));
  // With scroll_auto empty, a press sends nothing, and the event count stays at one.
  EXPECT_EQ(app_.events("settings").size(), 1u) << "no scrolling capture: nothing to tell";

  // The countdown takes Escape for itself while it counts, and gives the holders their key back.
  std::atomic<int> cancels = 0;
  // While the countdown holds Escape, a press only runs its cancel callback; armed ink is left
  // alone.
  shortcuts::escape_hold_countdown(a, [&] { ++cancels; });
  {
    std::lock_guard lock(tools_.mutex);
    tools_.ink = shortcuts::InkArmed{shortcuts::InkTool::Pen, shortcuts::InkPress::Sticky};
  }
  EXPECT_TRUE(key("Escape"));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(calls().empty());
  shortcuts::escape_release_countdown(a);
  EXPECT_TRUE(escape_held()) << "the holders still hold it";
  // After the countdown lets go, Escape reaches the drawing holder again and disarms the ink.
  EXPECT_TRUE(key("Escape"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"disarm"}));
  // Releasing with both bits drops both holders at once, and the grab goes.
  shortcuts::escape_release(a, shortcuts::kEscapeDrawing | shortcuts::kEscapeAutoScroll);
  EXPECT_FALSE(escape_held());
}

TEST_F(Shortcuts, TheDesktopScreenshotKeysGoOverAndComeBack) {
  // The refusal is kept while the desktop still uses ⇧⌘3.
  const std::string refused =
      "macOS still uses ⇧⌘3 — it saves a picture of the screen. To use it here, turn it off "
      "in System Settings → Keyboard → Keyboard Shortcuts → Screenshots.";
  EXPECT_EQ(refusal("shortcuts_set", {{"action", "window"}, {"accelerator", "Shift+Cmd+Digit3"}}), refused);
  system_keys().set_unreadable(true);
  // Even with "28" marked off, settings that cannot be read still produce the refusal.
  system_keys().set("28", false);
  EXPECT_EQ(refusal("shortcuts_set", {{"action", "window"}, {"accelerator", "Shift+Cmd+Digit3"}}), refused)
      << "settings that cannot be read count as on";
  system_keys().set_unreadable(false);
  system_keys().set("28", true);
  ok("shortcuts_set", {{"action", "window"}, {"accelerator", "Ctrl+Shift+Cmd+Digit5"}});

  // Taking over the desktop's screenshot keys binds screen to ⇧⌘3 and all to ⇧⌘5, switches off
  // "28", "30" and "184", leaves "29" on, and records the switched-off ids in
  // kestrovia_macos_keys_taken.
  auto answer = ok("shortcuts_use_system_keys");
  EXPECT_EQ(answer["applied"], true);
  EXPECT_EQ(answer["heldElsewhere"], Json::array());
  EXPECT_EQ(entry(answer["shortcuts"], "screen")["keys"], Json({"⇧", "⌘", "3"}));
  EXPECT_EQ(entry(answer["shortcuts"], "all")["keys"], Json({"⇧", "⌘", "5"}));
  for (const char* id : {"28", "30", "184"}) EXPECT_EQ(system_keys().enabled(id), false) << id;
  EXPECT_EQ(system_keys().enabled("29"), true);
  EXPECT_EQ(stored("kestrovia_macos_keys_taken"), Json({"28", "30", "184"}));
  EXPECT_TRUE(key("Shift+Cmd+Digit4"));
  // The key press reaches the worker asynchronously, so the window is awaited before its address
  // is read.
  EXPECT_TRUE(eventually([&] { return app_.window("worker").has_value(); }));
  EXPECT_EQ(worker_url(), "kestrovia://localhost/windows/worker.html?action=area");

  // Again: nothing left to take.
  int writes = system_keys().writes();
  // A second take-over finds nothing left on and writes nothing to the desktop's settings.
  answer = ok("shortcuts_use_system_keys");
  EXPECT_EQ(answer["applied"], true);
  EXPECT_EQ(answer["heldElsewhere"], Json::array());
  EXPECT_EQ(system_keys().writes(), writes);

  // Moving `screen` away gives "28" back; a failed give-back keeps the key in the record for the next try.
  system_keys().set_write_failure("the desktop said no");
  // The give-back runs asynchronously and fails here, so the warning is awaited and the record
  // keeps "28" for the next try.
  LogLines log;
  ok("shortcuts_set", {{"action", "screen"}, {"accelerator", "Ctrl+Alt+Cmd+KeyX"}});
  EXPECT_TRUE(eventually([&] {
    return log.count_line(
               "[kestrovia_lib::shortcuts][WARN] system screenshot keys [\"28\"] "
               "not given back: macOS's keyboard shortcuts could not be written: "
               "the desktop said no") == 1u;
  }));
  EXPECT_EQ(stored("kestrovia_macos_keys_taken"), Json({"28", "30", "184"}));
  system_keys().set_write_failure(std::nullopt);
  // Any later change retries the give-back; this time it succeeds, so "28" leaves the record and
  // is switched on, while "30" stays taken.
  ok("shortcuts_set", {{"action", "studio"}, {"accelerator", "Ctrl+Alt+Cmd+KeyY"}});
  EXPECT_TRUE(eventually([&] { return stored("kestrovia_macos_keys_taken") == Json({"30", "184"}); }));
  EXPECT_EQ(system_keys().enabled("28"), true);
  EXPECT_EQ(system_keys().enabled("30"), false);

  ok("shortcuts_reset", {{"action", nullptr}});
  // Resetting everything gives back every recorded key and empties the record.
  EXPECT_TRUE(eventually([&] { return stored("kestrovia_macos_keys_taken") == Json::array(); }));
  for (const char* id : {"28", "30", "184"}) EXPECT_EQ(system_keys().enabled(id), true) << id;
}

TEST_F(Shortcuts, AKeyAnotherProgramHoldsGoesBackToTheDesktop) {
  grabs().set_taken_elsewhere(*platform::parse_accelerator("Shift+Cmd+Digit4"), true);
  system_keys().set("184", false);  // switched off by the user: never recorded, never switched on
  system_keys().set_applies_now(false);
  // ⇧⌘4 is held by another program, so area stays on its default and is listed under
  // heldElsewhere; with set_applies_now(false) as well, applied comes back false.
  auto answer = ok("shortcuts_use_system_keys");
  EXPECT_EQ(answer["applied"], false);
  EXPECT_EQ(answer["heldElsewhere"], Json({"⇧⌘4"}));
  EXPECT_TRUE(entry(answer["shortcuts"], "area")["isDefault"].get<bool>());
  EXPECT_EQ(system_keys().enabled("30"), true);
  // "30" stays on and only "28" is recorded; "184", switched off by the user, is neither recorded
  // nor switched on at reset.
  EXPECT_EQ(stored("kestrovia_macos_keys_taken"), Json({"28"}));

  ok("shortcuts_reset", {{"action", nullptr}});
  EXPECT_TRUE(eventually([&] { return stored("kestrovia_macos_keys_taken") == Json::array(); }));
  EXPECT_EQ(system_keys().enabled("28"), true);
  EXPECT_EQ(system_keys().enabled("184"), false);
}

TEST_F(Shortcuts, FailuresOfTheTakeOverLeaveEverythingAsItWas) {
  system_keys().set_write_failure("read-only");
  // When the take-over cannot write, it is refused with the write error, every binding stays at
  // its default and no record is written.
  EXPECT_EQ(refusal("shortcuts_use_system_keys", Json::object()),
            "macOS's keyboard shortcuts could not be written: read-only");
  for (const auto& e : ok("shortcuts_list")) EXPECT_TRUE(e["isDefault"].get<bool>()) << e.dump();
  EXPECT_EQ(stored("kestrovia_macos_keys_taken"), nullptr);
}

// On the Linux desktop the refusals name its own things and read the keys as the names printed on them.
TEST_F(Shortcuts, OnTheLinuxDesktopRefusalsNameItsOwnThings) {
  // The desktop words apply only while linux_words is in scope; keys are then named as Ctrl, Alt,
  // Shift, Super and Esc, joined with "+".
  platform::ScopedDesktopWords linux_words(platform::kLinuxDesktopWords);
  grabs().set_taken_elsewhere(*platform::parse_accelerator("Ctrl+Alt+Cmd+KeyJ"), true);
  struct Refusal {
    std::string keys;
    std::string sentence;
  };
  const Refusal refusals[] = {
      {"Shift+KeyA", "Use at least one of Ctrl, Alt or Super — without them it would take the key from every app."},
      {"Cmd+Space", "Super+Space belongs to the desktop. It opens the desktop's search."},
      {"Alt+Cmd+Space", "Alt+Super+Space belongs to the desktop. It opens a search in the file manager."},
      {"Cmd+Shift+Tab", "Shift+Super+Tab belongs to the desktop. It switches apps."},
      {"Alt+Cmd+Escape", "Alt+Super+Esc belongs to the desktop. It opens Force Quit."},
      {"Shift+Cmd+Digit3",
       "The desktop still uses Shift+Super+3 — it saves a picture of the screen. To use it here, turn it off in "
       "Settings → Keyboard → View and Customize Shortcuts → Screenshots."},
      {"Ctrl+Alt+Cmd+KeyS", "Ctrl+Alt+Super+S is already the shortcut for Capture a Screen."},
      {"Ctrl+Alt+Cmd+KeyJ", "Another app is using Ctrl+Alt+Super+J. Choose a different combination."},
  };
  for (const auto& r : refusals) {
    auto sentence = refusal("shortcuts_set", {{"action", "window"}, {"accelerator", r.keys}});
    EXPECT_EQ(sentence, r.sentence) << r.keys;
    // Every Linux sentence is checked free of the other desktop's words and of the modifier
    // glyphs.
    for (std::string_view other : {"macOS", "Mac", "Finder", "Spotlight", "System Settings", "⌘", "⌃", "⌥", "⇧", "⇥"}) {
      EXPECT_EQ(sentence.find(other), std::string::npos) << other << " in: " << sentence;
    }
  }
  // The pages still get the glyphs: they name the keys themselves.
  EXPECT_EQ(entry(ok("shortcuts_list"), "screen")["keys"], Json({"⌃", "⌥", "⌘", "S"}));
}

}  // namespace
}  // namespace kestrovia::testing
