/*
 * Checks the capture files through a test application: media_write builds a capture in a
 * ".partial" file one piece at a time, chosen by the x-mode header, and only a commit moves it to
 * its final name. The commands that read a capture by name refuse names outside the file-name rule
 * and symbolic links. Reads fall back to the previous folder, writes go only to the folder in use,
 * and preparing a folder sweeps partial files left behind. CaptureFilesTest sends each command to
 * the "home" window and asks the MediaDir state for the folder in use at every call, so a switch
 * made with media_folder_use is seen by later checks. SoundTrackTest writes hand-built MP4 boxes
 * to a temporary file and asks mp4_has_sound_track for a yes, a no or no answer.
 */
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/capture_files.h"
#include "media/media_dir.h"
#include "media_test_util.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using test_util::invalid;
using testing::CallResult;
using testing::read_text;
using testing::TempDir;
using testing::TestApp;

class CaptureFilesTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  // The MediaDir state is dereferenced without a check, so the test application must have
  // registered it before a test body runs.
  MediaDir& dir() { return *app().states.try_get<MediaDir>(); }
  // Worked out again on each call rather than kept, because the folder in use can change during a
  // test.
  fs::path current() { return media_dir_current(dir()); }

  // The x-mode header is left out when mode is empty, which is how the tests reach the default of
  // create; the body goes as raw bytes.
  CallResult write(const std::string& name, std::optional<std::string> mode, const std::string& body) {
    host::Headers headers = {{"x-name", name}};
    if (mode) headers.emplace_back("x-mode", *mode);
    return app_.call_raw("home", "media_write", body, headers);
  }

  // A call whose body is a JSON value and which still carries headers, as a page passing null would.
  CallResult send(const std::string& command, Json body, host::Headers headers) {
    // The body travels as a JSON payload rather than raw bytes, which is what media_write tells
    // apart from a raw piece.
    return app_.call_payload("home", command, std::move(body), headers);
  }

  TestApp app_;
  // Holds files placed outside the captures folder, such as link targets and a previous folder.
  TempDir tmp_;
};

TEST_F(CaptureFilesTest, PiecesAreWrittenToThePartialFileAndPublishedByTheCommit) {
  auto r = write("clip.mp4", "create", "abc");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The reply is the partial file's size after the piece, not the piece's length: 3 after "abc",
  // then 3 + 4 = 7 after "defg", then 7 + 5 = 12 at the commit.
  EXPECT_EQ(r.value, 3);
  // Nothing under the final name until the commit.
  EXPECT_FALSE(fs::exists(current() / "clip.mp4"));
  EXPECT_EQ(read_text(current() / "clip.mp4.partial"), "abc");

  r = write("clip.mp4", "append", "defg");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 7);
  // The commit appends its own piece before publishing, so "hijkl" ends up in the final file.
  r = write("clip.mp4", "commit", "hijkl");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 12);
  EXPECT_EQ(read_text(current() / "clip.mp4"), "abcdefghijkl");
  // The rename leaves no partial file behind.
  EXPECT_FALSE(fs::exists(current() / "clip.mp4.partial"));

  // A capture written in one piece and committed empty replaces the earlier one.
  ASSERT_TRUE(write("clip.mp4", "create", "xy").ok);
  r = write("clip.mp4", "commit", "");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The create started a new partial file, so the earlier 12 bytes play no part: the empty commit
  // answers 2, and the published file replaces the old one.
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(read_text(current() / "clip.mp4"), "xy");
}

TEST_F(CaptureFilesTest, ModeIsCreateWhenAbsentAndOtherwiseMatchedExactly) {
  // The stale partial is 16 bytes; the create truncates it, so the reply is 3 rather than 19 and
  // the file reads "new".
  test_util::write(current() / "a.mp4.partial", "older and longer");
  auto r = write("a.mp4", std::nullopt, "new");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(read_text(current() / "a.mp4.partial"), "new");

  // A value with a byte outside visible ASCII counts as no header at all.
  r = app_.call_raw("home", "media_write", "bytes", {{"X-Name", "a.mp4"}, {"x-mode", "append\x80"}});
  // Header names match in any case ("X-Name"), and the mode counts as absent, so this is a create:
  // the 5 bytes of "bytes" replace "new" and the reply is 5, not 3 + 5.
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 5);

  // Modes are compared byte for byte: another case, a trailing space or tab, and an empty value
  // are each refused, whereas a missing header means create.
  for (std::string mode : {"Create", "create ", "", "APPEND", "commit\t"}) {
    r = write("b.mp4", mode, "x");
    EXPECT_EQ(r.value, invalid("unknown x-mode " + mode)) << mode;
  }
  // None of the refused calls left a partial file.
  EXPECT_FALSE(fs::exists(current() / "b.mp4.partial"));
}

TEST_F(CaptureFilesTest, HeaderNameAndBodyAreCheckedInOrder) {
  struct Case {
    host::Headers headers;
    Json body;
    std::string message;
  };
  // The order these cases pin down: a missing or unreadable x-name first, then the name rule, then
  // the body; an empty name counts as present and fails the rule. A non-null body is refused even
  // beside a bad x-mode, so the body is checked before the mode.
  const Case cases[] = {
      {{}, nullptr, "x-name header missing"},
      {{{"x-name", "clip\x80.mp4"}}, nullptr, "x-name header missing"},
      {{{"x-name", "clip\n.mp4"}}, nullptr, "x-name header missing"},
      {{{"x-name", ""}}, nullptr, "not a media file name: "},
      // A bad name is reported before a bad body.
      {{{"x-name", "../clip.mp4"}}, Json::object(), "not a media file name: ../clip.mp4"},
      {{{"x-name", "clip.mp4"}}, Json::object(), "media_write takes a raw body"},
      {{{"x-name", "clip.mp4"}}, Json("abc"), "media_write takes a raw body"},
      {{{"x-name", "clip.mp4"}, {"x-mode", "nope"}}, Json::array(), "media_write takes a raw body"},
  };
  for (const auto& c : cases) {
    auto r = send("media_write", c.body, c.headers);
    EXPECT_EQ(r.value, invalid(c.message)) << c.message;
  }
  // No refused call created a partial file.
  EXPECT_FALSE(fs::exists(current() / "clip.mp4.partial"));

  // Only null stands for an empty piece.
  auto r = send("media_write", nullptr, {{"x-name", "empty.mp4"}, {"x-mode", "create"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Null makes a zero-byte partial file and answers its size, 0.
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(fs::is_regular_file(current() / "empty.mp4.partial"));
  EXPECT_EQ(fs::file_size(current() / "empty.mp4.partial"), 0u);
}

// Without a create there is no partial file, so an append or a commit, even an empty one, fails
// with the operating system's error for a missing file, of kind io.
TEST_F(CaptureFilesTest, PiecesWithoutACreateFailWithTheMissingFile) {
  const std::pair<std::string, std::string> calls[] = {{"append", "x"}, {"commit", "x"}, {"commit", ""}};
  for (const auto& [mode, body] : calls) {
    auto r = write("lost.mp4", mode, body);
    ASSERT_FALSE(r.ok) << mode;
    EXPECT_EQ(r.value, Json({{"kind", "io"}, {"message", "No such file or directory (os error 2)"}})) << mode;
  }
  // The failed calls created neither the partial nor the final file.
  EXPECT_FALSE(fs::exists(current() / "lost.mp4.partial"));
  EXPECT_FALSE(fs::exists(current() / "lost.mp4"));
}

TEST_F(CaptureFilesTest, ALinkPlantedAtThePartialNameIsNeverWrittenThrough) {
  // The link's target lies in tmp_, outside the captures folder; its text is checked at the end.
  auto outside = tmp_.path() / "elsewhere.txt";
  test_util::write(outside, "not a capture");
  fs::create_symlink(outside, current() / "clip.mp4.partial");
  // An append finds the link where its partial file should be and refuses it.
  auto r = write("clip.mp4", "append", "x");
  // The append refuses the link with kind io instead of opening its target.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
  // A create puts a file of its own in the link's place.
  r = write("clip.mp4", "create", "abc");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The partial is now a regular file of the capture's own.
  EXPECT_FALSE(fs::is_symlink(current() / "clip.mp4.partial"));
  ASSERT_TRUE(write("clip.mp4", "commit", "d").ok);
  EXPECT_EQ(read_text(current() / "clip.mp4"), "abcd");
  // The target still holds its first text, so neither the append nor the create nor the commit
  // wrote through the link.
  EXPECT_EQ(read_text(outside), "not a capture");
}

TEST_F(CaptureFilesTest, AnInterruptedWriteIsSweptWhenTheFolderIsNextPrepared) {
  ASSERT_TRUE(write("crash.mp4", "create", "abc").ok);
  ASSERT_TRUE(write("crash.mp4", "append", "def").ok);
  // The page (or the whole application) went away here; the next start-up prepares the folder again.
  ASSERT_TRUE(media_folder_prepare(current()));
  // Preparing deletes the partial file and publishes nothing under the final name.
  EXPECT_FALSE(fs::exists(current() / "crash.mp4.partial"));
  EXPECT_FALSE(fs::exists(current() / "crash.mp4"));
  // With the partial gone the commit has nothing to finish and fails.
  EXPECT_FALSE(write("crash.mp4", "commit", "").ok);
}

TEST_F(CaptureFilesTest, NamesOutsideTheRuleAreRefusedByEveryCommand) {
  test_util::write(tmp_.path() / "secret.txt", "secret");
  // Enough ".." parts to climb to the root, then the absolute path of the secret file, so a name
  // joined to the folder without the rule would reach it.
  const std::string escapes = "../../../../../../../../.." + tmp_.path().string() + "/secret.txt";
  // Each name breaks the rule in its own way: a parent reference, a slash, a leading dot, an
  // absolute path, a space.
  for (std::string name : {"..", "../x.mp4", "a/b.mp4", ".hidden", "/etc/passwd", "a b.mp4", escapes.c_str()}) {
    const auto expected = invalid("not a media file name: " + name);
    EXPECT_EQ(write(name, "create", "x").value, expected) << name;
    EXPECT_EQ(app_.call("home", "media_read", {{"name", name}}).value, expected) << name;
    EXPECT_EQ(app_.call("home", "media_has_audio", {{"name", name}}).value, expected) << name;
  }
  // The secret file still holds its text, so no command wrote there.
  EXPECT_EQ(read_text(tmp_.path() / "secret.txt"), "secret");
}

// A link put at a capture's name (by a program that may write to the captures folder and nothing else) leads out
// of it: neither the commands that take a capture by name nor the media scheme read through it, in the folder in
// use or the previous one, and a link put in a file's place after its name was resolved is refused at the open.
TEST_F(CaptureFilesTest, ALinkAtACapturesNameIsNeverFollowed) {
  // Stands for a private file outside both folders; its text is the marker looked for in every
  // reply.
  const auto key = tmp_.path() / "home" / ".ssh" / "id_rsa";
  fs::create_directories(key.parent_path());
  test_util::write(key, "PRIVATE KEY");
  auto previous = tmp_.path() / "previous";
  fs::create_directories(previous);
  // With a previous folder set, old-key.mp4 is looked up there, since the folder in use does not
  // have it.
  media_dir_set_previous(dir(), previous);
  fs::create_symlink(key, current() / "key.png");
  fs::create_symlink(key, previous / "old-key.mp4");

  // key.png sits in the folder in use, old-key.mp4 only in the previous one.
  for (const std::string name : {"key.png", "old-key.mp4"}) {
    SCOPED_TRACE(name);
    for (const char* command : {"media_read", "media_has_audio", "media_stat"}) {
      auto r = app_.call("home", command, {{"name", name}});
      EXPECT_FALSE(r.ok) << command << ": " << r.value.dump();
      EXPECT_EQ(r.value["kind"], "io") << command;
      // The error text says the name is a symbolic link.
      EXPECT_NE(r.error_text().find("is a symbolic link"), std::string::npos) << command << ": " << r.error_text();
      // A failed reply may carry no bytes, so the marker is searched only when bytes are present.
      EXPECT_FALSE(r.bytes && r.bytes->find("PRIVATE") != std::string::npos) << command;
    }
    auto copied = app_.call("home", "media_copy", {{"from", name}, {"to", "copy.png"}});
    EXPECT_FALSE(copied.ok) << copied.value.dump();
    EXPECT_FALSE(fs::exists(current() / "copy.png"));
    // The media scheme answers 403 for a link, with no part of the target in the body.
    auto served = app_.fetch("home", "media://localhost/" + name);
    EXPECT_EQ(served.status, 403);
    EXPECT_EQ(served.body.find("PRIVATE"), std::string::npos);
  }

  // Called directly, as when a file was replaced by a link after its name was resolved; the
  // error's type holds the stat file-type bits of the link.
  auto swapped = open_capture(current() / "key.png");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().type, S_IFLNK);
  test_util::write(current() / "real.png", "picture");
  // A regular file in the same folder opens.
  EXPECT_TRUE(open_capture(current() / "real.png"));
  EXPECT_EQ(read_text(key), "PRIVATE KEY");
}

TEST_F(CaptureFilesTest, ReadsFindThePreviousFolderAndWritesGoToTheCurrentOne) {
  // These files lie in the folder in use before the switch; after media_folder_use that folder
  // serves as the previous one for reads.
  auto own = current();
  test_util::write(own / "old.png", "old bytes");
  test_util::write(own / "both.png", "own copy");
  auto chosen = tmp_.path() / "chosen";
  ASSERT_TRUE(app_.open("settings", "settings").ok);
  auto used = app_.call("settings", "media_folder_use", {{"path", chosen.string()}});
  ASSERT_TRUE(used.ok) << used.value.dump();
  test_util::write(chosen / "both.png", "chosen copy");

  auto r = app_.call("home", "media_read", {{"name", "old.png"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.bytes, "old bytes");
  // Present in both folders, the chosen folder's copy wins.
  EXPECT_EQ(app_.call("home", "media_read", {{"name", "both.png"}}).bytes, "chosen copy");
  // A name found in neither folder is not an error: the reply is ok with empty bytes.
  r = app_.call("home", "media_read", {{"name", "nowhere.png"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.bytes, "");

  // Writing the old capture's name creates it in the folder in use; the previous folder is never written.
  ASSERT_TRUE(write("old.png", "create", "new").ok);
  ASSERT_TRUE(write("old.png", "commit", "").ok);
  EXPECT_EQ(read_text(chosen / "old.png"), "new");
  // The file in the previous folder keeps its old bytes.
  EXPECT_EQ(read_text(own / "old.png"), "old bytes");
}

TEST_F(CaptureFilesTest, ReadRefusesAFileTooLargeToAnswerInOnePiece) {
  // Sparse: the size is there without the disk space or the memory.
  auto big = current() / "huge.mov";
  { std::ofstream(big).put('x'); }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMediaReadMaxBytes + 1)), 0);
  auto r = app_.call("home", "media_read", {{"name", "huge.mov"}});
  ASSERT_FALSE(r.ok);
  // The refusal is of kind invalid, and its message names the file and points to the media scheme.
  EXPECT_EQ(r.value["kind"], "invalid");
  const auto message = r.error_text();
  EXPECT_NE(message.find("huge.mov"), std::string::npos) << message;
  EXPECT_NE(message.find("media scheme"), std::string::npos) << message;

  // Other failures than a missing file are Io.
  fs::create_directory(current() / "folder.png");
  // A folder at the capture's name fails with kind io, unlike a missing name, which answers empty
  // bytes.
  r = app_.call("home", "media_read", {{"name", "folder.png"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "io");
}

// ---- the sound-track check ------------------------------------------------------------------------

std::string u32(std::uint32_t v) {
  // Big-endian, high byte first: u32(20) gives three zero bytes followed by the byte 20.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string u64(std::uint64_t v) {
  // High word, then low word, as a box's 64-bit size is laid out.
  return u32(std::uint32_t(v >> 32)) + u32(std::uint32_t(v));
}

std::string box(std::string_view type, const std::string& payload) {
  // The size counts the 8-byte header too: box("mdhd", "") is 8 bytes with a size field of 8.
  return u32(std::uint32_t(8 + payload.size())) + std::string(type) + payload;
}

// Version and flags, pre-defined, then the handler type at offset 16, reserved fields and an empty name.
std::string hdlr(std::string_view handler) {
  // The payload is 8 + 4 + 13 = 25 bytes, so the box is 33 bytes, and the handler starts 8 bytes
  // into the payload.
  return box("hdlr", std::string(8, '\0') + std::string(handler) + std::string(13, '\0'));
}

std::string track(std::string_view handler) {
  // A trak holding an mdia with an empty mdhd and an hdlr: 8 + 8 + 8 + 33 = 57 bytes.
  return box("trak", box("mdia", box("mdhd", "") + hdlr(handler)));
}

class SoundTrackTest : public ::testing::Test {
 protected:
  // The answer is true for a sound track, false for none, and nullopt when the walk cannot settle
  // it.
  std::optional<bool> check(const std::string& bytes) {
    auto path = tmp_.path() / "movie.mp4";
    test_util::write(path, bytes);
    return mp4_has_sound_track(path);
  }
  TempDir tmp_;
};

TEST_F(SoundTrackTest, WalksToTheFirstMovieHeaderAndItsHandlers) {
  const std::string ftyp = box("ftyp", "isom0000");
  const std::string mdat = box("mdat", std::string(100, 'x'));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<bool> expected;
  };
  // A size under the 8-byte header, a 64-bit size under its 16-byte header, or a box running past
  // the file's end before the moov gives no answer; a size of 0 runs to the end, so one before the
  // moov hides it. Inside the moov a bad size ends only the box it sits in, giving false, and only
  // a complete hdlr under trak and mdia is read.
  const Case cases[] = {
      {"video handler only", box("moov", track("vide")), false},
      {"a second track with sound", box("moov", track("vide") + track("soun")), true},
      {"moov after ftyp and mdat", ftyp + mdat + box("moov", track("soun")), true},
      {"no moov", ftyp + mdat, std::nullopt},
      {"empty file", "", std::nullopt},
      {"a box of declared size 4", u32(4) + "ftyp" + std::string(20, '\0'), std::nullopt},
      {"a box past the end of the file", u32(1000) + "free" + std::string(20, '\0') + box("moov", track("soun")),
       std::nullopt},
      {"moov with a 64-bit size",
       [&] {
         auto payload = track("soun");
         // The 64-bit form: size field 1, the type, then eight size bytes, so the header is 16
         // bytes and the size here is 16 + 57 = 73.
         return u32(1) + "moov" + u64(16 + payload.size()) + payload;
       }(),
       true},
      {"a 64-bit size smaller than its header", u32(1) + "moov" + u64(15) + track("soun"), std::nullopt},
      {"moov running to the end of the file", u32(0) + "moov" + track("soun"), true},
      {"a box of size 0 before the moov", ftyp + u32(0) + "free" + box("moov", track("soun")), std::nullopt},
      {"a moov cut short by the end of the file", u32(500) + "moov" + track("soun"), std::nullopt},
      {"the first moov decides", box("moov", track("vide")) + box("moov", track("soun")), false},
      {"a handler outside mdia", box("moov", box("trak", hdlr("soun"))), false},
      // 19 bytes whose last three read "sou", followed by the "n" a careless walk would take in.
      {"a handler shorter than 20 bytes",
       box("moov", box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "sou") + "n"))), false},
      {"a bad size among the moov's children ends the walk", box("moov", u32(3) + "junk" + track("soun")), false},
      {"a bad size in one track ends only that track", box("moov", box("trak", u32(2) + "junk") + track("soun")), true},
      {"a bad size in one mdia ends only that mdia",
       box("moov", box("trak", box("mdia", u32(0) + "hdlr") + box("mdia", hdlr("soun")))), true},
      {"a child running past its parent", box("moov", box("trak", u32(200) + "mdia" + hdlr("soun"))), false},
  };
  // Each failing case is printed with its description.
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes), c.expected) << c.what;
}

TEST_F(SoundTrackTest, UnreadablePathsHaveNoAnswer) {
  // A missing file and a directory both give no answer rather than an error.
  EXPECT_EQ(mp4_has_sound_track(tmp_.path() / "missing.mp4"), std::nullopt);
  EXPECT_EQ(mp4_has_sound_track(tmp_.path()), std::nullopt);
}

TEST_F(CaptureFilesTest, HasAudioAnswersTrueFalseOrNull) {
  test_util::write(current() / "talk.mp4", box("ftyp", "isom") + box("moov", track("vide") + track("soun")));
  test_util::write(current() / "silent.mp4", box("moov", track("vide")));
  test_util::write(current() / "shot.png", "\x89PNG\r\n\x1a\n");
  // A file that is not an MP4 and a missing one both answer null, with the call still ok.
  const std::pair<const char*, Json> cases[] = {
      {"talk.mp4", true}, {"silent.mp4", false}, {"shot.png", nullptr}, {"missing.mp4", nullptr}};
  for (const auto& [name, expected] : cases) {
    auto r = app_.call("home", "media_has_audio", {{"name", name}});
    ASSERT_TRUE(r.ok) << name << r.value.dump();
    EXPECT_EQ(r.value, expected) << name;
  }
}

}  // namespace
}  // namespace kestrovia::media
