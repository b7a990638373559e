/*
 * Tests for sharing and clipboard copying: parsing a page anchor, sweeping old share folders, and
 * the share_file, share_media and clipboard commands run through a test app. Each share or copy is
 * staged in a new private folder under the temporary folder, and the host records the share picker
 * and clipboard items as JSON. The fixture opens a "studio" window before each test and removes
 * every staged folder afterwards, reading share paths from the host's record and clipboard copies
 * from its own list.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "media/media_dir.h"
#include "media/share.h"
#include "media_test_util.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using test_util::write;
using testing::CallResult;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

TEST(ShareAnchor, ReadsFourFiniteNumbersWithAPositiveSize) {
  using R = host::PageRect;
  EXPECT_EQ(parse_anchor("10,20,300,40"), (R{10, 20, 300, 40}));
  // Spaces and tabs around each number are trimmed.
  EXPECT_EQ(parse_anchor(" 10 , 20 ,\t300, 40 "), (R{10, 20, 300, 40}));
  // White space beyond ASCII too: no-break, em and ideographic spaces, a line separator.
  EXPECT_EQ(parse_anchor("\u00a010\u2003,\u300020,300\u2028,\u00a0\u00a040"), (R{10, 20, 300, 40}));
  EXPECT_EQ(parse_anchor("-10,-20,300,40"), (R{-10, -20, 300, 40}));
  // Exponents and a leading plus sign parse as numbers.
  EXPECT_EQ(parse_anchor("1e1,+2.5,3,4"), (R{10, 2.5, 3, 4}));
  // Refused: wrong counts, a zero or negative size, text, infinity, NaN, an empty field, a
  // zero-width space (not counted as white space) and a lone lead byte of a UTF-8 sequence.
  for (auto bad : {"10,20,300", "10,20,300,40,5", "10,20,0,40", "10,20,-5,40", "a,20,300,40", "inf,20,300,40",
                   "nan,1,1,1", "", "1,,2,3", "\u200b10,20,300,40", "10\xc2,20,300,40"}) {
    EXPECT_EQ(parse_anchor(bad), std::nullopt) << bad;
  }
}

TEST(ShareSweep, RemovesOnlyFoldersOlderThanADay) {
  TempDir tmp;
  auto now = std::chrono::system_clock::now();
  // Sets both access and modification times to now minus age on the path itself, not on what a
  // symlink points to; a negative age puts the time in the future.
  auto at = [&](const fs::path& p, std::chrono::seconds age) {
    auto when = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  fs::path exact = tmp.path() / "kestrovia-share-exact";
  fs::path old = tmp.path() / "kestrovia-share-old";
  fs::path future = tmp.path() / "kestrovia-share-future";
  fs::path no_hyphen = tmp.path() / "kestrovia-share";
  fs::path file = tmp.path() / "kestrovia-share-x";
  fs::path link = tmp.path() / "kestrovia-share-link";
  fs::path target = tmp.path() / "target";
  for (const auto& d : {exact, old, future, no_hyphen, target}) fs::create_directory(d);
  write(old / "inside.png", "x");
  write(target / "keep.png", "keep");
  write(file, "");
  fs::create_directory_symlink(target, link);
  // Exactly one day old is kept; 86401 seconds is the first age removed.
  at(exact, std::chrono::seconds(86400));
  at(old, std::chrono::seconds(86401));
  at(future, std::chrono::seconds(-3600));
  at(no_hyphen, std::chrono::seconds(200000));
  at(file, std::chrono::seconds(200000));
  at(link, std::chrono::seconds(200000));
  at(target, std::chrono::seconds(200000));

  // Only "old" goes: a name must have a suffix after "kestrovia-share-", must be a real folder
  // (not a file or a symlink) and must be older than one day; the count returned is the number
  // removed.
  EXPECT_EQ(share_sweep(tmp.path(), now), 1u);
  EXPECT_FALSE(fs::exists(old));
  for (const auto& kept : {exact, future, no_hyphen, file, link, target / "keep.png"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  // A missing folder is not an error: it removes nothing and returns 0.
  EXPECT_EQ(share_sweep(tmp.path() / "missing", now), 0u);
}

class ShareTest : public ::testing::Test {
 protected:
  // Opens the "studio" window so the calls below have a window to come from.
  ShareTest() { app_.open("studio", "studio"); }
  // The share folders live in the system's temporary folder: the ones these tests made go with them.
  ~ShareTest() override {
    std::error_code ec;
    for (const auto& share : app_.host().shares_json()) {
      // The parent folder is removed, because each share is a file inside its own folder.
      fs::remove_all(fs::path(share["path"].get<std::string>()).parent_path(), ec);
    }
    // Clipboard copies are not in the share record, so their paths are kept in copies_.
    for (const auto& copy : copies_) fs::remove_all(copy.parent_path(), ec);
  }
  host::App& app() { return app_.application().app(); }
  fs::path captures() { return media_dir_current(*app().states.try_get<MediaDir>()); }
  fs::path temp() { return app().paths.temp_dir; }
  CallResult call(const std::string& command, const Json& args) { return app_.call("studio", command, args); }

  // The one file of a share folder, checking the folder is private.
  static fs::path only_file(const fs::path& shared) {
    struct stat st {};
    EXPECT_EQ(::lstat(shared.parent_path().c_str(), &st), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << shared;
    EXPECT_TRUE(shared.parent_path().filename().string().starts_with("kestrovia-share-"));
    // The folder name is the 16-character prefix "kestrovia-share-" followed by 36 more
    // characters.
    EXPECT_EQ(shared.parent_path().filename().string().size(), 16u + 36u);
    return shared;
  }

  TestApp app_;
  std::vector<fs::path> copies_;
};

TEST_F(ShareTest, ShareFileWritesTheBodyUnderItsSafeNameAndOpensThePicker) {
  // The header is percent-decoded, then made safe: "..%2Fnotes" becomes "-notes", so no file can
  // land outside the share folder.
  for (auto [header, expected] : {std::pair{"Clip%20(1).mp4", "Clip (1).mp4"}, std::pair{"..%2Fnotes", "-notes"}}) {
    auto shared = app_.call_raw("studio", "share_file", "body", {{"x-filename", header}, {"x-anchor", "10,20,300,40"}});
    ASSERT_TRUE(shared.ok) << shared.value.dump();
    auto picker = app_.host().shares_json().back();
    fs::path path = picker["path"].get<std::string>();
    EXPECT_EQ(path.filename(), expected);
    EXPECT_EQ(read_text(only_file(path)), "body");
    // The anchor comes back as floating-point x, y, width and height from the "10,20,300,40"
    // header.
    EXPECT_EQ(picker["anchor"], Json({{"x", 10.0}, {"y", 20.0}, {"width", 300.0}, {"height", 40.0}}));
    EXPECT_EQ(picker["label"], "studio");
  }
  // A zero-width anchor does not fail the call: the share goes ahead without an anchor.
  ASSERT_TRUE(app_.call_raw("studio", "share_file", "b", {{"x-anchor", "10,20,0,40"}}).ok);
  auto plain = app_.host().shares_json().back();
  // Without an x-filename the file is named "kestrovia-share".
  EXPECT_EQ(fs::path(plain["path"].get<std::string>()).filename(), "kestrovia-share");
  EXPECT_EQ(plain["anchor"], nullptr);
  auto json_body = app_.call_payload("studio", "share_file", Json(nullptr), {});
  // A JSON payload is refused with an invalid error.
  EXPECT_EQ(json_body.value, Json({{"kind", "invalid"}, {"message", "share_file takes a raw body"}}));
}

TEST_F(ShareTest, ShareMediaStagesACopyAndTheCopyServicePutsItOnTheClipboard) {
  write(captures() / "clip.mp4", "video");
  // The host's picker will choose the copy service for the next share.
  app_.host().script_share("copy");
  ASSERT_TRUE(call("share_media", {{"name", "clip.mp4"}, {"fileName", "My clip.mp4"}}).ok);
  auto picker = app_.host().shares_json().back();
  fs::path copy = picker["path"].get<std::string>();
  EXPECT_EQ(copy.filename(), "My clip.mp4");
  EXPECT_EQ(read_text(copy), "video");
  std::vector<std::string> services;
  for (const auto& s : picker["services"]) services.push_back(s["id"].get<std::string>());
  // The picker offers exactly "open" and "copy", in that order.
  EXPECT_EQ(services, (std::vector<std::string>{"open", "copy"}));
  // The chosen service runs after the answer.
  kestrovia::testing::eventually([&] { return !app_.host().clipboard_json().is_null(); });
  EXPECT_EQ(app_.host().clipboard_json()["path"], copy.string());

  // The name is checked before the file is read, giving an invalid message; a well-formed but
  // missing name fails later as an io error.
  EXPECT_EQ(call("share_media", {{"name", "../x"}, {"fileName", "x"}}).value["message"], "not a media file name: ../x");
  EXPECT_EQ(call("share_media", {{"name", "missing.mp4"}, {"fileName", "x"}}).value["kind"], "io");
}

TEST_F(ShareTest, ClipboardCarriesPngDataOnlyForPngPictures) {
  // Twelve bytes, the eight-byte PNG signature and "rest"; the length is given because the literal
  // holds a NUL.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  write(captures() / "shot.png", png);
  write(captures() / "shot.jpg", "\xff\xd8\xff jpeg");
  // Starts like a PNG but is cut before the signature ends.
  write(captures() / "tiny.png", "\x89PNG\r");

  ASSERT_TRUE(call("clipboard_copy_picture", {{"name", "shot.png"}, {"fileName", "Shot.png"}}).ok);
  auto item = app_.host().clipboard_json();
  copies_.push_back(item["path"].get<std::string>());
  EXPECT_EQ(core::base64_decode(item["png"].get<std::string>()), png);
  // The copy takes the requested fileName, not the capture's name.
  EXPECT_TRUE(item["fileUrl"].get<std::string>().ends_with("/Shot.png"));
  fs::path first_copy = item["path"].get<std::string>();

  ASSERT_TRUE(call("clipboard_copy_picture", {{"name", "shot.jpg"}, {"fileName", "Shot.png"}}).ok);
  copies_.push_back(app_.host().clipboard_json()["path"].get<std::string>());
  // PNG data depends on the file's bytes, not the requested name: a JPEG copied as "Shot.png" gets
  // none.
  EXPECT_FALSE(app_.host().clipboard_json().contains("png"));
  ASSERT_TRUE(call("clipboard_copy_picture", {{"name", "tiny.png"}, {"fileName", "t.png"}}).ok);
  copies_.push_back(app_.host().clipboard_json()["path"].get<std::string>());
  EXPECT_FALSE(app_.host().clipboard_json().contains("png"));

  // clipboard_copy_media never adds PNG data, even for a real PNG.
  ASSERT_TRUE(call("clipboard_copy_media", {{"name", "shot.png"}, {"fileName", "Shot.png"}}).ok);
  item = app_.host().clipboard_json();
  copies_.push_back(item["path"].get<std::string>());
  EXPECT_FALSE(item.contains("png"));
  // Each operation makes its own folder.
  EXPECT_NE(fs::path(item["path"].get<std::string>()).parent_path(), first_copy.parent_path());
  // A later copy does not remove an earlier copy's folder.
  EXPECT_TRUE(fs::exists(first_copy));
}

}  // namespace
}  // namespace kestrovia::media
