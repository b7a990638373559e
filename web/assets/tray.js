import { percentOf } from "./publish-text.js";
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

// The upload line: the first job that is uploading, with its progress, as the menu-bar item shows it beside
// its icon. It opens the studio at its uploads.
const uploadButton = document.getElementById("upload");
let heardJobs = false;

function showUploads(jobs, fromEvent) {
  // An event is newer than the list asked for at load, whichever arrives first.
  if (!fromEvent && heardJobs) return;
  heardJobs ||= fromEvent;
  const job = Array.isArray(jobs) ? jobs.find((j) => j?.state === "uploading") : undefined;
  uploadButton.hidden = !job;
  document.body.classList.toggle("uploading", Boolean(job));
  if (!job) return;
  const percent = percentOf(Number(job.bytesDone) || 0, Number(job.bytesTotal) || 0);
  document.getElementById("upload-progress").textContent = `↑ ${percent}%`;
  document.getElementById("upload-title").textContent = `“${job.title ?? ""}”`;
  uploadButton.title = `Uploading “${job.title ?? ""}”: ${percent}%`;
}

uploadButton.addEventListener("click", async () => {
  try {
    await openWindow("studio", "uploads=1");
    closeWindow();
  } catch (error) {
    console.error("the panel could not open the uploads:", errorText(error));
  }
});

for (const button of document.querySelectorAll("[data-action]")) {
  button.addEventListener("click", () => run(button.dataset.action));
}
listen("recording://state", showRecording);
invoke("recording_status").then(showRecording, () => {});
listen("publish://jobs", (jobs) => showUploads(jobs, true));
invoke("publish_jobs").then((jobs) => showUploads(jobs, false), () => {});
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") closeWindow();
});
showWindow();
