import {
  captureName,
  errorText,
  invoke,
  isVideo,
  listen,
  mediaUrl,
  openCapture,
  openWindow,
  recentCaptures,
  rememberCapture,
  showWindow,
} from "./shell.js";

const status = document.getElementById("status");
const targetSelect = document.getElementById("target");
const targetLabel = document.getElementById("target-label");
const screenshotButton = document.getElementById("screenshot");
const recordButton = document.getElementById("record");
const sourceButtons = [...document.querySelectorAll("[data-source]")];

let source = "display";
let targets = [];
let recording = "idle";

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

function displays() {
  return targets.filter((t) => t.kind === "display");
}

function describe(target) {
  if (target.kind === "display") {
    return `${target.title || "Display " + target.id} (${Math.round(target.frame.width)} × ${Math.round(target.frame.height)})`;
  }
  return target.appName ? `${target.appName} — ${target.title || "Untitled"}` : target.title || "Untitled window";
}

function fillTargets() {
  const kind = source === "window" ? "window" : "display";
  const list = targets.filter((t) => t.kind === kind && (kind === "display" || t.onScreen));
  targetLabel.textContent = kind === "window" ? "Window" : "Display";
  targetSelect.replaceChildren(
    ...list.map((t) => {
      const option = document.createElement("option");
      option.value = String(t.id);
      option.textContent = describe(t);
      return option;
    }),
  );
  const none = list.length === 0;
  targetSelect.disabled = none;
  screenshotButton.disabled = none && recording === "idle";
  if (none) say(kind === "window" ? "No windows to capture." : "No displays found.");
}

async function loadTargets() {
  try {
    targets = await invoke("capture_targets");
    fillTargets();
  } catch (error) {
    say(`The screens could not be listed: ${errorText(error)}`, true);
  }
}

function chosenTarget() {
  const id = Number(targetSelect.value);
  return targets.find((t) => t.id === id && t.kind === (source === "window" ? "window" : "display"));
}

// The area is picked on the display in a window of its own, which then takes the screenshot or starts the
// recording itself.
async function pickArea(flow) {
  const display = chosenTarget();
  if (!display) return;
  const f = display.frame;
  const query = `x=${f.x}&y=${f.y}&w=${f.width}&h=${f.height}&display=${display.id}&flow=${flow}`;
  try {
    await openWindow("region", query);
  } catch (error) {
    say(`The area picker could not open: ${errorText(error)}`, true);
  }
}

async function takeScreenshot() {
  if (source === "area") return pickArea("screenshot");
  const target = chosenTarget();
  if (!target) return;
  screenshotButton.disabled = true;
  say("Taking a screenshot…");
  try {
    const saved = await invoke("capture_screenshot", {
      target: { kind: target.kind, id: target.id },
      name: captureName("Screenshot", "png"),
    });
    rememberCapture(saved.name, "screenshot");
    renderRecents();
    say(`Saved ${saved.name} (${saved.width} × ${saved.height}).`);
    await openCapture(saved.name);
  } catch (error) {
    say(`The screenshot failed: ${errorText(error)}`, true);
  } finally {
    screenshotButton.disabled = false;
  }
}

async function toggleRecording() {
  if (recording === "recording" || recording === "paused") return stopRecording();
  if (source === "area") return pickArea("record");
  const target = chosenTarget();
  if (!target) return;
  recordButton.disabled = true;
  say("Recording starts after the countdown. Press Escape to cancel.");
  try {
    const state = await invoke("recording_start", {
      request: { id: captureName("Recording"), target: { kind: target.kind, id: target.id } },
    });
    showRecording(state);
    say("Recording…");
  } catch (error) {
    say(`The recording did not start: ${errorText(error)}`, true);
  } finally {
    recordButton.disabled = false;
  }
}

async function stopRecording() {
  recordButton.disabled = true;
  say("Saving the recording…");
  try {
    const result = await invoke("recording_stop");
    rememberCapture(result.name, "recording");
    renderRecents();
    say(`Saved ${result.name}.`);
    await openCapture(result.name);
  } catch (error) {
    say(`The recording could not be saved: ${errorText(error)}`, true);
  } finally {
    recordButton.disabled = false;
  }
}

function showRecording(state) {
  recording = state?.state ?? "idle";
  const active = recording === "recording" || recording === "paused";
  recordButton.textContent = active ? "Stop Recording" : recording === "saving" ? "Saving…" : "Start Recording";
  recordButton.classList.toggle("danger", active);
  recordButton.disabled = recording === "saving";
  if (!active && recording !== "saving" && status.textContent === "Recording…") say("");
}

function renderRecents() {
  const list = recentCaptures();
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
      img.addEventListener("error", () => entry.remove());
      thumb.append(img);
    }
    const caption = document.createElement("span");
    caption.className = "caption";
    caption.textContent = item.name;
    button.append(thumb, caption);
    button.addEventListener("click", () => openCapture(item.name).catch((e) => say(errorText(e), true)));
    entry.append(button);
    return entry;
  });
  document.getElementById("recents").replaceChildren(...items);
  document.getElementById("recents-empty").hidden = items.length > 0;
}

for (const button of sourceButtons) {
  button.addEventListener("click", () => {
    source = button.dataset.source;
    for (const b of sourceButtons) b.setAttribute("aria-pressed", String(b === button));
    say("");
    fillTargets();
  });
}
screenshotButton.addEventListener("click", takeScreenshot);
recordButton.addEventListener("click", toggleRecording);
document.getElementById("open-settings").addEventListener("click", () => openWindow("settings"));
document.getElementById("open-permissions").addEventListener("click", () => openWindow("permissions"));

listen("recording://state", showRecording);
// Another window (the area picker, the recording controls) adds captures to the list.
window.addEventListener("storage", renderRecents);
window.addEventListener("focus", renderRecents);

renderRecents();
showWindow();
loadTargets();
invoke("recording_status").then(showRecording, () => {});
