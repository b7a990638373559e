import { errorText, formatElapsed, invoke, isVideo, mediaUrl, query, rememberCapture, showWindow, videoUrl } from "./shell.js";

// The studio's view of one finished capture: a picture shown, a video played from the captures folder.
const title = document.getElementById("title");
const details = document.getElementById("details");
const viewer = document.getElementById("viewer");

function message(text) {
  const p = document.createElement("p");
  p.className = "muted";
  p.textContent = text;
  viewer.replaceChildren(p);
}

function show(name) {
  title.textContent = name;
  document.title = `${name} — Kestrovia`;
  if (isVideo(name)) {
    const video = document.createElement("video");
    video.controls = true;
    video.preload = "metadata";
    video.src = videoUrl(name);
    video.addEventListener("loadedmetadata", () => {
      details.textContent = `${video.videoWidth} × ${video.videoHeight} · ${formatElapsed(video.duration * 1000)}`;
    });
    video.addEventListener("error", () => message(`${name} cannot be played.`));
    viewer.replaceChildren(video);
  } else {
    const img = new Image();
    img.alt = name;
    img.src = mediaUrl(name);
    img.addEventListener("load", () => (details.textContent = `${img.naturalWidth} × ${img.naturalHeight}`));
    img.addEventListener("error", () => message(`${name} cannot be shown.`));
    viewer.replaceChildren(img);
  }
}

// Opened to stop a recording that no other window drives.
async function stopRecording() {
  message("Saving the recording…");
  try {
    const result = await invoke("recording_stop");
    rememberCapture(result.name, "recording");
    show(result.name);
  } catch (error) {
    message(`The recording could not be saved: ${errorText(error)}`);
  }
}

const params = query();
const name = params.get("name");
if (params.get("stopRecording") === "1") stopRecording();
else if (name) show(name);
else message("Take a screenshot or a recording to see it here.");

showWindow();
