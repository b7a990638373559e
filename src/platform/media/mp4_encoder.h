#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/app_error.h"
#include "platform/media/mp4_writer.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

// The single-threaded heart of Mp4Writer: conversion, the encoders and the muxer of one file. The
// writer decides which thread calls it; it never locks.
namespace kestrovia::platform::media {

// How long a held video packet lasts: the distance from its decoding time to the next packet's, in the
// encoder's time base; 0 (not known) when either time is unset (the lowest int64, as the encoder leaves
// it) or the distance does not fit in 64 bits.
std::int64_t packet_gap(std::int64_t next_dts, std::int64_t held_dts);

class Mp4Encoder {
 public:
  static core::Result<std::unique_ptr<Mp4Encoder>> open(const std::filesystem::path& path,
                                                        const Mp4WriterOptions& options);
  // Releases everything; a file that finish() did not complete is left without its index.
  ~Mp4Encoder();
  Mp4Encoder(const Mp4Encoder&) = delete;
  Mp4Encoder& operator=(const Mp4Encoder&) = delete;

  // The frame is valid (checked by the writer) and later than the previous one.
  core::VoidResult video(const BgraFrame& frame);

  // Frames of the file's own size can be converted ahead, on another thread, into pictures of the
  // encoder's format (a third of a BGRA frame's memory), then encoded with video_picture. These three
  // read nothing that changes after open, so any thread may call them.
  bool converts_directly(int width, int height) const;
  // Null when there is no memory for it; freed with av_frame_free.
  AVFrame* new_picture() const;
  core::VoidResult convert(const BgraFrame& frame, AVFrame* picture) const;
  // The picture is later than the previous one; it is read, not kept.
  core::VoidResult video_picture(AVFrame* picture, std::int64_t pts_us);
  // A whole number of sample frames; `pts_us` counts only on the first call.
  core::VoidResult audio(std::span<const float> samples, std::int64_t pts_us);
  // Flushes both encoders, writes the index and closes the file. After an earlier failure it still
  // completes the file as far as it can, so that what was encoded stays playable.
  // `end_us`: as Mp4Writer::finish says.
  core::VoidResult finish(std::optional<std::int64_t> end_us = std::nullopt);

 private:
  Mp4Encoder() = default;
  core::VoidResult open_video(const Mp4WriterOptions& options);
  // Encodes a converted picture at the given time.
  core::VoidResult send_picture(AVFrame* picture, std::int64_t pts_us);
  core::VoidResult open_audio(const AudioSettings& settings);
  core::VoidResult open_file(const Mp4WriterOptions& options);
  core::VoidResult allocate_frames();
  core::VoidResult send_audio_frames(bool flush);
  core::VoidResult send(AVCodecContext* codec, AVStream* stream, const AVFrame* frame, const char* what);
  core::AppError write_failure(int err) const;
  // Writes the video packet held back, lasting `duration` (in the encoder's time base) when above 0.
  core::VoidResult write_held_video(std::int64_t duration);
  // A fragmented file: shortens (or lengthens again) the fragments to what the frames held back allow;
  // `held` is how far the newest picture sent to the encoder lies ahead of the next packet written, in the
  // encoder's time base.
  void fit_fragments(std::int64_t held);

  std::filesystem::path path_;
  AVFormatContext* output_ = nullptr;
  bool finished_ = false;
  AVPacket* packet_ = nullptr;
  std::int64_t fragment_us_ = 0;  // the longest fragment the muxer cuts now; 0 for a file not in fragments

  AVCodecContext* video_codec_ = nullptr;
  AVStream* video_stream_ = nullptr;
  AVFrame* picture_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::int64_t frame_duration_ = 0;  // of one frame at the nominal rate, in the encoder's time base
  std::optional<std::int64_t> last_video_pts_;
  // The last video packet out of the encoder, written when the next one comes: only then, or at the end
  // of the file, is its length known.
  AVPacket* held_video_ = nullptr;
  bool holding_video_ = false;

  AVCodecContext* audio_codec_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  AVFrame* sound_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  std::uint8_t** converted_ = nullptr;  // the resampler's output, planar, grown when a push is larger
  int converted_capacity_ = 0;
  int input_channels_ = 0;
  std::optional<std::int64_t> next_audio_pts_;  // in samples of the encoder's rate
};

}  // namespace kestrovia::platform::media
