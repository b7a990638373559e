import { closeWindow, discBoxes, followDrawn, invoke, invokeRaw, listen, shell, showWindow } from "./shell.js";

// The camera bubble: the live camera picture in a small floating window. It shows while the application
// wants it and closes itself once it is no longer wanted and no recording holds its camera.
const video = document.getElementById("camera");
let stream = null;
let recording = false;
let wanted = false;

async function startCamera() {
  if (stream) return;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
    video.srcObject = stream;
  } catch (error) {
    console.warn("bubble: the camera could not be opened:", error);
  }
}

function stopCamera() {
  if (!stream) return;
  for (const track of stream.getTracks()) track.stop();
  stream = null;
  video.srcObject = null;
}

function follow() {
  if (wanted) {
    startCamera();
    return;
  }
  if (recording) return;
  stopCamera();
  closeWindow();
}

// Its place, 400 ms after the last move, for the next time it opens.
let moveTimer = null;
window.addEventListener("pointerup", () => {
  clearTimeout(moveTimer);
  moveTimer = setTimeout(async () => {
    try {
      const [at, scale] = await Promise.all([shell("window.outer_position"), shell("window.scale_factor")]);
      const place = { x: at.x / scale, y: at.y / scale };
      if (!Number.isFinite(place.x) || !Number.isFinite(place.y)) return;
      await invokeRaw("store_set", new TextEncoder().encode(JSON.stringify({ kestrovia_camera_bubble: place })));
    } catch (error) {
      console.warn("bubble: its place was not kept:", error);
    }
  }, 400);
});

listen("bubble://wanted", (value) => {
  wanted = value === true;
  follow();
});
listen("recording://state", (status) => {
  recording = Boolean(status && status.state && status.state !== "idle");
  follow();
});

invoke("bubble_wanted")
  .then((value) => {
    wanted = value === true;
    follow();
  })
  .catch((error) => console.warn("bubble: could not ask whether it is wanted:", error));
followDrawn(() => (document.body.classList.contains("square") ? [video] : discBoxes(video)));
showWindow();
