// A 1080p still of a Wayland session through the desktop portal and PipeWire, side by side in one run with
// its peer: the first frame `gst-launch-1.0 pipewiresrc` takes from the same compositor node.
//
// The session is the Wayland tests' own (a headless mutter with a 1920x1080 monitor, PipeWire, WirePlumber,
// the fake portal serving mutter's streams, a known full-screen client). Ours: a new capture facility
// asked for one still of the display, the portal session's start (the restore token spares the dialog)
// and its first frame included. Peer: a new gst-launch-1.0 process reading one buffer of a screencast
// node of the same compositor, from start to exit. Counters: ours_ms, gst_ms, ratio (gst / ours: above 1, ours
// is faster). A screencast node serves one reader: the peer reads a node of a session of its own, which
// the portal starts before the peer's clock does.

#include <sys/wait.h>

#include <chrono>
#include <future>

#include <benchmark/benchmark.h>

#include "platform/wayland/portal_capture.h"
#include "wayland/wayland_session.h"

namespace {

using namespace kestrovia;
using Clock = std::chrono::steady_clock;

std::optional<std::string> still(platform::PortalCapture& capture) {
  platform::ContentFilter filter;
  filter.display_id = 1;
  platform::StreamConfig config;
  config.width = 1920;
  config.height = 1080;
  std::promise<std::optional<std::string>> answered;
  auto future = answered.get_future();
  capture.capture_image(filter, config, [&](std::optional<platform::Bitmap> bitmap, std::optional<std::string> error) {
    answered.set_value(bitmap && bitmap->data ? std::nullopt
                                              : std::optional<std::string>(error.value_or("no picture")));
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  return future.get();
}

// A screencast session of the portal whose node nobody reads yet: the peer's own. Kept open while `bus`
// lives; none when the portal refused.
std::optional<std::uint32_t> free_node(platform::portal::Bus& bus, const std::optional<std::string>& token) {
  const std::string session_token = platform::portal::Bus::new_token("bench_session");
  auto vardict = [](const std::string& handle_token) {
    GVariantBuilder* b = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    return b;
  };
  auto created = bus.request(
      "org.freedesktop.portal.ScreenCast", "CreateSession",
      [&](const std::string& t) {
        GVariantBuilder* b = vardict(t);
        g_variant_builder_add(b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        GVariant* v = g_variant_new("(a{sv})", b);
        g_variant_builder_unref(b);
        return v;
      },
      std::chrono::seconds(30));
  if (!created) return std::nullopt;
  const std::string session = bus.session_path(session_token);
  auto selected = bus.request(
      "org.freedesktop.portal.ScreenCast", "SelectSources",
      [&](const std::string& t) {
        GVariantBuilder* b = vardict(t);
        if (token) g_variant_builder_add(b, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
        GVariant* v = g_variant_new("(oa{sv})", session.c_str(), b);
        g_variant_builder_unref(b);
        return v;
      },
      std::chrono::seconds(30));
  if (!selected) return std::nullopt;
  auto started = bus.request(
      "org.freedesktop.portal.ScreenCast", "Start",
      [&](const std::string& t) {
        GVariantBuilder* b = vardict(t);
        GVariant* v = g_variant_new("(osa{sv})", session.c_str(), "", b);
        g_variant_builder_unref(b);
        return v;
      },
      std::chrono::seconds(30));
  if (!started) return std::nullopt;
  GVariant* streams = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!streams || g_variant_n_children(streams) == 0) return std::nullopt;
  std::uint32_t node = 0;
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, nullptr);
  g_variant_unref(streams);
  return node;
}

// One buffer of the node through a gst-launch-1.0 process; false when it did not get one.
bool gst_first_frame(std::uint32_t node, const std::filesystem::path& log) {
  linux_test::Child gst;
  if (!gst.spawn({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(node), "num-buffers=1",
                  "always-copy=true", "!", "videoconvert", "!", "fakesink"},
                 {}, log)) {
    return false;
  }
  return gst.wait_exit(std::chrono::seconds(60)) == 0;
}

void BM_PortalStillAgainstPipewiresrc(benchmark::State& state) {
  linux_test::WaylandSession session;
  if (!session.ok()) {
    state.SkipWithError(("no Wayland session: " + session.why_not()).c_str());
    return;
  }
  platform::PortalCapture::Tokens tokens;
  auto kept = std::make_shared<std::optional<std::string>>();
  tokens.load = [kept] { return *kept; };
  tokens.save = [kept](const std::string& t) { *kept = t; };
  // A running session: the client on the screen, the token kept, the node the peer reads.
  auto running = platform::PortalCapture::create(nullptr);
  running->set_tokens(tokens);
  if (auto error = still(*running)) {
    state.SkipWithError(error->c_str());
    return;
  }
  linux_test::TempDir dir;

  double ours_ms = 0, gst_ms = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto capture = platform::PortalCapture::create(nullptr);
    capture->set_tokens(tokens);
    const auto t0 = Clock::now();
    auto error = still(*capture);
    const auto t1 = Clock::now();
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    // The peer reads a node of its own: a PipeWire screencast node serves one reader.
    auto bus = platform::portal::Bus::connect();
    const auto node = bus ? free_node(*bus, *kept) : std::nullopt;
    if (!node) {
      state.SkipWithError("the portal gave the peer no node");
      return;
    }
    const auto t2 = Clock::now();
    if (!gst_first_frame(*node, dir.path() / "gst.log")) {
      state.SkipWithError(("gst-launch-1.0 took no frame: " + linux_test::read_text(dir.path() / "gst.log")).c_str());
      return;
    }
    const auto t3 = Clock::now();
    ours_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    gst_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (rounds == 0) return;
  state.counters["ours_ms"] = ours_ms / rounds;
  state.counters["gst_ms"] = gst_ms / rounds;
  state.counters["ratio"] = gst_ms / ours_ms;
  std::printf("portal still %.1f ms, gst-launch-1.0 pipewiresrc first frame %.1f ms, ratio %.2f\n", ours_ms / rounds,
              gst_ms / rounds, gst_ms / ours_ms);
}

BENCHMARK(BM_PortalStillAgainstPipewiresrc)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
