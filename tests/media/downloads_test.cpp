/*
 * Checks how exported files are named and written: download_file_name cleans a suggested name,
 * percent_decode_name decodes one from a header, unique_export_path finds a free name that still
 * fits beside its partial name, and export_partial_path gives that partial name. DownloadsTest
 * drives the studio commands that copy captures and save raw bodies into the export folder,
 * writing the partial name and renaming at the end, posting a notice when asked and keeping recent
 * exports for download_reveal. A VirtualNotifications object is handed to the platform as the test
 * application starts, so posted notices can be read back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "media/downloads.h"
#include "media/media_dir.h"
#include "media_test_util.h"
#include "platform/virtual/virtual_notifications.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using test_util::invalid;
using test_util::write;
using testing::CallResult;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

TEST(DownloadNames, SafeNamesStayWithinTheFileSystemLimit) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string e_acute = "\xc3\xa9";
  std::string two_hundred_e;
  for (int i = 0; i < 200; ++i) two_hundred_e += e_acute;
  std::string long_cjk;  // 3 bytes each: 100 characters are 300 bytes, cut at 85 characters
  for (int i = 0; i < 100; ++i) long_cjk += "\xe6\x97\xa5";
  // Slashes, colons, backslashes and control bytes each become "-", leading dots go, and a name
  // left empty, only dots or only spaces becomes "kestrovia-download". A name keeps at most 200
  // characters and 255 bytes, cut at a character boundary: 250 ASCII bytes keep 200, and 200
  // two-byte characters keep 127, or 254 bytes, since a 128th would make 256.
  const Case cases[] = {
      {"a/b:c.png", "a-b-c.png"},
      {"..hidden.txt", "hidden.txt"},
      {"...", "kestrovia-download"},
      {"", "kestrovia-download"},
      {"   ", "kestrovia-download"},
      {" . . ", " ."},
      {"\x01", "-"},
      {"back\\slash\x7f", "back-slash-"},
      {std::string(250, 'a'), std::string(200, 'a')},
      // 200 two-byte characters are 400 bytes: cut at a character boundary within 255 bytes.
      {two_hundred_e, two_hundred_e.substr(0, 254)},
      {long_cjk, long_cjk.substr(0, 255)},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.in), c.out) << c.in;
}

TEST(DownloadNames, PercentDecodingAndPartialNames) {
  // Valid escapes become bytes, a "%" without two hex digits after it stays as typed, and "+"
  // stays a plus; a decoded byte that is not valid text on its own comes out as the three bytes
  // shown.
  EXPECT_EQ(percent_decode_name("R%C3%A9sum%C3%A9.srt"), "R\xc3\xa9sum\xc3\xa9.srt");
  EXPECT_EQ(percent_decode_name("100%.txt"), "100%.txt");
  EXPECT_EQ(percent_decode_name("a+b%2"), "a+b%2");
  EXPECT_EQ(percent_decode_name("%FF"), "\xef\xbf\xbd");
  // ".partial" follows the full name when it has an extension; a name with no dot, or only a
  // leading one, gets ".download.partial", while "a." counts as having an empty extension.
  EXPECT_EQ(export_partial_path("/d/clip.mp4"), fs::path("/d/clip.mp4.partial"));
  EXPECT_EQ(export_partial_path("/d/notes"), fs::path("/d/notes.download.partial"));
  EXPECT_EQ(export_partial_path("/d/a."), fs::path("/d/a..partial"));
  EXPECT_EQ(export_partial_path("/d/.hidden"), fs::path("/d/.hidden.download.partial"));
}

TEST(DownloadNames, FreeNamesCountUpAndFitWithTheirPartialName) {
  TempDir dir;
  // A free name is used as is; once taken, a counter " (2)", " (3)" goes before the last
  // extension, or at the end when there is none.
  EXPECT_EQ(*unique_export_path(dir.path(), "clip.mp4"), dir.path() / "clip.mp4");
  write(dir.path() / "clip.mp4", "");
  EXPECT_EQ(*unique_export_path(dir.path(), "clip.mp4"), dir.path() / "clip (2).mp4");
  write(dir.path() / "clip (2).mp4", "");
  EXPECT_EQ(*unique_export_path(dir.path(), "clip.mp4"), dir.path() / "clip (3).mp4");
  write(dir.path() / "notes", "");
  EXPECT_EQ(*unique_export_path(dir.path(), "notes"), dir.path() / "notes (2)");
  write(dir.path() / "a.b.c", "");
  // Only the last dot marks the extension: "a.b.c" becomes "a.b (2).c".
  EXPECT_EQ(*unique_export_path(dir.path(), "a.b.c"), dir.path() / "a.b (2).c");
  // A dangling link is a taken name too: the final rename would not replace it anyway.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.png");
  EXPECT_EQ(*unique_export_path(dir.path(), "link.png"), dir.path() / "link (2).png");

  std::string longest(251, 'x');  // with ".png": 255 bytes
  auto first = *unique_export_path(dir.path(), longest + ".png");
  // Even the first name is shortened as needed so that its partial name fits within
  // kMaxFileNameBytes.
  EXPECT_LE(export_partial_path(first).filename().string().size(), kMaxFileNameBytes);
  write(first, "");
  auto second = *unique_export_path(dir.path(), longest + ".png");
  // The counter stays whole and the stem gives way, so the name still ends in " (2).png".
  EXPECT_TRUE(second.filename().string().ends_with(" (2).png")) << second;
  EXPECT_LE(export_partial_path(second).filename().string().size(), kMaxFileNameBytes);
}

// A folder `length` bytes long, made of parts the file system takes.
fs::path deep_folder(const fs::path& base, std::size_t length) {
  // Whole 200-byte parts are added while one more would leave room for a separator and a last part
  // of at least 50 bytes, keeping each part short enough to be a file name.
  fs::path deep = base;
  while (deep.native().size() + 1 + 200 + 1 + 50 <= length) deep /= std::string(200, 'd');
  // The last part takes what remains less its separator, so the folder path is exactly length
  // bytes.
  deep /= std::string(length - deep.native().size() - 1, 'e');
  fs::create_directories(deep);
  return deep;
}

// Only "not found" is a free name: any other answer ends the search with its error, and the search ends
// after 10,000 names in any case.
TEST(DownloadNames, TheFreeNameSearchEndsOnEveryOtherAnswer) {
  TempDir dir;
  const fs::path deep = deep_folder(dir.path(), 4051);
  ASSERT_EQ(deep.native().size(), 4051u);
  auto too_long = [&](const std::string& name) {
    return core::AppError::io(fmt::format("the name {} is too long for the folder {}", name, deep.string()));
  };
  // A 64-byte name makes a path of 4051 + 1 + 64 = 4116 bytes, which is refused.
  const std::string name = std::string(60, 'n') + ".mp4";
  EXPECT_EQ(unique_export_path(deep, name).error(), too_long(name));
  // The name itself would fit, its partial name would not.
  const std::string fits = std::string(36, 'n') + ".mp4";
  // 40 bytes make 4092, but ".partial" adds 8 more, 4100, and that is what is refused.
  EXPECT_EQ(unique_export_path(deep, fits).error(), too_long(fits));
  // "clip.mp4" makes 4060 bytes, 4068 with ".partial", and is accepted.
  EXPECT_EQ(*unique_export_path(deep, "clip.mp4"), deep / "clip.mp4");

  // A file where the folder should be answers ENOTDIR, which ends the search with that error
  // instead of trying another name.
  write(dir.path() / "file", "");
  EXPECT_EQ(unique_export_path(dir.path() / "file", "clip.mp4").error(),
            core::AppError::io(fmt::format("could not look for a free name in {}: {}", (dir.path() / "file").string(),
                                           core::AppError::io_errno(ENOTDIR).message)));

  const fs::path full = dir.path() / "full";
  fs::create_directory(full);
  write(full / "clip.mp4", "");
  // Takes clip.mp4 and every counted name from (2) to (10000), so all 10,000 names tried are
  // taken.
  for (int n = 2; n <= 10'000; ++n) write(full / fmt::format("clip ({}).mp4", n), "");
  EXPECT_EQ(unique_export_path(full, "clip.mp4").error(),
            core::AppError::io(fmt::format("no free name for clip.mp4 in {}", full.string())));
}

class DownloadsTest : public ::testing::Test {
 protected:
  // Commands go to the studio window, opened once the application is built with the options below.
  DownloadsTest() : app_(options()) { app_.open("studio", "studio"); }
  TestApp::Options options() {
    TestApp::Options o;
    // The lambda reads notices_ while app_ is being built, which works because notices_ is
    // declared, and so initialized, before app_.
    o.platform_setup = [this](platform::Platform& p) { p.notifications = notices_; };
    return o;
  }
  host::App& app() { return app_.application().app(); }
  fs::path captures() { return media_dir_current(*app().states.try_get<MediaDir>()); }
  // The default export folder is Downloads under the test home; tests create it when they need it.
  fs::path exports() { return app_.home() / "Downloads"; }
  CallResult call(const std::string& command, const Json& args = Json::object()) {
    return app_.call("studio", command, args);
  }
  // The body goes as raw bytes and the name, announce and panel choices as headers.
  CallResult save(const std::string& body, host::Headers headers) {
    return app_.call_raw("studio", "download_save", body, headers);
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : notices_->posted()) out.push_back(n.title);
    return out;
  }

  std::shared_ptr<platform::VirtualNotifications> notices_ = std::make_shared<platform::VirtualNotifications>();
  TestApp app_;
  TempDir tmp_;
};

TEST_F(DownloadsTest, ExportFolderCommandsCheckThePathAndKnowTheDefault) {
  auto info = call("export_folder");
  // Before any choice the folder is the default Downloads folder.
  EXPECT_EQ(info.value, Json({{"path", exports().string()}, {"isDefault", true}}));
  // Only a full path is accepted; a relative or empty one is refused.
  EXPECT_EQ(call("export_folder_use", {{"path", "Downloads"}}).value, invalid("not a full path: Downloads"));
  EXPECT_EQ(call("export_folder_use", {{"path", ""}}).value, invalid("not a full path: "));
  write(tmp_.path() / "file", "");
  EXPECT_EQ(call("export_folder_use", {{"path", (tmp_.path() / "file").string()}}).value,
            invalid("not a folder: " + (tmp_.path() / "file").string()));
  auto used = call("export_folder_use", {{"path", tmp_.path().string()}});
  EXPECT_EQ(used.value, Json({{"path", tmp_.path().string()}, {"isDefault", false}}));
  fs::create_directories(exports());
  // The default path with a trailing slash still counts as the default, so the comparison is not
  // by text alone.
  EXPECT_EQ(call("export_folder_use", {{"path", exports().string() + "/"}}).value["isDefault"], true);
  // A reset answers with the default again.
  EXPECT_EQ(call("export_folder_reset").value["isDefault"], true);
}

TEST_F(DownloadsTest, ExportsTakeFreeNamesAnnounceAndAreRemembered) {
  write(captures() / "clip.mp4", "video");
  // The export folder must exist and take files.
  auto missing = call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}});
  // A missing export folder fails with kind "folder" and the folder's path as the message.
  EXPECT_EQ(missing.value, Json({{"kind", "folder"}, {"message", exports().string()}}));
  fs::create_directories(exports());

  auto first = call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}, {"announce", "screenshot"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The reply is the full path written.
  EXPECT_EQ(first.value, (exports() / "clip.mp4").string());
  auto second = call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}, {"announce", "Screenshot"}});
  // A second export under the same name takes " (2)".
  EXPECT_EQ(second.value, (exports() / "clip (2).mp4").string());
  EXPECT_EQ(read_text(exports() / "clip (2).mp4"), "video");
  // The announce value is matched exactly: "screenshot" posted "Screenshot saved", "Screenshot"
  // posted nothing.
  EXPECT_EQ(titles(), std::vector<std::string>{"Screenshot saved"});
  ASSERT_EQ(notices_->posted().size(), 1u);
  // The notice's body is the exported file's name.
  EXPECT_EQ(notices_->posted()[0].body, "clip.mp4");

  // Revealing opens the export folder as a file URL.
  EXPECT_EQ(call("download_reveal", {{"path", (exports() / "clip.mp4").string()}}).value, true);
  EXPECT_EQ(app_.desktop().opened_urls().back(), "file://" + exports().string());
  EXPECT_EQ(call("download_reveal", {{"path", "/etc/passwd"}}).value, invalid("not a file Kestrovia exported"));
  // Through a link to the export folder: the same file.
  fs::create_directory_symlink(exports(), tmp_.path() / "link");
  // The path is resolved through the link before it is compared with the remembered exports.
  EXPECT_EQ(call("download_reveal", {{"path", (tmp_.path() / "link/clip.mp4").string()}}).value, true);
  fs::remove(exports() / "clip.mp4");
  // A remembered file that is gone answers false, not an error.
  EXPECT_EQ(call("download_reveal", {{"path", (exports() / "clip.mp4").string()}}).value, false);

  // A missing capture fails with kind io and leaves no file under its export name.
  auto gone = call("media_export", {{"name", "gone.mp4"}, {"fileName", "gone.mp4"}});
  EXPECT_EQ(gone.value["kind"], "io");
  EXPECT_FALSE(fs::exists(exports() / "gone.mp4"));
}

TEST_F(DownloadsTest, ANameTooLongForTheExportFolderIsAnErrorNotAnEndlessSearch) {
  write(captures() / "clip.mp4", "video");
  const fs::path deep = deep_folder(tmp_.path(), 4051);
  // The folder is set straight on the ExportDir state, without the checks of export_folder_use.
  export_dir_set(*app().states.try_get<ExportDir>(), deep);
  const std::string name = std::string(60, 'n') + ".mp4";
  const Json too_long = {{"kind", "io"},
                         {"message", fmt::format("the name {} is too long for the folder {}", name, deep.string())}};
  EXPECT_EQ(call("media_export", {{"name", "clip.mp4"}, {"fileName", name}}).value, too_long);
  EXPECT_EQ(save("x", {{"x-filename", name}}).value, too_long);
  // Both refusals come before any write, so the folder stays empty.
  EXPECT_TRUE(fs::is_empty(deep));
  // Short names still go there.
  EXPECT_EQ(call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}}).value, (deep / "clip.mp4").string());
}

TEST_F(DownloadsTest, OnlyTheLast32ExportsCanBeRevealed) {
  fs::create_directories(exports());
  // 33 saves, f0 to f32; only the last 32 are kept, so f0 is forgotten and f1 can still be
  // revealed.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(save("x", {{"x-filename", fmt::format("f{}.txt", i)}}).ok);
  EXPECT_EQ(call("download_reveal", {{"path", (exports() / "f0.txt").string()}}).value,
            invalid("not a file Kestrovia exported"));
  EXPECT_EQ(call("download_reveal", {{"path", (exports() / "f1.txt").string()}}).value, true);
}

TEST_F(DownloadsTest, SavesDecodeTheirNameAndAnnounceOnlyWithoutThePanel) {
  fs::create_directories(exports());
  // The x-filename header is percent-decoded before use, and "subtitles" posts "Subtitles
  // exported".
  EXPECT_EQ(save("srt", {{"x-filename", "R%C3%A9sum%C3%A9.srt"}, {"x-announce", "subtitles"}}).value,
            (exports() / "R\xc3\xa9sum\xc3\xa9.srt").string());
  // "100%.txt" stays as typed, and with x-save-as "true" the file still lands in the export
  // folder; the panel calls below use "1".
  EXPECT_EQ(save("p", {{"x-filename", "100%.txt"}, {"x-save-as", "true"}}).value, (exports() / "100%.txt").string());
  // Without x-filename the name falls back to "kestrovia-download".
  EXPECT_EQ(save("d", {}).value, (exports() / "kestrovia-download").string());
  EXPECT_EQ(titles(), std::vector<std::string>{"Subtitles exported"});
  EXPECT_EQ(notices_->posted()[0].body, "R\xc3\xa9sum\xc3\xa9.srt");

  // A JSON payload, null included, is refused.
  auto json_body = app_.call_payload("studio", "download_save", Json(nullptr), {});
  EXPECT_EQ(json_body.value, invalid("download_save takes a raw body"));

  // The save panel: a chosen place is written as it is and never announced; a cancel writes nothing.
  fs::path chosen = tmp_.path() / "chosen.srt";
  // The next panel answers with this path.
  app_.host().script_panel(chosen.string());
  EXPECT_EQ(save("mine", {{"x-filename", "a.srt"}, {"x-save-as", "1"}, {"x-announce", "subtitles"}}).value,
            chosen.string());
  EXPECT_EQ(read_text(chosen), "mine");
  // The panel is offered the x-filename as its suggested name.
  EXPECT_EQ(app_.host().panels_json().back()["suggestedName"], "a.srt");
  // This panel is cancelled: the reply is null and nothing is written.
  EXPECT_EQ(save("none", {{"x-save-as", "1"}}).value, nullptr);
  // The panel save asked to announce, yet no notice was added.
  EXPECT_EQ(titles().size(), 1u);
  // No partial file is left beside the chosen place.
  EXPECT_FALSE(fs::exists(tmp_.path() / "chosen.srt.partial"));
}

TEST_F(DownloadsTest, AFailedWriteLeavesOnlyThePartialFile) {
  fs::create_directories(exports());
  write(captures() / "clip.mp4", "video");
  // A folder standing at the partial name makes the copy fail.
  fs::create_directory(exports() / "clip.mp4.partial");
  // The copy fails with kind io and no file appears under the final name.
  auto failed = call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}});
  EXPECT_EQ(failed.value["kind"], "io");
  EXPECT_FALSE(fs::exists(exports() / "clip.mp4"));
  fs::remove(exports() / "clip.mp4.partial");
  // A leftover regular file at the partial name does not stop the next export: it is overwritten
  // and renamed, so the export holds "video" and no partial remains.
  write(exports() / "clip.mp4.partial", "leftover");
  EXPECT_EQ(call("media_export", {{"name", "clip.mp4"}, {"fileName", "clip.mp4"}}).value,
            (exports() / "clip.mp4").string());
  EXPECT_EQ(read_text(exports() / "clip.mp4"), "video");
  EXPECT_FALSE(fs::exists(exports() / "clip.mp4.partial"));
}

}  // namespace
}  // namespace kestrovia::media
