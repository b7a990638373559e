// The worker page in a real web view carries out assistants' jobs: the assistant already allowed, AI Assistants
// on, a raw line client on the assistant socket. A screenshot with its preview; the library's item tools checked on
// the files they change; the publishing tools' checks against connected accounts; the accent and the
// teleprompter; and the failure sentences each tool answers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/socket_path.h"
#include "core/base64.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One assistant connection: lines out, lines in.
class AssistantLine {
 public:
  explicit AssistantLine(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AssistantLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The final line of the call (progress lines skipped), parsed.
  Json final_line(std::chrono::seconds wait = 60s) {
    auto deadline = Clock::now() + wait;
    std::string buffer;
    char chunk[65536];
    while (Clock::now() < deadline) {
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (!line.is_object() || line.contains("progress") || line.contains("ok")) continue;
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_ = -1;
};

std::string call_lines(const std::string& id, const std::string& tool, const Json& args) {
  return Json{{"v", 3}, {"hello", {{"client", "claude-code"}, {"session", "gtk-1"}}}}.dump() + "\n" +
         Json{{"id", id}, {"tool", tool}, {"args", args}}.dump() + "\n";
}

TEST(AgentPage, TakesAScreenshotForAnAssistant) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  // The person turned AI Assistants on and allowed Claude Code in an earlier run.
  AppProcess app(
      [](const std::filesystem::path& home) {
        auto store = home / ".local/share/com.kestrovia.desktop/store";
        std::filesystem::create_directories(store);
        std::ofstream(store / "index.json")
            << R"({"inline":{"kestrovia_ai_enabled":true,)"
               R"("kestrovia_ai_clients":[{"id":"claude-code","name":"Claude Code"}]},"spilled":{}})";
      },
      {"--background"}, std::nullopt, desktop.env());
  ASSERT_TRUE(app.wait_ready()) << app.output();
  auto path = common::assistant_socket_path((app.home() / ".local/share").string(), (app.home() / "tmp").string(),
                                            "com.kestrovia.desktop");
  ASSERT_TRUE(path);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*path); })) << "no assistant socket" << app.output();

  Json display;
  {
    AssistantLine targets(*path);
    ASSERT_TRUE(targets.ok()) << app.output();
    targets.send(call_lines("t", "list_targets", Json::object()));
    Json answer = targets.final_line();
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << app.output();
    ASSERT_FALSE(answer["result"]["displays"].empty());
    display = answer["result"]["displays"][0];
  }
  AssistantLine shot(*path);
  shot.send(call_lines("s", "capture_screenshot", {{"target", {{"kind", "display"}, {"id", display["id"]}}}}));
  Json answer = shot.final_line();
  ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 400) << app.output();
  auto file = answer["result"]["files"][0];
  EXPECT_TRUE(std::filesystem::exists(file["path"].get<std::string>()));
  EXPECT_EQ(file["width"], display["width"]);
  ASSERT_TRUE(answer["image"].is_string());
  auto jpeg = core::base64_decode(answer["image"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
}

// The application on a private X server with AI Assistants on and Claude Code allowed, a screenshot and a
// recording in its library, a connected Facebook Page and a YouTube channel that needs reconnecting, the accent
// choice turned off; every folder opened is written down by the URL opener.
class AgentTools : public ::testing::Test {
 protected:
  static constexpr const char* kShot = "Shot_one.png";
  static constexpr const char* kClip = "Demo_take.mp4";

  void SetUp() override {
    if (!desktop_.ready()) GTEST_SKIP() << "no private X server: " << desktop_.error();
    opener_ = scratch_.path() / "opener.sh";
    opened_ = scratch_.path() / "opened.txt";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(opener_, fs::perms::owner_all);
    auto env = desktop_.env();
    env.push_back("KESTROVIA_URL_OPENER=" + opener_.string());
    // A session without a UTF-8 locale: the trash question's curly quotes around the item's name must still
    // reach the person.
    env.push_back("LANG=C");
    app_ = std::make_unique<AppProcess>(
        [](const fs::path& home) {
          auto store = home / ".local/share/com.kestrovia.desktop/store";
          fs::create_directories(store);
          fs::create_directories(home / "Downloads");
          fs::create_directories(home / "Documents");
          std::ofstream(home / "Documents/notes.txt") << "not exported";
          Json inline_values = {
              {"kestrovia_ai_enabled", true},
              {"kestrovia_ai_clients", Json::array({{{"id", "claude-code"}, {"name", "Claude Code"}}})},
              {"kestrovia_follow_system_accent", false},
              {"kestrovia_publish_accounts",
               Json::array({{{"id", "facebook:417220001"}, {"name", "Corner Bakery"}},
                            {{"id", "youtube:UCbakery42"}, {"name", "Bakery Channel"}, {"needsReconnect", true}}})},
          };
          std::ofstream(store / "index.json") << Json{{"inline", inline_values}, {"spilled", Json::object()}}.dump();
        },
        std::vector<std::string>{"--background"}, std::nullopt, env);
    ASSERT_TRUE(app_->wait_ready()) << app_->output();
    ipc_ = std::make_unique<IpcClient>(app_->socket());
    ASSERT_TRUE(ipc_->connected());
    auto path = common::assistant_socket_path((app_->home() / ".local/share").string(), (app_->home() / "tmp").string(),
                                              "com.kestrovia.desktop");
    ASSERT_TRUE(path);
    socket_ = *path;
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << "no assistant socket" << app_->output();

    captures_ = call("home", "media_dir").value("ok", "");
    ASSERT_FALSE(captures_.empty());
    PrivateDesktop::ScreenPicture picture;
    picture.width = picture.height = 8;
    picture.rgb.assign(8 * 8 * 3, 200);
    ASSERT_TRUE(PrivateDesktop::save_png(picture, captures_ / kShot));
    std::ofstream(captures_ / kClip, std::ios::binary)
        << std::string("\0\0\0\x18ftypisom", 12) << std::string(4000, 'x');
    // The recording is the newer capture.
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(captures_ / kShot, now - 2h);
    fs::last_write_time(captures_ / kClip, now - 1h);
  }

  Json call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    return ipc_->request(Json{{"label", label}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  // One tool call on a connection of its own: the final line, with "result" or "error".
  Json run(const std::string& tool, const Json& args = Json::object()) {
    AssistantLine line(socket_);
    if (!line.ok()) return nullptr;
    line.send(call_lines("job", tool, args));
    return line.final_line();
  }

  Json result(const std::string& tool, const Json& args = Json::object()) {
    Json answer = run(tool, args);
    EXPECT_TRUE(answer.contains("result"))
        << tool << " " << args.dump() << " answered " << answer.dump() << app_->output().substr(0, 4000);
    return answer.value("result", Json());
  }

  std::string handle_of(const std::string& target) {
    Json listed = result("list_publish_accounts");
    for (const auto& account : listed.value("accounts", Json::array()))
      if (account["target"] == target) return account["handle"];
    return "";
  }

  // The place of a top-level window on the screen that shows this title, once one does (an empty box when none
  // comes). A bare X server has no window manager: top-level windows are the root's children.
  XWindowAttributes shown_window(const std::string& title) {
    XWindowAttributes found{};
    Display* x = XOpenDisplay(desktop_.display().c_str());
    if (!x) return found;
    eventually(
        [&] {
          ::Window root_back, parent;
          ::Window* children = nullptr;
          unsigned count = 0;
          if (!XQueryTree(x, DefaultRootWindow(x), &root_back, &parent, &children, &count)) return false;
          for (unsigned i = 0; i < count && found.width == 0; ++i) {
            XWindowAttributes a{};
            char* name = nullptr;
            if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
                XFetchName(x, children[i], &name) && name && title == name) {
              found = a;
            }
            if (name) XFree(name);
          }
          if (children) XFree(children);
          return found.width > 0;
        },
        30s);
    XCloseDisplay(x);
    return found;
  }

  // The confirmation dialog, answered as the person would: Escape cancels it, its rightmost button (the confirm
  // label) confirms. False when no dialog came.
  bool answer_dialog(bool confirm) {
    XWindowAttributes dialog = shown_window("Kestrovia");
    if (dialog.width == 0) return false;
    if (confirm) {
      desktop_.click(dialog.x + dialog.width - 70, dialog.y + dialog.height - 25);
    } else {
      // Keys go to the window under the pointer on a server without a window manager.
      desktop_.click(dialog.x + dialog.width / 2, dialog.y + 20);
      desktop_.press_keys({}, "Escape");
    }
    return true;
  }

  PrivateDesktop desktop_;
  TempDir scratch_;
  fs::path opener_, opened_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> ipc_;
  std::string socket_;
  fs::path captures_;
};

TEST_F(AgentTools, ListsTheLibraryNewestFirstAndOpensAnItem) {
  Json all = result("list_library");
  ASSERT_EQ(all["items"].size(), 2u) << all.dump();
  EXPECT_EQ(all["items"][0]["id"], kClip);
  EXPECT_EQ(all["items"][0]["kind"], "recording");
  EXPECT_EQ(all["items"][1]["id"], kShot);
  EXPECT_EQ(all["items"][1]["kind"], "screenshot");
  EXPECT_EQ(all["more"], 0);

  struct Case {
    Json args;
    std::vector<std::string> ids;
    int more;
  };
  const Case cases[] = {
      {{{"kind", "screenshot"}}, {kShot}, 0},
      {{{"name", "DEMO"}}, {kClip}, 0},
      {{{"name", "nothing like it"}}, {}, 0},
      {{{"limit", 1}}, {kClip}, 1},
  };
  for (const auto& c : cases) {
    Json listed = result("list_library", c.args);
    std::vector<std::string> ids;
    for (const auto& item : listed["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.args.dump();
    EXPECT_EQ(listed["more"], c.more) << c.args.dump();
  }

  // An item opens in the studio, as a click on it in Recent Captures does.
  EXPECT_EQ(result("open_item", {{"id", kShot}}), (Json{{"id", kShot}, {"kind", "screenshot"}}));
  EXPECT_TRUE(eventually([&] { return call("home", "window_is_open", {{"kind", "studio"}})["ok"] == true; }));
}

TEST_F(AgentTools, RenamesShowsCopiesAndTrashesItemsOnTheirFiles) {
  // A rename gives the item the name asked for, spaces at either end dropped; its file, and so its id, stay.
  EXPECT_EQ(result("rename_item", {{"id", kShot}, {"name", "  Launch plan  "}}),
            (Json{{"id", kShot}, {"name", "Launch plan"}}));
  EXPECT_TRUE(fs::exists(captures_ / kShot));
  // A recording is also found by its id without the extension, as start_recording answers it.
  EXPECT_EQ(result("rename_item", {{"id", "Demo_take"}, {"name", "Launch plan.mp4"}})["name"], "Launch plan.mp4");
  EXPECT_TRUE(fs::exists(captures_ / kClip));
  // Two items may share a name.
  std::ofstream(captures_ / "Other.png") << "picture";
  EXPECT_EQ(result("rename_item", {{"id", "Other.png"}, {"name", "Launch plan"}})["name"], "Launch plan");

  Json shown = result("reveal_item", {{"id", kShot}});
  EXPECT_EQ(fs::path(shown.value("path", "")), fs::canonical(captures_ / kShot));
  ASSERT_TRUE(eventually([&] { return read_text(opened_).find(captures_.filename().string()) != std::string::npos; }))
      << read_text(opened_);

  Json copy = result("save_item_copy", {{"id", kClip}, {"save_to", "~/Clips"}});
  ASSERT_TRUE(copy.contains("path") && copy.contains("savedTo")) << copy.dump();
  EXPECT_EQ(fs::path(copy["path"].get<std::string>()).parent_path(), app_->home() / "Downloads");
  EXPECT_EQ(read_text(copy["path"].get<std::string>()), read_text(captures_ / kClip));
  EXPECT_EQ(fs::path(copy["savedTo"].get<std::string>()), app_->home() / "Clips" / kClip);
  // The exported copy is a file reveal_item shows by its path.
  EXPECT_EQ(result("reveal_item", {{"path", copy["path"]}})["path"], copy["path"]);

  Json clipboard = result("copy_to_clipboard", {{"id", kShot}});
  EXPECT_EQ(clipboard["kind"], "screenshot");

  // The person cancels the first question and confirms the second.
  std::thread cancel([&] { EXPECT_TRUE(answer_dialog(false)); });
  Json kept = result("trash_item", {{"id", "Other.png"}});
  cancel.join();
  EXPECT_EQ(kept["trashed"], false);
  EXPECT_TRUE(fs::exists(captures_ / "Other.png"));
  std::thread confirm([&] { EXPECT_TRUE(answer_dialog(true)); });
  Json trashed = result("trash_item", {{"id", "Other.png"}});
  confirm.join();
  EXPECT_EQ(trashed["trashed"], true);
  EXPECT_FALSE(fs::exists(captures_ / "Other.png"));
  EXPECT_TRUE(fs::exists(app_->home() / ".local/share/Trash/files/Other.png"));
}

TEST_F(AgentTools, ListsAccountsByHandleAndChecksAPublish) {
  Json listed = result("list_publish_accounts");
  ASSERT_EQ(listed["accounts"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed.dump().find("417220001"), std::string::npos) << "a platform id left the application";
  EXPECT_EQ(listed.dump().find("UCbakery42"), std::string::npos) << "a platform id left the application";
  Json page = listed["accounts"][0];
  EXPECT_EQ(page["name"], "Corner Bakery");
  EXPECT_EQ(page["usable"], true);
  EXPECT_EQ(page["photos"], true);
  Json channel = listed["accounts"][1];
  EXPECT_EQ(channel["usable"], false);
  EXPECT_EQ(channel["reason"], "reconnect needed");
  const std::string facebook = page["handle"], youtube = channel["handle"];

  struct Case {
    std::string tool;
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {"publish_recording",
       {{"id", "Nope.mp4"}, {"account", facebook}},
       "There is no screenshot or recording with that id. list_library gives the ids."},
      {"publish_recording",
       {{"id", kClip}, {"account", "facebook-00000000"}},
       "No connected account has that handle. list_publish_accounts gives the handles; the person connects or "
       "reconnects accounts in Kestrovia → Settings → Publishing."},
      {"publish_recording",
       {{"id", kClip}, {"account", youtube}},
       "That account needs reconnecting. The person reconnects it in Kestrovia → Settings → Publishing."},
      {"publish_recording", {{"id", kClip}, {"account", facebook}, {"format", "webm"}}, "Choose MP4 for Facebook."},
      {"publish_recording",
       {{"id", kClip}, {"account", facebook}, {"details", {{"tags", "bread"}}}},
       "details takes only the keys list_publish_accounts gives for that account's fields, each with a text value."},
      {"publish_recording",
       {{"id", kClip}, {"account", facebook}, {"publish_at", "2020-01-01T09:00:00+00:00"}},
       "Schedule at least 15 minutes ahead."},
      {"publish_screenshot",
       {{"id", kClip}, {"account", facebook}},
       "There is no screenshot with that id. capture_screenshot answers one."},
      {"publish_screenshot",
       {{"id", kShot}, {"account", facebook}, {"publish_at", "2099-01-01T09:00:00+00:00"}},
       "Facebook schedules up to 29 days ahead."},
      {"publish_status",
       {{"handle", "pub-0-none"}, {"id", kClip}},
       "No publish has that handle. publish_recording and publish_screenshot answer one; give the recording's or "
       "screenshot's id with it to find a publish the person cleared from the uploads list."},
      {"open_item",
       {{"id", "Nope.png"}},
       "There is no screenshot or recording with that id. list_library gives the ids."},
      {"rename_item", {{"id", kShot}, {"name", "   "}}, "name is 1 to 120 characters, and not only spaces."},
      {"reveal_item",
       {{"path", (app_->home() / "Documents/notes.txt").string()}},
       "Kestrovia did not export that file since it started, or it is no longer there."},
  };
  for (const auto& c : cases) {
    Json answer = run(c.tool, c.args);
    ASSERT_TRUE(answer.contains("error")) << c.tool << " " << c.args.dump() << " answered " << answer.dump();
    EXPECT_EQ(answer["error"]["message"], c.message) << c.tool << " " << c.args.dump();
  }
  // Nothing was sent anywhere.
  EXPECT_EQ(call("home", "publish_jobs").value("ok", Json::array()).size(), 0u);
}

// What an assistant hears where a call cannot be done as asked: a capture whose file was deleted outside the
// application, a recording id that names no running recording; and the copy save_to asks for.
TEST_F(AgentTools, SaysWhyACaptureOrARecordingCannotBeUsed) {
  const std::string missing = "That item's file is missing: it was moved or deleted outside Kestrovia.";
  const std::string no_item = "There is no screenshot or recording with that id. list_library gives the ids.";
  auto failure = [&](const std::string& tool, const Json& args) {
    Json answer = run(tool, args);
    EXPECT_TRUE(answer.contains("error")) << tool << " " << args.dump() << " answered " << answer.dump();
    return answer.value("error", Json::object());
  };

  ASSERT_EQ(result("list_library")["items"].size(), 2u);
  fs::remove(captures_ / kShot);
  for (const char* tool : {"reveal_item", "open_item", "copy_to_clipboard"}) {
    Json error = failure(tool, {{"id", kShot}});
    EXPECT_EQ(error["code"], "not_found") << tool;
    EXPECT_EQ(error["message"], missing) << tool;
  }
  EXPECT_EQ(failure("reveal_item", {{"id", "Never_made.png"}})["message"], no_item);

  Json display = result("list_targets")["displays"][0];
  Json target = {{"kind", "display"}, {"id", display["id"]}};
  Json shot = result("capture_screenshot", {{"target", target}, {"save_to", "~/Shots"}, {"preview", false}});
  ASSERT_EQ(shot["files"].size(), 1u) << shot.dump();
  Json file = shot["files"][0];
  ASSERT_TRUE(file.contains("savedTo")) << shot.dump();
  const fs::path copy = file["savedTo"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), app_->home() / "Shots");
  EXPECT_EQ(copy.filename(), fs::path(file["path"].get<std::string>()).filename());
  EXPECT_EQ(read_text(copy), read_text(file["path"].get<std::string>()));

  const std::string no_recording = "There is no recording with that id.";
  const std::string not_running = "That recording is not running.";
  EXPECT_EQ(failure("pause_recording", {{"id", "Recording_never"}})["message"], no_recording);
  EXPECT_EQ(failure("stop_recording", {{"id", kShot}})["message"], no_recording);
  // A recording of the library that is not running.
  EXPECT_EQ(failure("stop_recording", {{"id", "Demo_take"}})["message"], not_running);

  std::string id = result("start_recording", {{"target", target}}).value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(failure("pause_recording", {{"id", id + "x"}})["message"], no_recording);
  EXPECT_EQ(result("pause_recording", {{"id", id}})["state"], "paused");
  EXPECT_EQ(result("pause_recording", {{"id", id}})["state"], "paused");
  EXPECT_EQ(result("resume_recording", {{"id", id}})["state"], "recording");
  EXPECT_EQ(result("stop_recording", {{"id", id}})["id"], id);
  EXPECT_TRUE(fs::exists(captures_ / (id + ".mp4")));
  for (const char* tool : {"stop_recording", "pause_recording"}) {
    Json error = failure(tool, {{"id", id}});
    EXPECT_EQ(error["message"], not_running) << tool;
  }
  // A recording the assistant started and stopped is still its own to throw away.
  EXPECT_EQ(result("discard_recording", {{"id", id}})["discarded"], true);
  EXPECT_FALSE(fs::exists(captures_ / (id + ".mp4")));

  // Discarded while it runs: stopped, and its file goes to the Trash.
  std::string thrown = result("start_recording", {{"target", target}}).value("id", "");
  ASSERT_FALSE(thrown.empty());
  EXPECT_EQ(result("discard_recording", {{"id", thrown}})["discarded"], true);
  EXPECT_FALSE(fs::exists(captures_ / (thrown + ".mp4")));
  EXPECT_TRUE(fs::exists(app_->home() / ".local/share/Trash/files" / (thrown + ".mp4")));
  EXPECT_EQ(failure("stop_recording", {{"id", thrown}})["message"], no_recording);

  // A window the window manager lists but does not show (minimised, or on another workspace) gives no picture.
  Display* x = XOpenDisplay(desktop_.display().c_str());
  ASSERT_NE(x, nullptr);
  ::Window hidden = XCreateSimpleWindow(x, DefaultRootWindow(x), 100, 100, 400, 300, 0, 0, 0);
  XStoreName(x, hidden, "Hidden notes");
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&hidden), 1);
  XSync(x, False);
  // Listed once the application reads the window manager's list with it.
  Json window, listed;
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : (listed = result("list_targets"))["windows"])
      if (w["title"] == "Hidden notes") window = w;
    return window.is_object();
  })) << "the hidden window is not listed: " << listed.dump();
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(window["onScreen"], false);
  for (const char* tool : {"capture_screenshot", "start_recording"}) {
    Json error = failure(tool, {{"target", {{"kind", "window"}, {"id", window["id"]}}}});
    EXPECT_EQ(error["code"], "not_found") << tool;
    EXPECT_EQ(error["message"],
              "The desktop gave Kestrovia no picture of that window: it may be minimised or on another workspace. Ask "
              "the person to bring it to the front, or capture a window whose onScreen is true.")
        << tool;
  }
  XDestroyWindow(x, hidden);
  XCloseDisplay(x);
}

TEST_F(AgentTools, FollowsAPublishByItsHandle) {
  const std::string page = handle_of("facebook");
  // An upload the person started from the studio; the Page has no grant here, so it cannot go through.
  for (const char* mode : {"create", "commit"}) {
    Json staged = ipc_->request({{"label", "studio"},
                                 {"cmd", "publish_stage"},
                                 {"body", core::base64_encode(std::string(2000, 'v'))},
                                 {"headers", {{"x-id", "pub-1-agent"}, {"x-ext", "mp4"}, {"x-mode", mode}}}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
  }
  Json job = {{"id", "pub-1-agent"},
              {"target", "facebook"},
              {"accountId", "facebook:417220001"},
              {"title", "Fresh bread"},
              {"request", R"({"title":"Fresh bread","description":""})"},
              {"ext", "mp4"},
              {"requestedPrivacy", "public"},
              {"accountName", "Corner Bakery"},
              {"source", kClip}};
  Json started = call("studio", "publish_start", {{"job", job}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  Json state = result("publish_status", {{"handle", "pub-1-agent"}, {"id", kClip}});
  EXPECT_EQ(state["handle"], "pub-1-agent");
  EXPECT_EQ(state["target"], "facebook");
  EXPECT_EQ(state["account"], page);
  EXPECT_EQ(state["visibility_asked"], "public");
  EXPECT_FALSE(state.value("line", "").empty()) << state.dump();
  EXPECT_EQ(state.dump().find("417220001"), std::string::npos) << "a platform id left the application";
  // The upload fails for want of the Page's grant, in the words of the studio's uploads list.
  Json failed;
  EXPECT_TRUE(eventually([&] {
    return (failed = result("publish_status", {{"handle", "pub-1-agent"}}))["state"] == "failed";
  })) << failed.dump();
  EXPECT_EQ(failed["line"], "Reconnect this Page in Settings → Publishing.");
}

TEST_F(AgentTools, FollowsTheAccentChoiceAndSetsUpTheTeleprompter) {
  Json status = result("kestrovia_status");
  EXPECT_EQ(status["follow_system_accent"], false);
  // The X server lets any client read the screen; a microphone missing or refused is said in a sentence.
  EXPECT_EQ(status["screenRecording"], true);
  EXPECT_EQ(status["problems"].size(), status["microphone"] == true ? 0u : 1u) << status.dump();
  EXPECT_EQ(result("set_accent", {{"follow_system", true}})["follow_system"], true);
  EXPECT_EQ(result("kestrovia_status")["follow_system_accent"], true);
  EXPECT_EQ(
      call("home", "store_get", {{"keys", {"kestrovia_follow_system_accent"}}})["ok"]["kestrovia_follow_system_accent"],
      true);

  Json fresh = result("set_teleprompter");
  EXPECT_EQ(fresh, (Json{{"open", false}, {"script_length", 0}, {"speed", 60}, {"text_size", 24}}));
  Json set = result("set_teleprompter",
                    {{"script", "Hello there.\n\nWelcome!"}, {"speed", 120}, {"text_size", 40}, {"open", true}});
  EXPECT_EQ(set, (Json{{"open", true}, {"script_length", 22}, {"speed", 120}, {"text_size", 40}}));
  EXPECT_EQ(call("home", "window_is_open", {{"kind", "teleprompter"}})["ok"], true);
  // The open teleprompter takes a new text size at once: the first line of its script, below the bar, grows.
  XWindowAttributes window = shown_window("Kestrovia Panel");
  ASSERT_GT(window.width, 0);
  // The height of the first line of dark text on the page's light ground; 0 before the page has drawn.
  auto line_height = [&] {
    auto p = desktop_.grab(window.x, window.y + 48, window.width, window.height - 48);
    int light = 0, first = -1, rows = 0;
    for (int y = 0; y < p.height; ++y) {
      bool dark = false;
      for (int x = 0; x < p.width; ++x) {
        int sum = p.at(x, y, 0) + p.at(x, y, 1) + p.at(x, y, 2);
        light += sum > 600;
        dark = dark || sum < 300;
      }
      if (dark && first < 0) first = y;
      if (first >= 0 && rows == y - first && dark) ++rows;
    }
    return light * 2 > p.width * p.height ? rows : 0;
  };
  int small = 0;
  ASSERT_TRUE(eventually([&] { return (small = line_height()) > 0; })) << "the teleprompter shows no script";
  result("set_teleprompter", {{"text_size", 72}});
  EXPECT_TRUE(eventually([&] { return line_height() > small * 3 / 2; }))
      << "the teleprompter kept its text size: lines " << small << " high";
  set["text_size"] = 72;
  // A call with nothing to change only answers; closing keeps the script, speed and size.
  EXPECT_EQ(result("set_teleprompter"), set);
  Json closed = result("set_teleprompter", {{"open", false}});
  EXPECT_EQ(closed, (Json{{"open", false}, {"script_length", 22}, {"speed", 120}, {"text_size", 72}}));
  EXPECT_TRUE(eventually([&] { return call("home", "window_is_open", {{"kind", "teleprompter"}})["ok"] == false; }));
}

}  // namespace
}  // namespace kestrovia::testing
