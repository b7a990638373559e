import { errorText, invoke, listen, setHeading, showWindow } from "./shell.js";
import { updateSummary as summary } from "./update-text.js";

setHeading("Software Update");

const $ = (id) => document.getElementById(id);

function show(id, visible) {
  $(id).hidden = !visible;
}

function render(status) {
  // Nothing is known before the first check: the page still says which version runs.
  $("update-summary").textContent = summary(status) || `You have Kestrovia ${status.current ?? ""}.`;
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
  // The window has no close button of its own, so every phase but a running download or wait (whose Cancel
  // leads on to it) offers the way out; leaving changes nothing but the offer's reminder.
  show("update-later", !["downloading", "waiting"].includes(status.phase));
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
