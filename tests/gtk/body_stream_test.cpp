#include "host/gtk/body_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace kestrovia::host::gtk {
namespace {

class TextSource : public BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override {
    const std::size_t n = std::min(max, text_.size() - at_);
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The web view reads a body and lets it go on one of GLib's worker threads, whose memory goes back to
// GLib's allocator, and the next body is made on the main thread, often where an old one was. Here one
// worker thread reads and lets go of each body, and the main thread learns of it only through a count that
// orders nothing (as GLib's own locks order nothing in the sanitizer's view): the ThreadSanitizer build
// reports a new body's making as racing with the old one's end unless the stream hands its place over.
TEST(BodyStream, ANewBodyTakesThePlaceOfOneLetGoOnAnotherThread) {
  std::atomic<GInputStream*> handed{nullptr};
  std::atomic<int> ended{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load(std::memory_order_acquire)) {
      GInputStream* stream = handed.exchange(nullptr, std::memory_order_acquire);
      if (!stream) {
        std::this_thread::yield();
        continue;
      }
      char buffer[32];
      EXPECT_GT(g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr), 0);
      g_object_unref(stream);
      ended.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::set<GInputStream*> let_go;
  bool reused = false;
  for (int i = 0; i < 5000 && !reused; ++i) {
    GInputStream* stream = body_stream_new(std::make_shared<TextSource>("body " + std::to_string(i)));
    reused = let_go.contains(stream);
    handed.store(stream, std::memory_order_release);
    while (ended.load(std::memory_order_relaxed) <= i) std::this_thread::yield();
    let_go.insert(stream);
  }
  stop.store(true, std::memory_order_release);
  worker.join();
  if (!reused) GTEST_SKIP() << "GLib never made a body where one let go on the worker had been";
}

}  // namespace
}  // namespace kestrovia::host::gtk
