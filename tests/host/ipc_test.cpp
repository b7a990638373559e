// The program as a client of its IPC socket sees it: one running application for the whole suite.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/fs.h"
#include "host/app_process.h"
#include "host/headless/ipc_server.h"
#include "host/shared_app.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// Collects each window's label into a set, so two lists compare by which labels they hold and not
// by order or repeats.
std::set<std::string> labels_of(const Json& windows) {
  std::set<std::string> out;
  for (const auto& w : windows) out.insert(w["label"].get<std::string>());
  return out;
}

// Returns a pointer into `windows` itself, so the caller must keep that array alive while it uses
// the result; callers therefore keep the list in a named local first. The first window whose label
// matches wins, and nullptr means none did.
const Json* find_window(const Json& windows, std::string_view label) {
  for (const auto& w : windows) {
    if (w["label"] == label) return &w;
  }
  return nullptr;
}

// Only the stored key is lowered, so `name` must already be lower case to match. For example, a
// key "Content-Type" becomes "content-type" and matches. An absent header returns an empty text,
// the same as a header whose value is empty.
std::string header(const Json& headers, std::string_view name) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == name) return it->get<std::string>();
  }
  return {};
}

// Helpers that build the three request shapes (command, shell operation, host query) and send them
// on the suite's shared client. Answers come back with their ids, which body() strips before they
// are compared.
class IpcApp : public SharedAppTest<IpcApp> {
 protected:
  // `args` defaults to an empty object, so a command that takes no arguments can be called with
  // only a label and a name.
  Json call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    return client_->request({{"label", label}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json shell(const std::string& label, const std::string& op, Json args = Json::object()) {
    return client_->request({{"label", label}, {"shell", op}, {"args", std::move(args)}});
  }
  // Returns only the "ok" member, the list of window records.
  Json windows() { return client_->request({{"host", "windows"}})["ok"]; }
  // The list is held in `list` because find_window points into it. A missing window yields a
  // marker text in place of a null dereference, so a failing EXPECT_EQ prints something readable.
  Json url_of(std::string_view label) {
    const Json list = windows();
    const Json* w = find_window(list, label);
    return w ? (*w)["url"] : Json("(no such window)");
  }

  // ok() and err() build the expected answer once the id has been dropped, to be compared against
  // body(answer).
  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
  static Json err(Json value) { return Json{{"err", std::move(value)}}; }
  // The answer without its id, for comparing with ok(...) / err(...).
  static Json body(Json answer) {
    // Only an object has its id erased; any other answer comes back unchanged, so a comparison
    // with ok()/err() fails visibly.
    if (answer.is_object()) answer.erase("id");
    return answer;
  }
};

// Checks the socket file's type and mode directly, without connecting to it.
TEST_F(IpcApp, SocketIsPrivateToItsUser) {
  struct stat st{};
  // lstat does not follow a link, so S_ISSOCK checks that the path itself is the socket.
  ASSERT_EQ(::lstat(app_->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits; 0600 means read and write for the owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcApp, StartsWithTheHomeWindow) {
  const Json list = windows();
  const Json* home = find_window(list, "home");
  ASSERT_NE(home, nullptr) << list.dump();
  EXPECT_EQ((*home)["kind"], "home");
  // The recorded url is relative to the local origin, not a full address.
  EXPECT_EQ((*home)["url"], "windows/home.html");
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "home"}})), ok(true));
}

TEST_F(IpcApp, DispatcherRefusalsReachThePageAsTexts) {
  // Expected for every case below where `kind` never reaches the decoder: an empty object, an
  // array, a null, or no args at all.
  const std::string missing =
      "invalid args `kind` for command `window_is_open`: command window_is_open missing required key kind";
  struct Case {
    const char* what;
    Json request;
    std::string refusal;
  };
  // Command names are matched exactly, so neither case nor a trailing blank is normalised, and the
  // blank shows in the refusal as two spaces.
  const Case cases[] = {
      {"name in the other case", {{"cmd", "Window_is_open"}, {"args", {{"kind", "home"}}}},
       "Command Window_is_open not found"},
      {"name with a trailing blank", {{"cmd", "window_is_open "}, {"args", {{"kind", "home"}}}},
       "Command window_is_open  not found"},
      {"empty object", {{"cmd", "window_is_open"}, {"args", Json::object()}}, missing},
      {"array", {{"cmd", "window_is_open"}, {"args", Json::array({"home"})}}, missing},
      {"null", {{"cmd", "window_is_open"}, {"args", nullptr}}, missing},
      {"no args at all", {{"cmd", "window_is_open"}}, missing},
      {"bytes", {{"cmd", "window_is_open"}, {"body", core::base64_encode("kind=home")}},
       "invalid args `kind` for command `window_is_open`: command window_is_open expected a value for key kind but "
       "the IPC call used a bytes payload"},
      {"null for a required argument", {{"cmd", "window_is_open"}, {"args", {{"kind", nullptr}}}},
       "invalid args `kind` for command `window_is_open`: invalid type: null, expected a string"},
      {"wrong type", {{"cmd", "window_is_open"}, {"args", {{"kind", 3}}}},
       "invalid args `kind` for command `window_is_open`: invalid type: integer `3`, expected a string"},
      // An asynchronous command decodes in its task and refuses the same way.
      {"async, bytes", {{"cmd", "window_open"}, {"body", ""}},
       "invalid args `kind` for command `window_open`: command window_open expected a value for key kind but the IPC "
       "call used a bytes payload"},
  };
  // Each case gains label "home" so that only the command, args and body vary; body() removes the
  // echoed id.
  for (const auto& c : cases) {
    Json request = c.request;
    request["label"] = "home";
    EXPECT_EQ(body(client_->request(request)), err(c.refusal)) << c.what;
  }

  // A name outside the set lists the allowed ones.
  Json unknown = call("home", "window_is_open", {{"kind", "Home"}});
  // Only the prefix is pinned, so the list of allowed names after `home` may grow without breaking
  // the test.
  ASSERT_TRUE(unknown.contains("err")) << unknown.dump();
  EXPECT_TRUE(unknown["err"].get<std::string>().starts_with(
      "invalid args `kind` for command `window_is_open`: unknown variant `Home`, expected one of `home`, "))
      << unknown.dump();
}

TEST_F(IpcApp, CommandsAnswerWhateverTheShapeOfWhatTheyIgnore) {
  // Unknown keys in args are ignored, and a valid but closed kind answers false rather than an
  // error.
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "home"}, {"unused", 1}})), ok(true));
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "update"}})), ok(false));

  // A command without arguments takes any payload, a raw body with headers included.
  Json location = call("home", "cursor_location");
  ASSERT_TRUE(location.contains("ok")) << location.dump();
  EXPECT_TRUE(location["ok"]["x"].is_number());
  EXPECT_TRUE(location["ok"]["y"].is_number());
  // Comparing against body(location) ignores ids, so any answer with the same coordinates passes.
  EXPECT_EQ(body(call("home", "cursor_location", Json::array({1, 2}))), body(location));
  // The explicit length 6 keeps the leading NUL byte. Built from a plain C string, the text would
  // stop at that byte and the body would be empty.
  Json raw = client_->request({{"label", "home"},
                               {"cmd", "cursor_location"},
                               {"body", core::base64_encode(std::string("\x00\xff raw", 6))},
                               {"headers", {{"x-name", "clip.mp4"}, {"content-type", "application/octet-stream"}}}});
  EXPECT_EQ(body(raw), body(location));
}

TEST_F(IpcApp, OpenedWindowIsListedWithItsRecord) {
  // A null query is accepted, and opening answers null once the window exists.
  EXPECT_EQ(body(call("home", "window_open", {{"kind", "about"}, {"query", nullptr}})), ok(nullptr));
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "about"}})), ok(true));

  const Json list = windows();
  const Json* about = find_window(list, "about");
  ASSERT_NE(about, nullptr) << list.dump();
  EXPECT_EQ((*about)["kind"], "about");
  EXPECT_EQ((*about)["url"], "windows/about.html");
  EXPECT_TRUE((*about)["title"].is_string());
  // Geometry and state differ from machine to machine, so only their JSON types are checked.
  for (const char* key : {"x", "y", "width", "height"}) EXPECT_TRUE((*about)[key].is_number()) << key;
  for (const char* key : {"visible", "focused", "panel"}) EXPECT_TRUE((*about)[key].is_boolean()) << key;
  EXPECT_TRUE((*about)["level"].is_number_integer());
  EXPECT_TRUE((*about)["native"].is_object());
  EXPECT_TRUE((*about)["flags"].is_object());
  EXPECT_EQ((*about)["panel"], false);

  // Asking again brings back the same window: still one "about".
  EXPECT_EQ(body(call("home", "window_open", {{"kind", "about"}})), ok(nullptr));
  const Json again = windows();
  // A second window_open for the same kind reuses the window, so exactly one record carries the
  // label "about".
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const Json& w) { return w["label"] == "about"; }), 1);
}

TEST_F(IpcApp, FetchServesTheEmbeddedPagesWithFallbacks) {
  // Every fetch is a GET with empty headers, so the answers differ by URL alone.
  auto fetch = [&](const std::string& url) {
    return client_->request({{"label", "home"}, {"fetch", url}, {"method", "GET"}, {"headers", Json::object()}});
  };
  auto page = [&](const std::string& url) {
    Json answer = fetch(url);
    EXPECT_EQ(answer["status"], 200) << url;
    // A missing or undecodable body yields a marker text, so the comparisons that follow fail
    // instead of throwing.
    return core::base64_decode(answer.value("body", std::string())).value_or("(not base64)");
  };

  Json home = fetch("/windows/home.html");
  ASSERT_EQ(home["status"], 200) << home.dump();
  // header() ignores case in the answer's keys, whichever case the server used.
  EXPECT_EQ(header(home["headers"], "content-type"), "text/html");
  std::string csp = header(home["headers"], "content-security-policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
  std::string home_html = *core::base64_decode(home["body"].get<std::string>());
  EXPECT_NE(home_html.find("<html"), std::string::npos);

  // The full address of the local origin reads the same page.
  EXPECT_EQ(page("kestrovia://localhost/windows/home.html?x=1"), home_html);
  EXPECT_EQ(page("/windows/home"), home_html) << "a name without .html finds name.html";

  // The studio page must differ from the home page, otherwise the fallback checks below would
  // prove nothing.
  const std::string studio = page("/index.html");
  EXPECT_NE(studio, home_html);
  // The root, a missing page under /windows and an unknown path all get the studio's page instead
  // of a 404.
  for (const char* url : {"/", "/windows/nosuch.html", "/no/such/thing"}) {
    EXPECT_EQ(page(url), studio) << url << " falls back to the studio's page";
  }
}

TEST_F(IpcApp, RangedFetchOfACaptureStreamsItsWindowInChunkLines) {
  const auto captures = app_->home() / ".local/share/com.kestrovia.desktop/media";
  std::string bytes(3 * 1024 * 1024 + 12345, '\0');
  // Each byte is (i*13 + i/4093) & 0xff. For example, i=1 gives 13 and i=4093 gives 53210 & 255 =
  // 218. The i/4093 term shifts the 256-byte cycle every 4093 bytes, so a chunk delivered at the
  // wrong offset would not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
  // The program makes its captures folder during set-up, which may still run once the socket accepts.
  std::filesystem::create_directories(captures);
  ASSERT_TRUE(core::write_file_atomic(captures / "ipc-clip.mp4", bytes));
  const std::string size = std::to_string(bytes.size());
  auto fetch = [&](const std::string& method, const std::string& range) {
    return client_->fetch({{"label", "home"},
                           {"fetch", "media://localhost/ipc-clip.mp4"},
                           {"method", method},
                           {"headers", {{"Range", range}}}});
  };
  auto body_of = [](const Json& answer) {
    return core::base64_decode(answer.value("body", std::string())).value_or("(not base64)");
  };

  // An open-ended range within the 8 MiB window: the whole rest of the file, in 1 MiB chunk lines.
  Json open = fetch("GET", "bytes=100-");
  ASSERT_EQ(open["status"], 206) << open.dump().substr(0, 500);
  // With size 3,158,073, "bytes=100-" covers 3,157,973 bytes, ending at index 3,158,072.
  const Json expected_headers = {{"content-type", "video/mp4"},
                                 {"content-length", std::to_string(bytes.size() - 100)},
                                 {"accept-ranges", "bytes"},
                                 {"access-control-allow-origin", "*"},
                                 {"access-control-expose-headers", "content-range"},
                                 {"content-range", "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + size}};
  // Dumps are compared, so the serialized text of the headers must match exactly, not only their
  // values.
  EXPECT_EQ(open["headers"].dump(), expected_headers.dump());
  // 3,157,973 bytes make three full 1 MiB chunks (3,145,728) plus one of 12,245, so four chunk
  // lines.
  EXPECT_EQ(open["chunks"], 4);
  EXPECT_FALSE(open.contains("error"));
  // EXPECT_TRUE over a comparison avoids printing two three-megabyte texts if it fails.
  EXPECT_TRUE(body_of(open) == bytes.substr(100));

  Json inside = fetch("GET", "bytes=2000000-2000009");
  EXPECT_EQ(inside["status"], 206);
  // Ten bytes fit in one chunk line.
  EXPECT_EQ(inside["chunks"], 1);
  EXPECT_EQ(body_of(inside), bytes.substr(2000000, 10));

  // HEAD and refusals have no body to stream: one line, as every other fetch.
  Json head = fetch("HEAD", "bytes=100-");
  EXPECT_EQ(head["status"], 206);
  EXPECT_EQ(head["headers"].dump(), expected_headers.dump());
  // HEAD keeps the ranged headers but sends an empty inline body and no stream marker.
  EXPECT_EQ(head["body"], "");
  EXPECT_FALSE(head.contains("stream"));
  Json beyond = fetch("GET", "bytes=" + size + "-");
  EXPECT_EQ(beyond["status"], 416);
  EXPECT_EQ(beyond["headers"], (Json{{"content-range", "bytes */" + size}}));

  // The connection carries on with other requests after a stream.
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "home"}})), ok(true));
  EXPECT_TRUE(client_->stray().empty());
}

TEST_F(IpcApp, ShellOperationsFollowTheGrantTable) {
  // window.set_size is granted to home, and its effect shows in the window record.
  EXPECT_EQ(body(shell("home", "window.set_size", {{"width", 640}, {"height", 480}})), ok(nullptr));
  const Json list = windows();
  const Json* home = find_window(list, "home");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ((*home)["width"], 640);
  EXPECT_EQ((*home)["height"], 480);

  EXPECT_EQ(body(shell("home", "window.set_title", {{"title", "x"}})),
            err("shell operation window.set_title is not allowed"));
  // An unknown label gets the same refusal as an operation that is not granted.
  EXPECT_EQ(body(shell("no-such-window", "window.show")), err("shell operation window.show is not allowed"));
  EXPECT_EQ(body(shell("home", "app.name")), ok("Kestrovia"));

  // The opener is granted, but only for the addresses of its scope.
  EXPECT_EQ(body(shell("home", "opener.open_url", {{"url", "https://example.com/help"}})), ok(nullptr));
  EXPECT_EQ(body(shell("home", "opener.open_url", {{"url", "file:///etc/passwd"}})),
            err("the URL file:///etc/passwd may not be opened"));
}

TEST_F(IpcApp, PageOfAnotherOriginIsRefusedCommandsAndShellOperations) {
  ASSERT_EQ(body(call("home", "window_open", {{"kind", "settings"}})), ok(nullptr));
  // Navigation to another origin succeeds; the refusal comes only when that page calls in.
  EXPECT_EQ(body(client_->request({{"host", "navigate"}, {"label", "settings"}, {"url", "https://example.com/"}})),
            ok(nullptr));
  EXPECT_EQ(body(call("settings", "window_is_open", {{"kind", "home"}})),
            err("the page at https://example.com may not call the application's commands"));
  // An unknown command gets the same origin refusal, so the origin is checked before the command
  // is looked up.
  EXPECT_EQ(body(call("settings", "no_such_command")),
            err("the page at https://example.com may not call the application's commands"));
  EXPECT_EQ(body(shell("settings", "window.show")), err("shell operation window.show is not allowed"));
  EXPECT_EQ(url_of("settings"), "https://example.com/");

  // Back on a page of the local origin, the window may call commands again.
  EXPECT_EQ(body(client_->request({{"host", "navigate"},
                                   {"label", "settings"},
                                   {"url", "kestrovia://localhost/windows/settings.html"}})),
            ok(nullptr));
  EXPECT_EQ(body(call("settings", "window_is_open", {{"kind", "home"}})), ok(true));

  // A file address is never followed.
  EXPECT_EQ(body(client_->request({{"host", "navigate"}, {"label", "home"}, {"url", "file:///etc/passwd"}})),
            err("navigation to file:///etc/passwd is not allowed"));
  // The refused navigation left home on its page.
  EXPECT_EQ(url_of("home"), "windows/home.html");
}

TEST_F(IpcApp, EventOfOnePageReachesEveryClientOncePerWindow) {
  IpcClient second(app_->socket());
  ASSERT_TRUE(second.connected());
  // The second client's connection is surely accepted once it has had an answer.
  ASSERT_TRUE(second.request({{"host", "windows"}}).contains("ok"));
  const auto labels = labels_of(windows());
  ASSERT_FALSE(labels.empty());

  EXPECT_EQ(body(shell("home", "event.emit", {{"event", "x://y"}, {"payload", 1}})), ok(nullptr));
  for (IpcClient* c : {client_.get(), &second}) {
    // The clients connect while set-up still runs, so they may also hear what set-up emitted.
    std::vector<Json> events;
    for (;;) {
      auto more = c->take_events(1);
      if (more.empty()) break;
      for (auto& e : more)
        if (e["event"] == "x://y") events.push_back(std::move(e));
      // Stopping once every window is heard from avoids waiting out take_events when nothing more
      // will come.
      if (events.size() >= labels.size()) break;
    }
    ASSERT_EQ(events.size(), labels.size());
    std::set<std::string> reached;
    for (const auto& e : events) {
      EXPECT_EQ(e["event"], "x://y");
      EXPECT_EQ(e["payload"], 1);
      reached.insert(e["label"].get<std::string>());
    }
    // The counts are equal and the label sets match, so each window was heard exactly once by this
    // client.
    EXPECT_EQ(reached, labels);
  }

  // emit_to reaches the one window only.
  EXPECT_EQ(body(shell("home", "event.emit_to", {{"target", "home"}, {"event", "x://z"}, {"payload", {{"a", 1}}}})),
            ok(nullptr));
  // The second client also hears emit_to, but only for the targeted window, so exactly one event
  // arrives.
  auto one = second.take_events(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Json{{"event", "x://z"}, {"label", "home"}, {"payload", {{"a", 1}}}}));
}

TEST_F(IpcApp, MalformedLinesGetAnErrorLineAndTheConnectionStaysUsable) {
  // Lines that are not a single JSON object, including two objects on one line, answer with a null
  // id, since no id could be read. Once an object parses, its id is echoed back; a non-text cmd
  // counts as no kind at all.
  const std::pair<std::string, Json> cases[] = {
      {"garbage", {{"id", nullptr}, {"err", "malformed request: not a JSON object"}}},
      {"[1, 2]", {{"id", nullptr}, {"err", "malformed request: not a JSON object"}}},
      {R"({"id": 1} {"id": 2})", {{"id", nullptr}, {"err", "malformed request: not a JSON object"}}},
      {R"({"id": "a"})", {{"id", "a"}, {"err", "malformed request: expected one of `cmd`, `fetch`, `shell` or `host`"}}},
      {R"({"id": "b", "label": "home", "cmd": "window_is_open", "body": "%%%"})",
       {{"id", "b"}, {"err", "malformed request: `body` is not base64"}}},
      {R"({"id": "c", "host": "bogus"})", {{"id", "c"}, {"err", "unknown host request: bogus"}}},
      {R"({"id": "e", "label": "home", "fetch": "/", "method": 5})",
       {{"id", "e"}, {"err", "malformed request: `method` is not a text"}}},
      {R"({"id": "f", "host": "navigate", "label": "home", "url": ["/"]})",
       {{"id", "f"}, {"err", "malformed request: `url` is not a text"}}},
      {R"({"id": "g", "label": 7, "cmd": 8})",
       {{"id", "g"}, {"err", "malformed request: expected one of `cmd`, `fetch`, `shell` or `host`"}}},
  };
  // One deadline covers all the cases together, ten seconds in total.
  auto deadline = Clock::now() + 10s;
  for (const auto& [line, expected] : cases) {
    ASSERT_TRUE(client_->send_text(line + "\n"));
    EXPECT_EQ(client_->next_answer(deadline), expected) << line;
  }

  // Blank lines are skipped, and a request may arrive in pieces.
  std::string request = Json{{"id", "d"}, {"label", "home"}, {"cmd", "window_is_open"}, {"args", {{"kind", "home"}}}}.dump();
  // The leading blank lines must draw no answer, and the request is cut at byte 10 across two
  // writes; it is answered only once its newline arrives.
  ASSERT_TRUE(client_->send_text("\n\n" + request.substr(0, 10)));
  ASSERT_TRUE(client_->send_text(request.substr(10) + "\n"));
  EXPECT_EQ(client_->next_answer(deadline), (Json{{"id", "d"}, {"ok", true}}));

  // After all the malformed lines, the same connection still serves ordinary commands.
  EXPECT_EQ(body(call("home", "window_is_open", {{"kind", "home"}})), ok(true));
  EXPECT_TRUE(client_->stray().empty());
}

}  // namespace
}  // namespace kestrovia::testing
