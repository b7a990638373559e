import { openOutline } from "./capture-choices.js";
import {
  captureName,
  errorText,
  followDrawn,
  innerEdgeBoxes,
  invoke,
  openCapture,
  query,
  rememberCapture,
  showWindow,
} from "./shell.js";

// The window picker lies over one display: the window under the pointer is framed, a click captures it (a
// screenshot, or a recording of it), Escape calls the picking off. Every display has a picker of its own;
// whichever is used closes them all.
const params = query();
const capture = params.get("capture") === "recording" ? "recording" : "screenshot";
const includeOwnWindows = params.get("includeOwnWindows") === "true";
const origin = { x: Number(params.get("x")) || 0, y: Number(params.get("y")) || 0 };
const hint = document.getElementById("hint");
const frame = document.getElementById("frame");
const nameLabel = document.getElementById("name");
const EDGE = 4;

let pointer = null;
let asking = false;
let shown = null;
let done = false;

function say(text) {
  hint.textContent = text;
}

function globalPoint(event) {
  return { x: origin.x + event.clientX, y: origin.y + event.clientY };
}

function hitTest(point) {
  return invoke("window_picker_hit_test", { point, includeOwnWindows });
}

function describe(target) {
  if (target.appName && target.title) return `${target.appName} — ${target.title}`;
  return target.appName || target.title || "Untitled window";
}

function frameTarget(target) {
  shown = target;
  if (!target) {
    frame.hidden = true;
    return;
  }
  const f = target.frame;
  frame.hidden = false;
  frame.style.left = `${f.x - origin.x}px`;
  frame.style.top = `${f.y - origin.y}px`;
  frame.style.width = `${f.width}px`;
  frame.style.height = `${f.height}px`;
  nameLabel.textContent = describe(target);
}

// One question at a time: the pointer may move on meanwhile, and only where it is now matters.
async function follow() {
  if (asking || !pointer || done) return;
  asking = true;
  const point = pointer;
  try {
    const target = await hitTest(point);
    if (!done) frameTarget(target ?? null);
  } catch (error) {
    if (!done) say(`The windows could not be read: ${errorText(error)}`);
  } finally {
    asking = false;
  }
  if (pointer !== point) follow();
}

function closeAll() {
  return invoke("picker_close_all").catch((error) => console.error("the window pickers did not close:", error));
}

// The picker draws nothing more once a window is chosen: it must not stand in front of what is captured.
function hide() {
  document.body.style.visibility = "hidden";
}

async function pick(point) {
  let target;
  try {
    target = await hitTest(point);
  } catch (error) {
    say(`The windows could not be read: ${errorText(error)}`);
    return;
  }
  if (!target) {
    frameTarget(null);
    say("There is no window to capture there. Click a window, or press Escape to cancel.");
    return;
  }
  done = true;
  hide();
  const ref = { kind: "window", id: target.id, includeOwnWindows };
  if (capture === "recording") {
    // The countdown needs the keyboard (Escape calls it off) and the pickers hold it: they go first, and the
    // outline around the window starts the recording and follows it.
    try {
      await openOutline(target.id, { start: captureName("Recording"), includeOwnWindows });
    } catch (error) {
      console.error("the recording could not start:", errorText(error));
    }
    closeAll();
    return;
  }
  try {
    const saved = await invoke("capture_screenshot", { target: ref, name: captureName("Screenshot", "png") });
    rememberCapture(saved.name, "screenshot");
    await openCapture(saved.name);
  } catch (error) {
    done = false;
    document.body.style.visibility = "visible";
    say(`The screenshot failed: ${errorText(error)}`);
    return;
  }
  closeAll();
}

window.addEventListener("mousemove", (event) => {
  pointer = globalPoint(event);
  follow();
});
window.addEventListener("mousedown", (event) => {
  if (event.button !== 0 || done) return;
  event.preventDefault();
  pick(globalPoint(event));
});
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") closeAll();
});

// Without a compositing manager only these parts of the window reach the screen: the hint and the frame's
// four edges (the window beneath shows through the frame, and takes no click of it: the picker does).
followDrawn(() =>
  document.body.style.visibility === "hidden" ? [] : [hint, nameLabel, ...innerEdgeBoxes(frame, EDGE)],
);
if (capture === "recording") say("Click the window to record. Press Escape to cancel.");
showWindow();
