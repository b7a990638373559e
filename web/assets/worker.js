import { storedRecordingOptions } from "./capture-choices.js";
import {
  captureName,
  closeWindow,
  errorText,
  invoke,
  isCancelledStart,
  openCapture,
  openWindow,
  query,
  rememberCapture,
} from "./shell.js";

// The hidden window a global shortcut opens with "action={id}": it carries out the capture and closes, so
// the next press of a shortcut finds no worker busy. It is never shown.
const action = query().get("action");

// The display under the pointer, else the first one.
async function pointerDisplay() {
  const targets = await invoke("capture_targets");
  const displays = targets.filter((t) => t.kind === "display");
  const id = await invoke("capture_pointer_display").catch(() => null);
  return displays.find((d) => d.id === id) ?? displays[0] ?? null;
}

async function screenshot(target) {
  const saved = await invoke("capture_screenshot", {
    target: { kind: target.kind, id: target.id },
    name: captureName("Screenshot", "png"),
  });
  rememberCapture(saved.name, "screenshot");
  await openCapture(saved.name);
}

async function captureScreen() {
  const display = await pointerDisplay();
  if (!display) throw new Error("no display to capture");
  await screenshot(display);
}

// The area is dragged out in the area picker on the pointer's display, which takes the picture itself.
async function captureArea(flow) {
  const display = await pointerDisplay();
  if (!display) throw new Error("no display to pick an area on");
  const f = display.frame;
  await openWindow("region", `x=${f.x}&y=${f.y}&w=${f.width}&h=${f.height}&display=${display.id}&flow=${flow}&focus=1`);
}

// The window in front of every other of another application.
async function captureWindow() {
  const targets = await invoke("capture_targets");
  const front = targets.find((t) => t.kind === "window" && t.onScreen);
  if (!front) throw new Error("no window to capture");
  await screenshot(front);
}

// The start waits for its countdown, which Escape or the same shortcut cancels: the worker does not wait
// with it.
async function startRecording() {
  const display = await pointerDisplay();
  if (!display) throw new Error("no display to record");
  const options = await storedRecordingOptions();
  invoke("recording_start", {
    request: { id: captureName("Recording"), target: { kind: "display", id: display.id }, ...options },
  }).catch((error) => {
    // Called off during its countdown: what the person wanted, not a failure.
    if (!isCancelledStart(error)) console.error("the recording did not start:", errorText(error));
  });
}

const actions = {
  screen: captureScreen,
  area: () => captureArea("screenshot"),
  window: captureWindow,
  all: () => openWindow("home"),
  record: startRecording,
};

async function run() {
  const work = actions[action];
  try {
    if (work) await work();
    else if (action) console.error(`the shortcut ${action} has nothing for the worker to do`);
  } catch (error) {
    console.error(`the shortcut ${action} failed:`, errorText(error));
  } finally {
    closeWindow();
  }
}

run();
