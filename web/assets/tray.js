import { closeWindow, errorText, invoke, listen, openWindow, showWindow } from "./shell.js";

// The floating panel of quick actions the menu-bar item opens: the captures run in the hidden worker window
// as their global shortcuts do, so the panel can close at once.
const recordButton = document.getElementById("record");
let recording = "idle";

const opens = { home: "home", studio: "studio", recorder: "recorder", settings: "settings" };

async function run(action) {
  try {
    if (opens[action]) {
      await openWindow(opens[action]);
    } else if (action === "record" && recording !== "idle") {
      await invoke("recording_request_stop");
    } else {
      await openWindow("worker", "action=" + encodeURIComponent(action));
    }
    closeWindow();
  } catch (error) {
    console.error(`the panel's ${action} failed:`, errorText(error));
  }
}

function showRecording(state) {
  recording = state?.state ?? "idle";
  recordButton.textContent = recording === "idle" ? "Start Recording" : "Stop Recording";
  recordButton.disabled = recording === "saving";
}

for (const button of document.querySelectorAll("[data-action]")) {
  button.addEventListener("click", () => run(button.dataset.action));
}
listen("recording://state", showRecording);
invoke("recording_status").then(showRecording, () => {});
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") closeWindow();
});
showWindow();
