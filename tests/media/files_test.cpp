/*
 * Exercises the studio window's file commands through a test host: file_pick shows a scripted
 * panel and hands back tokens for the chosen files, file_import copies a picked file into the
 * captures folder under a media name, and file_take_opened drains the files the system asked the
 * app to open. The fixture opens the studio window once per test. pick() queues the panel's answer
 * before it runs the command, so the answer is ready when the panel appears. A pick also widens
 * the file scope to the chosen path and not to its neighbours.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/file_scope.h"
#include "media/media_dir.h"
#include "media_test_util.h"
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

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() { app_.open("studio", "studio"); }
  host::App& app() { return app_.application().app(); }
  // Dereferences the MediaDir state without a check, so it relies on that state being registered
  // before the test runs.
  fs::path captures() { return media_dir_current(*app().states.try_get<MediaDir>()); }
  CallResult call(const std::string& command, const Json& args = Json::object()) {
    return app_.call("studio", command, args);
  }
  // The answer stands for what the user chose in the panel: a path, an array of paths or URLs, or
  // null for a cancelled panel. multiple is sent only when given, so the default single-choice
  // panel is checked too.
  CallResult pick(const Json& kind, Json answer, std::optional<bool> multiple = std::nullopt) {
    app_.host().script_panel(std::move(answer));
    Json args = {{"kind", kind}};
    if (multiple) args["multiple"] = *multiple;
    return call("file_pick", args);
  }

  TestApp app_;
  TempDir tmp_;
};

TEST_F(FilesTest, PickedFilesGetTokensAndOpenToThePages) {
  fs::path photo = tmp_.path() / "Photo 1.png";
  write(photo, "12345");
  auto first = pick("image", photo.string());
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Tokens count up per pick in the fixture's app, starting at pick-1, and bytes is the file size:
  // "12345" is 5.
  EXPECT_EQ(first.value,
            Json::array({Json{{"token", "pick-1"}, {"name", "Photo 1.png"}, {"path", photo.string()}, {"bytes", 5}}}));
  auto panel = app_.host().panels_json().back();
  EXPECT_EQ(panel["title"], "Choose a Picture");
  EXPECT_EQ(panel["filter"], Json({{"name", "Images"}, {"extensions", {"png", "jpg", "jpeg", "gif", "webp"}}}));
  EXPECT_EQ(panel["multiple"], false);
  // The pick grants access to the chosen file alone, not to its folder.
  EXPECT_TRUE(app().states.try_get<config::FileScope>()->allows(photo));
  EXPECT_FALSE(app().states.try_get<config::FileScope>()->allows(tmp_.path() / "other.png"));

  // The object form, several files in the panel's order, a URL, and a folder left out.
  fs::path song = tmp_.path() / "a b.mp3";
  write(song, "s");
  fs::create_directory(tmp_.path() / "folder.mp3");
  // A kind given as an object with a null value is accepted like the plain string. The localhost
  // file URL is percent-decoded to the song's path, and the folder and the https URL are dropped.
  // The photo picked earlier gets a fresh token, pick-3, rather than its old one.
  auto several = pick(Json{{"audio", nullptr}},
                      Json::array({"file://localhost" + tmp_.path().string() + "/a%20b.mp3", photo.string(),
                                   (tmp_.path() / "folder.mp3").string(), "https://example.com/x.mp3"}),
                      true);
  ASSERT_TRUE(several.ok) << several.value.dump();
  ASSERT_EQ(several.value.size(), 2u);
  EXPECT_EQ(several.value[0]["token"], "pick-2");
  EXPECT_EQ(several.value[0]["path"], song.string());
  EXPECT_EQ(several.value[1]["token"], "pick-3");
  EXPECT_EQ(app_.host().panels_json().back()["title"], "Choose a Sound");

  // A null answer, meaning a cancelled panel, yields an empty array rather than an error, while a
  // path that no longer exists fails with kind io.
  EXPECT_EQ(pick("video", nullptr).value, Json::array());
  auto gone = pick("video", (tmp_.path() / "gone.mp4").string());
  EXPECT_EQ(gone.value["kind"], "io");
}

TEST_F(FilesTest, KindsOfTheWrongShapeAreRefused) {
  for (const Json& kind :
       {Json{{"audio", true}}, Json{{"image", nullptr}, {"video", nullptr}}, Json("videos"), Json("Image"), Json(3)}) {
    auto refused = call("file_pick", {{"kind", kind}});
    EXPECT_FALSE(refused.ok) << kind.dump();
    EXPECT_TRUE(refused.value.is_string()) << refused.value.dump();
    EXPECT_NE(refused.error_text().find("invalid args `kind` for command `file_pick`"), std::string::npos)
        << refused.error_text();
  }
  // The refusals come before any panel is shown.
  EXPECT_TRUE(app_.host().panels_json().empty());
}

TEST_F(FilesTest, ImportCopiesUnderAMediaNameAndNeverReplaces) {
  fs::path photo = tmp_.path() / "photo.png";
  write(photo, "picture");
  auto token = pick("image", photo.string()).value[0]["token"].get<std::string>();
  // The answer is the number of bytes copied: "picture" is 7. One token can be imported more than
  // once under different names.
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "one.png"}}).value, 7);
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "two.png"}}).value, 7);
  EXPECT_EQ(read_text(captures() / "two.png"), "picture");
  write(captures() / "three.png", "old");
  // An existing file under the target name is kept untouched, and no .partial leftover remains.
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "three.png"}}).value,
            invalid((captures() / "three.png").string() + " is already taken"));
  EXPECT_EQ(read_text(captures() / "three.png"), "old");
  EXPECT_FALSE(fs::exists(captures() / "three.png.partial"));

  EXPECT_EQ(call("file_import", {{"token", "pick-99"}, {"name", "x.png"}}).value,
            invalid("not a picked file: pick-99"));
  // A name with path parts is refused before anything is written.
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "../x.png"}}).value,
            invalid("not a media file name: ../x.png"));
  fs::remove(photo);
  // The token outlives its file: once the source is removed, the import fails with io and writes
  // nothing.
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "four.png"}}).value["kind"], "io");
  EXPECT_FALSE(fs::exists(captures() / "four.png"));
  // A pipe put in the picked file's place is refused, not waited on.
  ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, so this call would hang if the
  // file's type were not looked at first.
  EXPECT_EQ(call("file_import", {{"token", token}, {"name", "four.png"}}).value,
            Json({{"kind", "io"}, {"message", photo.string() + " is a named pipe, not a regular file"}}));
  EXPECT_FALSE(fs::exists(captures() / "four.png.partial"));
}

TEST_F(FilesTest, OpenedFilesOfAcceptedKindsReachTheStudio) {
  // The studio window is closed first so the test can see whether opened files bring it back.
  app_.host().destroy("studio");
  fs::create_directory(tmp_.path() / "clip.mp4");
  for (auto name : {"Photo.PNG", ".png", "notes.txt", "Clip.Mp4", "noext"}) write(tmp_.path() / name, "x");

  // Nothing accepted: nothing queued and no window.
  app_.host().open_files({"file://" + (tmp_.path() / "notes.txt").string()});
  EXPECT_EQ(call("file_take_opened").value, Json::array());
  EXPECT_FALSE(app_.window("studio"));

  std::vector<std::string> urls;
  // Only existing regular files with an accepted extension, matched without regard to case, pass.
  // .png has nothing before its dot, clip.mp4 is a folder, noext has no extension, missing.png
  // does not exist and the https URL is not a file.
  for (auto name : {"Photo.PNG", ".png", "notes.txt", "clip.mp4", "noext", "Clip.Mp4", "missing.png"})
    urls.push_back("file://" + (tmp_.path() / name).string());
  urls.push_back("https://example.com/a.png");
  app_.host().open_files(urls);
  // An empty main-thread task runs so that work queued there by open_files is done before the
  // window is checked.
  app_.on_main([] {});
  auto studio = app_.window("studio");
  ASSERT_TRUE(studio);
  EXPECT_NE(studio->url.find("opened=1"), std::string::npos) << studio->url;
  auto taken = call("file_take_opened");
  // The queue keeps the URLs' order and each name's own spelling.
  ASSERT_EQ(taken.value.size(), 2u) << taken.value.dump();
  EXPECT_EQ(taken.value[0]["name"], "Photo.PNG");
  EXPECT_EQ(taken.value[1]["name"], "Clip.Mp4");
  // Taking empties the queue, so a second call gets nothing.
  EXPECT_EQ(call("file_take_opened").value, Json::array());
}

}  // namespace
}  // namespace kestrovia::media
