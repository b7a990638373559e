#pragma once

// The application under the window host on a private desktop with one assistant allowed, as the tests and the
// benchmarks of the edited recording drive it: tool calls on the assistant socket as kestrovia-mcp makes them,
// page commands on the IPC socket, recordings made with ffmpeg beside a telemetry file written by hand, and the
// PNGs it saves read back pixel by pixel.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "gtk/private_desktop.h"
#include "host/app_process.h"

namespace kestrovia::testing {

// Why a recording cannot be made and exported here: no private X server, or no ffmpeg and ffprobe; none when it can.
std::optional<std::string> cannot_run(const PrivateDesktop& desktop);

// One assistant call on a connection of its own to the assistant socket at `socket`, as kestrovia-mcp sends it:
// the hello (client "claude-code", the given session) and the job out, the final line (progress skipped) in;
// null when none came within `wait`. The progress lines before it go to `progress` when given.
Json assistant_call(const std::string& socket, const std::string& tool, const Json& args,
                    const std::string& session = "test-1", std::chrono::seconds wait = std::chrono::seconds(60),
                    std::vector<Json>* progress = nullptr);

// A pointer event of a telemetry file: its time, place in points, and whether it is a click.
struct PointerEvent {
  int t_ms = 0;
  double x = 0, y = 0;
  bool click = false;
  bool hint = false;  // a click an assistant sent with pointer_hint
};

// A telemetry file's text for a picture of `width` x `height` points recorded at `scale` pixels a point.
std::string telemetry_text(const std::vector<PointerEvent>& events, int width, int height, double scale);

// Makes `file` from an ffmpeg lavfi source ("testsrc=size=320x240:rate=30") of `seconds`, H.264 in MP4 as the
// recorder writes it; false with the command in `why` when ffmpeg fails. `extra`: more output options;
// `sound`: the sound's input ("-f lavfi -i sine=frequency=440", "-itsoffset 1 -i speech.wav"), AAC at 48 kHz
// padded with silence to the picture's length; none, a recording without sound.
bool make_recording(const std::filesystem::path& file, const std::string& source, double seconds,
                    std::string* why = nullptr, const std::string& extra = "", const std::string& sound = "");

// How many video frames ffprobe decodes from `file`; "?" when it cannot.
std::string frame_count(const std::filesystem::path& file);

struct Png {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};
std::optional<Png> read_png(const std::filesystem::path& path);
// A picture of raw RGB24 pixels (ffmpeg's -f rawvideo -pix_fmt rgb24) of the given size; none when short.
std::optional<Png> read_rgb(const std::filesystem::path& path, int width, int height);
// Peak signal-to-noise ratio of two pictures of one size, over their RGB channels, in dB (99 when equal).
double psnr(const Png& a, const Png& b);

// Each channel within `tolerance`.
bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 40);
std::string rgb_text(std::array<int, 3> c);

// The application started on `desktop` in a home of its own, the assistant "claude-code" allowed and the bridge
// on, with its IPC and assistant sockets found and its captures folder known.
class AssistantApp {
 public:
  // `env`: more of the application's environment, beside the desktop's; `home`: an earlier run's home, to start
  // the application again on what that run left (its settings as they are).
  AssistantApp(PrivateDesktop& desktop, std::vector<std::string> args = {"--background"},
               std::vector<std::string> env = {}, std::optional<std::filesystem::path> home = std::nullopt);
  // Empty when the application is up; else what failed, with its output.
  const std::string& error() const { return error_; }

  // One tool call, as kestrovia-mcp makes it: the final line.
  Json tool(const std::string& name, const Json& args, const std::string& session = "test-1",
            std::chrono::seconds wait = std::chrono::seconds(90), std::vector<Json>* progress = nullptr);
  // A page command as the home window sends it.
  Json call(const std::string& cmd, Json args = Json::object());
  // The studio window's record once it shows; none within `wait`.
  std::optional<Json> studio_window(std::chrono::seconds wait = std::chrono::seconds(60));

  AppProcess& app() { return *app_; }
  IpcClient& ipc() { return *ipc_; }
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& captures() const { return captures_; }

 private:
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<IpcClient> ipc_;
  std::string socket_;
  std::filesystem::path captures_;
  std::string error_;
};

}  // namespace kestrovia::testing
