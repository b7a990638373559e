// The GTK host's page calls from the frames of a page: a page of its own, served by the host itself on a private
// X server, holds a sandboxed frame (a frame of another origin) that tries both routes of a page call, the
// script message and the raw-body request; the page's top frame tries both without its window's key and with
// another window's, then makes its own calls through the bridge.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "gtk/private_desktop.h"
#include "host/gtk/gtk_host.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// The frame posts to the handler itself, once without a key and once with one it made up, and sends a raw
// call; it tells the page what it could do. The page then calls by both routes without a key and with the other
// window's (which the test hands it), then through its bridge, and hands the reports over last.
constexpr const char* kFrame = R"HTML(<!doctype html>
<html><body>
<script>
(async () => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrovia;
  let message = handler ? "posted" : "no handler";
  try {
    handler.postMessage(JSON.stringify({ cmd: "frame_message", id: 9001, args: {} }));
    handler.postMessage(JSON.stringify({ cmd: "frame_message", id: 9002, args: {}, key: "0".repeat(32) }));
    handler.postMessage(JSON.stringify({ drawn: [[0, 0, 1, 1]] }));
  } catch (error) {
    message = "refused at once: " + error;
  }
  let raw;
  try {
    const response = await fetch("kestrovia://localhost/.kestrovia/call", {
      method: "POST", headers: { "x-kestrovia-command": "frame_raw" }, body: "x" });
    raw = "answered " + response.status + " " + (response.headers.get("x-kestrovia-answer") || "");
  } catch (error) {
    raw = "failed";
  }
  parent.postMessage({ message, raw }, "*");
})();
</script>
</body></html>)HTML";

constexpr const char* kPage = R"HTML(<!doctype html>
<html><body>
<script>
// Both routes by hand from the top frame: the message and the raw request, each with the key given (none
// when it is null). The raw request's answer tells how it went.
const byHand = async (name, key) => {
  const handler = window.webkit.messageHandlers.kestrovia;
  const message = { cmd: name + "_message", id: 9100, args: {} };
  if (key !== null) message.key = key;
  handler.postMessage(JSON.stringify(message));
  const headers = { "x-kestrovia-command": name + "_raw" };
  if (key !== null) headers["x-kestrovia-key"] = key;
  try {
    const response = await fetch("/.kestrovia/call", { method: "POST", headers, body: "x" });
    return response.status + " " + (response.headers.get("x-kestrovia-answer") || "");
  } catch (error) {
    return "failed";
  }
};
window.addEventListener("message", async (event) => {
  const other = await window.__kestrovia.invoke("give_other_key", {});
  const byHandReport = {
    keyless: await byHand("keyless", null),
    otherWindows: await byHand("borrowed_key", other.key),
  };
  await window.__kestrovia.invoke("top_message", {});
  await window.__kestrovia.invokeRaw("top_raw", new Uint8Array([1, 2, 3]), { "x-note": "top" });
  await window.__kestrovia.invoke("done", { report: event.data, byHand: byHandReport });
});
const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
// A page of the application's own, which the sandbox gives an origin of its own.
frame.src = "/frame.html";
document.body.appendChild(frame);
</script>
</body></html>)HTML";

// Another window of the application: its page learns its own key as its bridge sends it, and tells the test.
constexpr const char* kOtherPage = R"HTML(<!doctype html>
<html><body>
<script>
(async () => {
  let key = null;
  const set = Headers.prototype.set;
  Headers.prototype.set = function (name, value) {
    if (name === "x-kestrovia-key") key = value;
    return set.call(this, name, value);
  };
  await window.__kestrovia.invokeRaw("other_raw", new Uint8Array([1]), {});
  Headers.prototype.set = set;
  await window.__kestrovia.invoke("other_key", { key });
})();
</script>
</body></html>)HTML";

TEST(PageFrames, OnlyTheApplicationsOwnFramesCallTheCommandsByEitherRoute) {
  PrivateDesktop desktop;
  if (!desktop.ready()) GTEST_SKIP() << "no private X server: " << desktop.error();
  for (const auto& entry : desktop.env()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  auto host = host::GtkHost::create(platform::Platform{}, {"Kestrovia", "0.0.0", "com.kestrovia.desktop"});
  ASSERT_TRUE(host) << "no display";

  host->set_page_server([](const host::HttpRequest& request) {
    if (request.path == "/frames.html") return host::HttpResponse{200, {{"Content-Type", "text/html"}}, kPage};
    if (request.path == "/frame.html") return host::HttpResponse{200, {{"Content-Type", "text/html"}}, kFrame};
    if (request.path == "/other.html") return host::HttpResponse{200, {{"Content-Type", "text/html"}}, kOtherPage};
    return host::HttpResponse{404, {}, {}};
  });
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  Json report;
  Json other_key;
  std::optional<host::Responder> give_other_key;
  bool done = false;
  host->set_command_handler([&](host::PageCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(call.command);
    if (call.command == "top_raw") {
      const auto* bytes = std::get_if<host::Bytes>(&call.payload);
      EXPECT_TRUE(bytes && *bytes == std::string("\x01\x02\x03", 3));
      EXPECT_EQ(host::find_header(call.headers, "x-kestrovia-key"), nullptr) << "the key reached the command";
      EXPECT_NE(host::find_header(call.headers, "x-note"), nullptr);
    }
    // The main page waits for the other window's key, which comes when the other page has sent it.
    if (call.command == "give_other_key") {
      if (other_key.is_null()) {
        give_other_key = call.responder;
      } else {
        call.responder.ok(Json{{"key", other_key}});
      }
      return true;
    }
    if (call.command == "other_key") {
      other_key = std::get<Json>(call.payload).value("key", Json());
      if (give_other_key) give_other_key->ok(Json{{"key", other_key}});
    }
    if (call.command == "done") {
      report = std::get<Json>(call.payload);
      done = true;
      changed.notify_all();
      host->request_exit(0);
    }
    call.responder.ok(nullptr);
    return true;
  });

  // The windows are built on the event loop's thread, once it runs.
  std::thread builder([&] {
    for (const auto& [label, page] : {std::pair{"main", "frames.html"}, {"other", "other.html"}}) {
      host::WindowOptions options;
      options.kind = "home";
      options.page = page;
      options.visible = true;
      auto built = host->build_window(label, options);
      EXPECT_TRUE(built) << label << ": " << built.error().message;
    }
  });
  // A bound only a fault reaches: the loop ends whatever the pages do.
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 90s, [&] { return done; })) host->request_exit(1);
  });
  const int code = host->run([](host::RunEvent&) {});
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  guard.join();
  builder.join();

  ASSERT_EQ(code, 0) << "the page never finished: " << ::testing::PrintToString(calls);
  // The frame ran and reached the handler, but neither of its calls was carried out.
  EXPECT_EQ(report["report"].value("message", ""), "posted") << report.dump();
  EXPECT_NE(report["report"].value("raw", ""), "answered 200 ok") << report.dump();
  // The top frame's own calls without the key, or with another window's, were refused.
  ASSERT_TRUE(other_key.is_string() && other_key.get<std::string>().size() == 32) << other_key.dump();
  EXPECT_EQ(report["byHand"], (Json{{"keyless", "200 err"}, {"otherWindows", "200 err"}})) << report.dump();
  // Only the calls through the bridges were carried out: none by the frame, none without the right key.
  std::ranges::sort(calls);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"done", "give_other_key", "other_key", "other_raw", "top_message", "top_raw"}));
}

}  // namespace
}  // namespace kestrovia::testing
