import { PREFS_KEY } from "./capture-choices.js";
import {
  captureName,
  errorText,
  failureText,
  formatElapsed,
  invoke,
  invokeRaw,
  isCancelledStart,
  listen,
  oneRunAtATime,
  openCapture,
  rememberCapture,
  showWindow,
} from "./shell.js";

// A recording of the camera alone. The native side counts down and keeps the recording's state; the picture
// is recorded here, from the camera this page shows, and written into the captures folder piece by piece.
const video = document.getElementById("video");
const missing = document.getElementById("missing");
const time = document.getElementById("time");
const cameraSelect = document.getElementById("camera");
const recordButton = document.getElementById("record");
const status = document.getElementById("status");
const PIECE_MS = 1000;

let cameras = [];
let stream = null;
let recorder = null;
let busy = false;
let clock = null;

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

// Without a picture the view says why in words, never a black box.
function showMissing(text) {
  video.hidden = true;
  video.srcObject = null;
  missing.hidden = false;
  missing.textContent = text;
}

function showButton() {
  const active = recorder !== null;
  recordButton.textContent = active ? "Stop Recording" : busy ? "Starting…" : "Start Recording";
  recordButton.classList.toggle("danger", active);
  recordButton.classList.toggle("primary", !active);
  recordButton.disabled = (busy && !active) || (!active && !stream);
  cameraSelect.disabled = active || busy || cameras.length === 0;
}

function stopCamera() {
  if (!stream) return;
  for (const track of stream.getTracks()) track.stop();
  stream = null;
}

// The web view names its cameras itself; the one chosen from the system's list is found by its name.
async function browserDeviceFor(camera) {
  const devices = await navigator.mediaDevices.enumerateDevices().catch(() => []);
  const inputs = devices.filter((d) => d.kind === "videoinput");
  return inputs.find((d) => d.label && camera && d.label === camera.name)?.deviceId ?? null;
}

async function openCamera() {
  stopCamera();
  const camera = cameras.find((c) => c.id === cameraSelect.value) ?? null;
  if (!camera) {
    showMissing("No camera is connected. Connect one to record it.");
    showButton();
    return;
  }
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    showMissing(`${camera.name} cannot be shown in this window.`);
    showButton();
    return;
  }
  try {
    const deviceId = await browserDeviceFor(camera);
    stream = await navigator.mediaDevices.getUserMedia({
      video: deviceId ? { deviceId: { exact: deviceId } } : true,
      audio: false,
    });
    video.srcObject = stream;
    video.hidden = false;
    missing.hidden = true;
  } catch (error) {
    const denied = error && error.name === "NotAllowedError";
    showMissing(
      denied
        ? `Kestrovia may not use ${camera.name}. Allow the camera in Permissions, then come back to this window.`
        : `${camera.name} could not be opened: ${errorText(error).replace(/\.$/, "")}. ` +
          "Close any program that uses it, or choose another camera.",
    );
  }
  showButton();
}

async function storedCameraId() {
  const answer = await invoke("store_get", { keys: [PREFS_KEY] }).catch(() => null);
  const prefs = answer && answer[PREFS_KEY] && typeof answer[PREFS_KEY] === "object" ? answer[PREFS_KEY] : {};
  return prefs.camera && typeof prefs.camera.deviceId === "string" ? prefs.camera.deviceId : null;
}

// The camera chosen here is the one the capture choices offer next time; the other choices stay as stored.
async function keepCameraChoice(deviceId) {
  try {
    const answer = await invoke("store_get", { keys: [PREFS_KEY] });
    const prefs = answer && answer[PREFS_KEY] && typeof answer[PREFS_KEY] === "object" ? answer[PREFS_KEY] : {};
    const camera = prefs.camera && typeof prefs.camera === "object" ? prefs.camera : { on: false };
    const value = { ...prefs, camera: { ...camera, deviceId } };
    await invokeRaw("store_set", new TextEncoder().encode(JSON.stringify({ [PREFS_KEY]: value })));
  } catch (error) {
    say(`The camera choice could not be saved: ${errorText(error)}`, true);
  }
}

async function loadCameras() {
  let answer;
  try {
    answer = await invoke("capture_devices");
  } catch (error) {
    showMissing(failureText("The cameras could not be listed", error));
    return;
  }
  cameras = Array.isArray(answer?.cameras) ? answer.cameras : [];
  const keep = cameraSelect.value || (await storedCameraId());
  cameraSelect.replaceChildren(
    ...cameras.map((c) => Object.assign(document.createElement("option"), { value: c.id, textContent: c.name })),
  );
  if (cameras.length === 0) {
    cameraSelect.append(Object.assign(document.createElement("option"), { value: "", textContent: "No camera" }));
  } else if (cameras.some((c) => c.id === keep)) {
    cameraSelect.value = keep;
  }
  await openCamera();
}

// ---- recording: pieces go to the captures folder as they come, so a long take never sits in memory ----

function recorderType() {
  for (const type of ["video/mp4", "video/webm;codecs=vp8", "video/webm"]) {
    if (window.MediaRecorder && MediaRecorder.isTypeSupported(type)) return type;
  }
  return "";
}

function writer(name) {
  let chain = Promise.resolve();
  let written = false;
  let failure = null;
  const write = (bytes, mode) =>
    invokeRaw("media_write", bytes, { "x-name": name, "x-mode": mode }).catch((error) => {
      failure = failure ?? error;
    });
  return {
    add(blob) {
      chain = chain.then(async () => {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        if (bytes.length === 0) return;
        await write(bytes, written ? "append" : "create");
        written = true;
      });
    },
    async finish() {
      await chain;
      if (!written) throw new Error("the camera gave no picture to record");
      await write(new Uint8Array(0), "commit");
      if (failure) throw failure;
    },
  };
}

function startClock() {
  const began = Date.now();
  time.hidden = false;
  time.textContent = formatElapsed(0);
  clock = setInterval(() => (time.textContent = formatElapsed(Date.now() - began)), 500);
}

function stopClock() {
  clearInterval(clock);
  clock = null;
  time.hidden = true;
}

let take = null;

async function start() {
  if (!stream || busy || recorder) return;
  busy = true;
  showButton();
  const id = captureName("Camera");
  say("Recording starts after the countdown. Press Escape to cancel.");
  try {
    await invoke("recording_start", { request: { id, target: { kind: "camera", id: 0 } } });
  } catch (error) {
    busy = false;
    showButton();
    if (isCancelledStart(error)) say("The recording was cancelled.");
    else say(failureText("The recording did not start", error), true);
    return;
  }
  const type = recorderType();
  const extension = type.startsWith("video/mp4") ? "mp4" : "webm";
  take = { name: `${id}.${extension}`, out: writer(`${id}.${extension}`) };
  try {
    recorder = new MediaRecorder(stream, type ? { mimeType: type } : {});
  } catch (error) {
    busy = false;
    say(failureText("The camera could not be recorded", error), true);
    await invoke("recording_stop").catch(() => {});
    showButton();
    return;
  }
  const out = take.out;
  recorder.addEventListener("dataavailable", (event) => out.add(event.data));
  recorder.start(PIECE_MS);
  busy = false;
  startClock();
  say("Recording…");
  showButton();
}

async function stop() {
  if (!recorder || busy) return;
  busy = true;
  const current = recorder;
  const ended = new Promise((resolve) => current.addEventListener("stop", resolve, { once: true }));
  current.stop();
  await ended;
  recorder = null;
  stopClock();
  showButton();
  say("Saving the recording…");
  const { name, out } = take;
  take = null;
  let saved = true;
  try {
    await out.finish();
  } catch (error) {
    saved = false;
    say(failureText("The recording could not be saved", error), true);
  }
  // The recording ends natively whatever became of the file.
  await invoke("recording_stop").catch((error) => console.warn("the recording did not end:", errorText(error)));
  busy = false;
  showButton();
  if (!saved) return;
  say(`Saved ${name}.`);
  rememberCapture(name, "recording");
  openCapture(name).catch((error) => say(failureText(`${name} could not be opened`, error), true));
}

// Without a picture, the cameras are looked for again when the window comes forward (back from Permissions)
// and when the system reports a camera connected or removed; one look at a time, and never while a camera
// shows or records.
const lookAgain = oneRunAtATime(async () => {
  if (stream || recorder || busy) return;
  await loadCameras();
});

recordButton.addEventListener("click", () => (recorder ? stop() : start()));
cameraSelect.addEventListener("change", () => {
  keepCameraChoice(cameraSelect.value || null);
  openCamera();
});
// A stop asked for elsewhere (the menu-bar item, the shortcut) comes here, where the picture is recorded.
listen("recording://stop-requested", () => stop());
window.addEventListener("pagehide", stopCamera);
window.addEventListener("focus", () => lookAgain());
navigator.mediaDevices?.addEventListener?.("devicechange", () => lookAgain());

showButton();
showWindow();
lookAgain();
