import { errorText, invoke, listen, setHeading, showWindow } from "./shell.js";

setHeading("Software Update");

const $ = (id) => document.getElementById(id);

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1) + " MB";
}

// The sentence for each phase; the release notes are shown as text, never as markup.
function summary(status) {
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

function show(id, visible) {
  $(id).hidden = !visible;
}

function render(status) {
  $("update-summary").textContent = summary(status);
  const notes = status.notes ?? "";
  $("update-notes").textContent = notes;
  show("update-notes", notes.length > 0);
  const progress = $("update-progress");
  show("update-progress", status.phase === "downloading");
  if (status.phase === "downloading") {
    if (status.total) {
      progress.max = status.total;
      progress.value = Math.min(status.received, status.total);
    } else {
      progress.removeAttribute("value");
    }
  }
  show("update-busy", status.busy && ["waiting", "ready"].includes(status.phase));
  const retry = status.phase === "failed" && status.reason !== "offline" && !!status.version;
  show("update-install", status.phase === "available" || retry);
  show("update-cancel", status.phase === "downloading" || status.phase === "waiting");
  show("update-relaunch", status.phase === "ready");
  $("update-relaunch").disabled = status.busy;
  show("update-later", ["available", "upToDate", "failed"].includes(status.phase));
  show("update-skip", status.phase === "available");
  show("update-check", status.phase === "failed" && status.reason === "offline");
  fit();
}

function fit() {
  const main = $("update");
  invoke("update_fit", { width: main.scrollWidth + 48, height: main.scrollHeight + 48 }).catch(() => {});
}

function act(id, command) {
  $(id).addEventListener("click", () => {
    invoke(command).catch((error) => {
      $("update-summary").textContent = errorText(error);
      fit();
    });
  });
}

act("update-install", "update_install");
act("update-cancel", "update_cancel");
act("update-relaunch", "update_relaunch");
act("update-later", "update_later");
act("update-skip", "update_skip");
act("update-check", "update_check_now");

listen("update://state", render);
// The window is on screen before the page fits it: a window is given its first size as it is shown.
invoke("update_state")
  .then(async (status) => {
    await showWindow();
    render(status);
  })
  .catch((error) => {
    $("update-summary").textContent = errorText(error);
    showWindow().then(fit);
  });
