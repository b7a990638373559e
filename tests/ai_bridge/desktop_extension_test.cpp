// The desktop-extension bundle and the server path.
#include <cstdio>

#include "ai_bridge/desktop_extension.h"
#include "bridge_fixture.h"

namespace kestrovia::testing {
namespace {

// The single quote in the path becomes '\'' (close the quote, an escaped quote, reopen), so the
// shell sees one word; "$@" passes the arguments through.
TEST(DesktopExtension, TheLauncherQuotesThePathForTheShell) {
  EXPECT_EQ(ai_bridge::launcher_script("/opt/it's/kestrovia-mcp"),
            "#!/bin/sh\nexec '/opt/it'\\''s/kestrovia-mcp' \"$@\"\n");
}

// find returns first occurrences, so the offsets must rise in the listed order. The name key is
// matched with its value so that a nested key of the same name cannot match first.
TEST(DesktopExtension, TheManifestListsItsKeysInByteOrder) {
  auto text = ai_bridge::extension_manifest("1.2.3-beta.1");
  std::vector<std::size_t> at;
  for (const char* key :
       {"\"author\"", "\"compatibility\"", "\"description\"", "\"display_name\"", "\"manifest_version\"",
        "\"name\": \"kestrovia\"", "\"entry_point\"", "\"args\"", "\"command\"", "\"type\"", "\"version\""}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // The version must be the last member before the closing brace, and the text ends without a line
  // feed.
  EXPECT_NE(text.find("\"version\": \"1.2.3-beta.1\"\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

class DesktopExtensionApp : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    start();
  }
};

// A stub server file is written first. The cache folder must then hold only the archive, and the
// desktop must receive exactly one file URL for it.
TEST_F(DesktopExtensionApp, TheBundleIsBuiltAndOpened) {
  auto server = app->home() / "bin/kestrovia-mcp";
  std::filesystem::create_directories(server.parent_path());
  std::ofstream(server) << "#!/bin/sh\n";
  auto built = ai_bridge::install_desktop_extension(app->application().app(), "0.2.0", server);
  ASSERT_TRUE(built) << built.error().message;
  auto folder = app->application().app().paths.cache_dir / "ai-assistants";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestrovia.mcpb"});
  std::string listing;
  // unzip -Z1 lists one entry name per line; if popen fails, the listing stays empty and the
  // comparison below fails.
  if (FILE* p = ::popen(("/usr/bin/unzip -Z1 '" + (folder / "kestrovia.mcpb").string() + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) listing += buf;
    ::pclose(p);
  }
  EXPECT_EQ(listing, "manifest.json\nserver/launch.sh\n");
  auto opened = app->desktop().opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "file://" + (folder / "kestrovia.mcpb").string());
}

// Both settings commands give the same missing-server text, while the home window is refused on
// its label first.
TEST_F(DesktopExtensionApp, WithoutTheServerBesideTheProgramBothCommandsSaySo) {
  // The test program has no kestrovia-mcp beside it.
  const char* missing = "The assistant server is missing. Open the installed Kestrovia app, or reinstall it.";
  EXPECT_EQ(app->call("settings", "ai_server_path").error_text(), missing);
  EXPECT_EQ(app->call("settings", "ai_install_desktop").error_text(), missing);
  EXPECT_EQ(app->call("home", "ai_server_path").error_text(), "Only Settings can change AI Assistants.");
}

}  // namespace
}  // namespace kestrovia::testing
