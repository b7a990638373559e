/*
 * Drives the pause, resume and toggle commands of a recording through RecordingApp and checks what
 * each one leaves behind: the calls made on the scripted desktop, the files in the captures
 * folder, the published states, and the tray and ink lines logged. A display recording pauses by
 * removing its file output from the running stream and resumes by adding a new numbered part file.
 * The stop leaves only the first file's name, holding every segment. Refusals from the desktop, a
 * missing folder or a name clash leave the state as it was, and a camera recording only stops its
 * clock.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recording_pause.h"
#include "platform/media/mp4_probe.h"
#include "recording_support.h"
#include "support/log_lines.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;
using test::RecordingApp;
using test::display_request;

// Reads the state field out of each published state payload, in publication order, so a test can
// compare the whole sequence of transitions at once.
std::vector<std::string> states_of(RecordingApp& r) {
  std::vector<std::string> out;
  for (const auto& p : r.states()) out.push_back(Json::parse(p)["state"].get<std::string>());
  return out;
}

TEST(RecordingPause, EachResumeStartsTheNextSegmentAndTheStopJoinsThemAll) {
  RecordingApp r;
  // real_media makes the scripted desktop write playable segments instead of the placeholder text
  // other tests read back, so that the stopped file can be probed for codec, frames and duration.
  r.desktop().real_media = true;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  // Two pause and resume rounds give three segments: the first file, then part2 and part3, as the
  // expected desktop calls below spell out.
  for (int i = 0; i < 2; ++i) {
    auto paused = r.call("recording_pause");
    ASSERT_TRUE(paused.ok) << paused.error_text();
    EXPECT_EQ(paused.value["state"], "paused");
    auto resumed = r.call("recording_resume");
    ASSERT_TRUE(resumed.ok) << resumed.error_text();
    EXPECT_EQ(resumed.value["state"], "recording");
  }
  auto stopped = r.call("recording_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  // A stop that saved every segment into the one file carries no interrupted key in its reply.
  EXPECT_FALSE(stopped.value.contains("interrupted")) << stopped.value.dump();

  EXPECT_EQ(r.desktop().calls(),
            (std::vector<std::string>{"start", "add rec.mp4", "remove rec.mp4", "add rec.part2.mp4",
                                      "remove rec.part2.mp4", "add rec.part3.mp4", "remove rec.part3.mp4", "stop"}));
  // One file holding the three segments of 5 frames each; no part or joined file is left.
  EXPECT_EQ(test::folder_names(r.folder()), (std::vector<std::string>{"rec.mp4"}));
  auto info = platform::media::mp4_probe(r.folder() / "rec.mp4");
  ASSERT_TRUE(info) << info.error().message;
  auto* video = info->first(platform::media::StreamKind::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->codec, "h264");
  // Three segments of 5 frames each give 15 frames; at the 10 frames per second this implies, they
  // last 1.5 s, checked with 0.11 s of slack.
  EXPECT_EQ(video->frames, 15);
  EXPECT_NEAR(info->duration, 1.5, 0.11);
  // The reply's byte count is the size of the final file, not of any single segment.
  EXPECT_EQ(stopped.value["bytes"], fs::file_size(r.folder() / "rec.mp4"));

  // Each pause and each resume publishes its own state, and the stop adds stopping and then idle.
  EXPECT_EQ(states_of(r), (std::vector<std::string>{"recording", "paused", "recording", "paused", "recording",
                                                    "stopping", "idle"}));
  std::vector<std::string> tray_and_ink;
  for (const auto& l : r.log.lines()) {
    if (l.starts_with("tray") || l.starts_with("ink")) tray_and_ink.push_back(l);
  }
  // The tray follows every state, and the ink is on only while frames are written: each pause and
  // the final save turn it off.
  EXPECT_EQ(tray_and_ink, (std::vector<std::string>{"tray recording", "ink on", "tray paused", "ink off",
                                                    "tray recording", "ink on", "tray paused", "ink off",
                                                    "tray recording", "ink on", "tray saving", "ink off",
                                                    "tray idle"}));
}

TEST(RecordingPause, PausingTwiceOrResumingWhileRecordingChangesNothing) {
  RecordingApp r;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  // Resuming a recording that is not paused succeeds and reports recording without touching the
  // desktop, though it still publishes a state.
  auto again = r.call("recording_resume");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["state"], "recording");
  auto first = r.call("recording_pause");
  auto second = r.call("recording_pause");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(second.value, first.value);  // the same elapsedMs: the clock stands still
  // The status while paused returns the same payload, elapsed time included.
  EXPECT_EQ(r.call("recording_status").value, first.value);
  // Only the first pause removed the output; the extra resume and the second pause made no desktop
  // calls.
  EXPECT_EQ(r.desktop().calls(), (std::vector<std::string>{"start", "add rec.mp4", "remove rec.mp4"}));
  EXPECT_EQ(states_of(r), (std::vector<std::string>{"recording", "recording", "paused", "paused"}));
}

TEST(RecordingPause, WithoutARunningRecordingThereIsNothingToPauseOrResume) {
  RecordingApp r;
  // With nothing started, both commands reply with the same invalid error.
  for (const auto* command : {"recording_pause", "recording_resume"}) {
    EXPECT_EQ(r.call(command).value.dump(),
              R"({"kind":"invalid","message":"no recording is running to pause or resume"})");
  }
  // Nor while the last recording is being saved.
  r.desktop().ends[0] = test::SegmentEnd::Never;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  auto stop = r.call_async("recording_stop");
  // Once the output removal is seen, the stop is saving and held on the first segment's end, which
  // never comes.
  ASSERT_TRUE(r.desktop().wait_for_call("remove rec.mp4"));
  EXPECT_EQ(r.call("recording_pause").error_text(), "no recording is running to pause or resume");
  // Releasing the held segment lets the stop finish so nothing is left waiting when r is
  // destroyed.
  r.desktop().end_held_segments();
  EXPECT_TRUE(stop.get().ok);
}

TEST(RecordingPause, ARefusalOfTheStreamChangesNothing) {
  RecordingApp r;
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  // A refused removal comes back as a permission error carrying the desktop's own message, and the
  // recording goes on.
  r.desktop().refuse_remove = "The user declined TCCs for application, window, display capture";
  EXPECT_EQ(r.call("recording_pause").value.dump(),
            R"({"kind":"permission","message":"The user declined TCCs for application, window, display capture"})");
  EXPECT_EQ(r.call("recording_status").value["state"], "recording");
  r.desktop().refuse_remove.reset();
  ASSERT_TRUE(r.call("recording_pause").ok);

  // A refused add on resume is a capture error, and the recording stays paused.
  r.desktop().refuse_add = "the output could not be added";
  EXPECT_EQ(r.call("recording_resume").value.dump(),
            R"({"kind":"capture","message":"the output could not be added"})");
  EXPECT_EQ(r.call("recording_status").value["state"], "paused");
  r.desktop().refuse_add.reset();
  ASSERT_TRUE(r.call("recording_resume").ok);
  // The refused attempt took no segment name: the next one is still the second.
  EXPECT_TRUE(r.desktop().called("add rec.part2.mp4"));
  EXPECT_TRUE(r.call("recording_stop").ok);
}

TEST(RecordingPause, AResumeThatCannotWriteStaysPausedAndTheRecordingCanStillBeStopped) {
  {
    SCOPED_TRACE("the captures folder is gone");
    RecordingApp r;
    ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
    ASSERT_TRUE(r.call("recording_pause").ok);
    auto folder = r.folder();
    // With the folder gone, the resume fails with a folder error whose message is the folder's
    // path.
    fs::remove_all(folder);
    EXPECT_EQ(r.call("recording_resume").value.dump(), Json({{"kind", "folder"}, {"message", folder.string()}}).dump());
    EXPECT_EQ(r.call("recording_status").value["state"], "paused");
    // The stop still succeeds, with no new part to save.
    EXPECT_TRUE(r.call("recording_stop").ok);
  }
  {
    SCOPED_TRACE("a file already has the next segment's name");
    RecordingApp r;
    ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
    ASSERT_TRUE(r.call("recording_pause").ok);
    // A file already named like the next part blocks the resume as an invalid name clash.
    std::ofstream(r.folder() / "rec.part2.mp4") << "an earlier capture";
    EXPECT_EQ(r.call("recording_resume").value.dump(),
              R"({"kind":"invalid","message":"a capture with that name already exists: rec.part2.mp4"})");
    EXPECT_EQ(r.call("recording_status").value["state"], "paused");
    auto stopped = r.call("recording_stop");
    ASSERT_TRUE(stopped.ok) << stopped.error_text();
    // The stop neither overwrites the earlier file nor takes it in: rec.mp4 keeps only the first
    // segment's placeholder content.
    EXPECT_EQ(test::read_file(r.folder() / "rec.part2.mp4"), "an earlier capture");
    EXPECT_EQ(test::read_file(r.folder() / "rec.mp4"), "segment\n");
  }
}

TEST(RecordingPause, ACameraRecordingOnlyStopsItsClock) {
  RecordingApp r;
  ASSERT_TRUE(r.call("recording_start", Json{{"request", {{"id", "cam"}, {"target", {{"kind", "camera"}, {"id", 0}}}}}}).ok);
  auto paused = r.call("recording_pause");
  ASSERT_TRUE(paused.ok);
  // The pause reply flags a camera recording; two status calls return it unchanged, so the elapsed
  // time does not advance while paused.
  EXPECT_EQ(paused.value["camera"], true);
  EXPECT_EQ(r.call("recording_status").value, paused.value);
  EXPECT_EQ(r.call("recording_status").value, paused.value);
  EXPECT_EQ(r.call("recording_resume").value["state"], "recording");
  // Nothing is written to the folder for a camera recording.
  EXPECT_TRUE(fs::is_empty(r.folder()));
}

TEST(RecordingPause, TheToggleAlternatesAndLogsWhatFails) {
  RecordingApp r;
  // LogLines gathers the capture code's log lines, where the toggle's failures are reported, while
  // r.log holds the tray and ink notes.
  testing::LogLines logs;
  recording_toggle_pause(r.app());  // nothing runs: nothing happens
  ASSERT_TRUE(r.call("recording_start", display_request("rec")).ok);
  recording_toggle_pause(r.app());
  // The toggle gives no reply, so the test waits for the tray line before reading the state.
  ASSERT_TRUE(r.log.wait_for("tray paused"));
  EXPECT_EQ(r.call("recording_status").value["state"], "paused");
  // Cleared so that the next wait cannot match the tray recording line from the start.
  r.log.clear();
  recording_toggle_pause(r.app());
  ASSERT_TRUE(r.log.wait_for("tray recording"));
  EXPECT_EQ(r.call("recording_status").value["state"], "recording");

  r.desktop().refuse_remove = "the output is busy";
  // With the removal refused, the toggle logs the desktop's message and the recording keeps
  // running.
  recording_toggle_pause(r.app());
  EXPECT_TRUE(logs.wait_for("capture: could not pause or resume: the output is busy"));
  EXPECT_EQ(r.call("recording_status").value["state"], "recording");
  r.desktop().refuse_remove.reset();
}

}  // namespace
}  // namespace kestrovia::capture
