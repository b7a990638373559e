// The studio's stage: while a recording is in the viewer, its frames are drawn through the compositor as they
// come, so the backdrop, zooms, the pointer and the marks move with the video. Where WebGL2 is missing the plain
// video shows. Save Current Frame saves the edited picture under the playhead.
import { chooseExportFolder, errorText, formatElapsed } from "./shell.js";
import { canvasSize, createCompositor } from "./compositor.js";
import { followFrames } from "./video-frames.js";
import { currentDocument, onDocument } from "./studio-doc.js";
import { saveStill, trackOf } from "./stills.js";

const viewer = document.getElementById("viewer");
const section = document.getElementById("studio-edit");

let doc = null;
let docName = null;
let stage = null; // { video, canvas, compositor, track, name, frames, unfollow, transport }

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
    stage.compositor.draw(stage.video, doc, stage.track, mediaMs, {
      scale: shownScale(),
      // Named only once the video holds the frame, so that a frame drawn before it came is uploaded again.
      frameKey: stage.video.readyState >= 2 ? mediaMs : undefined,
      onImage: (state) => {
        if (state === "failed") saveStatus.textContent = "The backdrop picture could not be read.";
        redraw();
      },
    });
    stage.frames += 1;
    stage.canvas.dataset.frames = String(stage.frames);
    stage.canvas.hidden = false;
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

function detach() {
  if (!stage) return;
  stage.unfollow();
  stage.canvas.remove();
  stage.transport.remove();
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
  canvas.addEventListener("click", transport.toggle);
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
