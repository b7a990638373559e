// The menu-bar item over the IPC socket: its menu at start, the recording states in any order of
// arrival, the key hints, the items' actions, the upload items, and the tray panel's place.

#include "shell/tray.h"

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_state.h"
#include "host/app_process.h"
#include "page_api/flags.h"
#include "shell/shell_support.h"

namespace kestrovia::shell {
namespace {

using testing::eventually;
using S = TrayRecordingState;

// The desktop's input, counting how often the application has looked at the pointer.
class CountedPointer : public platform::Input {
 public:
  // Counts each lookup, then answers with the wrapped input, so the follower's polls can be
  // counted.
  std::optional<platform::PointF> pointer_location() override {
    ++looks;
    return inner->pointer_location();
  }
  bool input_monitoring_granted() override { return inner->input_monitoring_granted(); }
  core::Result<std::unique_ptr<platform::EventTap>> listen(
      bool keys, std::function<void(const platform::InputEvent&)> on_event) override {
    return inner->listen(keys, std::move(on_event));
  }
  bool post_wheel(std::int32_t points, const std::optional<platform::WheelToWindow>& to) override {
    return inner->post_wheel(points, to);
  }
  bool move_pointer(platform::PointF to) override { return inner->move_pointer(to); }
  std::optional<platform::Modifiers> modifiers() override { return inner->modifiers(); }
  bool may_synthesise(bool prompt) override { return inner->may_synthesise(prompt); }
  // The platform's own input, set by platform_setup before the app can use it.
  std::shared_ptr<platform::Input> inner;
  // Atomic, because the panel follower thread increments it while the test reads it.
  std::atomic<int> looks{0};
};

class Tray : public ::testing::Test {
 protected:
  // Members are built in declaration order, so pointer_ and socket_ exist before app_ uses
  // options(). client_ connects only after app_ is listening on the socket.
  Tray() : app_(options()), client_(socket_) {}

  // Puts the IPC socket in the temp dir, and swaps the platform's input for the counting wrapper
  // around it.
  testing::TestApp::Options options() {
    testing::TestApp::Options o;
    o.ipc_path = socket_;
    o.platform_setup = [this](platform::Platform& p) {
      pointer_->inner = p.input;
      p.input = pointer_;
    };
    return o;
  }

  // Waits until the pointer has been looked at `more` times after now: the panel's follower has polled.
  bool pointer_looked_at(int more) {
    // Takes the count now, so only lookups made after the call are counted toward `more`.
    const int now = pointer_->looks;
    return eventually([&] { return pointer_->looks >= now + more; });
  }

  host::App& app() { return app_.application().app(); }
  TrayMenu& menu() { return *app().states.try_get<TrayMenu>(); }

  // Asks the host over IPC for the tray description and returns its "ok" payload.
  Json tray() { return client_.request({{"host", "tray"}})["ok"]; }
  Json choose(const std::string& item) {
    auto answer = client_.request({{"host", "tray-menu"}, {"item", item}});
    // The request id is dropped, so answers compare directly to {"ok":null} or {"err":...}.
    if (answer.is_object()) answer.erase("id");
    return answer;
  }
  // The ids of the menu's entries, in order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    Json t = tray();
    for (const auto& e : t["menu"]) out.push_back(e["id"].get<std::string>());
    return out;
  }
  Json entry(const std::string& id) {
    Json t = tray();
    for (const auto& e : t["menu"]) {
      if (e["id"] == id) return e;
    }
    // Null when no menu entry has this id.
    return nullptr;
  }

  std::shared_ptr<CountedPointer> pointer_ = std::make_shared<CountedPointer>();
  testing::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  testing::TestApp app_;
  testing::IpcClient client_;
};

// The menu while nothing records, or while saving. kRunning, used for both recording and paused,
// adds pause, tools-separator and the four tools after record.
const std::vector<std::string> kIdle = {
    "screen", "area",   "window",   "all",      "captures-separator", "record", "windows-separator",
    "home",   "studio", "recorder", "settings", "quit-separator",     "quit"};
const std::vector<std::string> kRunning = {"screen",
                                           "area",
                                           "window",
                                           "all",
                                           "captures-separator",
                                           "record",
                                           "pause",
                                           "tools-separator",
                                           "auto_scroll",
                                           "draw_pen",
                                           "draw_ellipse",
                                           "draw_rect",
                                           "windows-separator",
                                           "home",
                                           "studio",
                                           "recorder",
                                           "settings",
                                           "quit-separator",
                                           "quit"};

TEST_F(Tray, TheMenuAtStart) {
  ASSERT_TRUE(client_.connected());
  auto t = tray();
  EXPECT_EQ(t["id"], "main");
  EXPECT_EQ(t["tooltip"], "Kestrovia");
  EXPECT_EQ(t["title"], "");
  EXPECT_EQ(ids(), kIdle);
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"screen", "Capture Screen"},  {"area", "Capture Area"},      {"window", "Capture Window"},
      {"all", "All-in-One Capture"}, {"record", "Start Recording"}, {"home", "Open Kestrovia"},
      {"studio", "Open Studio"},     {"recorder", "Open Recorder"}, {"settings", "Settings\u2026"},
      {"quit", "Quit Kestrovia"}};
  for (const auto& [id, label] : labels) {
    auto e = entry(id);
    EXPECT_EQ(e["label"], label);
    EXPECT_EQ(e["enabled"], true) << id;
    EXPECT_EQ(e["kind"], "item") << id;
  }
  EXPECT_EQ(entry("settings")["accelerator"], "CmdOrCtrl+,");
  EXPECT_EQ(entry("quit")["accelerator"], "Alt+CmdOrCtrl+Q");
  EXPECT_EQ(entry("home")["accelerator"], nullptr);
  EXPECT_EQ(entry("captures-separator")["kind"], "separator");
}

// A title set while idle is hidden during recording and comes back at idle.
TEST_F(Tray, TheRecordingStatesInTheMenu) {
  tray_set_title(app(), "2 uploading");
  EXPECT_EQ(tray()["title"], "2 uploading");

  tray_show_recording_state(app(), S::Recording);
  EXPECT_EQ(ids(), kRunning);
  EXPECT_EQ(entry("record")["label"], "Stop Recording");
  EXPECT_EQ(entry("pause")["label"], "Pause Recording");
  EXPECT_EQ(tray()["tooltip"], "Kestrovia \u2014 recording");
  EXPECT_EQ(tray()["title"], "") << "no title while recording";
  for (const char* tool : {"auto_scroll", "draw_pen", "draw_ellipse", "draw_rect"}) {
    EXPECT_EQ(entry(tool)["kind"], "check");
    EXPECT_EQ(entry(tool)["enabled"], true);
    EXPECT_EQ(entry(tool)["checked"], false);
  }
  EXPECT_EQ(entry("auto_scroll")["label"], "Auto-Scroll");
  EXPECT_EQ(entry("draw_rect")["label"], "Draw Rectangle");

  // A second call with the same state inserts nothing twice.
  tray_show_recording_state(app(), S::Recording);
  EXPECT_EQ(ids(), kRunning);

  // A checked tool, then pause: the tools stay in place, disabled and unchecked; Pause says Resume.
  ASSERT_EQ(choose("draw_pen"), Json({{"ok", nullptr}}));
  // Pause keeps the tool entries, disables them and clears the pen check that was just set, so
  // choosing one is refused.
  tray_show_recording_state(app(), S::Paused);
  EXPECT_EQ(ids(), kRunning);
  EXPECT_EQ(entry("pause")["label"], "Resume Recording");
  EXPECT_EQ(tray()["tooltip"], "Kestrovia \u2014 recording paused");
  for (const char* tool : {"auto_scroll", "draw_pen", "draw_ellipse", "draw_rect"}) {
    EXPECT_EQ(entry(tool)["enabled"], false) << tool;
    EXPECT_EQ(entry(tool)["checked"], false) << tool;
  }
  EXPECT_EQ(choose("draw_pen")["err"], "the menu item draw_pen is disabled");

  tray_show_recording_state(app(), S::Recording);
  EXPECT_EQ(entry("pause")["label"], "Pause Recording");
  EXPECT_EQ(entry("draw_pen")["enabled"], true);

  // Saving returns to the idle entries, but with record disabled and relabelled.
  tray_show_recording_state(app(), S::Saving);
  EXPECT_EQ(ids(), kIdle);
  EXPECT_EQ(entry("record")["label"], "Saving Recording\u2026");
  EXPECT_EQ(entry("record")["enabled"], false);
  EXPECT_EQ(tray()["tooltip"], "Kestrovia \u2014 saving the recording");
  EXPECT_EQ(choose("record")["err"], "the menu item record is disabled");

  tray_show_recording_state(app(), S::Idle);
  EXPECT_EQ(ids(), kIdle);
  EXPECT_EQ(entry("record")["label"], "Start Recording");
  EXPECT_EQ(entry("record")["enabled"], true);
  EXPECT_EQ(tray()["tooltip"], "Kestrovia");
  EXPECT_EQ(tray()["title"], "2 uploading") << "the title comes back";
}

// The menu shows whatever the recording engine is in when the news is stored, however late or out of
// order the news of several threads arrives.
TEST_F(Tray, RacingNewsEndsOnTheEnginesState) {
  auto capture = app().states.try_get<capture::CaptureState>();
  ASSERT_TRUE(capture);
  // The hook the recording engine calls to report its state. The threads below call it directly
  // with news that may be stale.
  auto& hook = app().states.try_get<capture::RecordingEngine>()->neighbours.tray_show_recording_state;
  // A fixed seed makes the random news and the shuffle repeat from run to run.
  std::mt19937 random(7);
  const std::vector<S> all = {S::Idle, S::Recording, S::Paused, S::Saving};
  // The engine's life: idle, recording, paused, recording, saving, idle.
  auto set_engine = [&](S s) {
    // Both slots are emptied first. Then running is filled for Recording and Paused (Paused with a
    // paused_since time), or saving is filled for Saving.
    capture->saving.take();
    capture->running.take();
    if (s == S::Recording || s == S::Paused) {
      capture::RunningRecording r;
      if (s == S::Paused) r.paused_since = capture::MonotonicClock::now();
      capture->running.put(std::move(r));
    } else if (s == S::Saving) {
      capture->saving.put(capture::SavingRecording{});
    }
  };
  for (S truth : {S::Recording, S::Paused, S::Recording, S::Saving, S::Idle}) {
    set_engine(truth);
    // Stale and current news from eight threads, in a shuffled order.
    std::vector<S> news;
    for (int i = 0; i < 8; ++i) news.push_back(all[random() % all.size()]);
    std::shuffle(news.begin(), news.end(), random);
    std::vector<std::thread> threads;
    for (S s : news) threads.emplace_back([&, s] { hook(app(), s); });
    for (auto& t : threads) t.join();
    // Whatever order the news arrived in, the state read back is the engine's state set above.
    EXPECT_EQ(recording_state_now(app()), truth);
    bool running = truth == S::Recording || truth == S::Paused;
    EXPECT_EQ(ids(), running ? kRunning : kIdle) << static_cast<int>(truth);
    const char* tooltips[] = {"Kestrovia", "Kestrovia \u2014 recording", "Kestrovia \u2014 recording paused",
                              "Kestrovia \u2014 saving the recording"};
    // Indexing by static_cast<int>(truth) assumes S orders Idle, Recording, Paused and Saving as 0
    // to 3.
    EXPECT_EQ(tray()["tooltip"], tooltips[static_cast<int>(truth)]);
    if (running) {
      EXPECT_EQ(entry("pause")["label"], truth == S::Paused ? "Resume Recording" : "Pause Recording");
    }
  }
}

// Direct calls racing from several threads leave the menu matching the one state stored last.
TEST_F(Tray, RacingCallsLeaveOneConsistentMenu) {
  const std::vector<S> all = {S::Idle, S::Recording, S::Paused, S::Saving};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] { tray_show_recording_state(app(), all[(round + i) % 4]); });
    for (auto& t : threads) t.join();
    S shown;
    {
      // shown is read under status_mutex, the lock the menu keeps its state under. Entries and
      // record's enabled flag must then agree with that one state.
      std::lock_guard lock(menu().status_mutex);
      shown = menu().shown;
    }
    bool running = shown == S::Recording || shown == S::Paused;
    ASSERT_EQ(ids(), running ? kRunning : kIdle) << round;
    ASSERT_EQ(entry("record")["enabled"], shown != S::Saving) << round;
  }
}

TEST_F(Tray, KeyHintsFollowTheBindings) {
  // Key codes are shortened: KeyS becomes S, Digit3 becomes 3 and Comma becomes ",". An unknown
  // key code, or nullopt, leaves the entry with no accelerator.
  tray_show_shortcuts(app(), {{"screen", "Ctrl+Alt+Cmd+KeyS"},
                              {"area", "Shift+Cmd+Digit3"},
                              {"window", std::nullopt},
                              {"all", "Ctrl+Alt+Cmd+NumpadNoSuchKey"},
                              {"pause", "Ctrl+Shift+KeyP"},
                              {"draw_pen", "Ctrl+Shift+KeyA"},
                              {"studio", "Alt+Cmd+Comma"}});
  EXPECT_EQ(entry("screen")["accelerator"], "Ctrl+Alt+Cmd+S");
  EXPECT_EQ(entry("area")["accelerator"], "Shift+Cmd+3");
  EXPECT_EQ(entry("window")["accelerator"], nullptr) << "unbound";
  EXPECT_EQ(entry("all")["accelerator"], nullptr) << "no accelerator form";
  EXPECT_EQ(entry("studio")["accelerator"], "Alt+Cmd+,");
  EXPECT_EQ(entry("record")["accelerator"], nullptr) << "not in the map";
  // The held-back items carry their hints into the menu.
  tray_show_recording_state(app(), S::Recording);
  EXPECT_EQ(entry("pause")["accelerator"], "Ctrl+Shift+P");
  EXPECT_EQ(entry("draw_pen")["accelerator"], "Ctrl+Shift+A");
  // Rebound at once, in the menu and out of it.
  tray_show_shortcuts(app(), {{"draw_pen", "Alt+KeyQ"}});
  EXPECT_EQ(entry("draw_pen")["accelerator"], "Alt+Q");
  EXPECT_EQ(entry("screen")["accelerator"], nullptr);
}

TEST_F(Tray, ItemsRunTheirActions) {
  std::mutex mutex;
  std::vector<std::string> ran;
  bool autoscroll = false;
  std::optional<std::string> armed;
  std::vector<std::pair<std::string, std::string>> links;
  // The menu's hooks are replaced by recorders. run_action can run off the test thread, hence the
  // mutex and the eventually waits.
  menu().run_action = [&](std::string_view action) {
    std::lock_guard lock(mutex);
    ran.emplace_back(action);
  };
  menu().autoscroll_running = [&] { return autoscroll; };
  menu().ink_armed_tool = [&] { return armed; };
  menu().item_link = [&](std::string_view platform, std::string_view rest) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    links.emplace_back(platform, rest);
    return "https://www.youtube.com/" + std::string(rest);
  };
  auto ran_now = [&] {
    std::lock_guard lock(mutex);
    return ran;
  };
  for (const char* id : {"screen", "area", "window", "all", "record", "studio", "recorder"}) {
    EXPECT_EQ(choose(id), Json({{"ok", nullptr}})) << id;
  }
  EXPECT_TRUE(eventually([&] { return ran_now().size() == 7; }));
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"screen", "area", "window", "all", "record", "studio", "recorder"}));

  // The tools' marks show what really runs, not the click.
  tray_show_recording_state(app(), S::Recording);
  // The click still reaches run_action, but the check mark comes from autoscroll_running, which
  // says false.
  autoscroll = false;  // the start was refused
  choose("auto_scroll");
  EXPECT_TRUE(eventually([&] { return ran_now().size() == 8; }));
  EXPECT_TRUE(eventually([&] { return entry("auto_scroll")["checked"] == false; }));
  // Choosing draw_pen checks whatever ink_armed_tool reports, here draw_ellipse, and leaves
  // draw_pen unchecked.
  armed = "draw_ellipse";
  choose("draw_pen");
  EXPECT_TRUE(eventually([&] { return entry("draw_ellipse")["checked"] == true; }));
  EXPECT_EQ(entry("draw_pen")["checked"], false);
  // The drawing module marks the tool it arms, or clears them all.
  tray_mark_ink_tool(app(), "draw_rect");
  EXPECT_EQ(entry("draw_rect")["checked"], true);
  EXPECT_EQ(entry("draw_ellipse")["checked"], false);
  tray_mark_ink_tool(app(), std::nullopt);
  EXPECT_EQ(entry("draw_rect")["checked"], false);

  // Windows.
  choose("home");
  choose("settings");
  EXPECT_TRUE(eventually([&] { return app_.window("home") && app_.window("settings"); }));

  // Upload items go above the separator before "Open Kestrovia" and do what their ids say.
  tray_set_uploads(app(), {{"uploads-show:job-1", "“A” failed — Show"},
                           {"uploads-show:job-2", "“B” failed — Show"},
                           {"upload-open:abc", "Clip 1"}});
  auto menu_ids = ids();
  auto at = std::find(menu_ids.begin(), menu_ids.end(), "uploads-separator") - menu_ids.begin();
  // Ensures the four entries after the separator exist before they are indexed.
  ASSERT_LT(at + 4, static_cast<long>(menu_ids.size()));
  EXPECT_EQ(menu_ids[at + 1], "uploads-show:job-1");
  EXPECT_EQ(menu_ids[at + 2], "uploads-show:job-2");
  EXPECT_EQ(menu_ids[at + 3], "upload-open:abc");
  EXPECT_EQ(menu_ids[at + 4], "windows-separator");
  choose("upload-open:abc");
  EXPECT_TRUE(eventually([&] { return app_.desktop().opened_urls().size() == 1; }));
  // The stub builds the URL from the part after "upload-open:", so "abc" becomes youtube.com/abc.
  EXPECT_EQ(app_.desktop().opened_urls()[0], "https://www.youtube.com/abc") << "a bare id is a YouTube video";
  choose("uploads-show:job-2");
  EXPECT_TRUE(eventually([&] { return app_.window("studio").has_value(); }));
  EXPECT_NE(app_.window("studio")->url.find("uploads=1"), std::string::npos);
  // Unknown platforms and YouTube's scheduled posts open nothing.
  for (const char* id : {"upload-open:vimeo:1", "upload-open:youtube:scheduled:1"}) on_tray_menu_event(app(), id);
  // The hook receives the platform and the rest split at the first colon: "facebook:photo:9" gives
  // ("facebook", "photo:9").
  on_tray_menu_event(app(), "upload-open:facebook:photo:9");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1], (std::pair<std::string, std::string>{"facebook", "photo:9"}));
  }
  // Clearing the uploads removes their section, including the separator. Recording still runs, so
  // the menu matches kRunning.
  tray_set_uploads(app(), {});
  EXPECT_EQ(ids(), kRunning);

  EXPECT_EQ(choose("nothing")["err"], "no menu item with the id nothing");
  // Separators cannot be chosen as menu items.
  EXPECT_EQ(choose("windows-separator")["err"], "no menu item with the id windows-separator");
}

TEST_F(Tray, QuitEndsTheApplication) {
  // The answer may not come: quitting can close the connection first.
  auto answer = choose("quit");
  EXPECT_TRUE(answer.is_null() || answer == Json({{"ok", nullptr}})) << answer.dump();
  EXPECT_TRUE(eventually([&] { return shell_flags(app()).QUITTING.load(); }));
}

// A display at x that is 1080 high, whose work area spans its full width from work_y for
// work_height.
platform::VirtualDesktop::Display display(double x, double width, double work_y, double work_height) {
  platform::VirtualDesktop::Display d;
  d.x = x, d.y = 0, d.width = width, d.height = 1080;
  d.work_x = x, d.work_y = work_y, d.work_width = width, d.work_height = work_height;
  return d;
}

TEST_F(Tray, ThePanelKeepsToTheDisplayUnderThePointer) {
  auto& desktop = app_.desktop();
  desktop.set_displays({display(0, 1920, 25, 1055), display(1920, 1280, 0, 1080)});
  desktop.set_pointer(platform::PointF{2000, 500});
  // The pointer at x 2000 lies on the second display, which spans 1920 to 3200. That gives x =
  // 1920 + 24 = 1944 and y = 0 + 1080 - 248 - 24 = 808.
  EXPECT_EQ(tray_place(app()), (host::Position{1944, 1080 - 248 - 24}));
  desktop.set_pointer(std::nullopt);
  // With no pointer the first display is used: x = 0 + 24 = 24, and y = 25 + 1055 - 248 - 24 =
  // 808.
  EXPECT_EQ(tray_place(app()), (host::Position{24, 25 + 1055 - 248 - 24})) << "no pointer: the first display";

  // Starts following with a 5 ms poll period.
  ASSERT_TRUE(tray_follow_setup(app(), std::chrono::milliseconds(5)));
  desktop.set_pointer(platform::PointF{2000, 500});
  ASSERT_TRUE(app_.open("tray", "tray").ok);
  // The opening position is placed on the pointer's display, as tray_place computes.
  EXPECT_EQ(app_.window("tray")->position, (host::Position{1944, 808}));
  // The thread's first poll notes the display it starts on; only a crossing after that moves the panel.
  ASSERT_TRUE(pointer_looked_at(2));
  desktop.set_pointer(platform::PointF{100, 100});
  // Crossing onto the first display moves the panel to that display's x of 24.
  EXPECT_TRUE(eventually([&] { return app_.window("tray")->position == host::Position{24, 808}; }));
  // Moved by hand, it stays while the pointer stays on one display.
  ASSERT_TRUE(app_.host().user_move("tray", {300, 300}));
  desktop.set_pointer(platform::PointF{200, 200});
  // Two polls: the one under way may have read the pointer before it moved, the next sees it where it is.
  ASSERT_TRUE(pointer_looked_at(2));
  EXPECT_EQ(app_.window("tray")->position, (host::Position{300, 300}));
  // After the panel goes the thread ends; the next opening starts a new one that follows again.
  ASSERT_TRUE(app_.host().destroy("tray"));
  ASSERT_TRUE(app_.open("tray", "tray").ok);
  // Waits for the new thread to note its starting display, so the move below counts as a crossing.
  ASSERT_TRUE(pointer_looked_at(2));
  desktop.set_pointer(platform::PointF{2500, 100});
  EXPECT_TRUE(eventually([&] { return app_.window("tray")->position == host::Position{1944, 808}; }));
}

}  // namespace
}  // namespace kestrovia::shell
