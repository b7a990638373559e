// What a person reads about the update flow, in the update window, Settings and About alike.

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1) + " MB";
}

// The sentence for each phase; the release notes are shown as text, never as markup.
export function updateSummary(status) {
  switch (status.phase) {
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return `Kestrovia ${status.current} is up to date.`;
    case "available":
      return `Kestrovia ${status.version ?? ""} is available. You have ${status.current}.`;
    case "downloading":
      return status.total
        ? `Downloading… ${megabytes(status.received)} of ${megabytes(status.total)}`
        : `Downloading… ${megabytes(status.received)}`;
    case "waiting":
      return "The update waits for the recording to finish.";
    case "installing":
      return "Installing…";
    case "ready":
      return `Kestrovia ${status.version ?? ""} is installed. Relaunch to start using it.`;
    case "failed":
      return {
        offline: "Kestrovia could not reach the update service.",
        download: "The update could not be downloaded.",
        unverified: "The downloaded update is not signed by Kestrovia, so it was not installed.",
        install: "The update could not be installed.",
      }[status.reason] ?? "The update failed.";
    default:
      return "";
  }
}
