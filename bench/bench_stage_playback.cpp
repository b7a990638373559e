// The studio stage's playback: a 10 s 1080p60 recording with a backdrop, a zoom and the pointer played in a
// WebKitGTK view drawn as the application draws its pages (without GL compositing), each frame drawn by the
// compositor as the stage draws it (web/assets/compositor.js and video-frames.js from the source tree) on a
// private X server. Beside it, in the same run, the same recording played as a plain video in the same view.
// Counts the frames each presented (the video frames the page was given to draw: the engine's
// requestVideoFrameCallback where it calls it, else the animation frames in which the video's time moved on),
// prints them against the recording's 600 frames and the ratio stage / plain.
//
// Arguments (optional): the video's length in seconds, and "gl" to draw the view with GL compositing, where
// WebKitGTK calls requestVideoFrameCallback.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtk/private_desktop.h"
#include "gtk/studio_editor.h"
#include "support/test_app.h"

namespace fs = std::filesystem;
using kestrovia::testing::PrivateDesktop;
using kestrovia::testing::quoted;
using kestrovia::testing::run;
using kestrovia::testing::TempDir;

namespace {

constexpr int kRate = 60;

// The page: the video under a canvas of the stage's size, as the studio's viewer lays them out. With "stage" the
// compositor draws each frame on the canvas; "plain" shows the video alone. Sets window.result at the end.
std::string page(const std::string& mode) {
  const std::string assets = "file://" KESTROVIA_SOURCE_DIR "/web/assets/";
  return R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; background: #000; }
.viewer { position: relative; width: 1100px; height: 620px; }
video, canvas { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; }
canvas { background: #000; }
</style></head><body><div class="viewer"><video muted preload="auto" src="clip.mp4"></video></div>
<script type="module">
import { canvasSize, createCompositor, pointerTrack } from ")" +
         assets + R"(compositor.js";
import { emptyDoc } from ")" +
         assets + R"(edit-model.js";
import { followFrames } from ")" +
         assets + R"(video-frames.js";
const mode = ")" + mode + R"(";
const video = document.querySelector("video");
let frames = 0, callbacks = 0, failed = null;
const counted = (now, meta) => { if (!video.paused) callbacks++; video.requestVideoFrameCallback(counted); };
video.requestVideoFrameCallback?.(counted);
let draw = () => {};
if (mode === "stage") {
  const canvas = document.createElement("canvas");
  video.after(canvas);
  const compositor = createCompositor(canvas);
  const track = pointerTrack(await (await fetch("clip.telemetry.json")).text());
  const doc = { ...emptyDoc({ duration_ms: 10000, width: 1920, height: 1080, telemetry: true }), styling: true };
  doc.style = { ...doc.style, backdrop_color: "#3050a0", padding: 64, radius: 12, shadow: "soft" };
  doc.zoom = { on: true, zooms: [{ start_ms: 2000, end_ms: 8000, x: 0.4, y: 0.4, scale: 2, ease_in_ms: 400, ease_out_ms: 400 }] };
  // As the stage draws: at the size the canvas is shown at, the video under it a speck.
  video.style.cssText = "inset: 0 auto auto 0; width: 2px; height: 2px";
  const scale = () => {
    const out = canvasSize(doc, video.videoWidth, video.videoHeight);
    return Math.min(1, Math.min(canvas.clientWidth / out.width, canvas.clientHeight / out.height) * (window.devicePixelRatio || 1));
  };
  draw = (ms) => compositor.draw(video, doc, track, ms, { scale: scale(), frameKey: ms, reduce: !video.paused });
}
followFrames(video, (ms) => {
  if (video.paused) return;
  try { draw(ms); frames++; } catch (error) { failed = String(error); }
});
// Under load the engine may leave a video at its end without saying "ended": its time says so too.
const ended = () => { window.result ??= { frames, callbacks, failed, duration: video.duration }; };
video.addEventListener("ended", ended);
video.addEventListener("timeupdate", () => { if (video.duration > 0 && video.currentTime >= video.duration - 0.05) ended(); });
video.addEventListener("error", () => { window.result = { failed: "the video could not be played" }; });
video.addEventListener("canplaythrough", () => video.play().catch((e) => (failed = String(e))), { once: true });
</script></body></html>)";
}

struct Run {
  WebKitWebView* web = nullptr;
  std::string result;
  GMainLoop* loop = nullptr;
};

void on_result(GObject* object, GAsyncResult* answer, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), answer, &error);
  if (error) {
    g_error_free(error);
    return;
  }
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) run->result = text;
    g_free(text);
    g_main_loop_quit(run->loop);
  }
  g_object_unref(value);
}

// Plays the page of `mode` from `folder` and answers its window.result as JSON ("" when it never ended).
std::string play(const fs::path& folder, const std::string& mode, bool gl, int seconds) {
  std::ofstream(folder / (mode + ".html")) << page(mode);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, gl ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* web = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 620);
  gtk_widget_show_all(window);
  const std::string uri = "file://" + (folder / (mode + ".html")).string();
  webkit_web_view_load_uri(web, uri.c_str());

  Run run{web, "", g_main_loop_new(nullptr, FALSE)};
  // Asks for the result every 200 ms until the video has ended; gives up well after its length.
  const guint poll = g_timeout_add(200, [](gpointer data) -> gboolean {
    auto* r = static_cast<Run*>(data);
    webkit_web_view_evaluate_javascript(r->web, "window.result", -1, nullptr, nullptr, nullptr, on_result, r);
    return G_SOURCE_CONTINUE;
  }, &run);
  const guint limit = g_timeout_add_seconds(guint(seconds * 6 + 30), [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, run.loop);
  g_main_loop_run(run.loop);
  g_source_remove(poll);
  g_source_remove(limit);
  g_main_loop_unref(run.loop);
  gtk_widget_destroy(window);
  return run.result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool gl = argc > 2 && std::strcmp(argv[2], "gl") == 0;
  PrivateDesktop desktop;
  if (!desktop.ready()) {
    std::printf("skipped: %s\n", desktop.error().c_str());
    return 0;
  }
  if (!run("command -v ffmpeg >/dev/null").first) {
    std::printf("skipped: ffmpeg is not installed\n");
    return 0;
  }
  for (const auto& entry : desktop.env()) {
    const auto eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  TempDir folder;
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=" +
                           std::to_string(kRate) + " -t " + std::to_string(seconds) +
                           " -c:v libx264 -preset veryfast -g 120 -pix_fmt yuv420p -movflags +faststart " +
                           quoted(folder.path() / "clip.mp4");
  if (!run(make).first) {
    std::printf("the recording could not be made: %s\n", make.c_str());
    return 1;
  }
  // The pointer circles the picture, a move every 16 ms, in points of a 960 x 540 screen at scale 2.
  {
    std::ofstream telemetry(folder.path() / "clip.telemetry.json");
    telemetry << R"({"keyboardCaptured":false,"events":[)";
    for (int t = 0; t <= seconds * 1000; t += 16) {
      const double a = t / 1000.0;
      telemetry << (t ? "," : "") << R"({"kind":"move","t":)" << t << R"(,"x":)" << 480 + 300 * std::cos(a)
                << R"(,"y":)" << 270 + 200 * std::sin(a) << "}";
    }
    telemetry << R"(],"viewports":[{"t":0,"devicePixelRatio":2,"innerWidth":960,"innerHeight":540,)"
              << R"("visualScale":1,"scrollX":0,"scrollY":0}],"marks":[]})";
  }
  gtk_init(nullptr, nullptr);
  const double expected = double(seconds) * kRate;
  double counts[2] = {0, 0};
  const char* modes[2] = {"plain", "stage"};
  for (int i = 0; i < 2; ++i) {
    const std::string result = play(folder.path(), modes[i], gl, seconds);
    std::printf("%s video: %s\n", modes[i], result.empty() ? "(never ended)" : result.c_str());
    const auto at = result.find("\"frames\":");
    if (at != std::string::npos) counts[i] = std::atof(result.c_str() + at + 9);
  }
  std::printf("%d s of 1080p%d, %s: plain video %4.0f frames (%5.1f %%), stage %4.0f frames (%5.1f %%)\n", seconds,
              kRate, gl ? "GL compositing" : "drawn without GL", counts[0], 100 * counts[0] / expected, counts[1],
              100 * counts[1] / expected);
  std::printf("ratio stage / plain video: %.2f\n", counts[0] > 0 ? counts[1] / counts[0] : 0.0);
  return 0;
}
