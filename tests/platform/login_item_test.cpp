// The login item as an XDG autostart entry: what it writes, how it escapes the program's path, and how it
// tells whether the item is on.

#include "platform/linux/login_item.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_app.h"

namespace kestrovia::platform {
namespace {

using testing::TempDir;

// The arguments a desktop reads back from an Exec value of the file: the string escapes undone, then the
// line split into arguments with double quotes and their backslash escapes, "%%" taken as "%".
std::vector<std::string> read_exec(std::string_view value) {
  // Undoes the string escapes first: \s becomes a space and \n, \t, \r become control characters,
  // while any other escaped character stands for itself. at() throws on a trailing backslash.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    char next = value.at(++i);
    unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  // Then splits on spaces outside quotes. any marks that an argument has begun, so a quoted empty
  // string still counts as one argument.
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        current += unescaped.at(++i);
      } else if (c == '%') {
        // Inside quotes a % must be doubled; "%%" yields one %.
        EXPECT_EQ(unescaped.at(++i), '%') << "a lone % is a field code";
        current += '%';
      } else {
        current += c;
      }
    } else if (c == ' ') {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else if (c == '"') {
      quoted = any = true;
    } else {
      current += c;
      any = true;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quote in " << value;
  if (any) args.push_back(current);
  return args;
}

TEST(AutostartExec, EveryPathReadsBackAsOneArgumentFollowedByBackground) {
  struct Case {
    std::string path;
    std::string value;  // as written in the file
  };
  const Case cases[] = {
      {"/usr/bin/kestrovia", R"("/usr/bin/kestrovia" --background)"},
      {"/opt/My Apps/kestrovia", R"("/opt/My Apps/kestrovia" --background)"},
      {"/a\"b", R"("/a\\"b" --background)"},
      {"/a$HOME/`id`", R"("/a\\$HOME/\\`id\\`" --background)"},
      {"/a\\b", R"("/a\\\\b" --background)"},
      {"/a%f%%u", R"("/a%%f%%%%u" --background)"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd" --background)"},
      {"/x;y|z&<>'*?#()~", R"("/x;y|z&<>'*?#()~" --background)"},
      {"/Programme/Größe/kestrovia", R"("/Programme/Größe/kestrovia" --background)"},
  };
  for (const auto& c : cases) {
    auto value = desktop_exec_value(c.path);
    ASSERT_TRUE(value) << c.path;
    EXPECT_EQ(*value, c.value) << c.path;
    EXPECT_EQ(read_exec(*value), (std::vector<std::string>{c.path, "--background"})) << c.path;
    // Newlines in a path appear only as the two-character escape, so the entry stays on one line.
    EXPECT_EQ(value->find('\n'), std::string::npos) << "a value never spans lines";
  }
}

// Paths holding control characters or bytes that are not valid UTF-8 are refused with
// ErrorKind::Invalid rather than written.
TEST(AutostartExec, RefusesPathsTheFormatCannotCarry) {
  for (std::string path : {std::string("/a\x01") + "b", std::string("/a\x7f"), std::string("/bad\xff/utf8"),
                           std::string("/over\xc0\xaflong"), std::string("/cut\xe2\x82")}) {
    auto value = desktop_exec_value(path);
    ASSERT_FALSE(value) << ::testing::PrintToString(path);
    EXPECT_EQ(value.error().kind, core::ErrorKind::Invalid);
  }
}

TEST(AutostartEntry, HiddenOnlyWhenTheMainGroupSaysTrue) {
  // Only the exact lowercase value "true" counts, spaces around '=' and CRLF endings are accepted,
  // and a commented line does not count. The key must match exactly and lie in the [Desktop Entry]
  // group.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true\n", true},
      {"[Desktop Entry]\r\nHidden=true\r\n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},
      {"[Desktop Entry]\n#Hidden=true\n", false},
      {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", false},
      {"Hidden=true\n[Desktop Entry]\nExec=x\n", false},
      {"[Desktop Entry]\nNotHidden=true\n", false},
  };
  for (const auto& [text, hidden] : cases) EXPECT_EQ(autostart_entry_hidden(text), hidden) << text;
}

class Autostart : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "config/autostart";
  // The folder is not created here; enable must create it.
  XdgAutostart item_{folder_};

  std::filesystem::path entry() { return folder_ / "Kestrovia.desktop"; }
  std::string entry_text() { return core::read_file(entry()).value_or("<none>"); }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(core::write_file_atomic(entry(), text));
  }
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsTheResolvedProgramInTheBackground) {
  // A link to the program: the entry names what it points at.
  auto program = dir_.path() / "bin/kestrovia";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::create_symlink(program, dir_.path() / "link");
  // Both the ".." and the link must be resolved: the entry names the canonical target of the
  // program.
  item_.set_program(dir_.path() / "bin/../link");
  auto resolved = std::filesystem::canonical(program);

  EXPECT_EQ(item_.is_enabled(), false);
  ASSERT_TRUE(item_.enable());  // the folder does not exist yet
  EXPECT_EQ(item_.is_enabled(), true);
  EXPECT_EQ(entry_text(), fmt::format("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Kestrovia\n"
                                      "Exec=\"{}\" --background\n"
                                      "Terminal=false\n",
                                      resolved.string()));
  // check_text for the resolved program must appear verbatim in the written entry.
  auto check = item_.check_text(resolved);
  ASSERT_TRUE(check);
  EXPECT_NE(entry_text().find(*check), std::string::npos);

  ASSERT_TRUE(item_.disable());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(item_.is_enabled(), false);
  // disable on an already missing entry still succeeds.
  EXPECT_TRUE(item_.disable()) << "switching off twice is fine";
}

TEST_F(Autostart, CheckTextIsTheWholeExecLine) {
  auto check = item_.check_text("/opt/kestrovia");
  ASSERT_TRUE(check);
  // The leading and trailing newlines make the check match only a whole line, so an extra
  // argument, a doubled space, a missing flag or an unquoted path all miss it.
  EXPECT_EQ(*check, "\nExec=\"/opt/kestrovia\" --background\n");
  for (const char* exec : {"Exec=\"/opt/kestrovia\" --background --verbose", "Exec=\"/opt/kestrovia\"  --background",
                           "Exec=\"/opt/kestrovia\"", "Exec=/opt/kestrovia --background"}) {
    std::string text = fmt::format("[Desktop Entry]\n{}\n", exec);
    EXPECT_EQ(text.find(*check), std::string::npos) << exec;
  }
}

TEST_F(Autostart, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  // An entry marked Hidden=true counts as off even though the file exists.
  write_entry("[Desktop Entry]\nType=Application\nExec=/x --background\nHidden=true\n");
  EXPECT_EQ(item_.is_enabled(), false);
  write_entry("[Desktop Entry]\nType=Application\nExec=/x --background\n");
  // Without Hidden the entry counts as on, though its Exec names /x rather than this program.
  EXPECT_EQ(item_.is_enabled(), true);
}

TEST_F(Autostart, ProgramFailsForAPathThatIsNotThere) {
  // A path that does not exist makes program() fail, and enable then writes no entry.
  item_.set_program(dir_.path() / "gone");
  EXPECT_FALSE(item_.program());
  EXPECT_FALSE(item_.enable());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // With no program set, program() falls back to the running executable, resolved from
  // /proc/self/exe.
  item_.set_program(std::nullopt);
  auto running = item_.program();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::filesystem::canonical("/proc/self/exe"));
}

TEST(AutostartFolder, FollowsTheEnvironment) {
  TempDir home;
  // The entry path is taken from the home directory in effect when the item is built, under
  // .config/autostart.
  testing::ScopedHome scoped(home.path());
  XdgAutostart item;
  EXPECT_EQ(item.entry_path(), home.path() / ".config/autostart/Kestrovia.desktop");
}

}  // namespace
}  // namespace kestrovia::platform
