#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Video from PipeWire: the nodes a screencast session hands over, read through the remote the desktop
// portal opened for it. Frames arrive in the 32-bit formats compositors offer (BGRx, BGRA, RGBx, RGBA,
// xRGB, ARGB, xBGR, ABGR), as linear DMA-BUFs where the compositor can give them, else in shared memory
// (memfd or plain memory), and are kept as BGRA with alpha 255, the latest one per node. A compositor that
// keeps to a GPU layout other than linear rows fails the node.
namespace kestrovia::platform::pw {

struct VideoFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // rows of width x 4 bytes, top row first
  std::uint64_t sequence = 0;      // 1 for a node's first frame, then one more per frame
  std::chrono::steady_clock::time_point arrived;
};

class Remote;

// One node's video while its remote lives.
class VideoNode {
 public:
  std::uint32_t node_id() const { return node_id_; }
  // The newest frame; null before the first.
  std::shared_ptr<const VideoFrame> latest() const;
  // The first frame newer than `after` (a sequence), waiting at most `bound`; null when none came in
  // time or the node failed.
  std::shared_ptr<const VideoFrame> next(std::uint64_t after, std::chrono::milliseconds bound) const;
  // Why the node stopped giving frames; none while it runs.
  std::optional<std::string> failure() const;

  // The remote's loop thread hands frames and failures over.
  explicit VideoNode(std::uint32_t node_id) : node_id_(node_id) {}
  void deliver(std::shared_ptr<const VideoFrame> frame);
  void fail(std::string why);

 private:
  const std::uint32_t node_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::shared_ptr<const VideoFrame> latest_;
  std::optional<std::string> failure_;
};

// A connection to PipeWire through a file descriptor the portal opened, with a loop thread of its own
// ("pw-frames") and one input stream per node.
class Remote {
 public:
  // Takes `fd` (closed on failure too).
  static std::expected<std::shared_ptr<Remote>, std::string> open(int fd);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Connects an input stream to the node; its frames start arriving on the loop thread.
  std::expected<std::shared_ptr<VideoNode>, std::string> watch(std::uint32_t node_id);
  // Whether the connection to PipeWire was lost.
  bool broken() const;

  struct Impl;

 private:
  Remote() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia::platform::pw
