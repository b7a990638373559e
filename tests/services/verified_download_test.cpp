/*
 * Tests the verified download step on its own. A DownloadSource aimed at a fake server fetches one
 * listed Entry (name, byte count, SHA-256) into a temporary folder and reports progress through a
 * callback. The tests cover an accepted file, each kind of refusal, a silent server, a missing
 * folder, the completeness check and the sweep of partial files. The last test checks how the
 * wallpaper catalogue treats a listed length of 0.
 */
#include <gtest/gtest.h>

#include "services/downloads.h"
#include "services/support.h"
#include "services/wallpapers.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

namespace fs = std::filesystem;
using kestrovia::testing::FakeHttpServer;
using kestrovia::testing::FakeRoute;
using kestrovia::testing::sha256_hex;
using kestrovia::testing::TempDir;

// Sorted, so comparisons with expected name lists do not depend on the order the directory
// returns.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test builds one Fixture: a fake server, a temporary target folder and a source pointed at
// that server; progress keeps every (received, total) pair that the callback reports, in order.
struct Fixture {
  FakeHttpServer server;
  TempDir dir;
  DownloadSource source;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  // idle becomes the connection's idle timeout, so the timeout test can pass one second instead of
  // waiting thirty.
  explicit Fixture(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    core::http::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.idle_timeout = idle;
    // The routes below use a single slash, /api/desktop/wallpapers/<name>, so these tests pass
    // only if fetches reach them despite the doubled slash given here.
    source = make_download_source(server.url(), "/api/desktop/wallpapers//", "wallpapers", o);
  }
  std::expected<void, VerifiedError> fetch(const Entry& entry) {
    return verified_fetch(source, dir.path(), entry, [this](auto r, auto t) { progress.emplace_back(r, t); });
  }
};

TEST(VerifiedDownload, AcceptsTheListedFileAndReportsProgress) {
  Fixture f;
  const std::string body(300000, 'w');
  FakeRoute route;
  route.body = body;
  route.headers = {{"X-Ignored-Length", "1"}};
  f.server.route("/api/desktop/wallpapers/a.webp", route);
  std::string upper = sha256_hex(body);
  // The listed digest is upper-cased, so this passing shows the digest comparison ignores letter
  // case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Entry entry{"a.webp", body.size(), upper};
  ASSERT_TRUE(f.fetch(entry));
  EXPECT_EQ(testing::read_text(f.dir.path() / "a.webp"), body);
  EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{"a.webp"});
  ASSERT_FALSE(f.progress.empty());
  EXPECT_EQ(f.progress.front().first, 0u);
  EXPECT_EQ(f.progress.front().second, body.size());
  // In these assertions every reported pair stays below the total, so the callback here never
  // reports received equal to total.
  for (auto [received, total] : f.progress) EXPECT_LT(received, total);
  EXPECT_TRUE(file_complete(f.dir.path(), entry));

  // An empty listed file is fine too.
  f.server.serve("/api/desktop/wallpapers/empty.webp", "");
  // A listed length of 0 with the digest of the empty string is accepted as a real empty file.
  EXPECT_TRUE(f.fetch(Entry{"empty.webp", 0, sha256_hex("")}));
}

TEST(VerifiedDownload, RefusalsLeaveNoPartFileAndNoFinalFile) {
  Fixture f;
  const std::string body = "0123456789";
  f.server.serve("/api/desktop/wallpapers/long.webp", body + "!");
  f.server.serve("/api/desktop/wallpapers/short.webp", body.substr(0, 7));
  f.server.serve("/api/desktop/wallpapers/other.webp", "9876543210");
  FakeRoute cut;
  cut.body = body;
  cut.cut_after = 4;
  f.server.route("/api/desktop/wallpapers/cut.webp", cut);
  // Each case fetches a name listed as the 10-byte body with a digest. long.webp sends 11 bytes
  // and short.webp sends 7, which gives "stopped at 7 of 10 bytes". other.webp has the right
  // length but other content, and it is refused even under a digest shortened by one character.
  // cut.webp breaks off after 4 bytes, and its text is not checked.
  struct Case {
    std::string name;
    std::string digest;
    VerifiedError::Kind kind;
    std::string text;
  };
  const std::string digest = sha256_hex(body);
  for (const auto& c : std::vector<Case>{
           {"missing.webp", digest, VerifiedError::Kind::Network, "the server answered 404 Not Found"},
           {"long.webp", digest, VerifiedError::Kind::Mismatch, "long.webp is larger than expected"},
           {"short.webp", digest, VerifiedError::Kind::Mismatch, "short.webp stopped at 7 of 10 bytes"},
           {"other.webp", digest, VerifiedError::Kind::Mismatch, "other.webp is not the expected file"},
           {"other.webp", digest.substr(1), VerifiedError::Kind::Mismatch, "other.webp is not the expected file"},
           {"cut.webp", digest, VerifiedError::Kind::Network, ""},
       }) {
    auto r = f.fetch(Entry{c.name, body.size(), c.digest});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
    // Every refusal, network or mismatch, must leave the folder empty: no final file and no
    // partial file.
    EXPECT_TRUE(names_in(f.dir.path()).empty()) << c.name;
  }
  // debug() prints the kind's name followed by the quoted text in parentheses.
  EXPECT_EQ(VerifiedError({VerifiedError::Kind::Network, "the server answered 404 Not Found"}).debug(),
            "Network(\"the server answered 404 Not Found\")");
}

TEST(VerifiedDownload, ASilentServerTimesOutAndAMissingFolderIsAnIoFailure) {
  // A one-second idle timeout: the stalled route never sends its 100 bytes, so the fetch ends as a
  // Network error and leaves nothing behind.
  Fixture f(std::chrono::seconds(1));
  FakeRoute stall;
  stall.body = std::string(100, 'x');
  stall.stall = true;
  f.server.route("/api/desktop/wallpapers/slow.webp", stall);
  auto slow = f.fetch(Entry{"slow.webp", 100, sha256_hex(stall.body)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, VerifiedError::Kind::Network);
  EXPECT_TRUE(names_in(f.dir.path()).empty());

  f.server.serve("/api/desktop/wallpapers/a.webp", "abc");
  // The target folder does not exist, so writing fails and the kind is Io; a null progress
  // callback is accepted.
  auto r = verified_fetch(f.source, f.dir.path() / "gone", Entry{"a.webp", 3, sha256_hex("abc")}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VerifiedError::Kind::Io);
}

// file_complete compares only the file's length with the listed bytes. A 3-byte file counts under
// any digest, even "whatever", and does not count when 4 bytes are listed. A missing file never
// counts.
TEST(VerifiedDownload, CompletenessIsTheLengthAndTheSweepTakesOnlyPartFiles) {
  TempDir dir;
  testing::write_text(dir.path() / "a.webp", "abc");
  EXPECT_TRUE(file_complete(dir.path(), Entry{"a.webp", 3, "whatever"}));
  EXPECT_FALSE(file_complete(dir.path(), Entry{"a.webp", 4, ""}));
  EXPECT_FALSE(file_complete(dir.path(), Entry{"b.webp", 0, ""}));
  // A listed length of 0 is one not known yet: an empty file of that name is not the listed file.
  testing::write_text(dir.path() / "empty.webp", "");
  EXPECT_FALSE(file_complete(dir.path(), Entry{"empty.webp", 0, ""}));
  fs::remove(dir.path() / "empty.webp");
  // The sweep takes only names that start with a dot and end in ".part", here ".part" and
  // ".a.b.part". It keeps "a.part" (no leading dot), ".a.parts" and finished files.
  for (auto name : {".part", ".a.b.part", "a.part", ".a.parts", "final.webp"})
    testing::write_text(dir.path() / name, "x");
  remove_partial_downloads(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".a.parts", "a.part", "a.webp", "final.webp"}));
  // Sweeping a folder that does not exist must simply return.
  remove_partial_downloads(dir.path() / "none");
}

TEST(WallpaperCatalogue, AnEmptyFileUnderANameOfUnknownLengthIsNotOnTheDevice) {
  TempDir dir;
  Wallpapers wallpapers;
  wallpapers.folder = dir.path();
  // The catalogue is the embedded one, held through a shared_ptr with a deleter that does nothing,
  // so the pointer never frees an object it does not own.
  wallpapers.catalogue = std::shared_ptr<const WallpaperCatalogue>(&embedded_wallpaper_catalogue(), [](auto*) {});
  auto entry = wallpaper_lookup("sage-fold.webp");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->bytes, 0u) << "the built-in list does not know this file's length";
  testing::write_text(dir.path() / "sage-fold.webp", "");
  // The built-in entry lists 0 bytes, so even an existing empty file of that name is left out of
  // the list.
  EXPECT_EQ(wallpaper_list(wallpapers), Json::array());
}

}  // namespace
}  // namespace kestrovia::services
