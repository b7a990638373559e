/*
 * Tests FileScope, which decides which absolute paths the asset protocol may serve and then
 * answers requests for them. The fixture builds a throwaway tree holding data and cache folders, a
 * thumbs folder that the configured patterns cover, and an outside folder with an identical file.
 * It routes log lines into a mutex-guarded vector. Requests go through get_streamed, which returns
 * the answer as serve builds it, or through get, which also reads the streamed body whole. The
 * cases cover pattern expansion, widening by allow_file and allow_directory, refusal of dotted or
 * relative paths, symlinks, single byte ranges, huge files and concurrent widening.
 */
#include "config/file_scope.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.h"

namespace kestrovia::config {
namespace {

namespace fs = std::filesystem;

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array; each test gets
    // its own root.
    char name[] = "/tmp/kestrovia-scope-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    paths_.data_dir = root_ / "data" / "com.kestrovia.desktop";
    paths_.cache_dir = root_ / "cache" / "com.kestrovia.desktop";
    thumbs_ = paths_.cache_dir / "thumbs";
    outside_ = root_ / "elsewhere";
    fs::create_directories(thumbs_ / "sub");
    fs::create_directories(outside_);
    // The same bytes are written inside and outside the scope, so a refusal can only come from
    // where the file lies.
    write(thumbs_ / "card.jpg", "thumbnail");
    write(outside_ / "card.jpg", "thumbnail");
    core::Log::set_stdout(false);
    // The observer may be called from other threads, as in the concurrency test, so each append
    // takes the lock; stdout stays silenced while the observer is set.
    core::Log::set_observer([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }

  void TearDown() override {
    // The observer captures this, so it is cleared before the fixture goes away, and stdout
    // logging is restored for later tests.
    core::Log::set_observer(nullptr);
    core::Log::set_stdout(true);
    fs::remove_all(root_);
  }

  static void write(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // The answer as the web view gets it; a streamed body is read whole (the tests' files are small).
  host::HttpResponse get(const FileScope& scope, const fs::path& file, std::string range = {}) {
    host::HttpResponse response = get_streamed(scope, file, std::move(range));
    EXPECT_TRUE(host::collect_body(response));
    return response;
  }

  static host::HttpResponse get_streamed(const FileScope& scope, const fs::path& file, std::string range = {}) {
    host::HttpRequest request;
    // The path is the raw native string, so dotted or NUL-bearing paths reach serve unaltered.
    request.url = "asset://localhost" + file.native();
    request.path = file.native();
    if (!range.empty()) request.headers.emplace_back("range", std::move(range));
    return scope.serve(request);
  }

  fs::path root_;
  core::Paths paths_;
  fs::path thumbs_;
  fs::path outside_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(FileScopeTest, ExpandsTheConfiguredFolders) {
  FileScope scope(paths_);
  EXPECT_EQ(scope.patterns(), (std::vector<std::string>{(paths_.data_dir / "media/**").native(),
                                                        (thumbs_ / "**").native(),
                                                        (paths_.cache_dir / "subject-masks/**").native()}));
  EXPECT_TRUE(scope.allows(paths_.data_dir / "media/a/b/c/rec.mp4"));
  EXPECT_TRUE(scope.allows(paths_.cache_dir / "subject-masks/m.png"));
  // A ** pattern covers only what lies below the folder, not the folder itself. Matching is by
  // whole path component, so media-other falls outside.
  EXPECT_FALSE(scope.allows(paths_.data_dir / "media"));
  EXPECT_FALSE(scope.allows(paths_.data_dir / "media-other/x.png"));
  EXPECT_FALSE(scope.allows(paths_.data_dir / "store.json"));
}

TEST_F(FileScopeTest, AThumbnailLoadsAndTheSameFileElsewhereIsRefusedUntilAllowed) {
  FileScope scope(paths_);
  host::HttpResponse ok = get(scope, thumbs_ / "card.jpg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "thumbnail");
  EXPECT_EQ(*host::find_header(ok.headers, "content-type"), "image/jpeg");
  // The application's own pages may read back what they load (drawn onto a canvas and saved); no other origin.
  const std::string* allowed = host::find_header(ok.headers, "access-control-allow-origin");
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(*allowed, "kestrovia://localhost");

  const fs::path copy = outside_ / "card.jpg";
  host::HttpResponse refused = get(scope, copy);
  // A refused path gets 403 with an empty body and exactly one log line, which names the path.
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  {
    std::lock_guard lock(log_mutex_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("[kestrovia_lib::config]"), std::string::npos);
    EXPECT_TRUE(log_[0].ends_with("asset protocol not configured to allow the path: " + copy.native()));
  }

  write(outside_ / "other.png", "png");
  // allow_file admits that exact file only, so its sibling stays refused until the whole folder is
  // allowed.
  ASSERT_TRUE(scope.allow_file(copy));
  EXPECT_EQ(get(scope, copy).status, 200);
  EXPECT_EQ(get(scope, outside_ / "other.png").status, 403);
  ASSERT_TRUE(scope.allow_directory(outside_ / ""));
  EXPECT_EQ(get(scope, outside_ / "other.png").status, 200);
}

TEST_F(FileScopeTest, RefusesPathsThatAreNotPlainAbsolutePaths) {
  FileScope scope(paths_);
  const std::string thumbs = thumbs_.native();
  // Each path is refused whether or not it would resolve inside the scope. The cases are parent or
  // current-directory segments, a relative path, an empty path, and an embedded NUL; the length 10
  // keeps the NUL but drops the x.
  for (const std::string& path : {thumbs + "/../../../elsewhere/card.jpg", thumbs + "/sub/../card.jpg",
                                  thumbs + "/./card.jpg", thumbs + "/card.jpg/.", std::string("thumbs/card.jpg"),
                                  std::string(""), thumbs + std::string("/card.jpg\0x", 10)}) {
    EXPECT_FALSE(scope.allows(path)) << path;
    EXPECT_EQ(get(scope, path).status, 403) << path;
  }
  EXPECT_FALSE(scope.allow_directory("relative/dir"));
  // A refused allow_directory adds no pattern, so only the three configured ones remain.
  EXPECT_EQ(scope.patterns().size(), 3u);
}

TEST_F(FileScopeTest, InsideButNotAReadableFileIsNotFound) {
  FileScope scope(paths_);
  // Missing files, folders, FIFOs and dangling links all lie inside the scope, so they get 404
  // rather than 403.
  EXPECT_EQ(get(scope, thumbs_ / "missing.jpg").status, 404);
  EXPECT_EQ(get(scope, thumbs_ / "sub").status, 404);
  ASSERT_EQ(mkfifo((thumbs_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(get(scope, thumbs_ / "pipe").status, 404);
  fs::create_symlink(thumbs_ / "gone.jpg", thumbs_ / "dangling.jpg");
  EXPECT_EQ(get(scope, thumbs_ / "dangling.jpg").status, 404);
}

TEST_F(FileScopeTest, LinksAreJudgedByWhereTheyLead) {
  FileScope scope(paths_);
  write(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", thumbs_ / "escape.jpg");
  fs::create_directory_symlink(outside_, thumbs_ / "escape-dir");
  fs::create_symlink(thumbs_ / "card.jpg", thumbs_ / "sub" / "alias.jpg");

  // Links are judged by their resolved target. A link in thumbs that leads outside is refused,
  // whether it is a file link or a linked folder; a link that stays inside is served.
  EXPECT_EQ(get(scope, thumbs_ / "escape.jpg").status, 403);
  EXPECT_EQ(get(scope, thumbs_ / "escape-dir" / "secret.txt").status, 403);
  EXPECT_EQ(get(scope, thumbs_ / "sub" / "alias.jpg").body, "thumbnail");

  // A folder allowed through a linked path serves what lies below its target.
  fs::create_directory_symlink(outside_, root_ / "captures-link");
  ASSERT_TRUE(scope.allow_directory(root_ / "captures-link"));
  host::HttpResponse linked = get(scope, root_ / "captures-link" / "secret.txt");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, "secret");
}

TEST_F(FileScopeTest, NamesAreNeverPatterns) {
  FileScope scope(paths_);
  ASSERT_TRUE(scope.allow_file(outside_ / "*"));
  ASSERT_TRUE(scope.allow_directory(root_ / "a*"));
  // Glob characters in an allowed name are literal: * admits only a file named *, and a* admits
  // only a folder of exactly that name.
  EXPECT_TRUE(scope.allows(outside_ / "*"));
  EXPECT_FALSE(scope.allows(outside_ / "card.jpg"));
  EXPECT_FALSE(scope.allows(root_ / "abc" / "x.png"));
  EXPECT_TRUE(scope.allows(root_ / "a*" / "x.png"));
}

TEST_F(FileScopeTest, AnswersOneByteRange) {
  FileScope scope(paths_);
  write(thumbs_ / "clip.mp4", "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},   {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},    {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},        {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},        {"items=0-1", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    host::HttpResponse r = get(scope, thumbs_ / "clip.mp4", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    const std::string* content_range = host::find_header(r.headers, "Content-Range");
    EXPECT_EQ(content_range ? *content_range : "", c.content_range) << c.range;
  }
}

// A file far larger than memory (sparse: no room on disk either) is answered with its head at once and its body
// read piece by piece as the web view takes it, never whole.
TEST_F(FileScopeTest, AFileOfAnySizeIsStreamedNotReadWhole) {
  // 64 GiB; ftruncate makes the file sparse, so its bytes occupy neither disk nor memory.
  constexpr std::uint64_t kSize = 64ull << 30;
  const fs::path huge = thumbs_ / "huge.mp4";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  FileScope scope(paths_);
  host::HttpResponse whole = get_streamed(scope, huge);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  ASSERT_NE(whole.stream, nullptr);
  EXPECT_EQ(whole.stream->size(), kSize);
  std::string piece(1 << 20, 'x');
  // A single read fills at most the one-mebibyte buffer, and the sparse file reads as zeros.
  auto n = whole.stream->read(piece.data(), piece.size());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_GT(*n, 0u);
  EXPECT_TRUE(std::all_of(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n), [](char c) { return c == 0; }));

  // The last three bytes: start kSize-3, end kSize-1, and the Content-Range total is the file
  // size.
  host::HttpResponse tail = get_streamed(scope, huge, "bytes=" + std::to_string(kSize - 3) + "-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(*host::find_header(tail.headers, "Content-Range"),
            fmt::format("bytes {}-{}/{}", kSize - 3, kSize - 1, kSize));
  ASSERT_TRUE(host::collect_body(tail));
  EXPECT_EQ(tail.body, std::string(3, '\0'));

  // A small file is streamed as well: the answer holds the open file, not a copy of its bytes.
  host::HttpResponse small = get_streamed(scope, thumbs_ / "card.jpg");
  EXPECT_TRUE(small.body.empty());
  ASSERT_NE(small.stream, nullptr);
  ASSERT_TRUE(host::collect_body(small));
  EXPECT_EQ(small.body, "thumbnail");
}

// Extensions compare without case. .html is not among the known types, so it falls back to
// application/octet-stream, like a name with no extension.
TEST(AssetContentType, FollowsTheExtensionInAnyCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.png", "image/png"},        {"a.JPG", "image/jpeg"},      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},        {"a.webp", "image/webp"},     {"a.mp4", "video/mp4"},
      {"a.MOV", "video/quicktime"},  {"a.m4v", "video/x-m4v"},     {"a.webm", "video/webm"},
      {"a.json", "application/json"}, {"a.txt", "text/plain"},     {"a.html", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(asset_content_type(name), type) << name;
}

// Four writer threads add 100 folders each while four reader threads keep checking a configured
// path, and every check must still pass during the widening.
TEST_F(FileScopeTest, WidensWhileOtherThreadsCheck) {
  FileScope scope(paths_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) scope.allow_directory(root_ / fmt::format("w{}-{}", t, i));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(scope.allows(thumbs_ / "card.jpg"));
    });
  }
  for (auto& thread : threads) thread.join();
  // 3 configured patterns + 4 × 100 added folders = 403.
  EXPECT_EQ(scope.patterns().size(), 403u);
  EXPECT_TRUE(scope.allows(root_ / "w3-99" / "x"));
}

}  // namespace
}  // namespace kestrovia::config
