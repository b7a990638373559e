#include "host/gtk/body_reader.h"

#include <algorithm>

#include "core/log.h"

namespace kestrovia::host::gtk {

namespace {
constexpr const char* kTarget = "kestrovia_lib::gtk";
}

std::optional<Bytes> read_whole_body(GInputStream* stream, std::size_t expected) {
  Bytes out;
  if (!stream) return out;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  constexpr std::size_t kMostExpected = std::size_t{1} << 30;
  // Room is made for the length the caller said and one byte more, without zeroing it first: each byte kept
  // is read over, and a body of that length comes in one read, into one buffer. A body that goes on past it
  // (or one of no said length) grows a chunk at a time.
  std::size_t want = expected > 0 ? std::min(expected, kMostExpected) + 1 : kChunk;
  for (;;) {
    const std::size_t at = out.size();
    gsize got = 0;
    bool ok = true;
    out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
      ok = g_input_stream_read_all(stream, data + at, want, &got, nullptr, nullptr);
      return at + got;
    });
    if (!ok) return std::nullopt;
    if (got < want) return out;
    want = kChunk;
  }
}

BodyReader::BodyReader(Post post) : post_(std::move(post)), thread_([this] { run(); }) {}

BodyReader::~BodyReader() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
  for (auto& job : left) {
    if (job.stream) g_object_unref(job.stream);
  }
}

void BodyReader::read(GInputStream* stream, std::size_t expected, Done done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{stream, expected, std::move(done)});
  }
  wake_.notify_one();
}

void BodyReader::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto body = std::make_shared<std::optional<Bytes>>(read_whole_body(job.stream, job.expected));
    if (!post_([stream = job.stream, done = std::move(job.done), body] {
          if (stream) g_object_unref(stream);
          done(std::move(*body));
        })) {
      // The owner's thread has ended: the stream stays with the request it belongs to.
      core::log_warn(kTarget, "a page call's body was read after shutdown");
    }
  }
}

}  // namespace kestrovia::host::gtk
