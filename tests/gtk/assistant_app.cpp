/*
 * Helpers that drive the application under test and check what it produces. The assistant socket
 * takes newline-separated JSON: a hello line, then a job line, and the answer is read back line by
 * line. Other helpers build telemetry JSON, make recordings with ffmpeg, decode PNG or raw RGB24
 * into RGBA, and compare pictures by PSNR or per-channel tolerance. The AssistantApp constructor
 * runs its steps in order: seed the store, wait for the app, connect IPC, resolve and wait for the
 * assistant socket, then ask for the captures folder. It stops at the first failure and records
 * the reason in `error_`.
 */
#include "gtk/assistant_app.h"

#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/socket_path.h"
#include "gtk/studio_editor.h"
#include "support/eventually.h"

namespace kestrovia::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> cannot_run(const PrivateDesktop& desktop) {
  if (!desktop.ready()) return "no private X server: " + desktop.error();
  // The shell's `command -v` chain fails when either tool is missing, so `run` reports false in
  // that case.
  if (!run("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").first) return "ffmpeg is not installed";
  return std::nullopt;
}

Json assistant_call(const std::string& socket, const std::string& tool, const Json& args, const std::string& session,
                    std::chrono::seconds wait, std::vector<Json>* progress) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates a path longer than `sun_path` instead of overrunning it.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Both lines go out in a single send, hello first and then the job, each ending in a newline.
  const std::string lines = Json{{"v", 3}, {"hello", {{"client", "claude-code"}, {"session", session}}}}.dump() +
                            "\n" + Json{{"id", "job"}, {"tool", tool}, {"args", args}}.dump() + "\n";
  (void)::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
  const auto deadline = Clock::now() + wait;
  std::string buffer;
  Json answer = nullptr;
  char chunk[65536];
  while (answer.is_null() && Clock::now() < deadline) {
    // Complete lines already buffered are handled before polling again, because one recv can carry
    // several lines; a partial line stays in `buffer` until its newline arrives.
    for (auto nl = buffer.find('\n'); nl != std::string::npos && answer.is_null(); nl = buffer.find('\n')) {
      // Parsing without exceptions turns malformed text into a discarded value, which the
      // `is_object` check below skips.
      Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      // The answer is the first object that has neither "ok" nor "progress".
      if (!line.is_object() || line.contains("ok")) continue;
      if (!line.contains("progress")) answer = std::move(line);
      else if (progress) progress->push_back(std::move(line));
    }
    if (!answer.is_null()) break;
    pollfd p{fd, POLLIN, 0};
    // Each poll gets only the time left before the deadline, so the whole exchange stays within
    // `wait`; a timeout or poll error ends it with a null answer.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection; a negative value means a receive error.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string telemetry_text(const std::vector<PointerEvent>& events, int width, int height, double scale) {
  Json list = Json::array();
  for (const auto& e : events) {
    Json item = {{"kind", e.click ? "click" : "move"}, {"t", e.t_ms}, {"x", e.x}, {"y", e.y}};
    if (e.hint) item["hint"] = true;
    list.push_back(std::move(item));
  }
  // A single viewport at t 0 describes the whole recording, and `scale` becomes its
  // devicePixelRatio.
  return Json{{"keyboardCaptured", false},
              {"events", list},
              {"viewports",
               Json::array({{{"t", 0},
                             {"devicePixelRatio", scale},
                             {"innerWidth", width},
                             {"innerHeight", height},
                             {"visualScale", 1},
                             {"scrollX", 0},
                             {"scrollY", 0}}})},
              {"marks", Json::array()}}
      .dump();
}

bool make_recording(const fs::path& file, const std::string& source, double seconds, std::string* why,
                    const std::string& extra, const std::string& sound) {
  // Audio options apply only when `sound` is given: video comes from input 0, audio from input 1,
  // and apad pads the audio so `-t` cuts both to the same length.
  const std::string audio = sound.empty() ? "" : " -map 0:v -map 1:a -af apad -c:a aac -ar 48000";
  // `source` and `sound` are pasted into the command unquoted, so the shell splits them into
  // separate options; only `file` is quoted.
  const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + source + " " + sound +
                           " -t " + std::to_string(seconds) + audio + " -c:v libx264 -pix_fmt yuv420p " + extra +
                           " -movflags +faststart " + quoted(file) + " 2>&1";
  auto [ok, out] = run(make);
  if (ok) return true;
  if (why) *why = make + "\n" + out;
  return false;
}

std::string frame_count(const fs::path& file) {
  auto [ok, out] = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 " +
                       quoted(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return ok ? out : "?";
}

std::optional<Png> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The format is set after begin_read so that finish_read converts any PNG to 8-bit RGBA;
  // PNG_IMAGE_SIZE depends on that format, so the resize must follow this line.
  image.format = PNG_FORMAT_RGBA;
  Png out;
  out.width = int(image.width);
  out.height = int(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means packed rows of width × 4 bytes.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::optional<Png> read_rgb(const fs::path& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Extra trailing bytes are ignored; a file shorter than width × height × 3 yields none.
  if (rgb.size() < std::size_t(width) * height * 3) return std::nullopt;
  Png out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    out.rgba[i * 4] = rgb[i * 3];
    out.rgba[i * 4 + 1] = rgb[i * 3 + 1];
    out.rgba[i * 4 + 2] = rgb[i * 3 + 2];
    // Every pixel gets full opacity, since the raw input carries no alpha.
    out.rgba[i * 4 + 3] = 255;
  }
  return out;
}

double psnr(const Png& a, const Png& b) {
  // Pictures of different sizes, or of zero width, score 0.
  if (a.width != b.width || a.height != b.height || a.width == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < std::size_t(a.width) * a.height; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.rgba[i * 4 + c]) - double(b.rgba[i * 4 + c]);
      sum += d * d;
    }
  // MSE is taken over R, G and B only, so alpha is ignored; for example an MSE of 1 gives
  // 10·log10(65025) ≈ 48.1 dB.
  const double mse = sum / (double(a.width) * a.height * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::string rgb_text(std::array<int, 3> c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

AssistantApp::AssistantApp(PrivateDesktop& desktop, std::vector<std::string> args, std::vector<std::string> env,
                           std::optional<fs::path> home) {
  // The desktop's variables come first, then the caller's additions.
  auto environment = desktop.env();
  environment.insert(environment.end(), env.begin(), env.end());
  app_ = std::make_unique<AppProcess>(
      [](const fs::path& home) {
        auto store = home / ".local/share/com.kestrovia.desktop/store";
        // Seeding is skipped when index.json already exists, so a reused home keeps its earlier
        // settings.
        if (fs::exists(store / "index.json")) return;
        fs::create_directories(store);
        fs::create_directories(home / "Downloads");
        Json inline_values = {
            {"kestrovia_ai_enabled", true},
            {"kestrovia_ai_clients", Json::array({{{"id", "claude-code"}, {"name", "Claude Code"}}})},
        };
        std::ofstream(store / "index.json") << Json{{"inline", inline_values}, {"spilled", Json::object()}}.dump();
      },
      std::move(args), std::nullopt, std::move(environment), std::move(home));
  // Each failing step returns early, leaving the members after it empty, so callers must check
  // `error()` before use.
  if (!app_->wait_ready()) {
    error_ = "the application did not start: " + app_->output();
    return;
  }
  ipc_ = std::make_unique<IpcClient>(app_->socket());
  if (!ipc_->connected()) {
    error_ = "no IPC connection";
    return;
  }
  auto path = common::assistant_socket_path((app_->home() / ".local/share").string(), (app_->home() / "tmp").string(),
                                            "com.kestrovia.desktop");
  if (!path) {
    error_ = "no assistant socket path";
    return;
  }
  socket_ = *path;
  // The socket file can appear only after the app reports ready, so this polls for it.
  if (!eventually([&] { return fs::exists(socket_); })) {
    error_ = "no assistant socket: " + app_->output();
    return;
  }
  captures_ = call("media_dir").value("ok", "");
  if (captures_.empty()) error_ = "no captures folder";
}

Json AssistantApp::tool(const std::string& name, const Json& args, const std::string& session,
                        std::chrono::seconds wait, std::vector<Json>* progress) {
  return assistant_call(socket_, name, args, session, wait, progress);
}

Json AssistantApp::call(const std::string& cmd, Json args) {
  // Each page command waits up to 30 seconds for its reply.
  return ipc_->request(Json{{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}}, 30s);
}

std::optional<Json> AssistantApp::studio_window(std::chrono::seconds wait) {
  std::optional<Json> studio;
  eventually(
      [&] {
        // Each poll re-reads the window list; once a visible "studio" window has been seen,
        // `studio` keeps it.
        const Json windows = ipc_->request(Json{{"host", "windows"}})["ok"];
        for (const auto& w : windows)
          if (w["label"] == "studio" && w["visible"] == true) studio = w;
        return studio.has_value();
      },
      wait);
  return studio;
}

}  // namespace kestrovia::testing
