// The files and folders an assistant names, as the worker page receives them.
#include <fstream>

#include "ai_bridge/job_input.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

namespace kestrovia::ai_bridge {
namespace {

namespace fs = std::filesystem;

// home is made canonical so that it compares equal to the canonical paths prepare_job_args writes
// back. The fixture writes a picture with an upper-case extension, a picture under Library and a
// file with no extension.
class JobInput : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(dir.path());
    fs::create_directories(home / "Pictures");
    fs::create_directories(home / "Library");
    std::ofstream(home / "Pictures/logo.PNG") << "png";
    std::ofstream(home / "Library/secret.png") << "png";
    std::ofstream(home / "Pictures/noext") << "x";
  }
  std::optional<common::Failure> prepare(const std::string& tool, Json& args) {
    // The last path is passed as the application's own data folder, under the temporary home.
    return prepare_job_args(tool, args, home, home / ".local/share/com.kestrovia.desktop", pick);
  }

  testing::TempDir dir;
  fs::path home;
  // The stub pick always gives the token "pick-1" and reads the size from the file, so logo.PNG
  // reports 3 bytes.
  PickRegister pick = [](const fs::path& p) -> std::optional<PickedFile> {
    return PickedFile{"pick-1", p.filename().string(), p.string(), fs::file_size(p)};
  };
};

// The ".." segment must be collapsed. Null, empty, relative, missing and Library paths all get the
// same refusal sentence.
TEST_F(JobInput, PathsAreMadeCanonicalAndRefusedOutsideTheRules) {
  Json args = {{"items", {{{"path", (home / "Pictures/../Pictures/logo.PNG").string()}}}}};
  ASSERT_FALSE(prepare("reveal_item", args));
  EXPECT_EQ(args["items"][0]["path"], (home / "Pictures/logo.PNG").string());
  for (Json bad : {Json(nullptr), Json(""), Json("Pictures/logo.PNG"), Json((home / "missing").string()),
                   Json((home / "Library/secret.png").string())}) {
    Json a = {{"path", bad}};
    auto refused = prepare("reveal_item", a);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(refused->message, "Kestrovia refused that input file.");
  }
}

TEST_F(JobInput, InputPicturesAreCheckedAndPicked) {
  // "~/" is expanded against home. The logo file is replaced by its picked record, and save_to is
  // expanded even though that folder does not exist.
  Json args = {{"watermark", {{"logo", {{"file", "~/Pictures/logo.PNG"}}}}}, {"save_to", "~/Out"}};
  ASSERT_FALSE(prepare("edit_screenshot", args));
  EXPECT_EQ(args["watermark"]["logo"], Json({{"picked",
                                              {{"bytes", 3},
                                               {"name", "logo.PNG"},
                                               {"path", (home / "Pictures/logo.PNG").string()},
                                               {"token", "pick-1"}}}}));
  EXPECT_EQ(args["save_to"], (home / "Out").string());

  struct Case {
    std::string file;
    common::FailureKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"~/Pictures/noext", common::FailureKind::Invalid,
       "That is not a picture Kestrovia takes: png, jpg, jpeg, gif or webp."},
      {"~/Pictures", common::FailureKind::NotFound,
       "There is no picture there. Use the path of one image file, not a folder."},
      {"~/Library/secret.png", common::FailureKind::Invalid,
       "Kestrovia can only use a picture in the person's home folder — not in Library, a hidden folder or "
       "Kestrovia's own data."},
  };
  for (const auto& c : cases) {
    Json a = {{"watermark", {{"logo", {{"file", c.file}}}}}};
    auto refused = prepare("edit_screenshot", a);
    ASSERT_TRUE(refused) << c.file;
    EXPECT_EQ(refused->kind, c.kind) << c.file;
    EXPECT_EQ(refused->message, c.message) << c.file;
  }
  // The test expects edit_recording with a null sound to be refused.
  Json sound_only = {{"sound", nullptr}};
  EXPECT_TRUE(prepare("edit_recording", sound_only));
}

}  // namespace
}  // namespace kestrovia::ai_bridge
