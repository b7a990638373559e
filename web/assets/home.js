import { mountCaptureChoices, openAreaPicker, startRecording, stopRecording } from "./capture-choices.js";
import {
  captureName,
  failureText,
  invoke,
  libraryCaptures,
  listen,
  oneRunAtATime,
  openCapture,
  openWindow,
  showWindow,
} from "./shell.js";
import { captureCard, fillThumbs, showThumbIn } from "./thumbs.js";

const status = document.getElementById("status");
const captureButton = document.getElementById("capture");
const scrollingButton = document.getElementById("scrolling");

let recording = "idle";
let busy = false;

// One line of news: a later message always replaces an earlier one, so an old failure never outlives a success.
function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

const choices = mountCaptureChoices(document.getElementById("choices"), {
  onChange: showButtons,
  onMessage: say,
});

function showButtons() {
  const active = recording === "recording" || recording === "paused";
  if (active) captureButton.textContent = "Stop Recording";
  else if (recording === "saving") captureButton.textContent = "Saving…";
  else captureButton.textContent = choices.kind === "recording" ? "Start Recording" : "Take Screenshot";
  captureButton.classList.toggle("danger", active);
  captureButton.classList.toggle("primary", !active);
  captureButton.disabled = busy || recording === "saving" || (!active && !choices.target());
  scrollingButton.disabled = choices.mode === "area" || !choices.target();
}

async function takeScreenshot() {
  if (choices.mode === "area") return openAreaPicker(choices.target(), "screenshot", say);
  const target = choices.target();
  if (!target) return;
  busy = true;
  showButtons();
  say("Taking a screenshot…");
  try {
    const saved = await invoke("capture_screenshot", {
      target: { kind: target.kind, id: target.id },
      name: captureName("Screenshot", "png"),
    });
    if (saved.warning) say(`Saved ${saved.name}. ${saved.warning}`, true);
    else say(`Saved ${saved.name} (${saved.width} × ${saved.height}).`);
    renderRecents();
    await openCapture(saved.name);
  } catch (error) {
    say(failureText("The screenshot failed", error), true);
  } finally {
    busy = false;
    showButtons();
  }
}

async function record() {
  const target = choices.target();
  if (!target) return;
  if (choices.mode === "area") return openAreaPicker(target, "record", say);
  busy = true;
  showButtons();
  try {
    const state = await startRecording(target, choices.recordingOptions(), say);
    if (state) showRecording(state);
  } finally {
    busy = false;
    showButtons();
  }
}

async function stop() {
  busy = true;
  showButtons();
  try {
    await stopRecording(say);
    renderRecents();
  } finally {
    busy = false;
    showButtons();
  }
}

function capture() {
  if (recording === "recording" || recording === "paused") return stop();
  return choices.kind === "recording" ? record() : takeScreenshot();
}

function showRecording(state) {
  recording = state?.state ?? "idle";
  if (recording === "idle") {
    if (status.textContent === "Recording…") say("");
    renderRecents();
  }
  showButtons();
}

async function openScrolling() {
  const target = choices.target();
  if (!target) return;
  try {
    await openWindow("scroll", `kind=${target.kind}&id=${target.id}`);
  } catch (error) {
    say(failureText("The scrolling capture could not start", error), true);
  }
}

async function openTeleprompter() {
  try {
    await invoke("teleprompter_open");
  } catch (error) {
    say(failureText("The teleprompter could not open", error), true);
  }
}

// ---- recent captures: the newest of the captures folder, whichever window or shortcut made them ----

// Settings keeps the chosen captures folder under this key when it switches the folder.
const FOLDER_KEY = "kestrovia_capture_folder";
const recents = document.getElementById("recents");
const recentsEmpty = document.getElementById("recents-empty");
// The captures shown (name -> entry), and what they were listed as, so an unchanged folder redraws nothing.
let shown = new Map();
let shownSignature = null;

function recentCard(item) {
  return captureCard(item, () =>
    openCapture(item.name).catch((e) => say(failureText(`${item.name} could not be opened`, e), true)),
  );
}

// The library's newest captures: those of the folder in use, and those still in the folder used before a switch
// until they are moved or forgotten, as the studio lists them.
async function listRecents() {
  let list;
  try {
    list = await libraryCaptures(12);
  } catch (error) {
    say(failureText("The captures folder could not be listed", error), true);
    return;
  }
  const signature = JSON.stringify(list.map((item) => [item.name, item.shown, item.bytes, item.modifiedMs]));
  shown = new Map(list.map((item) => [item.name, item]));
  if (signature === shownSignature) return;
  shownSignature = signature;
  recents.replaceChildren(...list.map(recentCard));
  recentsEmpty.hidden = list.length > 0;
  fillThumbs(list, {
    show: (name, url) => showThumbIn(recents, name, url),
    wanted: (item) => shown.get(item.name)?.modifiedMs === item.modifiedMs,
  });
}

const renderRecents = oneRunAtATime(listRecents);

captureButton.addEventListener("click", capture);
scrollingButton.addEventListener("click", openScrolling);
document.getElementById("teleprompter").addEventListener("click", openTeleprompter);
// A recording of the camera alone is set up and run in a window of its own.
document.getElementById("camera-only").addEventListener("click", () =>
  openWindow("camera").catch((error) => say(failureText("The camera window could not open", error), true)),
);
document.getElementById("open-settings").addEventListener("click", () => openWindow("settings"));
document.getElementById("open-permissions").addEventListener("click", () => openWindow("permissions"));

listen("recording://state", showRecording);
// The list follows the captures folder: a switch in Settings, a move into it, a capture saved by another
// window or a shortcut, and files changed outside the application while the window is on screen.
listen("store://changed", (changes) => {
  if (changes && typeof changes === "object" && FOLDER_KEY in changes) renderRecents();
});
listen("media://move-progress", () => renderRecents());
listen("names://changed", () => renderRecents());
listen("scroll://ended", () => renderRecents());
window.addEventListener("focus", () => renderRecents());
document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && renderRecents());
setInterval(() => document.visibilityState === "visible" && renderRecents(), 3000);

renderRecents();
showWindow();
choices.ready.then(showButtons);
invoke("recording_status").then(showRecording, () => {});
