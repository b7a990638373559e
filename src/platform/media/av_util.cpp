#include "platform/media/av_util.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "core/lazy_library.h"
#include "core/log.h"

namespace kestrovia::platform::media {

namespace {

void log_line(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  if (av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix) < 0) return;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  if (level <= AV_LOG_ERROR) {
    core::log_error(kMediaTarget, "ffmpeg: {}", text);
  } else {
    core::log_warn(kMediaTarget, "ffmpeg: {}", text);
  }
}

}  // namespace

void route_ffmpeg_log() {
  // A flag, not a std::call_once: where FFmpeg is bound at first use, its loader calls this from inside
  // the first call into it, which may be the av_log_set_level below (a once would wait for itself).
  static std::atomic<bool> routed{false};
  if (routed.exchange(true)) return;
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(log_line);
}

void load_ffmpeg() {
  for (const char* name : {"libavutil", "libswresample", "libswscale", "libavcodec", "libavformat"})
    core::lazy::load(name);
}

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, text, sizeof text) < 0) return fmt::format("error {}", err);
  return text;
}

core::AppError av_failure(core::ErrorKind kind, std::string_view what, int err) {
  return {kind, fmt::format("{}: {}", what, av_error_text(err))};
}

core::AppError av_read_failure(std::string_view what, int err) {
  // AVERROR(errno) is the negated system code; FFmpeg's own codes are negated four-letter tags, far
  // outside the range of system codes.
  const bool system = err < 0 && -err < 4096;
  return av_failure(system ? core::ErrorKind::Io : core::ErrorKind::Capture, what, err);
}

core::Result<InputPtr> open_input(const std::filesystem::path& path, bool analyze) {
  AVFormatContext* raw = nullptr;
  const std::string what = fmt::format("could not read {}", path_text(path));
  if (int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); err < 0) {
    return core::fail(av_read_failure(what, err));
  }
  InputPtr input(raw);
  if (analyze) {
    if (int err = avformat_find_stream_info(input.get(), nullptr); err < 0) {
      return core::fail(av_read_failure(what, err));
    }
  }
  return input;
}

void OutputFree::operator()(AVFormatContext* c) const {
  if (c == nullptr) return;
  if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
  avformat_free_context(c);
}

}  // namespace kestrovia::platform::media
