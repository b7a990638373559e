// The edited recording's picture at one moment, as a PNG: the studio's Save Current Frame and the assistants'
// still frames. The frame is read from a video element of the page's own, drawn by the compositor at the
// recording's own size, and saved to the export folder with the "frame" notice.
import { invoke, invokeRaw, videoUrl } from "./shell.js";
import { createCompositor, pointerTrack } from "./compositor.js";

const SEEK_WAIT_MS = 20000;

function stem(name) {
  return name.replace(/\.[^.]+$/, "");
}

// The recording's pointer track (moves and clicks), or null without a telemetry file.
export async function trackOf(name) {
  for (const file of [`${stem(name)}.telemetry.json`, `${name}.telemetry.json`]) {
    try {
      const bytes = await invoke("media_read", { name: file });
      if (!bytes || bytes.byteLength === 0) continue;
      const track = pointerTrack(new TextDecoder().decode(bytes));
      if (track) return track;
    } catch (error) {
      console.warn(`${file} could not be read:`, error);
    }
  }
  return null;
}

// A video of the recording showing the frame at atMs, once it is there to draw.
function frameAt(name, atMs) {
  return new Promise((resolve, reject) => {
    const video = document.createElement("video");
    video.muted = true;
    // Read as the application's own, so its pixels can be drawn and saved.
    video.crossOrigin = "anonymous";
    video.preload = "auto";
    const timer = setTimeout(() => done(new Error("the recording's frame could not be read")), SEEK_WAIT_MS);
    const done = (error) => {
      clearTimeout(timer);
      if (error) {
        video.removeAttribute("src");
        video.load();
        reject(error);
      } else resolve(video);
    };
    video.addEventListener("error", () => done(new Error("the recording could not be read")), { once: true });
    video.addEventListener(
      "loadeddata",
      () => {
        const seconds = Math.min(atMs / 1000, Math.max(0, video.duration - 0.001));
        // This engine's player may tell the picture's size only after the first frame is there.
        const sized = () => (video.videoWidth > 0 ? done(null) : video.addEventListener("resize", sized, { once: true }));
        video.addEventListener("seeked", sized, { once: true });
        video.currentTime = seconds;
      },
      { once: true },
    );
    video.src = videoUrl(name);
  });
}

// The PNG's bytes of the edited frame at atMs (the recording's ms).
export async function stillPng(name, doc, atMs, track = undefined) {
  const [video, pointer] = await Promise.all([frameAt(name, atMs), track === undefined ? trackOf(name) : track]);
  try {
    const canvas = document.createElement("canvas");
    const compositor = createCompositor(canvas);
    if (!compositor) throw new Error("this computer cannot draw the edited picture (no WebGL2)");
    let L = compositor.draw(video, doc, pointer, atMs);
    // Pictures (the backdrop, placed pictures, a logo) load once; the frame is drawn again when they are there.
    const { failed } = await compositor.ready(L);
    if (L.backdrop.kind === "image" && failed.includes(L.backdrop.file)) throw new Error("the backdrop picture could not be read");
    L = compositor.draw(video, doc, pointer, atMs);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    if (!blob) throw new Error("the frame could not be made into a PNG");
    return { bytes: new Uint8Array(await blob.arrayBuffer()), width: L.width, height: L.height };
  } finally {
    video.removeAttribute("src");
    video.load();
  }
}

// Saves the still to the export folder with the "frame" notice; answers {path, bytes, width, height}.
export async function saveStill(name, doc, atMs, track = undefined) {
  const { bytes, width, height } = await stillPng(name, doc, atMs, track);
  const path = await invokeRaw("download_save", bytes, {
    "x-filename": encodeURIComponent(`${stem(name)}-frame-${Math.round(atMs)}ms.png`),
    "x-announce": "frame",
  });
  return { path, bytes: bytes.byteLength, width, height };
}
