// The studio's Captions panel: transcribe the recording's footage on this computer (the clips without a transcript,
// or all of them again) with its progress, switch the captions on and style them (one step the person can undo),
// correct a caption's words by typing into it, import SRT or WebVTT subtitles as the recording's transcript, move
// the transcripts to the Trash, and save the subtitles (srt, vtt, txt) to the export folder or copy the text.
// Transcripts and their corrections are files beside the recording (transcripts.js), not undo steps.
import { chooseExportFolder, element, errorText, invoke, invokeRaw, listen, shell } from "./shell.js";
import { commit, onDocument, reload } from "./studio-doc.js";
import {
  T,
  correct,
  formatSubtitles,
  fromCues,
  parseSubtitles,
  subtitleCues,
  timelineCaptions,
} from "./captions-model.js";
import {
  knownLanguage,
  readTranscripts,
  sourcesOf,
  speechSupport,
  transcribeJob,
  transcribeSource,
  trashTranscripts,
  writeTranscript,
} from "./transcripts.js";

const section = document.getElementById("studio-edit");

function select(label, key, options) {
  const node = element("select", { "aria-label": label });
  for (const [value, text] of options) node.append(element("option", { value: String(value) }, text));
  node.dataset.key = key;
  return node;
}

const transcribeButton = element("button", { type: "button" }, "Transcribe");
const againButton = element("button", { type: "button" }, "Transcribe All Again");
const cancelButton = element("button", { type: "button", disabled: true }, "Cancel");
const progress = element("progress", { max: 1, value: 0, hidden: true });
const importInput = element("input", { type: "file", accept: ".srt,.vtt,text/vtt", hidden: true });
const importButton = element("button", { type: "button" }, "Import Subtitles…");
const deleteButton = element("button", { type: "button", class: "danger" }, "Delete Transcript");
const status = element("span", { class: "muted", role: "status" });
const onBox = element("input", { type: "checkbox", "aria-label": "Show captions" });
const styleControls = [
  select("Caption size", "size", [["s", "Small"], ["m", "Medium"], ["l", "Large"]]),
  select("Caption position", "position", [["bottom", "Bottom"], ["top", "Top"]]),
  select("Caption look", "look", [["plate", "Plate"], ["outline", "Outline"], ["plain", "Plain"]]),
  select("Caption lines", "lines", [[1, "One line"], [2, "Two lines"]]),
  select("Word highlight", "highlight", [["off", "No highlight"], ["box", "Box"], ["word", "Word"]]),
];
const textColor = element("input", { type: "color", "aria-label": "Caption colour" });
const highlightColor = element("input", { type: "color", "aria-label": "Highlight colour" });
const exportFormat = select("Subtitle format", "format", [["srt", "SRT"], ["vtt", "WebVTT"], ["txt", "Text"]]);
const exportButton = element("button", { type: "button" }, "Export Subtitles");
const copyButton = element("button", { type: "button" }, "Copy Text");
const list = element("ol", { class: "caption-list" });

section?.append(
  element("div", { class: "edit-row edit-tools captions-bar" }, transcribeButton, againButton, cancelButton, progress, importButton, importInput, deleteButton, status),
  element("div", { class: "edit-row edit-tools" }, element("label", {}, onBox, " Captions"), ...styleControls, textColor, highlightColor),
  element("div", { class: "edit-row edit-tools" }, exportFormat, exportButton, copyButton),
  list,
);

let shown = null; // { name, doc }
let transcripts = new Map();
let running = null; // the job id of the transcription under way

async function refresh() {
  if (!shown) return;
  const state = shown;
  const found = await readTranscripts(sourcesOf(state.doc, state.name));
  if (shown !== state) return;
  transcripts = found;
  draw();
}

function draw() {
  const doc = shown?.doc;
  const captions = doc?.captions ?? {};
  onBox.checked = captions.on === true;
  for (const control of styleControls) control.value = String(captions[control.dataset.key] ?? "");
  textColor.value = captions.text_color ?? "#ffffff";
  highlightColor.value = captions.highlight_color ?? "#ffd60a";
  const has = transcripts.size > 0;
  deleteButton.disabled = !has || running !== null;
  exportButton.disabled = copyButton.disabled = !has;
  againButton.disabled = !has || running !== null;
  transcribeButton.disabled = running !== null;
  const lines = doc ? timelineCaptions(doc, transcripts, shown.name) : [];
  list.replaceChildren(
    ...lines.slice(0, 500).map((line) => {
      const field = element("input", { value: line.text, "aria-label": `Caption at ${(line.start_ms / 1000).toFixed(1)} s` });
      field.addEventListener("change", () => correctAt(Math.round((line.start_ms + line.end_ms) / 2), field.value));
      return element("li", {}, element("span", { class: "muted" }, `${(line.start_ms / 1000).toFixed(1)} s `), field);
    }),
  );
  if (!running) status.textContent = has ? `${lines.length} captions.` : "No transcript yet.";
}

onDocument((doc, name) => {
  const changed = shown?.name !== name;
  shown = doc ? { name, doc } : null;
  if (!shown) return;
  if (changed) transcripts = new Map();
  refresh();
});

// ---- captions' switch and style: one step ----

function setCaptions(change) {
  commit((doc) => ({ ...doc, captions: { ...doc.captions, ...change } })).catch((error) => {
    status.textContent = `The captions could not be kept: ${errorText(error)}`;
  });
}
onBox.addEventListener("change", () => setCaptions({ on: onBox.checked }));
for (const control of styleControls) {
  control.addEventListener("change", () => {
    const key = control.dataset.key;
    setCaptions({ [key]: key === "lines" ? Number(control.value) : control.value });
  });
}
textColor.addEventListener("change", () => setCaptions({ text_color: textColor.value.toLowerCase() }));
highlightColor.addEventListener("change", () => setCaptions({ highlight_color: highlightColor.value.toLowerCase() }));

// ---- transcripts: files ----

async function keepFiles(writes, trash = []) {
  if (trash.length) await trashTranscripts(trash);
  for (const transcript of writes) await writeTranscript(transcript);
  await reload();
  await refresh();
}

async function correctAt(at, text) {
  if (!shown) return;
  const changed = correct(shown.doc, transcripts, at, text, shown.name);
  if (!changed) return;
  try {
    await keepFiles([changed.transcript]);
  } catch (error) {
    status.textContent = T.notSaved;
    console.error("the correction could not be kept:", error);
  }
}

async function transcribe(all) {
  if (!shown || running) return;
  const state = shown;
  const sources = sourcesOf(state.doc, state.name).filter((s) => all || !transcripts.has(s));
  if (sources.length === 0) {
    status.textContent = T.allTranscribed;
    return;
  }
  if (all && !window.confirm("Transcribe every clip again? Your corrections are replaced.")) return;
  running = transcribeJob(state.name);
  progress.hidden = false;
  progress.value = 0;
  cancelButton.disabled = false;
  status.textContent = "Transcribing…";
  draw();
  try {
    const support = await speechSupport();
    if (!support?.languages?.length) throw new Error(T.noLanguages);
    const language =
      [...transcripts.values()].find((t) => t.language)?.language ??
      knownLanguage(support, support.defaultLanguage ?? "") ??
      support.languages[0].id;
    const made = [];
    for (const source of sources) {
      made.push(
        await transcribeSource(state.name, source, language, {
          listen,
          progress: (done, total) => {
            if (total > 0) {
              progress.value = Math.min(1, done / total);
              status.textContent = `Transcribing… ${Math.round(progress.value * 100)} %`;
            }
          },
        }),
      );
    }
    await keepFiles(made);
    status.textContent = made.some((t) => t.captions.length) ? "Transcribed." : "No speech was heard in this recording.";
  } catch (error) {
    status.textContent =
      error?.kind === "cancelled"
        ? "The transcription was cancelled."
        : /already running/.test(errorText(error))
          ? T.busy
          : `Transcription failed: ${errorText(error)}`;
  } finally {
    running = null;
    progress.hidden = true;
    cancelButton.disabled = true;
    draw();
  }
}

transcribeButton.addEventListener("click", () => transcribe(false));
againButton.addEventListener("click", () => transcribe(true));
cancelButton.addEventListener("click", () => {
  if (running) invoke("transcribe_cancel", { job: running }).catch(() => {});
});

deleteButton.addEventListener("click", async () => {
  if (!shown || transcripts.size === 0) return;
  if (!window.confirm("Move the transcript to the Trash?")) return;
  try {
    await keepFiles([], [...transcripts.keys()]);
    status.textContent = "The transcript was moved to the Trash.";
  } catch (error) {
    status.textContent = T.notSaved;
  }
});

importButton.addEventListener("click", () => importInput.click());
importInput.addEventListener("change", async () => {
  const file = importInput.files?.[0];
  importInput.value = "";
  if (!file || !shown) return;
  const text = await file.text();
  const format = /\.vtt$/i.test(file.name) || text.startsWith("WEBVTT") ? "vtt" : "srt";
  const cues = parseSubtitles(format, text);
  if (!cues) {
    status.textContent = T.unreadable;
    return;
  }
  const made = fromCues(cues, shown.name, shown.doc.media?.duration_ms ?? 0);
  if (made.captions === 0) {
    status.textContent = T.allPastEnd;
    return;
  }
  const had = transcripts.has(shown.name);
  if (had && !window.confirm("Replace the transcript, corrections included? The old one goes to the Trash.")) return;
  try {
    await keepFiles([made.transcript], had ? [shown.name] : []);
    status.textContent =
      made.past_end > 0
        ? `${made.captions} captions imported; ${made.past_end} started after the video ends and were left out.`
        : `${made.captions} captions imported.`;
  } catch {
    status.textContent = T.notSaved;
  }
});

// ---- subtitles out ----

exportButton.addEventListener("click", async () => {
  if (!shown || transcripts.size === 0) return;
  const format = exportFormat.value;
  const text = formatSubtitles(format, subtitleCues(shown.doc, transcripts, shown.name));
  const fileName = `${shown.name.replace(/\.[^.]+$/, "")}.${format}`;
  const save = () =>
    invokeRaw("download_save", new TextEncoder().encode(text), {
      "x-filename": encodeURIComponent(fileName),
      "x-announce": "subtitles",
    });
  try {
    let path;
    try {
      path = await save();
    } catch (error) {
      if (error?.kind !== "folder") throw error;
      if ((await chooseExportFolder(errorText(error))) === null) return;
      path = await save();
    }
    status.textContent = `Subtitles saved to ${path}`;
  } catch (error) {
    status.textContent = T.subtitlesNotSaved;
  }
});

copyButton.addEventListener("click", async () => {
  if (!shown || transcripts.size === 0) return;
  const text = formatSubtitles("txt", subtitleCues(shown.doc, transcripts, shown.name));
  try {
    await shell("clipboard.write_text", { text });
    status.textContent = "The text is on the clipboard.";
  } catch {
    status.textContent = T.clipboardFailed;
  }
});
