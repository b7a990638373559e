import {
  captureName,
  closeWindow,
  edgeBoxes,
  errorText,
  followDrawn,
  invoke,
  openCapture,
  query,
  rememberCapture,
  showWindow,
} from "./shell.js";
import { storedRecordingOptions } from "./capture-choices.js";

// The area picker lies over one display: the area dragged out in it is that display's region, which is
// then captured as a screenshot or recorded.
const params = query();
const displayId = Number(params.get("display"));
const flow = params.get("flow") === "record" ? "record" : "screenshot";
const selection = document.getElementById("selection");
const hint = document.getElementById("hint");

let start = null;
let area = null;

function place(a) {
  selection.hidden = false;
  selection.style.left = `${a.x}px`;
  selection.style.top = `${a.y}px`;
  selection.style.width = `${a.width}px`;
  selection.style.height = `${a.height}px`;
}

function areaBetween(a, b) {
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(a.x - b.x),
    height: Math.abs(a.y - b.y),
  };
}

async function finish(region) {
  document.body.style.visibility = "hidden";
  try {
    const target = { kind: "display", id: displayId, region };
    if (flow === "screenshot") {
      const saved = await invoke("capture_screenshot", { target, name: captureName("Screenshot", "png") });
      rememberCapture(saved.name, "screenshot");
      await openCapture(saved.name);
    } else {
      // The area is recorded with the sound and pointer choices the home window stored. The start waits for
      // its countdown; the picker goes at once, and the start's answer with it.
      const options = await storedRecordingOptions();
      invoke("recording_start", { request: { id: captureName("Recording"), target, ...options } }).catch(() => {});
    }
  } catch (error) {
    document.body.style.visibility = "visible";
    hint.textContent = `The capture failed: ${errorText(error)}`;
    return;
  }
  closeWindow();
}

window.addEventListener("mousedown", (event) => {
  if (event.button !== 0) return;
  start = { x: event.clientX, y: event.clientY };
  area = null;
});
window.addEventListener("mousemove", (event) => {
  if (!start) return;
  area = areaBetween(start, { x: event.clientX, y: event.clientY });
  place(area);
});
window.addEventListener("mouseup", () => {
  const chosen = area;
  start = null;
  if (chosen && chosen.width >= 4 && chosen.height >= 4) finish(chosen);
});
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") closeWindow();
});

followDrawn(() => (document.body.style.visibility === "hidden" ? [] : [hint, ...(selection.hidden ? [] : edgeBoxes(selection))]));
if (!Number.isFinite(displayId)) hint.textContent = "No display was given to pick an area on.";
showWindow();
