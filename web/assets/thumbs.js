import { errorText, invoke, invokeRaw, isVideo, mediaUrl, videoUrl } from "./shell.js";

// Thumbnails of captures: drawn by a page once (a frame of a recording, a screenshot scaled down), kept by the
// application in its thumbnail folder, and loaded from there after that. The studio's library and home's
// Recent Captures show the same ones.

const THUMB_WIDTH = 320;
const THUMB_HEIGHT = 200;
const THUMBS_KEY = "kestrovia.studio.thumbs";

// The thumbnail folder, learnt from the application's answer to a write, and the capture version each kept
// thumbnail was drawn from (a capture replaced under the same name needs a new one).
function thumbRecords() {
  try {
    const records = JSON.parse(localStorage.getItem(THUMBS_KEY) ?? "{}");
    return records && typeof records === "object" ? records : {};
  } catch {
    return {};
  }
}

function keepThumbRecords(records) {
  try {
    localStorage.setItem(THUMBS_KEY, JSON.stringify(records));
  } catch (error) {
    console.warn("thumbnail records not kept:", error);
  }
}

function thumbName(name) {
  const thumb = `${name}.jpg`;
  return thumb.length <= 200 ? thumb : null;
}

// A file of the application's folders that the pages may read (a kept thumbnail, a subject mask).
export function assetUrl(path) {
  return "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}

export function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.addEventListener("load", () => resolve(img));
    img.addEventListener("error", () => reject(new Error(`${url} could not be loaded`)));
    img.src = url;
  });
}

export function canvasBytes(canvas, type, quality) {
  return new Promise((resolve, reject) => {
    try {
      canvas.toBlob(
        (blob) =>
          blob
            ? blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject)
            : reject(new Error("the picture could not be encoded")),
        type,
        quality,
      );
    } catch (error) {
      reject(error);
    }
  });
}

// One frame from early in a recording (not its very first, which is often a black fade-in).
function videoFrame(name) {
  return new Promise((resolve, reject) => {
    const video = document.createElement("video");
    video.muted = true;
    video.preload = "auto";
    video.crossOrigin = "anonymous";
    let done = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (ok) resolve(video);
      else {
        video.removeAttribute("src");
        video.load();
        reject(new Error(`no frame of ${name}`));
      }
    };
    const timer = setTimeout(() => finish(false), 30000);
    video.addEventListener("loadeddata", () => {
      const target = Number.isFinite(video.duration) && video.duration > 0 ? Math.min(1, video.duration / 10) : 0;
      if (target < 0.05) finish(true);
      else video.currentTime = target;
    });
    video.addEventListener("seeked", () => finish(true));
    video.addEventListener("error", () => finish(false));
    video.src = videoUrl(name);
  });
}

function drawThumb(source, width, height) {
  const scale = Math.min(THUMB_WIDTH / width, THUMB_HEIGHT / height, 1);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const context = canvas.getContext("2d");
  // A thumbnail keeps no transparency: a picture's clear parts show as the usual light checks, not as black.
  for (let y = 0; y < canvas.height; y += 8) {
    for (let x = 0; x < canvas.width; x += 8) {
      context.fillStyle = (x + y) % 16 ? "#d8d8dc" : "#f2f2f4";
      context.fillRect(x, y, 8, 8);
    }
  }
  context.drawImage(source, 0, 0, canvas.width, canvas.height);
  return canvas;
}

async function renderThumb(entry) {
  let canvas;
  if (isVideo(entry.name)) {
    const video = await videoFrame(entry.name);
    try {
      canvas = drawThumb(video, video.videoWidth, video.videoHeight);
    } finally {
      video.removeAttribute("src");
      video.load();
    }
  } else {
    const img = await loadImage(mediaUrl(entry.name));
    canvas = drawThumb(img, img.naturalWidth, img.naturalHeight);
  }
  const bytes = await canvasBytes(canvas, "image/jpeg", 0.82);
  const path = await invokeRaw("thumb_write", bytes, { "x-name": thumbName(entry.name) });
  const records = thumbRecords();
  records.folder = String(path).slice(0, String(path).lastIndexOf("/"));
  records.made = { ...(records.made ?? {}), [entry.name]: entry.modifiedMs };
  keepThumbRecords(records);
  return path;
}

// The kept thumbnail of these captures that were drawn from their present version, as name -> address.
async function keptThumbs(entries) {
  const missing = new Set(await invoke("thumb_missing", { names: entries.map((entry) => thumbName(entry.name)) }));
  const records = thumbRecords();
  const made = records.made ?? {};
  const kept = new Map();
  for (const entry of entries) {
    if (!missing.has(thumbName(entry.name)) && records.folder && made[entry.name] === entry.modifiedMs) {
      kept.set(entry.name, assetUrl(`${records.folder}/${thumbName(entry.name)}`));
    }
  }
  return kept;
}

// Thumbnails are drawn one at a time, newest capture first, so that a large library never loads a dozen videos
// at once; where the web view shares locks between its pages, one at a time across the windows too, and a
// thumbnail that another window drew meanwhile is taken as it is.
let drawing = Promise.resolve();
// Captures that could not be drawn, with the version tried: the next listing does not try them again.
const failed = new Map();

function oneDrawAtATime(job) {
  const run = () => (navigator.locks?.request ? navigator.locks.request("kestrovia-thumbnail", job) : job());
  const result = drawing.then(run);
  drawing = result.catch(() => {});
  return result;
}

// Shows the thumbnail of each listed capture: `show(name, url)` once it is known, straight away for a kept one,
// after drawing it for the others while `wanted(entry)` (the capture is still listed) holds.
export async function fillThumbs(entries, { show, wanted }) {
  const named = entries.filter((entry) => thumbName(entry.name));
  if (!named.length) return;
  let kept;
  try {
    kept = await keptThumbs(named);
  } catch (error) {
    console.warn("thumbnails unavailable:", errorText(error));
    return;
  }
  for (const entry of named) {
    if (kept.has(entry.name)) {
      show(entry.name, kept.get(entry.name));
      continue;
    }
    if (failed.get(entry.name) === entry.modifiedMs) continue;
    oneDrawAtATime(async () => {
      if (!wanted(entry)) return;
      try {
        const now = (await keptThumbs([entry])).get(entry.name);
        show(entry.name, now ?? assetUrl(await renderThumb(entry)));
      } catch (error) {
        // The card keeps its icon: a capture that cannot be drawn (damaged, or not a picture) still opens.
        failed.set(entry.name, entry.modifiedMs);
        console.warn(`no thumbnail for ${entry.name}:`, errorText(error));
      }
    });
  }
}

// Captures the library has known by name: shown with a thumbnail, listed to an assistant or made for one. One
// of them that is gone from the captures folder without Kestrovia removing it was moved or deleted outside it.
const KNOWN_KEY = "kestrovia.library.known";
const KNOWN_MAX = 2000;

function knownNames() {
  try {
    const names = JSON.parse(localStorage.getItem(KNOWN_KEY) ?? "[]");
    return Array.isArray(names) ? names.filter((name) => typeof name === "string") : [];
  } catch {
    return [];
  }
}

function keepKnownNames(names) {
  try {
    localStorage.setItem(KNOWN_KEY, JSON.stringify(names.slice(-KNOWN_MAX)));
  } catch (error) {
    console.warn("known captures not kept:", error);
  }
}

export function noteCaptures(names) {
  const known = knownNames();
  const fresh = names.filter((name) => typeof name === "string" && !known.includes(name));
  if (fresh.length) keepKnownNames([...known, ...fresh]);
}

export function knownCaptures() {
  return new Set([...knownNames(), ...Object.keys(thumbRecords().made ?? {})]);
}

// A capture that was removed or renamed leaves its thumbnail behind no longer.
export function forgetThumb(name) {
  const thumb = thumbName(name);
  if (thumb) invoke("thumb_delete", { names: [thumb] }).catch(() => {});
  const records = thumbRecords();
  if (records.made) delete records.made[name];
  keepThumbRecords(records);
  const known = knownNames();
  if (known.includes(name)) keepKnownNames(known.filter((other) => other !== name));
  failed.delete(name);
}

// A capture's card in a list: its thumbnail (an icon until the picture is known), its name and, when given,
// a line of details under it; a click calls `open`.
export function captureCard(entry, open, details = null) {
  const item = document.createElement("li");
  const button = document.createElement("button");
  button.type = "button";
  button.dataset.name = entry.name;
  // The name the capture was given, where it has one; its file name otherwise.
  const shown = entry.shown || entry.name;
  button.title = shown;
  const thumb = document.createElement("span");
  thumb.className = "thumb";
  thumb.textContent = isVideo(entry.name) ? "▶" : "▣";
  const caption = document.createElement("span");
  caption.className = "caption";
  caption.textContent = shown;
  if (details) {
    const when = document.createElement("small");
    when.textContent = details;
    caption.append(when);
  }
  button.append(thumb, caption);
  button.addEventListener("click", open);
  item.append(button);
  return item;
}

// Puts the thumbnail at `url` into the card of `name` in `list`, once the picture has loaded.
export function showThumbIn(list, name, url) {
  const thumb = list.querySelector(`button[data-name="${CSS.escape(name)}"] .thumb`);
  if (!thumb) return;
  const img = new Image();
  img.alt = "";
  img.addEventListener("load", () => thumb.replaceChildren(img), { once: true });
  img.src = url;
}
