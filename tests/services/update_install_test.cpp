#include <gtest/gtest.h>

#include "services/support.h"
#include "services/updates.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

namespace fs = std::filesystem;
using kestrovia::testing::ArchiveItem;
using kestrovia::testing::make_tar_gz;
using kestrovia::testing::TempDir;
using kestrovia::testing::TestSigner;
using Type = ArchiveItem::Type;

struct Installer {
  TempDir dir;
  TestSigner signer;
  UpdaterConfig config;

  Installer() {
    config.public_key = signer.public_key_config();
    config.install_root = dir.path() / "prefix";
    fs::create_directories(config.install_root / "bin");
    testing::write_text(config.install_root / "bin" / "kestrovia", "old program");
    testing::write_text(config.install_root / "share" / "keep.txt", "untouched");
  }
  fs::path archive(const std::vector<ArchiveItem>& items) {
    auto path = dir.path() / "update.archive";
    testing::write_text(path, make_tar_gz(items));
    return path;
  }
  std::expected<void, UpdaterError> install(const std::vector<ArchiveItem>& items) {
    auto path = archive(items);
    return updater_install(config, path, signer.sign_base64(testing::read_text(path)));
  }
  // Every file below the install folder with its content, so a refusal can be seen to have changed nothing.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(config.install_root)) {
      auto rel = fs::relative(e.path(), config.install_root).string();
      out[rel] = e.is_regular_file() ? testing::read_text(e.path()) : "<dir>";
    }
    return out;
  }
};

TEST(UpdateInstall, ReplacesTheInstalledFilesAndKeepsTheOthers) {
  Installer t;
  auto done = t.install({{"bin", "", Type::Folder, 0755},
                         {"./bin/kestrovia", "new program", Type::File, 0755},
                         {"share/kestrovia/pages.bin", "pages", Type::File, 0644}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_text(t.config.install_root / "bin" / "kestrovia"), "new program");
  EXPECT_EQ(testing::mode_of(t.config.install_root / "bin" / "kestrovia"), 0755u);
  EXPECT_EQ(testing::read_text(t.config.install_root / "share" / "kestrovia" / "pages.bin"), "pages");
  EXPECT_EQ(testing::read_text(t.config.install_root / "share" / "keep.txt"), "untouched");
  for (const auto& e : fs::directory_iterator(t.config.install_root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kestrovia-update")) << "staging left behind";
  }
}

TEST(UpdateInstall, RefusesHostileEntriesBeforeWritingAnything) {
  struct Case {
    std::vector<ArchiveItem> items;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{{"bin/kestrovia", "x"}, {"../escape", "x"}},
            "the archive entry ../escape would land outside the install folder"},
           {{{"bin/kestrovia", "x"}, {"bin/../../escape", "x"}},
            "the archive entry bin/../../escape would land outside the install folder"},
           {{{"/etc/passwd", "x"}}, "the archive entry /etc/passwd would land outside the install folder"},
           {{{"bin/link", "/etc/passwd", Type::Symlink}}, "the archive entry bin/link is a link"},
           {{{"bin/kestrovia", "x"}, {"bin/hard", "bin/kestrovia", Type::Hardlink}},
            "the archive entry bin/hard is a link"},
       }) {
    Installer t;
    auto before = t.tree();
    auto refused = t.install(c.items);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_FALSE(refused.error().signature);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(t.tree(), before) << c.message;
    EXPECT_FALSE(fs::exists(t.dir.path() / "escape"));
  }
}

TEST(UpdateInstall, ABadSignatureInstallsNothingAndIsToldApart) {
  Installer t;
  TestSigner stranger;
  auto path = t.archive({{"bin/kestrovia", "evil"}});
  auto before = t.tree();
  auto refused = updater_install(t.config, path, stranger.sign_base64(testing::read_text(path)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().signature);
  EXPECT_EQ(t.tree(), before);
}

TEST(UpdateInstall, AnAppImageIsReplacedByTheArchivesOneFile) {
  Installer t;
  auto image = t.dir.path() / "apps" / "Kestrovia.AppImage";
  testing::write_text(image, "old image");
  t.config.appimage = image;
  ASSERT_FALSE(t.install({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(testing::read_text(image), "old image");
  ASSERT_TRUE(t.install({{"Kestrovia.AppImage", "new image", Type::File, 0755}}));
  EXPECT_EQ(testing::read_text(image), "new image");
  EXPECT_EQ(testing::mode_of(image), 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(image.parent_path()), fs::directory_iterator()), 1);
}

TEST(UpdateVersions, ComparesByPrecedence) {
  EXPECT_TRUE(version_newer("0.2.1", "0.2.0"));
  EXPECT_TRUE(version_newer("0.10.0", "0.9.9"));
  EXPECT_TRUE(version_newer("1.0.0", "1.0.0-rc.1"));
  EXPECT_TRUE(version_newer("1.0.0-rc.10", "1.0.0-rc.9"));
  EXPECT_TRUE(version_newer("1.0.0-rc.a", "1.0.0-rc.9"));
  EXPECT_FALSE(version_newer("0.2.0", "0.2.0"));
  EXPECT_FALSE(version_newer("0.1.9", "0.2.0"));
  EXPECT_FALSE(version_newer("1.0.0-rc.1", "1.0.0"));
  EXPECT_FALSE(version_newer("v1.0.0", "0.2.0"));
}

}  // namespace
}  // namespace kestrovia::services
