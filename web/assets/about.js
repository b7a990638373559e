import { errorText, invoke, listen, showWindow } from "./shell.js";
import { updateSummary } from "./update-text.js";

const $ = (id) => document.getElementById(id);

// The update flow as one line and the buttons its phase allows; the update window shows the same state.
function render(status) {
  $("version").textContent = status.current ? `Version ${status.current}` : "";
  $("update-line").textContent = updateSummary(status);
  $("update-line").classList.remove("error");
  const progress = $("update-progress");
  progress.hidden = status.phase !== "downloading";
  if (status.phase === "downloading") {
    if (status.total) {
      progress.max = status.total;
      progress.value = Math.min(status.received ?? 0, status.total);
    } else {
      progress.removeAttribute("value");
    }
  }
  const retry = status.phase === "failed" && status.reason !== "offline" && !!status.version;
  $("check").hidden = !["idle", "upToDate", "failed"].includes(status.phase) || retry;
  $("check").disabled = status.phase === "checking";
  $("install").hidden = !(status.phase === "available" || retry);
  $("cancel").hidden = !(status.phase === "downloading" || status.phase === "waiting");
  $("relaunch").hidden = status.phase !== "ready";
  $("relaunch").disabled = status.busy === true;
  $("later").hidden = !["available", "ready"].includes(status.phase);
}

function act(id, command) {
  $(id).addEventListener("click", () => {
    invoke(command).catch((error) => {
      $("update-line").textContent = `${$(id).textContent} did not work: ${errorText(error)}`;
      $("update-line").classList.add("error");
    });
  });
}

act("check", "update_check_now");
act("install", "update_install");
act("cancel", "update_cancel");
act("relaunch", "update_relaunch");
act("later", "update_later");

listen("update://state", render);
invoke("update_state")
  .then(render)
  .catch((error) => ($("update-line").textContent = `The update state could not be read: ${errorText(error)}`))
  .finally(showWindow);
