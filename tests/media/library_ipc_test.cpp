// The library as a page and a test script see it over the IPC socket of the running program: panels and
// the share picker answered by the script, the clipboard read back, files opened with the application.

#include <fstream>

#include <gtest/gtest.h>

#include "host/app_process.h"
#include "host/shared_app.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

namespace fs = std::filesystem;

class LibraryIpc : public SharedAppTest<LibraryIpc> {
 protected:
  // Sends a command as the window labelled home, with an empty object as the default args.
  Json call(const std::string& cmd, Json args = Json::object()) {
    return client_->request({{"label", "home"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json host(Json request) { return client_->request(std::move(request)); }
  // Reads the captures folder path from the media_folder reply.
  fs::path captures() { return call("media_folder")["ok"]["path"].get<std::string>(); }
};

TEST_F(LibraryIpc, ScriptedPanelPicksAFileThatIsThenImported) {
  fs::path photo = app_->home() / "Holiday Photo.JPG";
  std::ofstream(photo) << "jpeg bytes";
  // Queued before file_pick, so the scripted panel answers with the photo path; a null ok means
  // the host took the answer.
  EXPECT_EQ(host({{"host", "panel"}, {"answer", Json::array({photo.string()})}})["ok"], nullptr);
  auto picked = call("file_pick", {{"kind", "media"}, {"multiple", true}});
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  ASSERT_EQ(picked["ok"].size(), 1u);
  EXPECT_EQ(picked["ok"][0]["name"], "Holiday Photo.JPG");
  // back() is the panel that file_pick just opened, with the title for kind media and the multiple
  // flag passed through.
  auto panels = host({{"host", "panels"}})["ok"];
  EXPECT_EQ(panels.back()["title"], "Open a Video or Picture");
  EXPECT_EQ(panels.back()["multiple"], true);

  // The token from file_pick names the file; 10 is the byte count of "jpeg bytes", now stored as
  // holiday.jpg.
  auto imported = call("file_import", {{"token", picked["ok"][0]["token"]}, {"name", "holiday.jpg"}});
  EXPECT_EQ(imported["ok"], 10);
  auto list = call("media_list")["ok"];
  bool listed = false;
  for (const auto& entry : list) listed = listed || entry["name"] == "holiday.jpg";
  EXPECT_TRUE(listed) << list.dump();
}

TEST_F(LibraryIpc, ClipboardAndOpenedFilesOverTheSocket) {
  std::ofstream(captures() / "copy-me.mp4") << "video";
  auto copied = call("clipboard_copy_media", {{"name", "copy-me.mp4"}, {"fileName", "Copy me.mp4"}});
  ASSERT_EQ(copied["ok"], nullptr) << copied.dump();
  auto clipboard = host({{"host", "clipboard"}})["ok"];
  // The copy takes the given fileName, and the space in it is percent-encoded in the file URL.
  EXPECT_TRUE(clipboard["fileUrl"].get<std::string>().ends_with("/Copy%20me.mp4")) << clipboard.dump();
  std::error_code ec;
  // ec swallows errors, so removing the copy's folder cannot fail the test.
  fs::remove_all(fs::path(clipboard["path"].get<std::string>()).parent_path(), ec);

  fs::path clip = app_->home() / "Opened.MOV";
  std::ofstream(clip) << "mov";
  EXPECT_EQ(host({{"host", "open-files"}, {"urls", {"file://" + clip.string(), "file:///nowhere/x.txt"}}})["ok"],
            nullptr);
  Json taken;
  // Opened files arrive asynchronously, so the studio window polls file_take_opened until it
  // returns a non-empty array; the missing path never arrives.
  eventually([&] {
    taken = client_->request({{"label", "studio"}, {"cmd", "file_take_opened"}})["ok"];
    return taken.is_array() && !taken.empty();
  });
  ASSERT_EQ(taken.size(), 1u) << taken.dump();
  EXPECT_EQ(taken[0]["name"], "Opened.MOV");
  // Opening files also brings up a window labelled studio.
  bool studio = false;
  const Json windows = host({{"host", "windows"}})["ok"];
  for (const auto& w : windows) studio = studio || w["label"] == "studio";
  EXPECT_TRUE(studio) << windows.dump();
}

}  // namespace
}  // namespace kestrovia::testing
