import { storedRecordingOptions } from "./capture-choices.js";
import {
  closeWindow,
  errorText,
  innerEdgeBoxes,
  invoke,
  isCancelledStart,
  listen,
  query,
  reportDrawn,
  showWindow,
} from "./shell.js";

// The outline lies over the screen, lets every click through, and draws a frame just outside the edges of
// one window while that window is in front; it goes once the window is gone or its recording has ended.
// Opened with "start" it also starts that window's recording, for a picker that has to be gone before the
// countdown takes Escape.
const params = query();
const targetText = params.get("target");
const targetId = targetText ? Number(targetText) : NaN;
const origin = { x: Number(params.get("x")) || 0, y: Number(params.get("y")) || 0 };
const startId = params.get("start");
const frame = document.getElementById("frame");
// The frame's width: it lies wholly outside the window, so it is never part of the window's own picture.
const EDGE = 3;

let finished = false;

function place(rect) {
  if (!rect) {
    frame.hidden = true;
  } else {
    frame.hidden = false;
    frame.style.left = `${rect.x - origin.x - EDGE}px`;
    frame.style.top = `${rect.y - origin.y - EDGE}px`;
    frame.style.width = `${rect.width + 2 * EDGE}px`;
    frame.style.height = `${rect.height + 2 * EDGE}px`;
  }
  reportDrawn(innerEdgeBoxes(frame, EDGE));
}

async function finish() {
  if (finished) return;
  finished = true;
  place(null);
  await invoke("outline_watch_stop").catch(() => {});
  closeWindow();
}

listen("outline://frame", (report) => {
  if (finished || !report || typeof report !== "object") return;
  if (report.gone) return finish();
  // Covered by another window, the frame would lie over that one: it waits until the window is in front.
  place(report.frontmost && report.frame ? report.frame : null);
});
listen("recording://state", (status) => {
  const state = status && status.state;
  if (state === "stopping" || state === "idle") finish();
});
window.addEventListener("pagehide", () => invoke("outline_watch_stop").catch(() => {}));

async function start() {
  const options = await storedRecordingOptions();
  const includeOwnWindows = params.get("own") === "1";
  try {
    await invoke("recording_start", {
      request: { id: startId, target: { kind: "window", id: targetId, includeOwnWindows }, ...options },
    });
  } catch (error) {
    // Called off during its countdown, or refused: nothing is recorded, so nothing is to be outlined.
    if (!isCancelledStart(error)) console.error("the recording did not start:", errorText(error));
    finish();
  }
}

reportDrawn([]);
if (Number.isInteger(targetId) && targetId >= 0) {
  invoke("outline_watch_start", { targetId }).catch((error) => {
    console.error("the window cannot be followed:", errorText(error));
    finish();
  });
  if (startId) start();
}
// Without a window to follow it draws nothing and lets every click through until it is closed.
showWindow();
