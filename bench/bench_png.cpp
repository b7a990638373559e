// Screenshots to PNG files on disk: the application's encoder against libpng at its default settings,
// on the same pictures, side by side in one run. libpng runs on one thread; ours deflates bands of a
// large picture on up to four, so ours_cpu_ms (its processor time, all threads) is reported beside its
// wall time.
//
// The pictures come from the virtual desktop's capture, the way a screenshot gets them: a 1920 x 1080
// display at scale 1 and a 1440 x 900 display at scale 2 (2880 x 1800 pixels). The desktop shows its
// wallpaper (gentle diagonal gradients under soft, never-repeating blotches, like a blurred photograph)
// and five overlapping windows: title bars, light bodies with a sidebar, and lines of small glyphs from a
// 64-letter alphabet standing in for text. Neither trivially compressible nor noise: libpng's defaults
// shrink the pictures to about a twentieth of their raw size.
//
// BM_ScreenshotPng reports, per picture: the time and file size of each encoder, and the ratios
// speed_ratio (libpng's time over ours; goal at least 6) and size_ratio (our file over libpng's; goal
// at most 1.15). The BGRA-to-RGBA copy that precedes both encoders is left out of both timings.

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capture/image_codec.h"
#include "platform/virtual/virtual_desktop.h"

namespace {

using namespace kestrovia;
namespace fs = std::filesystem;

struct Shot {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  capture::RgbaView view() const { return {rgba.data(), width, height, std::size_t{width} * 4}; }
};

std::shared_ptr<platform::VirtualDesktop> desktop(double width, double height, double scale) {
  auto d = std::make_shared<platform::VirtualDesktop>();
  platform::VirtualDesktop::Display display;
  display.width = display.work_width = width;
  display.height = display.work_height = height;
  display.scale = scale;
  d->set_displays({display});
  d->set_applications({{501, "Editor", {}}, {502, "Browser", {}}, {503, "Terminal", {}}, {504, "Mail", {}}});
  auto window = [&](std::uint32_t id, double x, double y, double w, double h, std::int32_t pid) {
    platform::ShareableWindow s;
    s.id = id;
    s.frame = {x * width, y * height, w * width, h * height};
    s.title = "Window";
    s.owner = platform::ShareableApplication{pid, "App"};
    return s;
  };
  // Front to back.
  d->set_windows({window(913, 0.02, 0.55, 0.30, 0.40, 503), window(4211, 0.08, 0.10, 0.50, 0.62, 501),
                  window(7702, 0.35, 0.22, 0.55, 0.60, 502), window(3390, 0.62, 0.05, 0.34, 0.30, 504),
                  window(120, 0.70, 0.70, 0.28, 0.26, 501)});
  d->set_pointer(std::nullopt);
  return d;
}

platform::Bitmap capture_display(platform::VirtualDesktop& d) {
  std::promise<platform::Bitmap> got;
  platform::ContentFilter filter;
  filter.display_id = d.displays().front().id;
  platform::StreamConfig config;
  config.shows_cursor = false;
  d.capture_image(filter, config, [&](std::optional<platform::Bitmap> b, std::optional<std::string> error) {
    if (b) {
      got.set_value(std::move(*b));
    } else {
      got.set_exception(std::make_exception_ptr(std::runtime_error(error.value_or("no picture"))));
    }
  });
  return got.get_future().get();
}

Shot take(double width, double height, double scale) {
  auto d = desktop(width, height, scale);
  auto bitmap = capture_display(*d);
  Shot shot;
  shot.width = bitmap.width;
  shot.height = bitmap.height;
  shot.rgba.resize(std::size_t{bitmap.width} * bitmap.height * 4);
  for (std::uint32_t y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* in = bitmap.data->data() + y * bitmap.bytes_per_row;
    std::uint8_t* out = shot.rgba.data() + std::size_t{y} * bitmap.width * 4;
    for (std::uint32_t x = 0; x < bitmap.width; ++x, in += 4, out += 4) {
      out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
    }
  }
  return shot;
}

const Shot& shot(int which) {
  static const Shot full_hd = take(1920, 1080, 1);
  static const Shot retina = take(1440, 900, 2);
  return which == 0 ? full_hd : retina;
}

// libpng as a program that asks nothing of it would use it: default filters, default zlib level. With
// `fast`, tuned the usual way instead (one cheap filter, zlib's fastest level), for comparison.
bool libpng_write(const fs::path& path, const Shot& shot, bool fast) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_set_IHDR(png, info, shot.width, shot.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fast) {
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
      png_set_compression_level(png, 1);
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < shot.height; ++y) {
      png_write_row(png, shot.rgba.data() + std::size_t{y} * shot.width * 4);
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

bool libpng_default_write(const fs::path& path, const Shot& shot) { return libpng_write(path, shot, false); }

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrovia-bench-png-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const char* shot_name(int which) { return which == 0 ? "1920x1080" : "2880x1800"; }

// Processor time of the whole process, every thread included.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_ScreenshotPng(benchmark::State& state) {
  const Shot& s = shot(static_cast<int>(state.range(0)));
  Folder folder;
  const fs::path ours = folder.path() / "ours.png", theirs = folder.path() / "libpng.png";
  using Clock = std::chrono::steady_clock;
  Clock::duration our_time{}, their_time{};
  double our_cpu_ms = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_ms();
    auto t0 = Clock::now();
    auto written = capture::png_write_file(ours, s.view());
    auto t1 = Clock::now();
    our_cpu_ms += process_cpu_ms() - cpu0;
    bool default_written = libpng_default_write(theirs, s);
    auto t2 = Clock::now();
    if (!written || !default_written) {
      state.SkipWithError("a PNG file could not be written");
      return;
    }
    our_time += t1 - t0;
    their_time += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  const double our_ms = std::chrono::duration<double, std::milli>(our_time).count() / n;
  const double their_ms = std::chrono::duration<double, std::milli>(their_time).count() / n;
  const auto our_bytes = static_cast<double>(fs::file_size(ours));
  const auto their_bytes = static_cast<double>(fs::file_size(theirs));
  state.counters["ours_ms"] = our_ms;
  state.counters["ours_cpu_ms"] = our_cpu_ms / n;
  state.counters["libpng_ms"] = their_ms;
  state.counters["ours_bytes"] = our_bytes;
  state.counters["libpng_bytes"] = their_bytes;
  state.counters["speed_ratio"] = their_ms / our_ms;
  state.counters["size_ratio"] = our_bytes / their_bytes;
  state.SetLabel(shot_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ScreenshotPng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Each encoder alone, for its own timing distribution.
void BM_PngOurs(benchmark::State& state) {
  const Shot& s = shot(static_cast<int>(state.range(0)));
  Folder folder;
  for (auto _ : state) {
    if (!capture::png_write_file(folder.path() / "ours.png", s.view())) state.SkipWithError("not written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.rgba.size()));
  state.SetLabel(shot_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PngOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PngLibpngDefault(benchmark::State& state) {
  const Shot& s = shot(static_cast<int>(state.range(0)));
  Folder folder;
  for (auto _ : state) {
    if (!libpng_default_write(folder.path() / "libpng.png", s)) state.SkipWithError("not written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.rgba.size()));
  state.SetLabel(shot_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PngLibpngDefault)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// libpng tuned for speed, to show why the application has an encoder of its own: about as fast as ours
// on one thread, but its files are far larger than those of libpng's defaults.
void BM_PngLibpngFast(benchmark::State& state) {
  const Shot& s = shot(static_cast<int>(state.range(0)));
  Folder folder;
  const fs::path path = folder.path() / "libpng-fast.png";
  for (auto _ : state) {
    if (!libpng_write(path, s, true)) state.SkipWithError("not written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.rgba.size()));
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  state.SetLabel(shot_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PngLibpngFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the virtual desktop itself costs to paint a display, for reading the figures above.
void BM_VirtualCapture(benchmark::State& state) {
  auto d = state.range(0) == 0 ? desktop(1920, 1080, 1) : desktop(1440, 900, 2);
  for (auto _ : state) benchmark::DoNotOptimize(capture_display(*d));
  state.SetLabel(shot_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_VirtualCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
