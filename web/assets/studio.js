import {
  chooseExportFolder,
  errorText,
  failureText,
  formatElapsed,
  invoke,
  invokeRaw,
  isVideo,
  libraryCaptures,
  listen,
  mediaUrl,
  nameCapture,
  oneRunAtATime,
  query,
  rememberCapture,
  showWindow,
  STUDIO_CHANNEL,
  videoUrl,
} from "./shell.js";
import { assetUrl, canvasBytes, captureCard, fillThumbs, forgetThumb, loadImage, showThumbIn } from "./thumbs.js";
import "./studio-edit.js";
import "./studio-panels.js";
import "./studio-voice.js";
import "./studio-captions.js";
import "./studio-publish.js";
import "./studio-picture.js";
import "./studio-stage.js";
import "./picture-status.js";

// The studio: one finished capture in the viewer, the library of the captures folder beside it, and what can be
// done with the capture shown.
const title = document.getElementById("title");
const details = document.getElementById("details");
const viewer = document.getElementById("viewer");
const library = document.getElementById("library");
const libraryEmpty = document.getElementById("library-empty");
const status = document.getElementById("library-status");
const actions = document.getElementById("capture-actions");
const cutoutButton = document.getElementById("cutout");
const renameForm = document.getElementById("rename-form");
const renameInput = document.getElementById("rename-input");
const renameExtension = document.getElementById("rename-extension");

// The capture shown, and the library as last listed (name -> entry).
let current = null;
let entriesByName = new Map();
let selectSerial = 0;

// One line of news: a later message replaces an earlier one, so an old failure never outlives a success.
function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

function message(text) {
  const p = document.createElement("p");
  p.textContent = text;
  viewer.replaceChildren(p);
}

function kindOf(name) {
  return isVideo(name) ? "recording" : "screenshot";
}

function splitName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
}

function formatBytes(bytes) {
  if (!(bytes >= 0)) return "";
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function formatDate(ms) {
  if (!(ms > 0)) return "";
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// What the header says about the capture shown: what the file is, then what its picture or video is once known.
// What the viewer measured of the capture shown (its size in pixels, a video's length): a new listing of the
// library updates the bytes and the date beside it and keeps it.
let measured = { name: null, text: "" };

function describe(name, text) {
  if (text !== undefined) measured = { name, text };
  const entry = entriesByName.get(name);
  const parts = [
    measured.name === name ? measured.text : "",
    entry ? formatBytes(entry.bytes) : "",
    entry ? formatDate(entry.modifiedMs) : "",
  ];
  details.textContent = parts.filter(Boolean).join(" · ");
}

// The name a capture shows: the one it was given, else its file name.
function shownOf(name) {
  return entriesByName.get(name)?.shown || name;
}

function showTitle(name) {
  title.textContent = shownOf(name);
  document.title = `${shownOf(name)} — Kestrovia`;
}

// ---- the viewer ----

function show(name) {
  showTitle(name);
  describe(name, "");
  // A picture or video that arrives after another capture was chosen says nothing about the one now shown.
  const still = () => current === name && viewer.contains(element);
  let element;
  if (isVideo(name)) {
    const video = document.createElement("video");
    element = video;
    video.controls = true;
    // Loaded, not just described: the stage draws the first frame before anything plays.
    video.preload = "auto";
    // The stage draws its frames (studio-stage.js): read as the application's own.
    video.crossOrigin = "anonymous";
    video.src = videoUrl(name);
    // The size may come after the rest of the metadata; until it does, only the length is told.
    const told = () => {
      if (!still()) return;
      const size = video.videoWidth > 0 ? `${video.videoWidth} × ${video.videoHeight}` : "";
      const length = Number.isFinite(video.duration) ? formatElapsed(video.duration * 1000) : "";
      describe(name, [size, length].filter(Boolean).join(" · "));
    };
    video.addEventListener("loadedmetadata", told);
    video.addEventListener("resize", told);
    video.addEventListener("error", () => {
      if (still()) message(`${name} cannot be played. It may be damaged, or still being written; try again later.`);
    });
  } else {
    const img = new Image();
    element = img;
    img.alt = name;
    img.decoding = "async";
    img.src = mediaUrl(name);
    img.addEventListener("load", () => still() && describe(name, `${img.naturalWidth} × ${img.naturalHeight}`));
    img.addEventListener("error", () => {
      if (still()) message(`${name} cannot be shown. It is not a picture Kestrovia can read.`);
    });
  }
  // A video that is let go stops loading and playing at once rather than when it is collected.
  for (const previous of viewer.querySelectorAll("video")) {
    previous.pause();
    previous.removeAttribute("src");
    previous.load();
  }
  viewer.replaceChildren(element);
}

// ---- the selection, and the events the editing and publishing sections follow ----

async function announceSelection(captureName) {
  const serial = ++selectSerial;
  let path = null;
  try {
    path = await invoke("media_locate", { name: captureName });
  } catch {
    path = null;
  }
  if (serial !== selectSerial) return;
  const item = entriesByName.get(captureName) ?? { name: captureName };
  window.dispatchEvent(
    new CustomEvent("studio:select", { detail: { name: captureName, kind: kindOf(captureName), path, item } }),
  );
}

function markSelected() {
  for (const button of library.querySelectorAll("button[data-name]")) {
    if (button.dataset.name === current) button.setAttribute("aria-current", "true");
    else button.removeAttribute("aria-current");
  }
}

function select(captureName) {
  current = captureName;
  actions.hidden = false;
  cutoutButton.hidden = !/\.(png|jpe?g)$/i.test(captureName);
  closeRename();
  show(captureName);
  markSelected();
  announceSelection(captureName);
}

function deselect(text) {
  current = null;
  ++selectSerial;
  actions.hidden = true;
  closeRename();
  title.textContent = "Kestrovia";
  document.title = "Kestrovia";
  details.textContent = "";
  message(text);
  markSelected();
  window.dispatchEvent(new CustomEvent("studio:deselect"));
}

// ---- the library ----

let listedSignature = null;

function card(entry) {
  const details = [formatBytes(entry.bytes), formatDate(entry.modifiedMs)].filter(Boolean).join(" · ");
  return captureCard(entry, () => select(entry.name), details);
}

async function listLibrary() {
  let entries;
  try {
    entries = await libraryCaptures(Infinity);
  } catch (error) {
    say(failureText("The library could not be read", error), true);
    return;
  }
  const signature = JSON.stringify(entries.map((e) => [e.name, e.shown, e.bytes, e.modifiedMs]));
  entriesByName = new Map(entries.map((entry) => [entry.name, entry]));
  if (signature === listedSignature) return;
  listedSignature = signature;
  // The list is rebuilt only when the folder changed, and the card that had the keyboard keeps it.
  const focused = document.activeElement?.closest?.("#library button[data-name]")?.dataset.name;
  library.replaceChildren(...entries.map(card));
  libraryEmpty.hidden = entries.length > 0;
  if (focused) library.querySelector(`button[data-name="${CSS.escape(focused)}"]`)?.focus();
  markSelected();
  if (current && !entriesByName.has(current)) {
    deselect(`${current} is no longer in the library: it was moved, renamed or deleted outside Kestrovia.`);
  } else if (current) {
    describe(current);
    showTitle(current);
  }
  fillThumbs(entries, { show: (name, url) => showThumbIn(library, name, url), wanted: (entry) => entriesByName.has(entry.name) });
}

// Calls that come while a listing runs are answered by one more listing after it, so no change is missed.
const refreshLibrary = oneRunAtATime(listLibrary);

// ---- actions on the capture shown ----

function exportCurrent(name) {
  return invoke("media_export", { name, fileName: name, announce: kindOf(name) });
}

// The export folder is gone or cannot be written: the capture goes where the person chooses instead.
async function exportElsewhere(name, missing) {
  return (await chooseExportFolder(missing)) === null ? null : exportCurrent(name);
}

document.getElementById("export").addEventListener("click", async () => {
  const name = current;
  if (!name) return;
  try {
    say(`Exported to ${await exportCurrent(name)}`);
  } catch (error) {
    if (error?.kind !== "folder") {
      say(failureText(`${name} could not be exported`, error) + " Try again, or choose another export folder.", true);
      return;
    }
    try {
      const path = await exportElsewhere(name, errorText(error));
      if (path) say(`Exported to ${path}`);
      else say(`Nothing was exported: the export folder ${errorText(error)} is missing. Export again to choose a folder.`, true);
    } catch (again) {
      say(failureText(`${name} could not be exported`, again) + " Choose another folder.", true);
    }
  }
});

document.getElementById("reveal").addEventListener("click", async () => {
  const name = current;
  if (!name) return;
  try {
    if (!(await invoke("media_reveal", { name }))) {
      say(`${name} is no longer in the captures folder: it was moved or deleted.`, true);
      refreshLibrary();
    }
  } catch (error) {
    say(failureText(`${name} could not be shown in its folder`, error) + ". Open the captures folder from Settings.", true);
  }
});

document.getElementById("trash").addEventListener("click", async () => {
  const name = current;
  if (!name) return;
  try {
    await invoke("media_trash", { names: [name] });
    deselect(`${name} was moved to the Trash.`);
    say(`${name} was moved to the Trash. Restore it from the Trash if you need it again.`);
    forgetThumb(name);
  } catch (error) {
    say(failureText(`${name} could not be moved to the Trash`, error) + ". Check that the file is not read-only.", true);
  }
  refreshLibrary();
});

function freeName(stem, extension) {
  for (let n = 1; ; n += 1) {
    const candidate = `${n === 1 ? stem : `${stem}-${n}`}${extension}`;
    if (!entriesByName.has(candidate)) return candidate;
  }
}

// Rename gives the capture the name the library, Recents and the title show; its file, and with it its edits,
// keep their place.
const NAME_MAX = 120;

function openRename() {
  if (!current) return;
  const given = entriesByName.get(current)?.shown;
  renameInput.value = given && given !== current ? given : splitName(current)[0];
  renameExtension.textContent = "";
  renameForm.hidden = false;
  renameInput.focus();
  renameInput.select();
}

function closeRename() {
  renameForm.hidden = true;
}

document.getElementById("rename").addEventListener("click", openRename);
document.getElementById("rename-cancel").addEventListener("click", closeRename);
renameInput.addEventListener("keydown", (event) => {
  if (event.key === "Escape") closeRename();
});

renameForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = current;
  if (!name) return;
  const before = shownOf(name);
  const wanted = renameInput.value.trim();
  if (!wanted || [...wanted].length > NAME_MAX) {
    say(`A name is 1 to ${NAME_MAX} characters, and not only spaces. Choose another name.`, true);
    return;
  }
  if (wanted === before) {
    closeRename();
    return;
  }
  let kept;
  try {
    kept = await nameCapture(name, wanted);
  } catch (error) {
    say(failureText(`${before} could not be renamed`, error) + ". Try again.", true);
    return;
  }
  closeRename();
  await refreshLibrary();
  if (current === name) showTitle(name);
  say(`${before} is now ${kept ?? wanted}.`);
});

document.getElementById("duplicate").addEventListener("click", async () => {
  const from = current;
  if (!from) return;
  const [stem, extension] = splitName(from);
  const to = freeName(`${stem.slice(0, 180)}-copy`, extension);
  try {
    await invoke("media_copy", { from, to });
    await refreshLibrary();
    select(to);
    say(`${from} was duplicated as ${to}.`);
  } catch (error) {
    say(failureText(`${from} could not be duplicated`, error) + ". Check the free space of the captures folder.", true);
  }
});

document.getElementById("share").addEventListener("click", async (event) => {
  const name = current;
  if (!name) return;
  const box = event.currentTarget.getBoundingClientRect();
  try {
    await invoke("share_media", {
      name,
      fileName: name,
      anchor: [box.left, box.top, box.width, box.height].map((n) => Math.round(n)).join(","),
    });
  } catch (error) {
    say(failureText(`${name} could not be shared`, error) + ". Try again, or export it and share the file.", true);
  }
});

document.getElementById("copy").addEventListener("click", async () => {
  const name = current;
  if (!name) return;
  try {
    await invoke(isVideo(name) ? "clipboard_copy_media" : "clipboard_copy_picture", { name, fileName: name });
    say(`${name} is on the clipboard.`);
  } catch (error) {
    say(failureText(`${name} could not be copied`, error) + ". Try again in a moment.", true);
  }
});

// ---- cutting the subject out of a picture: a new PNG beside it, transparent where the background was ----

async function cutOut(name) {
  const maskPath = await invoke("subject_mask", { file: name });
  if (maskPath === null) return null;
  const [picture, mask] = await Promise.all([loadImage(mediaUrl(name)), loadImage(assetUrl(maskPath))]);
  const canvas = document.createElement("canvas");
  canvas.width = picture.naturalWidth;
  canvas.height = picture.naturalHeight;
  const context = canvas.getContext("2d");
  context.drawImage(picture, 0, 0);
  // The mask's alpha is the subject: the picture keeps its pixels where the mask is opaque.
  context.globalCompositeOperation = "destination-in";
  context.drawImage(mask, 0, 0, canvas.width, canvas.height);
  const bytes = await canvasBytes(canvas, "image/png");
  const [stem] = splitName(name);
  // Publishing the written file replaces whatever has its name: the name is checked free in the folder itself,
  // not only in the list, which may be a moment old.
  let to = freeName(`${stem.slice(0, 180)}-subject`, ".png");
  for (let n = 2; (await invoke("media_stat", { name: to })) !== null; n += 1) {
    to = freeName(`${stem.slice(0, 180)}-subject-${n}`, ".png");
  }
  await invokeRaw("media_write", bytes, { "x-name": to, "x-mode": "create" });
  await invokeRaw("media_write", new Uint8Array(0), { "x-name": to, "x-mode": "commit" });
  return to;
}

cutoutButton.addEventListener("click", async () => {
  const name = current;
  if (!name) return;
  cutoutButton.disabled = true;
  say(`Finding the subject of ${name}…`);
  try {
    const made = await cutOut(name);
    if (made === null) {
      say(
        `No subject was found in ${name}: nothing in it stands out from its background. ` +
          "Try a picture with one clear subject in front of a plainer background.",
        true,
      );
    } else {
      await refreshLibrary();
      select(made);
      say(`The subject of ${name} was cut out into ${made}.`);
    }
  } catch (error) {
    say(failureText(`The subject of ${name} could not be cut out`, error), true);
  } finally {
    cutoutButton.disabled = false;
  }
});

// ---- files from elsewhere, copied into the library under a capture name of their own ----

function importName(fileName) {
  const dot = fileName.lastIndexOf(".");
  const extension = dot > 0 ? fileName.slice(dot + 1).toLowerCase().replace(/[^a-z0-9]/g, "") : "";
  const stem = (dot > 0 ? fileName.slice(0, dot) : fileName).replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^[.-]+/, "");
  return `${(stem || "imported").slice(0, 120)}-${Date.now()}${extension ? "." + extension : ""}`;
}

async function importFiles(records) {
  let last = null;
  for (const record of records) {
    const captureName = importName(record.name);
    try {
      await invoke("file_import", { token: record.token, name: captureName });
      last = captureName;
    } catch (error) {
      say(failureText(`${record.name} could not be added to the library`, error) + ". Check that the file is still there.", true);
    }
  }
  await refreshLibrary();
  if (last) select(last);
}

document.getElementById("open-file").addEventListener("click", async () => {
  try {
    importFiles(await invoke("file_pick", { kind: "media", multiple: true }));
  } catch (error) {
    say(failureText("The file could not be opened", error), true);
  }
});

// Opened to stop a recording that no other window drives.
async function stopRecording() {
  message("Saving the recording…");
  try {
    const result = await invoke("recording_stop");
    rememberCapture(result.name, "recording");
    await refreshLibrary();
    select(result.name);
  } catch (error) {
    message(failureText("The recording could not be saved", error));
  }
}

const params = query();
const name = params.get("name");
if (params.get("stopRecording") === "1") stopRecording();
else if (name) select(name);
else message("Choose a capture in the library, or take a screenshot or a recording to see it here.");

// Files opened with the application while the studio is already up bring it forward without a reload.
function takeOpened() {
  invoke("file_take_opened").then(
    (records) => records.length && importFiles(records),
    (error) => say(failureText("The opened files could not be taken", error), true),
  );
}
if (params.get("opened") === "1") takeOpened();

// The library follows the captures folder: files added, changed or removed outside the application show on
// the next look, when the window comes forward, when a capture or a folder move ends, and every few seconds
// while the window is on screen.
window.addEventListener("focus", () => {
  takeOpened();
  refreshLibrary();
});
document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && refreshLibrary());
listen("recording://state", () => refreshLibrary());
listen("scroll://ended", () => refreshLibrary());
listen("media://move-progress", () => refreshLibrary());
listen("names://changed", () => refreshLibrary());

// Another window asks for a capture while the studio is open (an opened capture, a new one, an assistant's
// open_item): the studio shows it at once, listed or not yet.
const requests = new BroadcastChannel(STUDIO_CHANNEL);
requests.addEventListener("message", async (event) => {
  const wanted = event.data?.show;
  if (typeof wanted !== "string" || !wanted || wanted === current) return;
  await refreshLibrary();
  select(wanted);
});
setInterval(() => document.visibilityState === "visible" && refreshLibrary(), 3000);

refreshLibrary();
showWindow();
