import {
  errorText,
  formatElapsed,
  invoke,
  isVideo,
  mediaUrl,
  query,
  rememberCapture,
  shell,
  showWindow,
  videoUrl,
} from "./shell.js";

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

// ---- the library: every capture of the captures folder, opened, exported and trashed from here ----

const library = document.getElementById("library");
const libraryEmpty = document.getElementById("library-empty");
const status = document.getElementById("library-status");
const actions = document.getElementById("capture-actions");
let current = null;
let entriesByName = new Map();
let selectSerial = 0;

// The editing and publishing modules beside the viewer follow the selection through these window events.
async function announceSelection(captureName) {
  const serial = ++selectSerial;
  let path = null;
  try {
    path = await invoke("media_locate", { name: captureName });
  } catch {
    path = null;
  }
  if (serial !== selectSerial) return;
  const kind = isVideo(captureName) ? "recording" : "screenshot";
  const item = entriesByName.get(captureName) ?? { name: captureName };
  window.dispatchEvent(new CustomEvent("studio:select", { detail: { name: captureName, kind, path, item } }));
}

function announceDeselect() {
  ++selectSerial;
  window.dispatchEvent(new CustomEvent("studio:deselect"));
}

function say(text) {
  status.textContent = text;
}

function select(captureName) {
  current = captureName;
  actions.hidden = false;
  show(captureName);
  announceSelection(captureName);
}

async function refreshLibrary() {
  let entries = [];
  try {
    entries = await invoke("media_list");
  } catch (error) {
    say(`The library could not be read: ${errorText(error)}`);
  }
  entries.sort((a, b) => b.modifiedMs - a.modifiedMs);
  entriesByName = new Map(entries.map((entry) => [entry.name, entry]));
  library.replaceChildren(
    ...entries.map((entry) => {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      const thumb = document.createElement("span");
      thumb.className = "thumb";
      if (isVideo(entry.name)) {
        thumb.textContent = "▶";
      } else {
        const img = new Image();
        img.alt = "";
        img.loading = "lazy";
        img.src = mediaUrl(entry.name);
        thumb.append(img);
      }
      const caption = document.createElement("span");
      caption.className = "caption";
      caption.textContent = entry.name;
      button.append(thumb, caption);
      button.addEventListener("click", () => select(entry.name));
      item.append(button);
      return item;
    }),
  );
  libraryEmpty.hidden = entries.length > 0;
}

function exportCurrent() {
  return invoke("media_export", {
    name: current,
    fileName: current,
    announce: isVideo(current) ? "recording" : "screenshot",
  });
}

// The export folder is gone or cannot be written: the person says where to save instead, and that folder is
// the export folder from then on.
async function exportElsewhere(missing) {
  const path = await shell("dialog.open", {
    directory: true,
    title: `The export folder ${missing} does not exist. Choose where to save`,
  });
  if (typeof path !== "string") return null;
  await invoke("export_folder_use", { path });
  return exportCurrent();
}

document.getElementById("export").addEventListener("click", async () => {
  if (!current) return;
  try {
    say(`Exported to ${await exportCurrent()}`);
  } catch (error) {
    if (error?.kind !== "folder") {
      say(`The capture could not be exported: ${errorText(error)}. Try again, or choose another export folder.`);
      return;
    }
    try {
      const path = await exportElsewhere(errorText(error));
      say(path ? `Exported to ${path}` : `The export folder ${errorText(error)} does not exist; nothing was exported.`);
    } catch (again) {
      say(`The capture could not be exported: ${errorText(again)}. Choose another folder.`);
    }
  }
});

document.getElementById("reveal").addEventListener("click", async () => {
  if (!current) return;
  try {
    if (!(await invoke("media_reveal", { name: current }))) say(`${current} is no longer there.`);
  } catch (error) {
    say(errorText(error));
  }
});

document.getElementById("trash").addEventListener("click", async () => {
  if (!current) return;
  const trashed = current;
  try {
    await invoke("media_trash", { names: [trashed] });
    current = null;
    actions.hidden = true;
    title.textContent = "Kestrovia";
    message(`${trashed} was moved to the Trash.`);
    announceDeselect();
  } catch (error) {
    say(errorText(error));
  }
  refreshLibrary();
});

// A file from outside the library is copied into it under a capture name of its own.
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
      say(`${record.name} could not be added: ${errorText(error)}`);
    }
  }
  await refreshLibrary();
  if (last) select(last);
}

document.getElementById("open-file").addEventListener("click", async () => {
  try {
    importFiles(await invoke("file_pick", { kind: "media", multiple: true }));
  } catch (error) {
    say(errorText(error));
  }
});

const params = query();
const name = params.get("name");
if (params.get("stopRecording") === "1") stopRecording();
else if (name) select(name);
else message("Take a screenshot or a recording to see it here.");
// Files opened with the application while the studio is already up bring it forward without a reload.
function takeOpened() {
  invoke("file_take_opened").then((records) => records.length && importFiles(records), (error) => say(errorText(error)));
}
if (params.get("opened") === "1") takeOpened();
window.addEventListener("focus", takeOpened);
refreshLibrary();

showWindow();
