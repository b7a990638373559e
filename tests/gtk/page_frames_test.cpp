// The GTK host's page calls from the frames of a page: a page of its own, served by the host itself on a private
// X server, holds a sandboxed frame (a frame of another origin) that tries both routes of a page call, the
// script message and the raw-body request, while the page's own top frame uses both.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtk/private_desktop.h"
#include "host/gtk/gtk_host.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;

// The frame posts to the handler itself, once without a key and once with one it made up, and sends a raw
// call; it tells the page what it could do. The page then calls by both routes itself and hands the frame's
// report over last.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><body>
<script>
const frameCode = `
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
})();`;
window.addEventListener("message", async (event) => {
  await window.__kestrovia.invoke("top_message", {});
  await window.__kestrovia.invokeRaw("top_raw", new Uint8Array([1, 2, 3]), { "x-note": "top" });
  await window.__kestrovia.invoke("done", { report: event.data });
});
const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
frame.srcdoc = "<script>" + frameCode + "<\/script>";
document.body.appendChild(frame);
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
    if (request.path != "/frames.html") return host::HttpResponse{404, {}, {}};
    return host::HttpResponse{200, {{"Content-Type", "text/html"}}, kPage};
  });
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  Json report;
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
    if (call.command == "done") {
      report = std::get<Json>(call.payload).value("report", Json());
      done = true;
      changed.notify_all();
      host->request_exit(0);
    }
    call.responder.ok(nullptr);
    return true;
  });

  host::WindowOptions options;
  options.kind = "home";
  options.page = "frames.html";
  options.visible = true;
  ASSERT_TRUE(host->build_window("main", options));
  // A bound only a fault reaches: the loop ends whatever the page does.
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

  ASSERT_EQ(code, 0) << "the page never finished: " << ::testing::PrintToString(calls);
  // The frame ran and reached the handler, but neither of its calls was carried out.
  EXPECT_EQ(report.value("message", ""), "posted") << report.dump();
  EXPECT_NE(report.value("raw", ""), "answered 200 ok") << report.dump();
  EXPECT_EQ(calls, (std::vector<std::string>{"top_message", "top_raw", "done"}));
}

}  // namespace
}  // namespace kestrovia::testing
