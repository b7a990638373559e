/*
 * Tests the updater's functions directly, without the app. The Installer fixture builds a
 * temporary install folder holding an old binary and an unrelated file. It packs the given items
 * into a tar.gz, signs it for 0.3.0 and runs updater_install; tree() snapshots the folder so each
 * refusal can be shown to change nothing. Other tests cover the start-up sweep, AppImage installs,
 * where the install id header may go, signed-version checks and version precedence.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <set>

#include "core/base64.h"
#include "services/support.h"
#include "services/updates.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"

namespace kestrovia::services {
namespace {

namespace fs = std::filesystem;
using kestrovia::testing::ArchiveItem;
using kestrovia::testing::FakeHttpServer;
using kestrovia::testing::FakeRoute;
using kestrovia::testing::make_tar_gz;
using kestrovia::testing::TempDir;
using kestrovia::testing::TestSigner;
using Type = ArchiveItem::Type;

struct Installer {
  TempDir dir;
  TestSigner signer;
  UpdaterConfig config;

  // The running version 0.2.0 makes 0.3.0 a newer offer. The file share/keep.txt is one that no
  // test archive replaces.
  Installer() {
    config.public_key = signer.public_key_config();
    config.current_version = "0.2.0";
    config.install_root = dir.path() / "prefix";
    fs::create_directories(config.install_root / "bin");
    testing::write_text(config.install_root / "bin" / "kestrovia", "old program");
    testing::write_text(config.install_root / "share" / "keep.txt", "untouched");
  }
  fs::path archive(const std::vector<ArchiveItem>& items) {
    // The archive sits in the temporary folder, outside the prefix, so tree() never lists it.
    auto path = dir.path() / "update.archive";
    testing::write_text(path, make_tar_gz(items));
    return path;
  }
  std::expected<void, UpdaterError> install(const std::vector<ArchiveItem>& items) {
    auto path = archive(items);
    // The signature covers the exact bytes written to disk, and it is made for the same 0.3.0 that
    // is offered.
    return updater_install(config, path, signer.sign_update(testing::read_text(path), "0.3.0"), "0.3.0");
  }
  // Every file below the install folder with its content, so a refusal can be seen to have changed nothing.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(config.install_root)) {
      auto rel = fs::relative(e.path(), config.install_root).string();
      // Folders are recorded as "<dir>", so a folder that is added or removed, even an empty one,
      // changes the snapshot.
      out[rel] = e.is_regular_file() ? testing::read_text(e.path()) : "<dir>";
    }
    return out;
  }
};

TEST(UpdateInstall, ReplacesTheInstalledFilesAndKeepsTheOthers) {
  Installer t;
  // As `tar -C prefix -czf update.tgz .` writes it: the install folder itself comes first, as "./".
  auto done = t.install({{"./", "", Type::Folder, 0755},
                         {"bin", "", Type::Folder, 0755},
                         {"./bin/kestrovia", "new program", Type::File, 0755},
                         {"share/kestrovia/pages.bin", "pages", Type::File, 0644}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_text(t.config.install_root / "bin" / "kestrovia"), "new program");
  // The file mode comes from the archive entry.
  EXPECT_EQ(testing::mode_of(t.config.install_root / "bin" / "kestrovia"), 0755u);
  EXPECT_EQ(testing::read_text(t.config.install_root / "share" / "kestrovia" / "pages.bin"), "pages");
  EXPECT_EQ(testing::read_text(t.config.install_root / "share" / "keep.txt"), "untouched");
  // No leftover name may start with the staging prefix after a successful install.
  for (const auto& e : fs::directory_iterator(t.config.install_root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kestrovia-update")) << "staging left behind";
  }
}

TEST(UpdateInstall, RefusesHostileEntriesBeforeWritingAnything) {
  struct Case {
    std::vector<ArchiveItem> items;
    std::string message;
  };
  // Each case is a refusal the updater must report before touching the prefix. Paths may not climb
  // out or be absolute, links are refused, and a name is refused if it repeats after normalising
  // or names a file and something beneath it.
  for (const auto& c : std::vector<Case>{
           {{{"bin/kestrovia", "x"}, {"../escape", "x"}},
            "the archive entry ../escape would land outside the install folder"},
           {{{"bin/kestrovia", "x"}, {"bin/../../escape", "x"}},
            "the archive entry bin/../../escape would land outside the install folder"},
           {{{"/etc/passwd", "x"}}, "the archive entry /etc/passwd would land outside the install folder"},
           {{{"bin/link", "/etc/passwd", Type::Symlink}}, "the archive entry bin/link is a link"},
           {{{"bin/kestrovia", "x"}, {"bin/hard", "bin/kestrovia", Type::Hardlink}},
            "the archive entry bin/hard is a link"},
           {{{".", "x"}}, "the archive entry . would land outside the install folder"},
           // A name used twice could only be installed by replacing what was put in place just before.
           {{{"bin/kestrovia", "first"}, {"./bin/kestrovia", "second"}}, "the archive names bin/kestrovia twice"},
           {{{"bin/kestrovia", "x"}, {"bin/kestrovia/inner", "x"}}, "the archive names bin/kestrovia twice"},
           {{{"share/kestrovia/a", "x"}, {"share/kestrovia", "x"}}, "the archive names share/kestrovia twice"},
           {{{"bin/kestrovia", "new", Type::File, 0755}, {"share/zeros", std::string(3 << 20, '\0')}},
            "the archive unpacks to more than 2097152 bytes"},
           {{{"bin/kestrovia", "x"}, {"share/hole", "x", Type::File, 0644, 3 << 20}},
            "the archive unpacks to more than 2097152 bytes"},
       }) {
    Installer t;
    // 2 << 20 is 2097152, the figure that appears in the messages.
    t.config.max_unpacked_bytes = 2 << 20;
    auto before = t.tree();
    auto refused = t.install(c.items);
    ASSERT_FALSE(refused) << c.message;
    // These are refusals of the content, so none is reported as a signature failure.
    EXPECT_FALSE(refused.error().signature);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(t.tree(), before) << c.message;
    // An entry escaping with ".." from prefix would land at dir/escape, and it must not exist.
    EXPECT_FALSE(fs::exists(t.dir.path() / "escape"));
  }
}

TEST(UpdateInstall, AFileThatCannotTakeItsPlacePutsEveryFileBack) {
  Installer t;
  // The second file's place is taken by a folder: the first file has already moved in by then.
  testing::write_text(t.config.install_root / "share" / "kestrovia" / "inside.txt", "a folder's file");
  auto before = t.tree();
  auto refused = t.install({{"bin/kestrovia", "new program", Type::File, 0755},
                            {"lib/new/helper", "helper"},
                            {"share/kestrovia", "a file where a folder is"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, (t.config.install_root / "share" / "kestrovia").string() + " is a folder");
  EXPECT_EQ(t.tree(), before);
}

TEST(UpdateInstall, SparseFilesKeepTheirHolesAndLength) {
  Installer t;
  // 4096 bytes of data are declared as 1 MiB long. The installed file must keep that length, with
  // zeros after the data.
  const std::string head(4096, 'x');
  auto done = t.install(
      {{"bin/kestrovia", "new program", Type::File, 0755}, {"lib/data.bin", head, Type::File, 0644, 1 << 20}});
  ASSERT_TRUE(done) << done.error().message;
  auto installed = testing::read_text(t.config.install_root / "lib" / "data.bin");
  ASSERT_EQ(installed.size(), 1u << 20);
  EXPECT_EQ(installed.substr(0, head.size()), head);
  EXPECT_EQ(installed.find_first_not_of('\0', head.size()), std::string::npos);
}

TEST(UpdateInstall, NamesBeyondAsciiInstallWithoutALocale) {
  // What a session without a locale gives the program: names are then read through plain ASCII.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  Installer t;
  // A name with non-ASCII UTF-8 bytes must install under exactly those bytes.
  const std::string name = "share/kestrovia/r\u00e9sum\u00e9 \u65e5\u672c.txt";
  auto done = t.install({{"bin/kestrovia", "new program", Type::File, 0755}, {name, "accents"}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_text(t.config.install_root / name), "accents");
}

TEST(UpdateInstall, TheStartSweepsOnlyWhatAnInstallationLeftInTheInstallFolder) {
  Installer t;
  const fs::path root = t.config.install_root;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Only this hidden folder, named with the staging prefix and a UUID, is staging. The unhidden
  // twin and the non-UUID name must survive.
  testing::write_text(root / (".kestrovia-update-" + uuid) / "new" / "bin" / "kestrovia", "half unpacked");
  testing::write_text(root / ".kestrovia-update-mine" / "keep", "not a staging folder of ours");
  testing::write_text(root / ("kestrovia-update-" + uuid) / "keep", "not hidden");
  testing::write_text(t.dir.path() / "elsewhere" / "keep", "outside");
  // A link named like staging points outside the prefix. The expectations below check that the
  // link stays and its target's file is not deleted.
  fs::create_directory_symlink(t.dir.path() / "elsewhere",
                               root / ".kestrovia-update-1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  auto before = t.tree();
  // The four removed entries are the staging folder and its contents, exactly what the sweep may
  // delete.
  before.erase(".kestrovia-update-" + uuid);
  before.erase(".kestrovia-update-" + uuid + "/new");
  before.erase(".kestrovia-update-" + uuid + "/new/bin");
  before.erase(".kestrovia-update-" + uuid + "/new/bin/kestrovia");
  updater_sweep(t.config);
  EXPECT_EQ(t.tree(), before);
  EXPECT_EQ(testing::read_text(t.dir.path() / "elsewhere" / "keep"), "outside");

  // An AppImage's folder: only the part file of that AppImage goes.
  auto apps = t.dir.path() / "apps";
  // In AppImage mode the folder holding the image is swept. Only a hidden ".<image
  // name>.<uuid>.part" file belonging to this image goes.
  t.config.appimage = apps / "Kestrovia.AppImage";
  t.config.install_root = apps;
  testing::write_text(apps / "Kestrovia.AppImage", "image");
  testing::write_text(apps / (".Kestrovia.AppImage." + uuid + ".part"), "half");
  testing::write_text(apps / (".Other.AppImage." + uuid + ".part"), "someone else's");
  updater_sweep(t.config);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Kestrovia.AppImage", ".Other.AppImage." + uuid + ".part"}));
}

TEST(UpdateInstall, ABadSignatureInstallsNothingAndIsToldApart) {
  Installer t;
  TestSigner stranger;
  auto path = t.archive({{"bin/kestrovia", "evil"}});
  auto before = t.tree();
  auto refused = updater_install(t.config, path, stranger.sign_update(testing::read_text(path), "0.3.0"), "0.3.0");
  ASSERT_FALSE(refused);
  // The signature flag separates a bad signer from a content refusal.
  EXPECT_TRUE(refused.error().signature);
  EXPECT_EQ(t.tree(), before);
}

TEST(UpdateInstall, AnAppImageIsReplacedByTheArchivesOneFile) {
  Installer t;
  auto image = t.dir.path() / "apps" / "Kestrovia.AppImage";
  testing::write_text(image, "old image");
  t.config.appimage = image;
  // An archive with two files is refused for an AppImage, and the old image stays as it was.
  ASSERT_FALSE(t.install({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(testing::read_text(image), "old image");
  ASSERT_TRUE(t.install({{"Kestrovia.AppImage", "new image", Type::File, 0755}}));
  EXPECT_EQ(testing::read_text(image), "new image");
  EXPECT_EQ(testing::mode_of(image), 0755u);
  // Exactly one entry remains in the folder, so no part file or staging is left next to the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(image.parent_path()), fs::directory_iterator()), 1);
}

TEST(UpdateDownload, TheInstallIdGoesOnlyToTheServicesOwnOrigin) {
  FakeHttpServer service, elsewhere;
  TestSigner signer;
  TempDir dir;
  const std::string archive = make_tar_gz({{"bin/kestrovia", "new program"}});
  UpdaterConfig config;
  config.public_key = signer.public_key_config();
  config.current_version = "0.2.0";
  // The feed's origin is the service, and the install id is allowed to go there.
  config.feed_url = service.url("/api/desktop/update/linux/x86_64/0.2.0");
  config.staging = dir.path() / "staging";
  service.serve("/files/update.tgz", archive);
  elsewhere.serve("/files/update.tgz", archive);
  // "here" redirects with a relative Location and stays on the service. "away" redirects to the
  // other server.
  FakeRoute here{302, "", "text/plain", {{"Location", "/files/update.tgz"}}, std::nullopt, false};
  FakeRoute away{302, "", "text/plain", {{"Location", elsewhere.url("/files/update.tgz")}}, std::nullopt, false};
  service.route("/here", here);
  service.route("/away", away);
  const core::http::Headers id = {{"X-Kestrovia-Install", "install-1"}};
  auto download = [&](const std::string& url) {
    auto got =
        updater_download(config, FeedUpdate{"0.3.0", "", url, signer.sign_update(archive, "0.3.0")}, id, nullptr, nullptr);
    EXPECT_TRUE(got) << url << ": " << got.error().message;
  };
  auto ids = [](FakeHttpServer& server) {
    std::vector<std::string> out;
    // Each request is listed as "path=id", with an empty id when the header is absent.
    for (const auto& r : server.requests()) out.push_back(r.path + "=" + r.header("X-Kestrovia-Install").value_or(""));
    return out;
  };

  download(service.url("/here"));
  download(service.url("/away"));
  download(elsewhere.url("/files/update.tgz"));
  EXPECT_EQ(ids(service),
            (std::vector<std::string>{"/here=install-1", "/files/update.tgz=install-1", "/away=install-1"}));
  // The other server is reached twice, once after the "away" redirect and once directly, and never
  // receives the id.
  EXPECT_EQ(ids(elsewhere), (std::vector<std::string>{"/files/update.tgz=", "/files/update.tgz="}));
}

// The signed comment names the version the archive was made for: a feed that offers an old signed archive
// under a newer number (to bring back a fixed fault) is refused, at the install and at the download.
TEST(UpdateInstall, AnArchiveSignedForAnotherVersionIsRefused) {
  Installer t;
  auto path = t.archive({{"bin/kestrovia", "old release"}});
  const auto bytes = testing::read_text(path);
  auto before = t.tree();
  struct Case {
    const char* name;
    std::string comment;
    std::string offered;
  };
  // Every case is signed by the right key, yet all must fail as signature errors. The signed
  // version may be missing, repeated, equal to or older than the running 0.2.0, unparsable, or
  // different from the one offered.
  const Case cases[] = {
      {"signed for 0.1.0, offered as 9.9.9", "timestamp:1\tfile:u.tgz\tversion:0.1.0", "9.9.9"},
      {"no version signed", "timestamp:1\tfile:u.tgz", "0.3.0"},
      {"two versions signed", "version:0.3.0\tversion:0.4.0", "0.3.0"},
      {"the running version", "timestamp:1\tversion:0.2.0", "0.2.0"},
      {"an older version", "version:0.1.0", "0.1.0"},
      {"a version that does not parse", "version:latest", "latest"},
  };
  for (const auto& c : cases) {
    auto refused = updater_install(t.config, path, core::base64_encode(t.signer.sign(bytes, true, c.comment)), c.offered);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().signature) << c.name;
  }
  EXPECT_EQ(t.tree(), before);

  FakeHttpServer service;
  service.serve("/files/update.tgz", bytes);
  t.config.staging = t.dir.path() / "staging";
  t.config.feed_url = service.url("/feed");
  auto old = updater_download(
      t.config, FeedUpdate{"9.9.9", "", service.url("/files/update.tgz"), t.signer.sign_update(bytes, "0.1.0")}, {},
      nullptr, nullptr);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().signature);
  EXPECT_EQ(old.error().message, "the archive is signed for 0.1.0, not for the 9.9.9 offered");
  // The refused download leaves no archive behind in staging.
  EXPECT_FALSE(fs::exists(t.config.staging / "update.archive"));

  // Signed for the version offered, newer than the running one: installed.
  ASSERT_TRUE(updater_install(t.config, path, t.signer.sign_update(bytes, "0.3.0"), "0.3.0"));
  EXPECT_EQ(testing::read_text(t.config.install_root / "bin" / "kestrovia"), "old release");
}

TEST(UpdateVersions, ComparesByPrecedence) {
  // Numeric parts compare as numbers, so 0.10.0 is newer than 0.9.9.
  EXPECT_TRUE(version_newer("0.2.1", "0.2.0"));
  EXPECT_TRUE(version_newer("0.10.0", "0.9.9"));
  // A release ranks above its pre-release. Numeric pre-release parts compare as numbers, and an
  // alphanumeric part ranks above a numeric one.
  EXPECT_TRUE(version_newer("1.0.0", "1.0.0-rc.1"));
  EXPECT_TRUE(version_newer("1.0.0-rc.10", "1.0.0-rc.9"));
  EXPECT_TRUE(version_newer("1.0.0-rc.a", "1.0.0-rc.9"));
  EXPECT_FALSE(version_newer("0.2.0", "0.2.0"));
  EXPECT_FALSE(version_newer("0.1.9", "0.2.0"));
  EXPECT_FALSE(version_newer("1.0.0-rc.1", "1.0.0"));
  // A leading "v" is not newer even against 0.2.0.
  EXPECT_FALSE(version_newer("v1.0.0", "0.2.0"));
}

}  // namespace
}  // namespace kestrovia::services
