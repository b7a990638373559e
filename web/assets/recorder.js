import { mountCaptureChoices, openAreaPicker, startRecording, stopRecording } from "./capture-choices.js";
import { errorText, failureText, invoke, listen, showWindow } from "./shell.js";

// The recording set-up window: the same choices as the home window, with a live picture of the chosen
// display or window beside them.
const PREVIEW_EDGE = 960;
const PREVIEW_EVERY_MS = 1000;

const status = document.getElementById("status");
const recordButton = document.getElementById("record");
const preview = document.getElementById("preview");
const previewEmpty = document.getElementById("preview-empty");

let recording = "idle";
let busy = false;
let previewUrl = null;
let previewTimer = null;
let previewing = false;

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

const choices = mountCaptureChoices(document.getElementById("choices"), {
  recordingOnly: true,
  onChange: () => {
    showButton();
    refreshPreview();
  },
  onMessage: say,
});

function showButton() {
  const active = recording === "recording" || recording === "paused";
  recordButton.textContent = active ? "Stop Recording" : recording === "saving" ? "Saving…" : "Start Recording";
  recordButton.classList.toggle("danger", active);
  recordButton.classList.toggle("primary", !active);
  recordButton.disabled = busy || recording === "saving" || (!active && !choices.target());
}

function showPreviewText(text) {
  preview.hidden = true;
  previewEmpty.hidden = false;
  previewEmpty.textContent = text;
}

// One picture of the target at a time; the next is asked for once the last has arrived.
async function refreshPreview() {
  if (previewing || document.hidden) return;
  const target = choices.target();
  if (!target) return showPreviewText("Nothing to preview");
  previewing = true;
  try {
    const bytes = await invoke("capture_preview", { target: { kind: target.kind, id: target.id }, maxEdge: PREVIEW_EDGE });
    const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
    preview.src = url;
    preview.hidden = false;
    previewEmpty.hidden = true;
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = url;
  } catch (error) {
    showPreviewText(failureText("No preview", error));
  } finally {
    previewing = false;
  }
}

function followPreview() {
  clearInterval(previewTimer);
  previewTimer = null;
  const idle = recording === "idle";
  if (idle && !document.hidden) {
    refreshPreview();
    previewTimer = setInterval(refreshPreview, PREVIEW_EVERY_MS);
  }
}

async function start() {
  const target = choices.target();
  if (!target) return;
  if (choices.mode === "area") return openAreaPicker(target, "record", say);
  busy = true;
  showButton();
  try {
    const state = await startRecording(target, choices.recordingOptions(), say);
    if (state) showRecording(state);
  } finally {
    busy = false;
    showButton();
  }
}

async function stop() {
  busy = true;
  showButton();
  try {
    await stopRecording(say);
  } finally {
    busy = false;
    showButton();
  }
}

function showRecording(state) {
  recording = state?.state ?? "idle";
  if (recording === "idle" && status.textContent === "Recording…") say("");
  showButton();
  followPreview();
}

recordButton.addEventListener("click", () =>
  recording === "recording" || recording === "paused" ? stop() : start().catch((e) => say(errorText(e), true)),
);
listen("recording://state", showRecording);
document.addEventListener("visibilitychange", followPreview);

showWindow();
choices.ready.then(() => {
  showButton();
  followPreview();
});
invoke("recording_status").then(showRecording, () => {});
