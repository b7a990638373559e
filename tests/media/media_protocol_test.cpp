#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "media/media_dir.h"
#include "media/media_protocol.h"
#include "services/wallpapers.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;
using Kind = RangeAnswer::Kind;

// Sizes in these tests are multiples of this, so 8 * kMiB = 8388608 and 100 * kMiB = 104857600
// bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Bytes that differ from offset to offset, so a window taken from the wrong place shows.
std::string pattern(std::size_t size, unsigned salt = 0) {
  std::string out(size, '\0');
  // Adding i / 251 breaks the 256-byte period of (i * 7) & 0xff: byte 0 is 0 but byte 256 is (1792
  // + 1) & 0xff = 1, so a window read from a shifted offset cannot match by accident.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + salt + i / 251) & 0xff);
  return out;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Trunc plus binary mode makes the file hold exactly these bytes, embedded NULs included, even
  // when it is being rewritten.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& path, std::uint64_t size) {
  // O_TRUNC first empties an existing file, so every byte of the new length is a hole.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate adds no data, and reading the extended range gives zero bytes, which
  // the large-file test depends on.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::string header(const host::HttpResponse& r, std::string_view name) {
  const auto* v = host::find_header(r.headers, name);
  // A fixed placeholder instead of an empty string, so a missing header and an empty one look
  // different in a failure message.
  return v ? *v : "(absent)";
}

// ---- range evaluation ----------------------------------------------------------------------------

TEST(MediaRange, EvaluatesEveryFormAgainstTheFileSize) {
  // 100 MiB is above both window limits, so the last cases show each limit in force.
  const std::uint64_t big = 100 * kMiB;
  struct Case {
    std::optional<std::string> range;
    std::uint64_t size;
    RangeAnswer expected;
  };
  // Worked cases: "bytes=-500" on 1000 bytes is the last 500 (500-999); several ranges become one
  // window from the lowest start to the highest end (0-10,20-30 gives 0-30); ranges starting past
  // the end are dropped while the others stay ("2000-,5-6" gives 5-6); 2^64 overflows and counts
  // as malformed, but 2^64 - 1 parses and is only unsatisfiable.
  const Case cases[] = {
      {std::nullopt, 1000, {Kind::Whole}},
      {"bytes=0-99", 1000, {Kind::Window, 0, 99}},
      {"  bytes=0-99\t", 1000, {Kind::Window, 0, 99}},
      {"bytes= 1 - 2 ", 1000, {Kind::Window, 1, 2}},
      {"bytes=+5-+9", 1000, {Kind::Window, 5, 9}},
      {"bytes=0-", 1000, {Kind::Window, 0, 999}},
      {"bytes=990-5000", 1000, {Kind::Window, 990, 999}},
      {"bytes=-500", 1000, {Kind::Window, 500, 999}},
      {"bytes=-5000", 1000, {Kind::Window, 0, 999}},
      {"bytes=-0", 1000, {Kind::Unsatisfiable}},
      {"bytes=-0,3-4", 1000, {Kind::Window, 3, 4}},
      {"bytes=0-10,20-30", 1000, {Kind::Window, 0, 30}},
      {"bytes=20-30,0-10", 1000, {Kind::Window, 0, 30}},
      {"bytes=2000-,5-6", 1000, {Kind::Window, 5, 6}},
      {"bytes=2000-", 1000, {Kind::Unsatisfiable}},
      {"bytes=1000-1000", 1000, {Kind::Unsatisfiable}},
      // Whatever is malformed anywhere in the header makes the whole file the answer.
      {"bytes=5-1", 1000, {Kind::Whole}},
      {"bytes=abc", 1000, {Kind::Whole}},
      {"bytes=", 1000, {Kind::Whole}},
      {"bytes=0-10,", 1000, {Kind::Whole}},
      {"bytes=0-10,x-y", 1000, {Kind::Whole}},
      {"bytes=-", 1000, {Kind::Whole}},
      {"bytes=++5-9", 1000, {Kind::Whole}},
      {"bytes=+-9", 1000, {Kind::Whole}},
      {"bytes=1-2-3", 1000, {Kind::Whole}},
      {"bytes=18446744073709551616-", 1000, {Kind::Whole}},
      {"bytes=18446744073709551615-", 1000, {Kind::Unsatisfiable}},
      {"Bytes=0-99", 1000, {Kind::Whole}},
      {"bytes 0-99", 1000, {Kind::Whole}},
      {"items=0-99", 1000, {Kind::Whole}},
      // An empty file satisfies no range, but a header it does not understand still answers it whole.
      {"bytes=0-", 0, {Kind::Unsatisfiable}},
      {"bytes=-5", 0, {Kind::Unsatisfiable}},
      {"bytes=abc", 0, {Kind::Unsatisfiable}},
      {"Bytes=0-", 0, {Kind::Whole}},
      {std::nullopt, 0, {Kind::Whole}},
      // Window limits: 8 MiB once any kept range is open-ended, else 64 MiB; a suffix is not open-ended.
      {"bytes=0-", big, {Kind::Window, 0, 8 * kMiB - 1}},
      {"bytes=0-" + std::to_string(big - 1), big, {Kind::Window, 0, 64 * kMiB - 1}},
      {"bytes=-" + std::to_string(big), big, {Kind::Window, 0, 64 * kMiB - 1}},
      {"bytes=0-10,50-", big, {Kind::Window, 0, 8 * kMiB - 1}},
      {"bytes=10-20," + std::to_string(90 * kMiB) + "-", big, {Kind::Window, 10, 10 + 8 * kMiB - 1}},
      {"bytes=" + std::to_string(big - 10) + "-", big, {Kind::Window, big - 10, big - 1}},
      {"bytes=0-" + std::to_string(64 * kMiB - 1), big, {Kind::Window, 0, 64 * kMiB - 1}},
  };
  // Each case is checked on its own and reports itself, so one failing form does not hide the
  // rest.
  for (const auto& c : cases) {
    // The owned optional string becomes an optional view, since that is what evaluate_range takes.
    auto got = evaluate_range(c.range ? std::optional<std::string_view>(*c.range) : std::nullopt, c.size);
    // Kind is printed as its number because the enum has no stream operator here.
    EXPECT_EQ(got, c.expected) << c.range.value_or("(absent)") << " on " << c.size << " bytes: got kind "
                               << static_cast<int>(got.kind) << " " << got.first << "-" << got.last;
  }
}

TEST(MediaContentType, ExtensionFirstThenTheFirstBytes) {
  // The extension check ignores case (".MP4", ".PNG") and looks only at the last suffix, so
  // "clip.mp4.bak" has no type, and neither do a trailing dot, a missing extension or a suffix not
  // in the table such as ".flac".
  const std::pair<std::string_view, std::optional<std::string_view>> by_name[] = {
      {"clip.mp4", "video/mp4"}, {"clip.MP4", "video/mp4"},      {"a.m4v", "video/mp4"},   {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},  {"a.PNG", "image/png"},         {"a.jpg", "image/jpeg"},  {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},    {"a.webp", "image/webp"},       {"a.mp3", "audio/mpeg"},  {"a.m4a", "audio/mp4"},
      {"a.wav", "audio/wav"},    {"a.json", "application/json"}, {"a.flac", std::nullopt}, {"noext", std::nullopt},
      {"a.", std::nullopt},      {"clip.mp4.bak", std::nullopt},
  };
  for (const auto& [name, type] : by_name) EXPECT_EQ(content_type_by_extension(name), type) << name;

  using namespace std::string_literals;
  // The std::string literals with the s suffix keep their embedded NULs, which a plain char
  // pointer would cut short; input that matches no signature, empty included, gives
  // "application/octet-stream" and never no answer.
  const std::pair<std::string, std::string_view> by_bytes[] = {
      {"ID3\x04", "audio/mpeg"},
      {"\xff\xf1\x50", "audio/aac"},
      {"\xff\xf9", "audio/aac"},
      {"\xff\xfb\x90", "audio/mpeg"},
      {"\xff\xe2", "audio/mpeg"},
      {"\xff\xdf", "application/octet-stream"},
      {"OggS\0"s, "audio/ogg"},
      {"fLaC\0\0\0\x22"s, "audio/flac"},
      {"RIFF\x24\0\0\0WAVE"s, "audio/wav"},
      {"RIFF\x24\0\0\0WAV"s, "application/octet-stream"},
      {"\0\0\0\x20"
       "ftypM4A "s,
       "audio/mp4"},
      {"\0\0\0\x20"
       "ftypM4"s,
       "video/mp4"},
      {"\0\0\0\x20"
       "ftypisom"s,
       "video/mp4"},
      {"\0\0\0\x20"
       "ftyp"s,
       "video/mp4"},
      {"ftyp?", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // The bytes are printed through Json so non-printable ones show escaped in a failure message.
  for (const auto& [bytes, type] : by_bytes) EXPECT_EQ(content_type_by_signature(bytes), type) << Json(bytes).dump();
}

TEST(WallpaperCatalogue, LooksUpDownloadNamesOnly) {
  auto names = services::wallpaper_download_names();
  // Checking the count and the size of a set of the names together proves the 72 names are also
  // distinct.
  EXPECT_EQ(names.size(), 72u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 72u);
  for (auto name : {"27-Golden-Gate-Bridge.webp", "nasa-space.webp", "tidal-silk.webp", "heatherlake-dusk.webp"}) {
    auto entry = services::wallpaper_lookup(name);
    ASSERT_TRUE(entry) << name;
    // Lookup gives back the entry whose download name is exactly the one asked for.
    EXPECT_EQ(entry->download, name);
  }
  // Lookup is exact: another extension, a different case, a trailing space and the empty name are
  // all refused with the same formatted invalid error.
  for (auto name : {"27-Golden-Gate-Bridge.jpg", "download", "TIDAL-SILK.webp", "tidal-silk.webp ", ""}) {
    EXPECT_EQ(services::wallpaper_lookup(name).error(),
              core::AppError::invalid(fmt::format("not a Kestrovia wallpaper: {}", name)));
  }
}

// ---- the scheme through the host -----------------------------------------------------------------

class MediaSchemeTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  // Dereferenced without a check, so this needs the MediaDir state registered by the test app.
  MediaDir& dir() { return *app().states.try_get<MediaDir>(); }
  // The folder new captures go to; files written here are what the scheme serves first.
  fs::path captures() { return media_dir_current(dir()); }

  host::HttpResponse get(const std::string& path, std::optional<std::string> range = std::nullopt,
                         const std::string& method = "GET") {
    host::Headers headers;
    // Added only when given, so a call without a range shows how a request without the header is
    // answered.
    if (range) headers.emplace_back("Range", *range);
    // The "home" window makes the request; the host part of the URL does not matter (see the
    // path-forms test).
    return app_.fetch("home", "media://localhost" + path, method, headers);
  }

  // Headers compare as an ordered list, so this order is the one the scheme must send; a partial
  // answer adds content-range after these.
  static host::Headers ok_headers(std::string type, std::uint64_t length) {
    return {{"content-type", std::move(type)},
            {"content-length", std::to_string(length)},
            {"accept-ranges", "bytes"},
            {"access-control-allow-origin", "*"},
            {"access-control-expose-headers", "content-range"}};
  }

  // Declared before tmp_, so the temporary folder is destroyed before the app.
  TestApp app_;
  TempDir tmp_;
};

// One 1000-byte clip checked as a whole file, a window, merged ranges, a suffix, an unsatisfiable
// range and malformed headers.
TEST_F(MediaSchemeTest, ServesWholeFilesAndWindowsWithTheirHeaders) {
  const auto bytes = pattern(1000);
  write_bytes(captures() / "clip.mp4", bytes);

  auto whole = get("/clip.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers, ok_headers("video/mp4", 1000));
  EXPECT_EQ(whole.body, bytes);

  auto window = get("/clip.mp4", "bytes=0-99");
  EXPECT_EQ(window.status, 206);
  auto expected = ok_headers("video/mp4", 100);
  // Only the partial answer carries content-range, and its length header counts the window (100),
  // not the file.
  expected.emplace_back("content-range", "bytes 0-99/1000");
  EXPECT_EQ(window.headers, expected);
  EXPECT_EQ(window.body, bytes.substr(0, 100));

  // The two ranges become 20-510, 510 - 20 + 1 = 491 bytes, the length taken from the pattern
  // below.
  auto merged = get("/clip.mp4", "bytes=500-510,20-30");
  EXPECT_EQ(header(merged, "content-range"), "bytes 20-510/1000");
  EXPECT_EQ(merged.body, bytes.substr(20, 491));
  EXPECT_EQ(get("/clip.mp4", "bytes=-500").body, bytes.substr(500));

  auto beyond = get("/clip.mp4", "bytes=2000-");
  EXPECT_EQ(beyond.status, 416);
  // A 416 answer carries only content-range with "*" and the file size, with no type, length or
  // CORS headers.
  EXPECT_EQ(beyond.headers, (host::Headers{{"content-range", "bytes */1000"}}));
  EXPECT_EQ(beyond.body, "");

  // A non-ASCII byte in the end position makes the header malformed, and like the others it is
  // answered with the whole file and status 200.
  for (const char* malformed : {"bytes=5-1", "bytes=abc", "Bytes=0-99", "bytes=0-\x80"}) {
    auto r = get("/clip.mp4", malformed);
    EXPECT_EQ(r.status, 200) << malformed;
    EXPECT_EQ(r.body, bytes) << malformed;
  }
}

TEST_F(MediaSchemeTest, HeadAnswersLikeGetWithoutABody) {
  write_bytes(captures() / "clip.mp4", pattern(1000));
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=10-19"),
                                           std::optional<std::string>("bytes=5000-")}) {
    auto g = get("/clip.mp4", range);
    // Asks with a lower-case "range" header while get uses "Range", so matching status and headers
    // also show the header name is matched without regard to case.
    auto h = app_.fetch_stream("home", "media://localhost/clip.mp4", "HEAD",
                               range ? host::Headers{{"range", *range}} : host::Headers{});
    EXPECT_EQ(h.status, g.status) << range.value_or("(none)");
    EXPECT_EQ(h.headers, g.headers) << range.value_or("(none)");
    EXPECT_EQ(h.body, "");
    // HEAD gives neither a buffered body nor a stream, even for a window.
    EXPECT_EQ(h.stream, nullptr);
  }
}

TEST_F(MediaSchemeTest, EmptyFileIsWholeWithoutARangeAndUnsatisfiableWithOne) {
  write_bytes(captures() / "empty.png", "");
  auto whole = get("/empty.png");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers, ok_headers("image/png", 0));
  // An empty file is answered without a stream object at all.
  EXPECT_EQ(whole.stream, nullptr);
  auto ranged = get("/empty.png", "bytes=0-");
  // Any bytes range on an empty file is unsatisfiable, even "0-".
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.headers, (host::Headers{{"content-range", "bytes */0"}}));
}

TEST_F(MediaSchemeTest, PathFormsAndTheFolderTheCaptureLivesIn) {
  const auto bytes = pattern(300);
  write_bytes(captures() / "clip.mp4", bytes);
  // The host is ignored, extra leading slashes are collapsed, the query is dropped, and both
  // "media:" forms without "//" work too.
  for (const char* url : {"media://localhost/clip.mp4", "media://localhost///clip.mp4", "media://other/clip.mp4?t=3",
                          "media:clip.mp4", "media:/clip.mp4"}) {
    auto r = app_.fetch("home", url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, bytes) << url;
  }

  // A capture left in the previous folder is still served; the current folder wins when both hold it.
  auto previous = tmp_.path() / "old";
  fs::create_directories(previous);
  write_bytes(previous / "old.mp4", "old one");
  write_bytes(previous / "clip.mp4", "shadowed");
  // After this call the previous folder is searched when the current one lacks the name.
  media_dir_set_previous(dir(), previous);
  EXPECT_EQ(get("/old.mp4").body, "old one");
  EXPECT_EQ(get("/clip.mp4").body, bytes);

  // Set up before the failing requests so it sees anything they log.
  testing::LogLines log;
  struct Case {
    std::string path;
    int status;
  };
  // Missing files give 404; empty names, hidden names, sub-paths, percent escapes and a
  // 201-character name give 400.
  const Case cases[] = {
      {"/missing.mp4", 404},
      {"/", 400},
      {"", 400},
      {"/.hidden", 400},
      {"/sub/clip.mp4", 400},
      {"/clip%2Emp4", 400},  // never decoded: capture names need no escaping
      {"/wallpapers%2ftidal-silk.webp", 400},
      {"/" + std::string(201, 'a'), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
  // Rejected and missing requests are answered without any log line from the media protocol.
  EXPECT_EQ(log.count("[kestrovia_lib::media_protocol]"), 0u);
}

TEST_F(MediaSchemeTest, ContentTypeFromTheNameElseTheFirstBytes) {
  // The extension decides when the table knows it, even against the bytes ("mislabelled.png" holds
  // text and is still image/png); otherwise, as with "song.flac" or no extension, the first bytes
  // decide.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"LOUD.MP4", "anything", "video/mp4"},
      {"song", std::string("fLaC\0\0\0\x22", 8), "audio/flac"},
      {"song.flac", std::string("fLaC\0\0\0\x22", 8), "audio/flac"},
      {"five", "ftyp?", "application/octet-stream"},
      {"mislabelled.png", "ID3 but named png", "image/png"},
      {"nothing", "", "application/octet-stream"},
  };
  for (const auto& [name, bytes, type] : cases) {
    // Each name is new to the folder, so earlier cases leave no effect on later ones.
    write_bytes(captures() / name, bytes);
    auto r = get("/" + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(header(r, "content-type"), type) << name;
    EXPECT_EQ(r.body, bytes) << name;
  }
}

TEST_F(MediaSchemeTest, LargeFileIsAnsweredInBoundedWindowsAndStreamed) {
  // Sparse, so a 100 MiB file costs no disk space and the windows read back as zeros.
  write_sparse(captures() / "long.mp4", 100 * kMiB);
  // HEAD is enough to read the limits without moving any bytes.
  auto open_ended = get("/long.mp4", "bytes=0-", "HEAD");
  EXPECT_EQ(open_ended.status, 206);
  // An open-ended range is limited to 8 MiB: 0-8388607 of 104857600.
  EXPECT_EQ(header(open_ended, "content-range"), "bytes 0-8388607/104857600");
  EXPECT_EQ(header(open_ended, "content-length"), "8388608");
  auto explicit_end = get("/long.mp4", "bytes=0-104857599", "HEAD");
  // With an explicit end the limit is 64 MiB: 0-67108863.
  EXPECT_EQ(header(explicit_end, "content-range"), "bytes 0-67108863/104857600");
  EXPECT_EQ(header(explicit_end, "content-length"), "67108864");
  // Without a range the whole 100 MiB length is announced, since no window limit applies.
  EXPECT_EQ(header(get("/long.mp4", std::nullopt, "HEAD"), "content-length"), "104857600");

  // The body comes as a stream of exactly the announced length, read piece by piece.
  auto streamed = app_.fetch_stream("home", "media://localhost/long.mp4", "GET", {{"range", "bytes=100-"}});
  ASSERT_NE(streamed.stream, nullptr);
  // When the answer is a stream, the body string stays empty.
  EXPECT_EQ(streamed.body, "");
  EXPECT_EQ(streamed.stream->size(), 8 * kMiB);
  std::string chunk(1 << 20, 'x');
  std::uint64_t total = 0;
  bool zeros = true;
  for (;;) {
    // Reads at most one chunk; a zero count ends the stream and an error stops the test.
    auto n = streamed.stream->read(chunk.data(), chunk.size());
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    total += *n;
    // Only the first n bytes are checked, since the rest of the chunk still holds an earlier read.
    zeros = zeros &&
            std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n), [](char c) { return c == 0; });
  }
  // The bytes read add up to the announced stream size exactly, no more and no less.
  EXPECT_EQ(total, 8 * kMiB);
  EXPECT_TRUE(zeros);
}

TEST_F(MediaSchemeTest, StreamStaysOnTheFileItOpened) {
  // 300 KiB with salt 1, so its bytes differ from the salt 2 replacement below.
  const auto original = pattern(300 * 1024, 1);
  write_bytes(captures() / "clip.mp4", original);
  auto answer = app_.fetch_stream("home", "media://localhost/clip.mp4");
  ASSERT_NE(answer.stream, nullptr);

  // A new capture of the same name put in place mid-answer does not leak into the answer.
  write_bytes(captures() / "clip.mp4.partial", pattern(300 * 1024, 2));
  // The rename swaps in a new file under the same name while the answer's stream is still open;
  // the body must be the file that was opened, not the new one.
  fs::rename(captures() / "clip.mp4.partial", captures() / "clip.mp4");
  // Reading the body only after the swap is what makes the check meaningful.
  ASSERT_TRUE(host::collect_body(answer));
  EXPECT_EQ(answer.body, original);
}

TEST_F(MediaSchemeTest, FailuresAfterOpeningAreLoggedAndEndTheAnswer) {
  testing::LogLines log;
  // A folder with a media name passes the name checks but fails on reading, which gives 500 and
  // one warning with the OS error text.
  fs::create_directories(captures() / "folder.mp4");
  EXPECT_EQ(get("/folder.mp4").status, 500);
  EXPECT_EQ(
      log.count_line("[kestrovia_lib::media_protocol][WARN] media protocol: folder.mp4: Is a directory (os error 21)"),
      1u)
      << fmt::format("{}", fmt::join(log.all(), "\n"));
  fs::create_directories(captures() / "folder");
  // The extra slash is collapsed, so this asks for "folder", a name without an extension that
  // fails the same way.
  EXPECT_EQ(get("//folder").status, 500);
  EXPECT_EQ(
      log.count_line("[kestrovia_lib::media_protocol][WARN] media protocol: folder: Is a directory (os error 21)"), 1u);

  // A file cut short after its head went out: the body breaks off with an error, logged once.
  write_bytes(captures() / "cut.mp4", pattern(300 * 1024));
  auto answer = app_.fetch_stream("home", "media://localhost/cut.mp4");
  ASSERT_NE(answer.stream, nullptr);
  // Shrinks the file after the stream was opened for 300 KiB, so reading stops early.
  fs::resize_file(captures() / "cut.mp4", 100 * 1024);
  auto read = host::collect_body(answer);
  ASSERT_FALSE(read);
  // The stream reports the short read as an error, and the same message is logged once.
  EXPECT_EQ(read.error().message, "unexpected end of file");
  EXPECT_EQ(log.count_line("[kestrovia_lib::media_protocol][WARN] media protocol: cut.mp4: unexpected end of file"),
            1u);
}

TEST_F(MediaSchemeTest, WallpapersComeFromTheWallpapersFolderByCatalogueName) {
  auto wallpapers = app().states.try_get<services::Wallpapers>();
  ASSERT_TRUE(wallpapers);
  auto folder = wallpapers->folder;
  // Wallpapers live in the data folder, apart from captures.
  EXPECT_EQ(folder, app().paths.data_dir / "wallpapers");
  const auto bytes = pattern(5000);
  write_bytes(folder / "tidal-silk.webp", bytes);
  // Present on disk but not in the catalogue, so it must not be served.
  write_bytes(folder / "not-listed.webp", bytes);

  // Both forms are served as a 206 window, with the type taken from the ".webp" extension.
  for (const char* path : {"/wallpapers/tidal-silk.webp", "///wallpapers%2Ftidal-silk.webp"}) {
    auto r = get(path, "bytes=0-9");
    EXPECT_EQ(r.status, 206) << path;
    EXPECT_EQ(header(r, "content-type"), "image/webp") << path;
    EXPECT_EQ(r.body, bytes.substr(0, 10)) << path;
  }
  // Refused with 400 because the catalogue does not list the name, even though the file exists.
  EXPECT_EQ(get("/wallpapers/not-listed.webp").status, 400);
  EXPECT_EQ(get("/wallpapers/tidal-silk.png").status, 400);
  EXPECT_EQ(get("/wallpapers/").status, 400);
  EXPECT_EQ(get("/wallpapers%2ftidal-silk.webp").status, 400);
  // A catalogue name with no file in the folder is a 404, not a 400.
  EXPECT_EQ(get("/wallpapers/citrus-arc.webp").status, 404);
}

}  // namespace
}  // namespace kestrovia::media
