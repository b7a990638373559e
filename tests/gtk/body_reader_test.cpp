#include "host/gtk/body_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/body_stream.h"

namespace kestrovia::host::gtk {
namespace {

// A body of `text` that notes the threads that read it; with `fail`, its read fails after the first piece.
class NotedSource : public BodySource {
 public:
  NotedSource(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
  std::uint64_t size() const override { return text_.size(); }
  core::Result<std::size_t> read(char* buffer, std::size_t max) override {
    readers.push_back(std::this_thread::get_id());
    if (fail_ && at_ > 0) return core::fail(core::AppError::invalid("cut short"));
    const std::size_t n = std::min(max, text_.size() - at_);
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }
  std::vector<std::thread::id> readers;

 private:
  std::string text_;
  bool fail_;
  std::size_t at_ = 0;
};

// The owner's thread as the test runs it: tasks posted to it wait until the test runs them.
struct Owner {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;
  BodyReader::Post post() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
      }
      posted.notify_all();
      return true;
    };
  }
  // Runs the next `n` tasks as they come.
  void run(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        posted.wait(lock, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

// Where a stream was finalized.
struct Finalized {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  void watch(GInputStream* stream) {
    g_object_weak_ref(
        G_OBJECT(stream),
        [](gpointer data, GObject*) {
          auto* self = static_cast<Finalized*>(data);
          std::lock_guard lock(self->mutex);
          self->threads.push_back(std::this_thread::get_id());
          self->count.fetch_add(1);
        },
        this);
  }
};

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return out;
}

TEST(BodyReader, ReadsOffTheOwnersThreadAndAnswersThereInOrder) {
  struct Case {
    std::string text;
    std::size_t expected;
    bool fail = false;
  };
  // A frame of the said length, one longer than a chunk with no length said, one shorter than said, one said
  // too short, an empty one, and one whose read fails.
  const std::vector<Case> cases = {
      {pattern(3'110'400), 3'110'400},
      {pattern((std::size_t{1} << 20) * 2 + 4096 + 7), 0},
      {"short", 1 << 20},
      {pattern(300'000), 1000},
      {"", 0},
      {pattern(5000), 0, true},
  };
  Owner owner;
  Finalized finalized;
  std::vector<std::shared_ptr<NotedSource>> sources;
  std::vector<std::optional<Bytes>> answers;
  std::vector<std::thread::id> answered_on;
  {
    BodyReader reader(owner.post());
    for (const auto& c : cases) {
      sources.push_back(std::make_shared<NotedSource>(c.text, c.fail));
      GInputStream* stream = body_stream_new(sources.back());
      finalized.watch(stream);
      reader.read(stream, c.expected, [&](std::optional<Bytes> body) {
        answers.push_back(std::move(body));
        answered_on.push_back(std::this_thread::get_id());
      });
    }
    // No stream at all reads as an empty body.
    reader.read(nullptr, 0, [&](std::optional<Bytes> body) {
      answers.push_back(std::move(body));
      answered_on.push_back(std::this_thread::get_id());
    });
    owner.run(cases.size() + 1);
  }
  ASSERT_EQ(answers.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].fail) {
      EXPECT_FALSE(answers[i]);
    } else {
      ASSERT_TRUE(answers[i]);
      EXPECT_TRUE(*answers[i] == cases[i].text) << answers[i]->size() << " bytes of " << cases[i].text.size();
    }
    for (auto id : sources[i]->readers) EXPECT_NE(id, std::this_thread::get_id());
  }
  ASSERT_TRUE(answers.back());
  EXPECT_TRUE(answers.back()->empty());
  for (auto id : answered_on) EXPECT_EQ(id, std::this_thread::get_id());
  // The streams were let go of where the answers were given.
  EXPECT_EQ(finalized.count.load(), static_cast<int>(cases.size()));
  for (auto id : finalized.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A reader that ends with bodies still to read lets go of every stream: those read through their answers
// (which the owner's thread still runs), the rest at once, never answered.
TEST(BodyReader, EndingLetsGoOfEveryStream) {
  Owner owner;
  Finalized finalized;
  constexpr int kBodies = 20;
  std::atomic<int> answered{0};
  {
    BodyReader reader(owner.post());
    for (int i = 0; i < kBodies; ++i) {
      GInputStream* stream = body_stream_new(std::make_shared<NotedSource>(pattern(200'000), false));
      finalized.watch(stream);
      reader.read(stream, 0, [&](std::optional<Bytes> body) {
        EXPECT_TRUE(body && body->size() == 200'000);
        answered.fetch_add(1);
      });
    }
  }
  std::size_t left = 0;
  {
    std::lock_guard lock(owner.mutex);
    left = owner.tasks.size();
  }
  owner.run(left);
  EXPECT_EQ(answered.load(), static_cast<int>(left));
  EXPECT_EQ(finalized.count.load(), kBodies);
}

}  // namespace
}  // namespace kestrovia::host::gtk
