// The studio's stage: while a recording is in the viewer, its frames are drawn through the compositor as they
// come, so the backdrop, zooms, the pointer and the marks move with the video. Where WebGL2 is missing the plain
// video shows. Save Current Frame saves the edited picture under the playhead. Armed with a kind of mark (the
// Annotate panel's armStage), a drag on the picture draws that mark at the playhead.
import { chooseExportFolder, errorText, formatElapsed } from "./shell.js";
import { canvasSize, createCompositor } from "./compositor.js";
import { apply } from "./edit-model.js";
import { followFrames } from "./video-frames.js";
import { currentDocument, onDocument } from "./studio-doc.js";
import { saveStill, trackOf } from "./stills.js";
import { CLICK_PX, drawnMark, heldToShown, stageToRecording } from "./stage-marks.js";

const viewer = document.getElementById("viewer");
const section = document.getElementById("studio-edit");

let doc = null;
let docName = null;
let stage = null; // { video, canvas, compositor, track, name, frames, unfollow, transport, layout }
let armed = null; // { kind, add(call), ended() } while a kind of mark waits to be drawn
let drag = null; // { pointerId, kind, atMs, from {clientX, clientY}, path, moved, preview } while it is drawn
let swallowClick = false; // the click that ends a drawing does not play or pause
let drawn = null; // the document with the mark just drawn, shown until the kept one comes

const saveButton = document.createElement("button");
saveButton.type = "button";
saveButton.textContent = "Save Current Frame";
saveButton.disabled = true;
const saveStatus = document.createElement("span");
saveStatus.className = "muted";
saveStatus.setAttribute("role", "status");
// Beside Export MP4, in the editing section's first row of tools, so the section keeps its height.
const toolsRow = section?.querySelector(".edit-row.edit-tools");
if (toolsRow) {
  toolsRow.append(saveButton, saveStatus);
} else {
  const saveRow = document.createElement("div");
  saveRow.className = "edit-row edit-tools";
  saveRow.append(saveButton, saveStatus);
  section?.append(saveRow);
}

function nameOfVideo(video) {
  try {
    return decodeURIComponent(new URL(video.src).pathname.slice(1));
  } catch {
    return null;
  }
}

// The stage is drawn at the size it is shown at, not larger: at most the recording's own size.
function shownScale() {
  const { clientWidth, clientHeight } = stage.canvas;
  if (!(clientWidth > 0 && clientHeight > 0)) return 1;
  const out = canvasSize(doc, stage.video.videoWidth, stage.video.videoHeight);
  return Math.min(1, Math.min(clientWidth / out.width, clientHeight / out.height) * (window.devicePixelRatio || 1));
}

function draw(mediaMs) {
  if (!stage || !doc || docName !== stage.name || !(stage.video.videoWidth > 0)) return;
  try {
    // While a mark is drawn, the document with it is shown.
    stage.layout = stage.compositor.draw(stage.video, drag?.preview ?? drawn ?? doc, stage.track, mediaMs, {
      scale: shownScale(),
      // Named only once the video holds the frame, so that a frame drawn before it came is uploaded again.
      frameKey: stage.video.readyState >= 2 ? mediaMs : undefined,
      // A playing frame is drawn once: it need not be uploaded larger than it is drawn.
      reduce: !stage.video.paused,
      onImage: (state) => {
        if (state === "failed") saveStatus.textContent = "The backdrop picture could not be read.";
        redraw();
      },
    });
    stage.frames += 1;
    stage.canvas.dataset.frames = String(stage.frames);
    if (stage.canvas.hidden) {
      stage.canvas.hidden = false;
      // Covered by the stage, the video would still be scaled and painted for every frame it plays, at a cost
      // that halves the frames the stage can draw: it plays on as a speck under the stage.
      stage.video.classList.add("under-stage");
    }
  } catch (error) {
    console.error("the stage could not draw the frame:", error);
  }
}

function redraw() {
  if (stage) draw(stage.video.currentTime * 1000);
}

// The stage covers the video's own picture and its controls, so it carries its own: play and pause, the
// playhead over the whole length, and the time. A click on the picture plays or pauses too.
function transportFor(video) {
  const bar = document.createElement("div");
  bar.className = "stage-transport";
  const play = document.createElement("button");
  play.type = "button";
  const seek = document.createElement("input");
  seek.type = "range";
  seek.min = "0";
  seek.step = "any";
  seek.setAttribute("aria-label", "Playhead");
  const time = document.createElement("span");
  time.className = "stage-time";
  bar.append(play, seek, time);

  const toggle = () => (video.paused || video.ended ? video.play().catch(() => {}) : video.pause());
  const shown = () => {
    const playing = !video.paused && !video.ended;
    play.textContent = playing ? "Pause" : "Play";
    play.setAttribute("aria-label", playing ? "Pause" : "Play");
    const length = Number.isFinite(video.duration) ? video.duration : 0;
    seek.max = String(length);
    if (document.activeElement !== seek) seek.value = String(video.currentTime);
    time.textContent = `${formatElapsed(video.currentTime * 1000)} / ${formatElapsed(length * 1000)}`;
  };
  play.addEventListener("click", toggle);
  seek.addEventListener("input", () => {
    video.currentTime = Number(seek.value);
  });
  const events = ["play", "pause", "ended", "timeupdate", "durationchange", "seeked", "loadedmetadata"];
  for (const name of events) video.addEventListener(name, shown);
  shown();
  return {
    bar,
    toggle,
    remove() {
      for (const name of events) video.removeEventListener(name, shown);
      bar.remove();
    },
  };
}

// ---- marks drawn with the pointer ----

// Arms the stage with a kind of mark: the next drag on the picture draws one, handed to `add` as the
// annotate_recording call; `ended` is told when the stage is no longer armed (a mark drawn, Esc, a press
// elsewhere, the recording gone). False when there is no stage to draw on.
export function armStage(kind, add, ended = () => {}) {
  disarm();
  if (!stage) return false;
  armed = { kind, add, ended };
  stage.canvas.style.cursor = "crosshair";
  return true;
}

export function disarm() {
  const was = armed;
  armed = null;
  if (drag) {
    drag = null;
    redraw();
  }
  if (stage) stage.canvas.style.cursor = "";
  was?.ended();
}

function placeOf(event) {
  const { canvas, layout: L } = stage;
  return stageToRecording(L, canvas, canvas.getBoundingClientRect(), event.clientX, event.clientY);
}

// The document as it would be with the mark drawn so far, for the stage to show while the pointer moves.
function previewOf(current) {
  const call = drawnMark(current, drag.kind, drag.path, drag.atMs, drag.moved);
  if (!call) return null;
  const out = apply(current, call[0], call[1]);
  return out.doc ?? null;
}

function pressed(event) {
  swallowClick = false;
  if (!armed || !stage?.layout || event.button !== 0 || !doc || docName !== stage.name) return;
  // Keeps the keyboard where it was (the panel's kind) and starts no text selection.
  event.preventDefault();
  const place = placeOf(event);
  if (!place.inside) {
    swallowClick = true;
    return disarm();
  }
  stage.video.pause();
  drag = {
    pointerId: event.pointerId,
    kind: armed.kind,
    atMs: Math.round(stage.video.currentTime * 1000),
    from: { clientX: event.clientX, clientY: event.clientY },
    path: [heldToShown(stage.layout, place)],
    moved: false,
    preview: null,
  };
  stage.canvas.setPointerCapture?.(event.pointerId);
}

function moved(event) {
  if (!drag || event.pointerId !== drag.pointerId || !stage?.layout) return;
  const events = event.getCoalescedEvents?.() ?? [];
  for (const e of events.length ? events : [event]) {
    drag.path.push(heldToShown(stage.layout, placeOf(e)));
    if (Math.hypot(e.clientX - drag.from.clientX, e.clientY - drag.from.clientY) >= CLICK_PX) drag.moved = true;
  }
  // Only a pen needs every point; the others, the press and where the pointer is now.
  if (drag.kind !== "pen" && drag.path.length > 2) drag.path.splice(1, drag.path.length - 2);
  drag.preview = doc ? previewOf(doc) : null;
  redraw();
}

function released(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  moved(event);
  const done = drag;
  swallowClick = true;
  const call = doc ? drawnMark(doc, done.kind, done.path, done.atMs, done.moved) : null;
  // A pen's mere click draws nothing: the pen stays in hand.
  if (!call && done.kind === "pen") {
    drag = null;
    redraw();
    return;
  }
  const add = armed?.add;
  drawn = done.preview;
  drag = null;
  disarm();
  Promise.resolve(call && add?.(call)).finally(() => {
    drawn = null;
    redraw();
  });
}

function cancelled(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  drag = null;
  redraw();
}

if (typeof document !== "undefined") {
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && armed) disarm();
  });
  // A press anywhere but on the stage puts the mark away.
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (armed && event.target !== stage?.canvas) disarm();
    },
    true,
  );
}

function detach() {
  if (!stage) return;
  disarm();
  stage.unfollow();
  stage.canvas.remove();
  stage.transport.remove();
  stage.video.classList.remove("under-stage");
  if (stage.video.isConnected) stage.video.controls = true;
  stage = null;
  saveButton.disabled = true;
}

async function attach(video) {
  detach();
  const name = nameOfVideo(video);
  if (!name) return;
  const canvas = document.createElement("canvas");
  canvas.className = "stage";
  canvas.hidden = true;
  const compositor = createCompositor(canvas);
  if (!compositor) return;
  const transport = transportFor(video);
  const state = { video, canvas, compositor, track: null, name, frames: 0, unfollow: () => {}, transport };
  stage = state;
  canvas.addEventListener("click", () => {
    if (swallowClick || armed) {
      swallowClick = false;
      return;
    }
    transport.toggle();
  });
  canvas.addEventListener("pointerdown", pressed);
  canvas.addEventListener("pointermove", moved);
  canvas.addEventListener("pointerup", released);
  canvas.addEventListener("pointercancel", cancelled);
  canvas.addEventListener("mousedown", (event) => {
    if (armed) event.preventDefault();
  });
  video.controls = false;
  viewer.append(canvas, transport.bar);
  saveButton.disabled = false;
  // Followed from the start, so that no frame or event that comes while the pointer track loads is missed.
  const unfollow = followFrames(video, (mediaMs) => {
    if (stage === state) draw(mediaMs);
  });
  // A stage shown larger or smaller is drawn again at its new size.
  const resized = new ResizeObserver(() => {
    if (stage === state && video.paused) redraw();
  });
  resized.observe(canvas);
  state.unfollow = () => {
    unfollow();
    resized.disconnect();
  };
  state.track = await trackOf(name);
  if (stage === state) redraw();
}

onDocument((next, name) => {
  doc = next;
  drawn = null;
  docName = name;
  redraw();
});

new MutationObserver(() => {
  const video = viewer.querySelector(":scope > video");
  if (video && video !== stage?.video) attach(video);
  else if (!video) detach();
}).observe(viewer, { childList: true });

saveButton.addEventListener("click", async () => {
  if (!stage) return;
  const { name, video } = stage;
  const current = currentDocument();
  if (!current || docName !== name) return;
  saveButton.disabled = true;
  saveStatus.textContent = "Saving the frame…";
  const atMs = Math.round(video.currentTime * 1000);
  try {
    let path;
    try {
      path = (await saveStill(name, current, atMs, stage?.track)).path;
    } catch (error) {
      if (error?.kind !== "folder") throw error;
      if ((await chooseExportFolder(errorText(error))) === null) {
        saveStatus.textContent = `The frame was not saved: the export folder ${errorText(error)} is missing.`;
        return;
      }
      path = (await saveStill(name, current, atMs, stage?.track)).path;
    }
    saveStatus.textContent = `Saved to ${path}`;
  } catch (error) {
    saveStatus.textContent = `The frame could not be saved: ${errorText(error)}`;
  } finally {
    saveButton.disabled = !stage;
  }
});
