import { chooseExportFolder, element, errorText, invoke, listen } from "./shell.js";
import { holdOpen, releaseOpen } from "./studio-hold.js";
import { emptyDoc, withMedia } from "./edit-model.js";
import { channel } from "./edit-store.js";
import { commit, currentDocument, hideRecording, keep, onDocument, showRecording } from "./studio-doc.js";
import { ExportStopped, FORMATS, HEIGHTS, askEachTime, exportEdit, keptSpan, setAskEachTime } from "./edit-export.js";

// The studio's editor for a recording: the part to keep (trim) and an MP4 export of that part rendered here and
// encoded by the application, with the voice-over takes laid over it (studio-voice.js records them) and the
// captions of its transcript under the picture (studio-captions.js makes them). What the person did is kept in
// the recording's edit document (studio-doc.js), with the assistants' changes and one undo history for both, so
// it is there again when the recording is opened again.

// Shorter than this the handles would sit on each other.
const MIN_LENGTH = 0.1;

const section = document.getElementById("studio-edit");

// ---- the editor's elements ----

const caption = element("p", { class: "edit-caption", "aria-live": "polite" });
const track = element("div", { class: "edit-track" });
const kept = element("div", { class: "edit-kept" });
const playhead = element("div", { class: "edit-playhead" });
const startHandle = element("div", { class: "edit-handle", role: "slider", "aria-label": "Start of the clip" });
const endHandle = element("div", { class: "edit-handle", role: "slider", "aria-label": "End of the clip" });
const timeline = element("div", { class: "edit-timeline" }, track, kept, playhead, startHandle, endHandle);

const startField = element("input", { type: "number", min: "0", step: "0.1", id: "edit-start" });
const endField = element("input", { type: "number", min: "0", step: "0.1", id: "edit-end" });
const lengthText = element("span", { class: "muted" });
const fields = element(
  "div",
  { class: "edit-row" },
  element("label", {}, "Start ", startField, " s"),
  element("label", {}, "End ", endField, " s"),
  lengthText,
);

const exportButton = element("button", { type: "button", class: "primary" }, "Export MP4");
const exportCancel = element("button", { type: "button", disabled: true }, "Cancel Export");
const exportProgress = element("progress", { max: 1, value: 0, hidden: true });
const exportStatus = element("span", { class: "muted", role: "status" });
const exportRow = element("div", { class: "edit-row edit-tools" }, exportButton, exportCancel, exportProgress, exportStatus);

if (section) {
  section.hidden = true;
  section.append(caption, timeline, fields, exportRow);
}

// ---- the selected recording and its edits ----

let current = null; // { name, video, duration, edits }
let exporting = null; // the running export: { cancelled }

// Whether the studio is exporting: a voice-over waits for it.
export function isExporting() {
  return exporting !== null;
}

// The shown recording's edit exported (MP4 at its own size unless asked otherwise) into the export folder, for
// publishing: answers {saved} or {stopped: reason} as the studio's own export does. `job.cancel` is set to a
// function that stops it.
export function exportForPublishing(name, onProgress, job = {}, { format = "mp4", height = 0 } = {}) {
  if (current?.name !== name) return Promise.resolve({ stopped: "failed" });
  if (exporting) return Promise.resolve({ stopped: "busy" });
  const run = runExport({ format, height, saveAs: false, onProgress });
  const running = exporting;
  job.cancel = () => {
    if (running) running.cancelled = true;
  };
  return run;
}

function emptyEdits() {
  return emptyDoc();
}

function trimOf(state = current) {
  const duration = state.duration || 0;
  const trim = state.edits.trim;
  let start = Math.min(Math.max(0, trim?.start_ms ?? 0) / 1000, duration);
  let end = trim?.end_ms == null ? duration : Math.min(Math.max(0, trim.end_ms / 1000), duration);
  if (end < start) end = start;
  return { start, end };
}

let saving = Promise.resolve();
function keeping(step) {
  saving = step.catch((error) => {
    exportStatus.textContent = `The edits could not be kept: ${errorText(error)}`;
  });
  return saving;
}

// The part kept, as one step the person can undo.
function saveTrim(state = current) {
  if (!state) return saving;
  const trim = state.edits.trim;
  return keeping(commit((doc) => ({ ...doc, trim })));
}

// The document changed, by the person, an assistant, Undo or Redo: the editor shows it.
onDocument((doc, name) => {
  if (!current || !doc || name !== current.name) return;
  current.edits = doc;
  current.lines = captionLines(doc.transcript);
  if (section && !section.hidden) {
    drawTimeline();
    showCaption();
  }
});

// ---- the timeline ----

function seconds(value) {
  return Math.round(value * 10) / 10;
}

function drawTimeline() {
  if (!current) return;
  const { start, end } = trimOf();
  const duration = current.duration || 1;
  const at = (t) => `${(t / duration) * 100}%`;
  startHandle.style.left = at(start);
  endHandle.style.left = at(end);
  kept.style.left = at(start);
  kept.style.width = `${((end - start) / duration) * 100}%`;
  playhead.style.left = at(Math.min(current.video?.currentTime ?? 0, duration));
  if (document.activeElement !== startField) startField.value = seconds(start).toFixed(1);
  if (document.activeElement !== endField) endField.value = seconds(end).toFixed(1);
  startField.max = endField.max = String(current.duration);
  lengthText.textContent = `Clip: ${(end - start).toFixed(1)} s of ${current.duration.toFixed(1)} s`;
  startHandle.setAttribute("aria-valuenow", start.toFixed(1));
  endHandle.setAttribute("aria-valuenow", end.toFixed(1));
}

function setTrim(start, end) {
  const duration = current.duration;
  start = Math.min(Math.max(0, start), duration);
  end = Math.min(Math.max(0, end), duration);
  current.edits.trim = { start_ms: Math.round(start * 1000), end_ms: Math.round(end * 1000) };
  drawTimeline();
}

function timeAt(clientX) {
  const box = track.getBoundingClientRect();
  const fraction = box.width > 0 ? (clientX - box.left) / box.width : 0;
  return Math.min(Math.max(0, fraction), 1) * current.duration;
}

function seek(time) {
  if (current?.video && Number.isFinite(time)) current.video.currentTime = time;
}

// The handle follows the pointer until it is let go, wherever the pointer goes meanwhile.
function dragHandle(handle, which) {
  handle.addEventListener("mousedown", (event) => {
    if (!current || exporting || event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const move = (e) => {
      const { start, end } = trimOf();
      const t = timeAt(e.clientX);
      if (which === "start") setTrim(Math.min(t, end - MIN_LENGTH), end);
      else setTrim(start, Math.max(t, start + MIN_LENGTH));
      // The picture follows the handle: the person sees the frame the clip starts or ends at.
      seek(which === "start" ? trimOf().start : trimOf().end);
    };
    const up = (e) => {
      move(e);
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      saveTrim();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  });
}
dragHandle(startHandle, "start");
dragHandle(endHandle, "end");

// A press on the timeline away from the handles moves the playhead there.
timeline.addEventListener("mousedown", (event) => {
  if (!current || event.target === startHandle || event.target === endHandle) return;
  seek(timeAt(event.clientX));
  drawTimeline();
});

function fieldChanged() {
  if (!current || exporting) return;
  const start = Number(startField.value);
  const end = Number(endField.value);
  if (!Number.isFinite(start) || !Number.isFinite(end) || end - start < MIN_LENGTH - 1e-9) {
    exportStatus.textContent = "The end of the clip must come after its start.";
    drawTimeline();
    return;
  }
  exportStatus.textContent = "";
  setTrim(start, end);
  saveTrim();
}
startField.addEventListener("change", fieldChanged);
endField.addEventListener("change", fieldChanged);

// ---- captions ----

// The recogniser answers one segment a word: they are shown as lines of a few words, each held until the next.
function captionLines(segments) {
  const lines = [];
  let line = null;
  for (const segment of segments ?? []) {
    if (!segment || typeof segment.text !== "string") continue;
    const gap = line ? segment.startMs - line.endMs : Infinity;
    if (!line || gap > 800 || line.words >= 7 || segment.endMs - line.startMs > 4000) {
      line = { startMs: segment.startMs, endMs: segment.endMs, text: segment.text, words: 1 };
      lines.push(line);
    } else {
      line.text += ` ${segment.text}`;
      line.endMs = segment.endMs;
      line.words += 1;
    }
  }
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i + 1].startMs - lines[i].endMs <= 800) lines[i].endMs = lines[i + 1].startMs;
  }
  return lines;
}

function showCaption() {
  if (!current) return;
  const ms = (current.video?.currentTime ?? 0) * 1000;
  const line = current.lines?.find((l) => l.startMs <= ms && ms < l.endMs + 300);
  caption.textContent = line ? line.text : "";
  caption.classList.toggle("showing", Boolean(line));
}

// ---- selection ----

function viewerVideo() {
  return document.querySelector("#viewer video");
}

// The viewer may put its <video> in place just after it announces the selection.
async function findVideo() {
  for (let tries = 0; tries < 30; tries++) {
    const video = viewerVideo();
    if (video) return video;
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
  return null;
}

async function attachVideo(state) {
  const video = await findVideo();
  state.video = video;
  if (!video) return;
  const onTime = () => {
    if (current !== state) return;
    drawTimeline();
    showCaption();
  };
  video.addEventListener("timeupdate", onTime);
  video.addEventListener("seeked", onTime);
  await new Promise((resolve) => {
    const ready = () => {
      state.duration = Number.isFinite(video.duration) ? video.duration : 0;
      resolve();
    };
    if (video.readyState >= 1) ready();
    else {
      video.addEventListener("loadedmetadata", ready, { once: true });
      video.addEventListener("error", () => resolve(), { once: true });
    }
  });
}

async function select(detail) {
  if (!section) return;
  if (detail?.kind !== "recording" || !detail.name) return deselect();
  if (current?.name === detail.name && current.video && current.video === viewerVideo()) return;
  const state = { name: detail.name, video: null, duration: 0, edits: emptyEdits(), lines: [] };
  current = state;
  section.hidden = true;
  const [edits] = await Promise.all([showRecording(detail.name).catch(() => null), attachVideo(state)]);
  if (current !== state) return;
  state.edits = edits ?? emptyEdits();
  state.lines = captionLines(state.edits.transcript);
  if (!(state.duration > 0)) {
    exportStatus.textContent = "";
    return;
  }
  section.hidden = false;
  exportStatus.textContent = "";
  drawTimeline();
  showCaption();
}

function deselect() {
  current = null;
  hideRecording();
  if (section) section.hidden = true;
  caption.textContent = "";
}

window.addEventListener("studio:select", (event) => select(event.detail));
window.addEventListener("studio:deselect", deselect);

// ---- export ----

function say(text) {
  exportStatus.textContent = text;
}

const formatChoice = element(
  "select",
  { "aria-label": "Export format" },
  ...FORMATS.map((f) => element("option", { value: f }, f.toUpperCase())),
);
const heightChoice = element(
  "select",
  { "aria-label": "Export height" },
  ...HEIGHTS.map((h) => element("option", { value: String(h) }, h === 0 ? "Own size" : `${h}p`)),
);
const askChoice = element("input", { type: "checkbox" });
const askLabel = element("label", { title: "Choose where each export is saved" }, askChoice, " Ask where to save");
// After the row's buttons, so that they keep their places.
exportRow.append(formatChoice, heightChoice, askLabel);
askEachTime().then((ask) => (askChoice.checked = ask));
askChoice.addEventListener("change", () => {
  setAskEachTime(askChoice.checked).catch((error) => say(`The choice could not be kept: ${errorText(error)}`));
});
formatChoice.addEventListener("change", () => {
  exportButton.textContent = `Export ${formatChoice.value.toUpperCase()}`;
});

let holding = false; // whether the export holds the studio open

function setExporting(active) {
  exportButton.disabled = active;
  exportCancel.disabled = !active;
  exportProgress.hidden = !active;
  formatChoice.disabled = heightChoice.disabled = askChoice.disabled = active;
  startField.disabled = endField.disabled = active;
  // The studio stays open while it renders; its close asks first.
  if (active !== holding) {
    holding = active;
    if (active) holdOpen();
    else releaseOpen();
  }
}

// The edited recording, drawn by the compositor as the stage shows it, written by the application as it comes.
// asked: {format, height, onProgress} when an assistant asked for it. Answers {saved} or {stopped: reason}
// ("cancelled", "panel", "busy", "folder", "failed").
async function runExport(asked = null) {
  if (!current) return { stopped: "failed" };
  if (exporting) return { stopped: "busy" };
  const state = current;
  const job = { cancelled: false };
  exporting = job;
  setExporting(true);
  exportProgress.value = 0;
  say("Exporting…");
  const format = asked?.format ?? formatChoice.value;
  const height = asked?.height ?? Number(heightChoice.value);
  try {
    await saving;
    const doc = withMedia(currentDocument() ?? state.edits, { duration_ms: Math.round(state.duration * 1000) });
    const span = keptSpan(doc);
    if (span.endMs - span.startMs < MIN_LENGTH * 1000 - 1e-6) throw new Error("the clip is empty");
    const run = (saveAs) =>
      exportEdit({
        name: state.name,
        doc,
        format,
        height,
        saveAs,
        job,
        onProgress: (done) => {
          exportProgress.value = done;
          say(`Exporting… ${Math.round(done * 100)} %`);
          asked?.onProgress?.(done);
        },
      });
    let saved;
    try {
      saved = await run(asked?.saveAs ?? askChoice.checked);
    } catch (error) {
      if (error?.kind !== "folder") throw error;
      // The export folder is gone: the clip goes where the person chooses, as the studio's Export does.
      if ((await chooseExportFolder(errorText(error))) === null) {
        say(`Nothing was exported: the export folder ${errorText(error)} is missing. Export again to choose a folder.`);
        return { stopped: "folder" };
      }
      saved = await run(false);
    }
    exportProgress.value = 1;
    say(`Exported to ${saved.path}`);
    return { saved };
  } catch (error) {
    if (error instanceof ExportStopped) {
      if (error.reason === "cancelled") say("The export was cancelled.");
      else if (error.reason === "panel") say("Nothing was exported: the save panel was closed.");
      else say("Another export is running. Export again once it has finished.");
      return { stopped: error.reason };
    }
    say(`The clip could not be exported: ${errorText(error)}`);
    return { stopped: "failed" };
  } finally {
    exporting = null;
    setExporting(false);
  }
}

// An assistant's export_recording, handed over by the worker page: run here, where the person sees it, with its
// progress sent back.
const pages = channel();
let acceptedAsk = null; // the worker offers its export until the studio takes it
let answering = null; // the assistant's export running here
if (pages) {
  pages.addEventListener("message", (event) => {
    const message = event.data;
    if (message?.type !== "export" || typeof message.ask !== "string" || message.ask === acceptedAsk) return;
    const reply = (answer) => pages.postMessage({ type: "export-answer", ask: message.ask, ...answer });
    // Offered again until the studio shows the recording with its edits.
    if (!current || current.name !== message.name || !(current.duration > 0) || !currentDocument()) return;
    if (exporting) {
      reply({ stopped: "busy" });
      return;
    }
    acceptedAsk = message.ask;
    answering = message.ask;
    pages.postMessage({ type: "export-started", ask: message.ask });
    runExport({
      format: message.format,
      height: message.height,
      onProgress: (done) => pages.postMessage({ type: "export-progress", ask: message.ask, done }),
    })
      .then(reply, () => reply({ stopped: "failed" }))
      .finally(() => {
        if (answering === message.ask) answering = null;
      });
  });
  // A studio page that goes while it exports for an assistant (the page loads again) answers for it: the export
  // ends with the page, and the application removes its partial file.
  addEventListener("pagehide", () => {
    if (answering) pages.postMessage({ type: "export-answer", ask: answering, stopped: "closed" });
    answering = null;
  });
}

exportButton.addEventListener("click", () => runExport());
exportCancel.addEventListener("click", () => {
  if (exporting) exporting.cancelled = true;
});

listen("publish://close-requested", () => {
  if (exporting) say("The clip is still being exported: cancel the export to close the studio.");
});
