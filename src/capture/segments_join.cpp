/*
 * Turns the segment files of a paused recording into the one recording file, and makes a
 * fragmented recording plain. join_segments keeps the segments with content and hands a lone one
 * to put_single_in_place; with two or more, it drops those with no duration, has the copy tool
 * write the rest under the joined name, and moves that onto the recording's name before removing
 * any segment. finish_recording_file runs the same copy-then-move on one file. Each copy goes
 * through copy_within, where a CopyRun shared by the waiting thread and the spawned CopyJob
 * carries the outcome, so a copy that outlives its timeout removes its own output instead of being
 * moved into place.
 */
#include "capture/segments_join.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>

#include "capture/watchdog.h"
#include "common/text.h"
#include "core/log.h"
#include "media/media_dir.h"
#include "platform/media/mp4_fragments.h"
#include "platform/media/mp4_join.h"
#include "platform/media/mp4_probe.h"

namespace kestrovia::capture {

namespace fs = std::filesystem;

namespace {

// Refusal text for a segment or joined path whose bytes are not UTF-8; the join is given up before
// any copy starts.
constexpr std::string_view kNotUtf8 = "media path is not UTF-8";

// A file counts only when its size can be read and is above zero, so a missing file and an empty
// one are treated alike.
bool usable(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Errors are dropped: this is used for leftovers and clean-up, where a file that is already gone
// is the expected case.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Whether any of `paths` is the same file as `path` by media::same_path; callers use it to decide
// whether the recording's name may be replaced.
bool among(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return media::same_path(p, path); });
}

// The outcome of one copy, shared between the join that waits for it and the task that makes it. When
// the join stops waiting, the task removes what it wrote once it ends: nobody will move it into place.
struct CopyRun {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<core::VoidResult> result;
  // Set by the waiter under `mutex` when it times out; from then on finish removes the output
  // instead of notifying.
  bool abandoned = false;
  fs::path output;

  void finish(core::VoidResult outcome) {
    std::lock_guard lock(mutex);
    // The first outcome wins, so a second call cannot overwrite it; the job's destructor calls
    // finish again only when execute never ran.
    if (result) return;
    result = std::move(outcome);
    // Read under the same mutex the waiter holds when it sets the flag, so the output is either
    // taken by the waiter or removed here.
    if (abandoned) {
      remove_quietly(output);
    } else {
      finished.notify_all();
    }
  }
};

// The task handed to `spawn`. A task that is dropped without running (the pool stopping) still ends the
// wait.
struct CopyJob {
  std::shared_ptr<CopyRun> run;
  std::vector<fs::path> segments;
  SegmentJoinTools tools;
  // Tells the destructor whether execute ran; a job destroyed with this still false reports a
  // cancellation, so the waiter need not sit out the whole timeout.
  bool ran = false;

  void execute() {
    ran = true;
    core::VoidResult outcome;
    try {
      // An exception from the copy tool becomes a capture error, so finish is still reached and
      // the waiter gets an outcome.
      outcome = tools.copy(segments, run->output);
    } catch (const std::exception& e) {
      outcome = core::fail(core::AppError::capture(e.what()));
    }
    run->finish(std::move(outcome));
  }
  ~CopyJob() {
    if (!ran && run) run->finish(core::fail(core::AppError::capture("the task was cancelled")));
  }
};

// The copy's outcome, or none when it did not end within `timeout`.
std::optional<core::VoidResult> copy_within(const SegmentJoinTools& tools, std::vector<fs::path> segments,
                                            const fs::path& output, std::chrono::milliseconds timeout) {
  // Shared rather than kept on this frame: the spawned job may finish after this function has
  // returned on a timeout.
  auto run = std::make_shared<CopyRun>();
  run->output = output;
  auto job = std::make_shared<CopyJob>();
  job->run = run;
  job->segments = std::move(segments);
  job->tools = tools;
  if (!tools.spawn) {
    // Without spawn the copy runs here to its end, so the result is already set and the wait below
    // returns at once; there is no time limit in this case.
    job->execute();
  } else {
    tools.spawn([job] { job->execute(); });
  }
  // Drops this frame's reference, so a closure that spawn discarded without running leaves the
  // CopyJob destructor to fill in the cancellation.
  job.reset();
  std::unique_lock lock(run->mutex);
  if (!run->finished.wait_for(lock, timeout, [&] { return run->result.has_value(); })) {
    // Set while the wait still holds the reacquired lock, so a finish that comes later sees it and
    // removes the output.
    run->abandoned = true;
    return std::nullopt;
  }
  return std::move(*run->result);
}

// Fewer than two segments with content: the one with content (if any) becomes the recording.
std::optional<std::string> put_single_in_place(const std::vector<fs::path>& segments,
                                               const std::optional<fs::path>& kept, const fs::path& final_path) {
  for (const auto& p : segments) {
    // The recording's own name and the kept segment stay; every other segment, empty ones
    // included, is removed.
    if (media::same_path(p, final_path) || (kept && media::same_path(p, *kept))) continue;
    remove_quietly(p);
  }
  // When the kept file already is the recording's file, nothing moves.
  if (kept && !media::same_path(*kept, final_path)) {
    // Only the recording's own first segment may be replaced there.
    if (auto moved = move_into_place(*kept, final_path, among(segments, final_path)); !moved) {
      return fmt::format("the recording could not be put back together after the pause: {}", moved.error().message);
    }
  }
  return std::nullopt;
}

}  // namespace

SegmentJoinTools SegmentJoinTools::standard() {
  SegmentJoinTools tools;
  tools.copy = platform::media::mp4_join;
  // Takes the longest of the container's and the streams' durations: a container at 0 with a
  // stream at 4.2 s gives 4.2, so the segment still counts as having content.
  tools.duration = [](const fs::path& path) -> core::Result<double> {
    auto info = platform::media::mp4_probe(path);
    if (!info) return core::fail(info.error());
    double seconds = info->duration;
    for (const auto& s : info->streams) seconds = std::max(seconds, s.duration);
    return seconds;
  };
  tools.fragmented = [](const fs::path& path) {
    auto layout = platform::media::mp4_fragments(path);
    // A file whose layout cannot be read is taken as not fragmented and is left as it is.
    return layout && layout->fragmented;
  };
  return tools;
}

std::string recording_file_name(std::string_view id) { return fmt::format("{}.mp4", id); }

std::string segment_file_name(std::string_view id, std::size_t k) {
  // The first segment is the recording file itself: k = 1 (or 0) gives "{id}.mp4", and k = 3 gives
  // "{id}.part3.mp4".
  return k <= 1 ? recording_file_name(id) : fmt::format("{}.part{}.mp4", id, k);
}

std::string joined_file_name(std::string_view id) { return fmt::format("{}.joined.mp4", id); }

std::string telemetry_file_name(std::string_view id) { return fmt::format("{}.telemetry.json", id); }

core::VoidResult move_into_place(const fs::path& from, const fs::path& to, bool may_replace) {
  // AT_FDCWD resolves relative paths against the current directory; with RENAME_NOREPLACE the
  // kernel refuses atomically when `to` exists, so there is no gap between a check and the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), may_replace ? 0 : RENAME_NOREPLACE) != 0) {
    return core::fail(core::AppError::io_errno(errno));
  }
  return {};
}

void finish_recording_file(std::string_view id, const fs::path& folder, std::chrono::milliseconds timeout,
                           const SegmentJoinTools& tools) {
  const fs::path final_path = folder / recording_file_name(id);
  // Nothing to do without both tools, with a missing or empty recording, or with a file that is
  // already plain.
  if (!tools.fragmented || !tools.copy || !usable(final_path) || !tools.fragmented(final_path)) return;
  const fs::path plain = folder / joined_file_name(id);
  // Clears a joined file left by an earlier attempt, so the copy starts from nothing.
  remove_quietly(plain);
  auto copied = copy_within(tools, {final_path}, plain, timeout);
  std::optional<std::string> why;
  if (!copied) {
    why = fmt::format("{} took too long", "rewriting the recording");
  } else if (!*copied) {
    why = copied->error().message;
  } else if (auto moved = move_into_place(plain, final_path, /*may_replace=*/true); !moved) {
    why = moved.error().message;
  }
  if (why) {
    // On any failure the fragmented recording stays; only the partial copy is removed.
    remove_quietly(plain);
    core::log_warn(kJoinTarget, "capture: {} stays as it was written, in fragments: {}", media::path_text(final_path),
                   *why);
  }
}

std::optional<std::string> join_segments(const std::vector<fs::path>& segments, std::string_view id,
                                         const fs::path& folder, std::chrono::milliseconds timeout,
                                         const SegmentJoinTools& tools) {
  std::vector<fs::path> with_content;
  for (const auto& p : segments) {
    if (usable(p)) with_content.push_back(p);
  }
  const fs::path final_path = folder / recording_file_name(id);
  // With zero or one segment with content there is no join, only a rename and possibly the plain
  // rewrite.
  if (with_content.size() < 2) {
    const auto kept = with_content.empty() ? std::nullopt : std::optional(with_content.front());
    auto failed = put_single_in_place(segments, kept, final_path);
    // The plain rewrite runs only when a file was actually put in place.
    if (!failed && !with_content.empty()) finish_recording_file(id, folder, timeout, tools);
    return failed;
  }
  const fs::path joined = folder / joined_file_name(id);

  // Every failure after this point removes the partial joined file, logs, and answers the text for
  // the recording; the segments themselves are not touched.
  auto failed = [&](const std::string& reason) {
    remove_quietly(joined);
    core::log_error(kCaptureSystemTarget, "capture: the recording's segments were not joined: {}", reason);
    return fmt::format("{}. Only the part before the first pause is in the library; the other parts are kept beside it.",
                       reason);
  };

  std::vector<fs::path> inserted;
  for (const auto& p : with_content) {
    if (!common::valid_utf8(p.native())) return failed(std::string(kNotUtf8));
    auto seconds = tools.duration(p);
    // `!(x > 0)` also turns away NaN; a segment left out here is not joined, but it is still
    // removed at the end with the others.
    if (!seconds || !(*seconds > 0)) {
      core::log_warn(kJoinTarget, "capture: a segment with nothing in it was left out: {}", media::path_text(p));
      continue;
    }
    inserted.push_back(p);
  }

  remove_quietly(joined);
  if (!common::valid_utf8(joined.native())) return failed(std::string(kNotUtf8));
  auto copied = copy_within(tools, std::move(inserted), joined, timeout);
  if (!copied) return failed(fmt::format("{} took too long", "joining the segments"));
  if (!*copied) return failed(fmt::format("the segments could not be joined: {}", copied->error().message));

  // In place before anything is removed: should the move fail, the segments are still the recording.
  if (auto moved = move_into_place(joined, final_path, among(segments, final_path)); !moved) {
    return failed(fmt::format("the joined recording could not be put in place: {}", moved.error().message));
  }
  // Runs only after the move: final_path now holds the joined recording, so it is the one path
  // spared.
  for (const auto& p : segments) {
    if (!media::same_path(p, final_path)) remove_quietly(p);
  }
  return std::nullopt;
}

}  // namespace kestrovia::capture
