// How the pages put a publishing job into words: the studio's uploads list, the menu-bar panel's line and the
// assistants' publish status say the same.

export const TARGETS = { youtube: "YouTube", facebook: "Facebook" };

export function percentOf(done, total) {
  return total > 0 ? Math.floor((Math.min(done, total) * 100) / total) : 0;
}

// What went wrong, as the platform's notices say it.
export function failureSentence(job) {
  const kind = String(job.errorKind ?? "").split(":")[0];
  const photo = job.media === "photo";
  if (job.target === "facebook") {
    switch (kind) {
      case "reconnect":
        return "Reconnect this Page in Settings → Publishing.";
      case "schedule_passed":
        return "The scheduled time is too close or has passed. Publish again with a new time.";
      case "finalization_unknown":
        return photo
          ? "Facebook may have posted this photo. Check your Page before posting again."
          : "Facebook may have published this video. Check your Page before publishing again.";
      case "file_gone":
        return "The prepared file is gone. Remove it and publish again.";
      default:
        return photo ? "Facebook could not post this photo." : "Facebook could not finish publishing this video.";
    }
  }
  switch (kind) {
    case "reconnect":
      return "YouTube disconnected this channel. Reconnect it in Settings → Publishing.";
    case "quota_uploads":
      return "This channel has reached YouTube's daily upload limit. Try again tomorrow.";
    case "quota_api":
      return "Your Google project has used today's YouTube quota. Try again tomorrow.";
    case "rejected":
      return "YouTube rejected it.";
    case "processing":
      return "YouTube couldn't process this file.";
    case "file_gone":
      return "The prepared file is gone. Remove it and publish again.";
    case "bad_session":
      return "YouTube did not accept the upload session.";
    default:
      return "YouTube refused the upload.";
  }
}

// The sentence the studio's uploads list shows for a job.
export function stateLine(job) {
  const where = TARGETS[job.target] ?? job.target;
  switch (job.state) {
    case "queued":
      return "Queued";
    case "uploading":
      return `Uploading — ${percentOf(job.bytesDone, job.bytesTotal)}%`;
    case "waiting_network":
      return "Waiting for the network";
    case "processing":
      return job.processingPercent == null ? `Processing on ${where}` : `Processing on ${where} — ${job.processingPercent}%`;
    case "done":
      if (job.note === "deleted") return `No longer on ${where}`;
      if (job.note === "still_processing") return `Published; ${where} is still processing it`;
      return job.publishAt && Date.parse(job.publishAt) > Date.now()
        ? `Scheduled for ${new Date(job.publishAt).toLocaleString()}`
        : `Published to ${where}`;
    case "failed":
      return `${failureSentence(job)}${job.errorDetail ? ` (${job.errorDetail})` : ""}`;
    case "cancelled":
      return "Cancelled";
    default:
      return String(job.state);
  }
}
