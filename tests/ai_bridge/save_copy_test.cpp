// Copies into an assistant's save_to folder, and the home-folder rule that guards those folders.
#include <fstream>
#include <thread>

#include "ai_bridge/save_copy.h"
#include "bridge_fixture.h"
#include "support/eventually.h"

namespace kestrovia::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The home is made canonical so that a temporary directory reached through a symlink compares
// equal with the resolved paths fence_home_path returns.
TEST(HomePathRule, FoldersInsideTheHomeOnly) {
  TempDir dir;
  auto home = fs::canonical(dir.path());
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / "Documents/link");
  auto data = home / ".local/share/com.kestrovia.desktop";
  struct Case {
    std::string in;
    std::optional<fs::path> out;
  };
  // ~ expands to the home, and runs of slashes collapse, so ~//etc stays inside the home. Hidden
  // and Library top folders are refused, with or without extra slashes. A symlink inside the home
  // resolves to its target even though x does not exist. A .. that lands on Library is refused,
  // and so are relative, outside and empty paths and the data folder.
  std::vector<Case> cases = {
      {"~", home},
      {"~/Documents/New Folder", home / "Documents/New Folder"},
      {"~//Documents", home / "Documents"},
      {"~///Documents//New Folder/", home / "Documents/New Folder"},
      {"~//etc", home / "etc"},
      {"~//.config", std::nullopt},
      {"~//Library", std::nullopt},
      {(home / "Documents").string(), home / "Documents"},
      {"~/Documents/link/x", home / "elsewhere/x"},
      {"~/Library/Foo", std::nullopt},
      {"~/.config", std::nullopt},
      {"~/Documents/../Library", std::nullopt},
      {"Documents", std::nullopt},
      {"/etc", std::nullopt},
      {"", std::nullopt},
      {data.string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_bridge::fence_home_path(c.in, home, data), c.out) << c.in;
  }
}

TEST(SaveCopyFile, FreeNamesAndRefusedNames) {
  TempDir dir;
  auto source = dir.path() / "source.bin";
  std::ofstream(source) << std::string(20'000, 's');
  auto folder = dir.path() / "out/deeper";
  // The folder out/deeper does not exist yet. Each repeat of Clip.mp4 gets the next free number
  // before its extension, and all 20,000 bytes are copied.
  for (const char* expected : {"Clip.mp4", "Clip 2.mp4", "Clip 3.mp4"}) {
    auto copy = ai_bridge::save_copy_file(source, folder, "Clip.mp4");
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(copy->filename(), expected);
    EXPECT_EQ(fs::file_size(*copy), 20'000u);
  }
  EXPECT_EQ(ai_bridge::save_copy_file(source, folder, "archive.tar.gz")->filename(), "archive.tar.gz");
  // The number goes before the last extension only, so archive.tar.gz becomes archive.tar 2.gz.
  EXPECT_EQ(ai_bridge::save_copy_file(source, folder, "archive.tar.gz")->filename(), "archive.tar 2.gz");
  // A leading dot, a slash, a colon, 201 characters and an empty name each get the same short
  // refusal.
  for (std::string bad : std::vector<std::string>{".hidden", "a/b", "a:b", std::string(201, 'x'), ""}) {
    auto refused = ai_bridge::save_copy_file(source, folder, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "file name");
  }
  // PNG in capitals counts as a screenshot; mov and no extension both count as a recording.
  EXPECT_EQ(ai_bridge::saved_copy_kind("/x/Shot.PNG"), "Screenshot saved");
  EXPECT_EQ(ai_bridge::saved_copy_kind("/x/Clip.mov"), "Recording saved");
  EXPECT_EQ(ai_bridge::saved_copy_kind("/x/noext"), "Recording saved");
}

class SaveCopyApp : public BridgeTest {
 protected:
  void SetUp() override {
    // The bridge is started and enabled before each test, so hold_job can connect at once.
    BridgeTest::SetUp();
    start();
    ASSERT_TRUE(enable().ok);
  }

  // Queues a job with these arguments and takes it as the worker.
  std::string hold_job(const std::string& tool, const Json& args) {
    // Hello and job go in one write. An empty string comes back when the hello gets no reply or
    // the job never reaches the worker. Otherwise the id is the one the application gave the job,
    // not the client's c. client stays open so later lines can still be read.
    client = std::make_unique<LineClient>(socket_path());
    client->send(hello_line() + job_line("c", tool, args));
    if (!client->json()) return "";
    Json job = nullptr;
    if (!eventually([&] { return (job = next_job()).is_object(); })) return "";
    return job["id"];
  }

  std::unique_ptr<LineClient> client;
};

TEST_F(SaveCopyApp, ACaptureIsCopiedIntoTheJobsFolder) {
  auto captures = app->call("home", "media_dir").value.get<std::string>();
  std::ofstream(fs::path(captures) / "Shot.png") << "png";
  std::string id = hold_job("capture_screenshot", {{"target", {{"kind", "display"}, {"id", 1}}}, {"save_to", "~/Out"}});
  ASSERT_FALSE(id.empty());
  // name is the capture in the media folder and fileName is the name of the copy. The copy lands
  // in the canonical home under Out, the folder that save_to ~/Out named.
  auto saved = app->call("agent", "ai_save_copy", {{"id", id}, {"name", "Shot.png"}, {"fileName", "Shot.png"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  auto copy = fs::path(saved.value.get<std::string>());
  EXPECT_EQ(copy, fs::canonical(app->home()) / "Out/Shot.png");
  EXPECT_EQ(read_text(copy), "png");
  // The copy passes the reply's path check as savedTo; a file elsewhere does not.
  Json result = {{"id", "Shot.png"},
                 {"files",
                  {{{"path", (fs::path(captures) / "Shot.png").string()},
                    {"width", 1},
                    {"height", 1},
                    {"styled", false},
                    {"savedTo", copy.string()}}}}};
  ASSERT_TRUE(reply(id, {{"result", result}}).ok);
  auto line = client->json();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->contains("result")) << line->dump();
}

TEST_F(SaveCopyApp, RefusalsOfTheJobAndTheFile) {
  std::string id = hold_job("list_targets", Json::object());
  ASSERT_FALSE(id.empty());
  // Each of these is refused with its own message: a job whose tool took no save_to, an id that no
  // job has, and a call from the home window.
  EXPECT_EQ(app->call("agent", "ai_save_copy", {{"id", id}, {"name", "x.png"}, {"fileName", "x.png"}}).error_text(),
            "That assistant job has no save_to folder.");
  EXPECT_EQ(app->call("agent", "ai_save_copy", {{"id", "99"}, {"name", "x.png"}, {"fileName", "x.png"}}).error_text(),
            "That assistant job is no longer active.");
  EXPECT_EQ(app->call("home", "ai_save_copy", {{"id", id}, {"name", "x.png"}, {"fileName", "x.png"}}).error_text(),
            "Only the assistant worker can answer assistant jobs.");
}

TEST_F(SaveCopyApp, ASaveFolderOutsideTheHomeIsRefusedBeforeThePageSeesTheJob) {
  std::string id =
      hold_job("capture_screenshot", {{"target", {{"kind", "display"}, {"id", 1}}}, {"save_to", "~/.ssh"}});
  // The refusal arrives in place of the job. hold_job reads the hello reply, waits in vain for a
  // job and returns empty. The next line is the error under the client's id c, and no .ssh folder
  // is made.
  EXPECT_TRUE(id.empty());
  auto line = client->line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"error":{"code":"invalid","message":"Kestrovia can only save into a folder in the person's home )"
            R"(folder — not in Library, a hidden folder or Kestrovia's own data."},"id":"c"})");
  EXPECT_FALSE(fs::exists(app->home() / ".ssh"));
}

}  // namespace
}  // namespace kestrovia::testing
