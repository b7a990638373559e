#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_app.h"

namespace kestrovia::core {
namespace {

using namespace std::chrono;
using std::chrono::sys_days;

system_clock::time_point at(year_month_day day, hours h, minutes m, seconds s) {
  return sys_days{day} + h + m + s;
}

// A zone far from UTC, written as a POSIX rule so it needs no time-zone database.
class FarTimeZone {
 public:
  FarTimeZone() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "KIR-14", 1);
    tzset();
  }
  ~FarTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The log is one process-wide facility: every test leaves it as it found it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::set_stdout(false);
    Log::set_clock([this] { return now_; });
    Log::set_observer([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    Log::close_file();
    Log::set_observer(nullptr);
    Log::set_clock(nullptr);
    Log::set_stdout(true);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  system_clock::time_point now_ = at(2026y / 3 / 1, 9h, 5min, 7s);
  testing::TempDir dir_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LogLineFormat, UtcWithLeadingZerosWhateverTheLocalZone) {
  FarTimeZone zone;
  // The zone really is far away: the local hour differs from the UTC hour.
  std::time_t t = system_clock::to_time_t(at(2026y / 3 / 1, 9h, 5min, 7s));
  std::tm local{};
  localtime_r(&t, &local);
  ASSERT_EQ(local.tm_hour, 23);

  struct Case {
    system_clock::time_point when;
    std::string prefix;
  };
  const Case cases[] = {
      {at(2026y / 3 / 1, 9h, 5min, 7s), "[2026-03-01][09:05:07]"},
      // Local time is already the next day (and year) here.
      {at(2025y / 12 / 31, 23h, 59min, 59s), "[2025-12-31][23:59:59]"},
      {at(2024y / 2 / 29, 0h, 0min, 0s), "[2024-02-29][00:00:00]"},
      {at(1970y / 1 / 1, 0h, 0min, 0s), "[1970-01-01][00:00:00]"},
      {at(2031y / 7 / 8, 1h, 2min, 3s), "[2031-07-08][01:02:03]"},
      // Fractions of a second are cut, never rounded up into the next second.
      {at(2026y / 3 / 1, 9h, 5min, 7s) + 999ms, "[2026-03-01][09:05:07]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.when, "kestrovia_lib::capture", LogLevel::Error, "boom"),
              c.prefix + "[kestrovia_lib::capture][ERROR] boom");
  }
}

TEST_F(LogTest, WritesLevelsAsTextAndDropsDebugAndTrace) {
  FarTimeZone zone;
  for (auto level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    Log::write(level, "kestrovia_lib::capture", fmt::format("level {}", log_level_text(level)));
  }
  log_debug("kestrovia_lib::capture", "not {}", "kept");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[2026-03-01][09:05:07][kestrovia_lib::capture][ERROR] level ERROR",
                         "[2026-03-01][09:05:07][kestrovia_lib::capture][WARN] level WARN",
                         "[2026-03-01][09:05:07][kestrovia_lib::capture][INFO] level INFO",
                     }));
}

TEST_F(LogTest, FileTakesTheLinesAndCreatesItsFolder) {
  auto file = dir_.path() / "logs/deeper/Kestrovia.log";
  ASSERT_TRUE(Log::open_file(file, 1000));
  log_info("t", "one");
  log_debug("t", "dropped");
  log_warn("t", "two");
  EXPECT_EQ(*read_file(file), "[2026-03-01][09:05:07][t][INFO] one\n[2026-03-01][09:05:07][t][WARN] two\n");
}

TEST_F(LogTest, FileIsDeletedAndBegunAnewBeforeAWriteWouldPassTheLimit) {
  const std::string line = format_log_line(now_, "t", LogLevel::Info, "message") + "\n";
  auto file = dir_.path() / "Kestrovia.log";
  ASSERT_TRUE(Log::open_file(file, 3 * line.size()));

  // Three lines take the file exactly to its limit: that is allowed.
  for (int i = 0; i < 3; ++i) log_info("t", "message");
  ASSERT_EQ(std::filesystem::file_size(file), 3 * line.size());

  // A reader holding the old file sees it unlinked, its text intact: deleted, not truncated or moved.
  int old = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  log_info("t", "message");
  struct stat st{};
  ASSERT_EQ(::fstat(old, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), 3 * line.size());
  ::close(old);

  EXPECT_EQ(*read_file(file), line);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Kestrovia.log"}) << "no rotated copy is kept";
}

TEST_F(LogTest, FileAtExactlyTheLimitIsLeftAloneUntilTheNextWrite) {
  constexpr std::uintmax_t kMax = 4096;
  auto file = dir_.path() / "Kestrovia.log";
  const std::string earlier(kMax, 'x');
  ASSERT_TRUE(write_file_atomic(file, earlier));

  ASSERT_TRUE(Log::open_file(file, kMax));
  EXPECT_EQ(*read_file(file), earlier) << "opening keeps the full file";

  log_info("t", "first after the limit");
  EXPECT_EQ(*read_file(file), format_log_line(now_, "t", LogLevel::Info, "first after the limit") + "\n");
}

TEST_F(LogTest, LineLongerThanTheLimitStillGoesIntoAnEmptyFile) {
  auto file = dir_.path() / "Kestrovia.log";
  ASSERT_TRUE(Log::open_file(file, 16));
  log_error("t", "a line far longer than sixteen bytes");
  log_error("t", "and another");
  // Each write found a non-empty file past the limit and began anew; the newest line is whole.
  EXPECT_EQ(*read_file(file), format_log_line(now_, "t", LogLevel::Error, "and another") + "\n");
}

TEST_F(LogTest, OpeningFailsWhenTheFolderCannotBeCreated) {
  ASSERT_TRUE(write_file_atomic(dir_.path() / "plain", "a file, not a folder"));
  auto opened = Log::open_file(dir_.path() / "plain/logs/Kestrovia.log");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace kestrovia::core
