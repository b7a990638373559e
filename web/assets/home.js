import { mountCaptureChoices, openAreaPicker, startRecording, stopRecording } from "./capture-choices.js";
import {
  captureName,
  failureText,
  invoke,
  isVideo,
  libraryCaptures,
  listen,
  mediaUrl,
  openCapture,
  openWindow,
  showWindow,
} from "./shell.js";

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
    say(`Saved ${saved.name} (${saved.width} × ${saved.height}).`);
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

// The newest captures of the captures folder, whichever window or shortcut made them.
async function renderRecents() {
  let list;
  try {
    list = await libraryCaptures(12);
  } catch (error) {
    say(failureText("The captures folder could not be listed", error), true);
    return;
  }
  const items = list.map((item) => {
    const entry = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.title = item.name;
    const thumb = document.createElement("span");
    thumb.className = "thumb";
    if (isVideo(item.name)) {
      thumb.textContent = "▶";
    } else {
      const img = document.createElement("img");
      img.alt = "";
      img.loading = "lazy";
      img.src = mediaUrl(item.name);
      // A file that is no picture after all keeps its place in the list, without a broken image.
      img.addEventListener("error", () => thumb.replaceChildren("▣"));
      thumb.append(img);
    }
    const caption = document.createElement("span");
    caption.className = "caption";
    caption.textContent = item.name;
    button.append(thumb, caption);
    button.addEventListener("click", () =>
      openCapture(item.name).catch((e) => say(failureText(`${item.name} could not be opened`, e), true)),
    );
    entry.append(button);
    return entry;
  });
  document.getElementById("recents").replaceChildren(...items);
  document.getElementById("recents-empty").hidden = items.length > 0;
}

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
window.addEventListener("focus", renderRecents);

renderRecents();
showWindow();
choices.ready.then(showButtons);
invoke("recording_status").then(showRecording, () => {});
