/*
 * Exercises the thumbnail store through the app's commands. Start-up creates the cache's thumbs
 * folder and opens it in the file scope. thumb_write saves a raw body under a checked name, and
 * thumb_delete and thumb_missing take a list of names. Names are checked before any file is
 * touched, so most refusal cases also expect the folder to stay empty. Each test gets a fresh
 * TestApp and a TempDir for files kept outside the folder.
 */
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "config/file_scope.h"
#include "media/thumbs.h"
#include "media_test_util.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using test_util::invalid;
using testing::CallResult;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

void touch(const fs::path& path, std::string_view text = "jpeg") {
  test_util::write(path, text);
}

class ThumbsTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  fs::path folder() { return app().paths.cache_dir / "thumbs"; }

  // Sends the body raw with the name in the x-name header, which is how thumb_write expects a
  // file.
  CallResult write(const std::string& name, const std::string& body) {
    return app_.call_raw("home", "thumb_write", body, {{"x-name", name}});
  }

  // A JSON body with headers, as a page passing null to a raw-body command sends it.
  CallResult send_json(const std::string& command, Json body, host::Headers headers) {
    return app_.call_payload("home", command, std::move(body), headers);
  }

  TestApp app_;
  TempDir tmp_;
};

TEST_F(ThumbsTest, StartUpMakesTheFolderAndOpensItToThePages) {
  auto dir = app().states.try_get<ThumbDir>();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->folder(), folder());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(app().states.try_get<config::FileScope>()->allows(folder() / "clip.jpg"));
}

TEST_F(ThumbsTest, StartUpFailsWithoutAFolderAndOnlyLogsAScopeRefusal) {
  // This second App shares host, platform, states and runtime with the fixture but moves cache_dir
  // into the TempDir, so the fixture's folder is not disturbed.
  core::Paths paths = app().paths;
  paths.cache_dir = tmp_.path() / "cache";
  fs::create_directories(paths.cache_dir);
  // A regular file where the folder should be makes creating it fail, which thumbs_init reports as
  // an Io error.
  touch(paths.cache_dir / "thumbs");
  host::App copy{app().host, app().platform, app().states, app().runtime, paths};
  auto made = thumbs_init(copy);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, core::ErrorKind::Io);

  // A registry without the scope: the folder is made all the same and start-up goes on.
  fs::remove(paths.cache_dir / "thumbs");
  // An empty registry has no FileScope. The folder is still made and start-up succeeds, with one
  // ERROR line logged.
  core::StateRegistry bare;
  host::App scopeless{app().host, app().platform, bare, app().runtime, paths};
  testing::LogLines log;
  made = thumbs_init(scopeless);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ((*made)->folder(), paths.cache_dir / "thumbs");
  EXPECT_TRUE(fs::is_directory(paths.cache_dir / "thumbs"));
  EXPECT_EQ(log.count("[kestrovia_lib::thumbs][ERROR] thumbnail folder " + (paths.cache_dir / "thumbs").string() +
                      ": cards will show icons: "),
            1u);
}

TEST_F(ThumbsTest, NamesMustBeMediaNamesEndingInJpg) {
  ThumbDir dir(folder());
  EXPECT_EQ(thumb_path(dir, "clip.mp4.jpg"), folder() / "clip.mp4.jpg");
  // Two checks run in order. A name failing the media-file rule (empty, leading dot, separators,
  // parent step) is not a media file name. One that passes but lacks a lowercase .jpg suffix is
  // not a thumbnail name, so bare jpg fails only the second check.
  const std::pair<std::string, std::string> refused[] = {
      {"clip.png", "not a thumbnail name: clip.png"},
      {"clip.JPG", "not a thumbnail name: clip.JPG"},
      {"clip.jpeg", "not a thumbnail name: clip.jpeg"},
      {"jpg", "not a thumbnail name: jpg"},
      {".jpg", "not a media file name: .jpg"},
      {".hidden.jpg", "not a media file name: .hidden.jpg"},
      {"../clip.jpg", "not a media file name: ../clip.jpg"},
      {"a/b.jpg", "not a media file name: a/b.jpg"},
      {"", "not a media file name: "},
  };
  for (const auto& [name, message] : refused) {
    auto path = thumb_path(dir, name);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error(), core::AppError::invalid(message));
    EXPECT_EQ(write(name, "x").value, invalid(message)) << name;
  }
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(ThumbsTest, WriteReplacesTheThumbnailAndAnswersItsPath) {
  // An empty body is accepted and makes a zero-byte file. The answer is the full path as text.
  auto r = write("clip.jpg", "");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (folder() / "clip.jpg").string());
  EXPECT_TRUE(fs::is_regular_file(folder() / "clip.jpg"));
  EXPECT_EQ(fs::file_size(folder() / "clip.jpg"), 0u);

  r = write("clip.jpg", "\xff\xd8\xff new picture");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(read_text(folder() / "clip.jpg"), "\xff\xd8\xff new picture");
  // The body goes to a .partial sibling that is renamed into place, so none is left after success.
  EXPECT_FALSE(fs::exists(folder() / "clip.jpg.partial"));
}

TEST_F(ThumbsTest, WriteRefusesMissingHeadersAndEveryJsonBody) {
  struct Case {
    host::Headers headers;
    Json body;
    std::string message;
  };
  // Refusals follow the checking order. First the header: a name that is not valid UTF-8 counts as
  // missing. Then the name rule. Only then the body kind, so any JSON body, even null, is refused
  // once the name is valid.
  const Case cases[] = {
      {{}, nullptr, "x-name header missing"},
      {{{"x-name", "clip\x80.jpg"}}, nullptr, "x-name header missing"},
      {{{"x-name", "clip.png"}}, nullptr, "not a thumbnail name: clip.png"},
      {{{"x-name", "clip.jpg"}}, nullptr, "thumb_write takes a raw body"},
      {{{"x-name", "clip.jpg"}}, Json::object(), "thumb_write takes a raw body"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_json("thumb_write", c.body, c.headers).value, invalid(c.message));
  EXPECT_EQ(app_.call_raw("home", "thumb_write", "x").value, invalid("x-name header missing"));
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(ThumbsTest, ALinkPlantedAtThePartialNameIsNotWrittenThrough) {
  auto outside = tmp_.path() / "outside.jpg";
  touch(outside, "not yours");
  // A symlink already at the .partial name is replaced rather than followed. The outside file
  // keeps its text.
  fs::create_symlink(outside, folder() / "clip.jpg.partial");
  auto r = write("clip.jpg", "picture");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(read_text(outside), "not yours");
  EXPECT_FALSE(fs::is_symlink(folder() / "clip.jpg"));
  EXPECT_EQ(read_text(folder() / "clip.jpg"), "picture");
}

TEST_F(ThumbsTest, AFailedRenameIsIoAndLeavesThePartialFile) {
  // A non-empty directory at the target name makes the rename fail. The result is io, and the
  // .partial file keeps the written body.
  fs::create_directories(folder() / "taken.jpg" / "inside");
  auto r = write("taken.jpg", "picture");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
  EXPECT_EQ(read_text(folder() / "taken.jpg.partial"), "picture");
}

TEST_F(ThumbsTest, DeleteCountsWhatItRemovedAndStopsAtABadName) {
  touch(folder() / "a.jpg");
  touch(folder() / "c.jpg");
  // Missing names are not errors. The answer counts only files removed, here 2 of 3.
  auto r = app_.call("home", "thumb_delete", {{"names", {"a.jpg", "b.jpg", "c.jpg"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 2);
  EXPECT_FALSE(fs::exists(folder() / "a.jpg"));
  EXPECT_FALSE(fs::exists(folder() / "c.jpg"));

  touch(folder() / "a.jpg");
  touch(folder() / "z.jpg");
  // Names are handled in order and the first bad one stops the command. a.jpg before it is already
  // gone, z.jpg after it stays, and the answer is the refusal, not a count.
  r = app_.call("home", "thumb_delete", {{"names", {"a.jpg", "bad/name", "z.jpg"}}});
  EXPECT_EQ(r.value, invalid("not a media file name: bad/name"));
  EXPECT_FALSE(fs::exists(folder() / "a.jpg"));
  EXPECT_TRUE(fs::exists(folder() / "z.jpg"));

  EXPECT_EQ(app_.call("home", "thumb_delete", {{"names", Json::array()}}).value, 0);
}

TEST_F(ThumbsTest, MissingListsNamesWithoutARegularFileInOrder) {
  touch(folder() / "a.jpg");
  // A directory, a dangling link and a link to a regular file: only the last counts as present.
  // The answer keeps the request's order.
  fs::create_directory(folder() / "d.jpg");
  fs::create_symlink(folder() / "gone", folder() / "e.jpg");
  fs::create_symlink(folder() / "a.jpg", folder() / "f.jpg");
  auto r = app_.call("home", "thumb_missing", {{"names", {"e.jpg", "a.jpg", "b.jpg", "d.jpg", "f.jpg"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, Json({"e.jpg", "b.jpg", "d.jpg"}));

  // One bad name refuses the whole request instead of being listed.
  EXPECT_EQ(app_.call("home", "thumb_missing", {{"names", {"b.jpg", "b.png"}}}).value,
            invalid("not a thumbnail name: b.png"));
}

}  // namespace
}  // namespace kestrovia::media
