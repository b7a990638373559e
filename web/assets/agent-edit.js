// The assistant worker's studio tools: the backdrops, describing a recording, changing its look, marks, camera
// and timeline, and pressing the open studio's Undo and Redo. Each change is carried out on the recording's edit
// document (edit-model.js) and kept in the edits database before it is answered; an open studio is told at once
// over the pages' channel and shows it. A refused change writes nothing.
import { captureNames, invoke, nameCapture, openCapture, shownName } from "./shell.js";
import { JobFailure, STUDIO_UNAVAILABLE, findItem, kindOf } from "./agent-library.js";
import * as model from "./edit-model.js";
import { listBackdrops } from "./backdrops.js";
import { channel, loadRow, mediaOf, saveRow, soundLength, telemetryOf } from "./edit-store.js";
import { saveStill } from "./stills.js";
import { press as pressEditor } from "./agent-picture.js";
import { FORMATS, HEIGHTS, SENTENCES } from "./export-plan.js";

const NO_RECORDING = "There is no recording with that id.";
const NO_ITEM = "There is no recording or screenshot with that id.";
const NOT_SHOWING = {
  undo: "The studio is not showing that recording, so there is nothing to undo.",
  redo: "The studio is not showing that recording, so there is nothing to redo.",
};
// How long the studio has to answer a press before it counts as not showing the recording.
const PRESS_WAIT_MS = 5000;

export const EDIT_TOOLS = new Set([
  "list_backdrops", "describe_recording", "edit_recording", "annotate_recording", "edit_camera", "undo_edit",
  "redo_edit", "edit_timeline",
]);

const pages = channel();
const asks = new Map();
let asked = 0;
if (pages) {
  pages.onmessage = (event) => {
    const message = event.data;
    if (message?.type !== "pressed") return;
    asks.get(message.ask)?.(message);
  };
}

export async function recordingOf(id) {
  let item;
  try {
    item = await findItem(id);
  } catch (error) {
    if (error instanceof JobFailure && error.code === "not_found") throw new JobFailure("not_found", NO_RECORDING);
    throw error;
  }
  if (kindOf(item.name) !== "recording") throw new JobFailure("not_found", NO_RECORDING);
  return item;
}

// The recording's document as the studio shows it, its row and what the telemetry says.
// The name is the library's (names_get), which a rename in the studio or rename_item changes too.
export async function open(name) {
  const [{ row, transcripts }, telemetry, names] = await Promise.all([loadRow(name), telemetryOf(name), captureNames()]);
  const media = await mediaOf(name, row.edits, telemetry);
  const given = names?.[name];
  const edits = { ...row.edits, name: typeof given === "string" && given ? given : null };
  return { row: { ...row, edits }, telemetry, media, shown: shownName(name, names), transcripts };
}

async function describeRecording(args) {
  const item = await recordingOf(args.id);
  const { row, telemetry, media, shown } = await open(item.name);
  // Described as it is: what is read of the recording fills in only what the document does not yet know.
  const doc = model.withMedia(row.edits, media);
  return model.describe(doc, telemetry, {
    id: args.id,
    name: shown,
    durationMs: doc.media.duration_ms,
    width: doc.media.width,
    height: doc.media.height,
  });
}

async function change(tool, args) {
  const item = await recordingOf(args.id);
  const name = item.name;
  const { row, telemetry, media } = await open(name);
  const clicks = telemetry?.clicks ?? [];
  // An edit opens the recording in the studio: a first showing makes its click zooms, before this step.
  const base = model.firstOpen(row.edits, media, clicks);
  // An added sound lasts as long as its file does, as read from the file; one that cannot be read is refused.
  const soundPath = tool === "edit_recording" ? args.sound?.picked?.path : undefined;
  const soundDurationMs = typeof soundPath === "string" ? await soundLength(soundPath) : 0;
  if (typeof soundPath === "string" && !(soundDurationMs > 0)) throw new JobFailure("invalid", model.S.audioFile);
  const out = model.apply(base, tool, args, { clicks, soundDurationMs });
  if (out.refusal !== undefined) throw new JobFailure(out.code, out.refusal);
  const next = model.record({ edits: base, history: row.history }, out.doc, out.undoable);
  try {
    await saveRow(name, next);
  } catch (error) {
    console.error(`the edits of ${name} could not be kept:`, error);
    throw new JobFailure("failed");
  }
  // The name belongs to the library, beside the edits: not an undo step.
  if (typeof args.name === "string" && out.doc.name && out.doc.name !== row.edits.name) {
    try {
      await nameCapture(name, out.doc.name);
    } catch (error) {
      console.error(`the name of ${name} could not be kept:`, error);
      throw new JobFailure("failed");
    }
  }
  pages?.postMessage({ type: "changed", name, edits: next.edits });
  try {
    await openCapture(name);
  } catch (error) {
    console.warn(`the studio did not open ${name}:`, error);
  }
  return { id: args.id, ...out.result };
}

// The open studio presses its own Undo or Redo; it answers what it did, or nothing when it is not there.
function askStudio(what, name) {
  if (!pages) return Promise.resolve(null);
  const ask = `${Date.now()}-${++asked}`;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      asks.delete(ask);
      resolve(null);
    }, PRESS_WAIT_MS);
    asks.set(ask, (answer) => {
      clearTimeout(timer);
      asks.delete(ask);
      resolve(answer);
    });
    pages.postMessage({ type: "press", what, name, ask });
  });
}

async function press(what, args) {
  let item;
  try {
    item = await findItem(args.id);
  } catch (error) {
    if (error instanceof JobFailure && error.code === "not_found") throw new JobFailure("not_found", NO_ITEM);
    throw error;
  }
  if (kindOf(item.name) !== "recording") return pressEditor(what, { id: args.id, name: item.name });
  const studioOpen = await invoke("window_is_open", { kind: "studio" }).catch(() => false);
  const answer = studioOpen === true ? await askStudio(what, item.name) : null;
  if (!answer) throw new JobFailure("invalid", NOT_SHOWING[what]);
  if (answer.refusal !== undefined) throw new JobFailure("invalid", answer.refusal);
  return { id: args.id, pressed: what };
}

async function backdrops() {
  const downloaded = await invoke("wallpaper_list").catch(() => []);
  return { backdrops: listBackdrops(new Set(Array.isArray(downloaded) ? downloaded : [])) };
}

const STILL_ALONE = "still_at_ms saves one PNG at the recording's own size, so it does not take format or height.";
const STILL_FAILED = "The export failed. The studio is showing the person why.";
const STILL_IN_TRIM = "still_at_ms is a time inside the recording's trim. describe_recording gives the trim.";

// export_recording with still_at_ms: one PNG of the edited picture at that moment, to the export folder.
export async function saveFrame(args) {
  if (args.format !== undefined || args.height !== undefined) throw new JobFailure("invalid", STILL_ALONE);
  const at = args.still_at_ms;
  if (typeof at !== "number" || !Number.isFinite(at) || at < 0) throw new JobFailure("invalid", STILL_IN_TRIM);
  const item = await recordingOf(args.id);
  const { row, telemetry, media } = await open(item.name);
  const doc = model.firstOpen(row.edits, media, telemetry?.clicks ?? []);
  const start = doc.trim?.start_ms ?? 0;
  const end = doc.trim?.end_ms ?? doc.media.duration_ms;
  if (at < start || (end > 0 && at > end)) throw new JobFailure("invalid", STILL_IN_TRIM);
  let saved;
  try {
    saved = await saveStill(item.name, doc, at);
  } catch (error) {
    console.error(`the frame of ${item.name} could not be saved:`, error);
    throw new JobFailure("failed", STILL_FAILED);
  }
  return { id: args.id, path: saved.path, bytes: saved.bytes, width: saved.width, height: saved.height, atMs: Math.round(at) };
}

const PROGRESS_STEP = 0.05;
// How long the studio has to show the recording and take the export.
const STUDIO_WAIT_MS = 30000;
const OFFER_EVERY_MS = 500;
const WATCH_EVERY_MS = 1000;

// The studio runs the export where the person sees it; this page offers it until the studio shows the recording
// and takes it, passes its progress on, and answers with its outcome. A studio closed under it ends the job.
function exportInStudio(name, format, height, onProgress) {
  const ask = `export-${Date.now()}-${++asked}`;
  return new Promise((resolve, reject) => {
    let started = false;
    let settled = false;
    const timers = [];
    const end = (outcome) => {
      if (settled) return;
      settled = true;
      for (const t of timers) clearInterval(t);
      pages.removeEventListener("message", listener);
      outcome();
    };
    const listener = (event) => {
      const m = event.data;
      if (m?.ask !== ask) return;
      if (m.type === "export-started") started = true;
      else if (m.type === "export-progress") onProgress(Number(m.done) || 0);
      else if (m.type === "export-answer") end(() => resolve(m));
    };
    pages.addEventListener("message", listener);
    const offer = () => {
      if (!started) pages.postMessage({ type: "export", ask, name, format, height });
    };
    offer();
    timers.push(setInterval(offer, OFFER_EVERY_MS));
    timers.push(
      setTimeout(() => {
        if (!started) end(() => reject(new JobFailure("failed", STUDIO_UNAVAILABLE)));
      }, STUDIO_WAIT_MS),
    );
    timers.push(
      setInterval(async () => {
        if (!started || settled) return;
        const open = await invoke("window_is_open", { kind: "studio" }).catch(() => true);
        if (!open) end(() => reject(new JobFailure("failed", SENTENCES.closed)));
      }, WATCH_EVERY_MS),
    );
  });
}

// export_recording: the edited recording as a video file, drawn by the compositor in the studio, where the person
// sees its progress, to the export folder (or where the person chooses, when they asked to choose each time).
export async function exportRecording(job) {
  const args = job.args ?? {};
  const format = args.format ?? "mp4";
  const height = args.height ?? 0;
  if (!FORMATS.includes(format)) throw new JobFailure("invalid", SENTENCES.format);
  if (!HEIGHTS.includes(height)) throw new JobFailure("invalid", SENTENCES.height);
  const item = await recordingOf(args.id);
  if (!pages) throw new JobFailure("failed", STUDIO_UNAVAILABLE);
  try {
    await openCapture(item.name);
  } catch (error) {
    console.warn(`the studio did not open ${item.name}:`, error);
    throw new JobFailure("failed", STUDIO_UNAVAILABLE);
  }
  let told = -1;
  const progress = (done) => {
    if (done - told < PROGRESS_STEP && done < 1) return;
    told = done;
    invoke("ai_job_progress", { id: job.id, text: `Exporting… ${Math.round(done * 100)} %` }).catch(() => {});
  };
  const answer = await exportInStudio(item.name, format, height, progress);
  if (!answer.saved) {
    const sentence = {
      busy: SENTENCES.busy,
      cancelled: SENTENCES.cancelled,
      panel: SENTENCES.panelClosed,
      closed: SENTENCES.closed,
    }[answer.stopped];
    throw new JobFailure(answer.stopped === "busy" ? "busy" : "failed", sentence ?? SENTENCES.failed);
  }
  const saved = answer.saved;
  const result = {
    id: args.id,
    path: saved.path,
    bytes: saved.bytes,
    width: saved.width,
    height: saved.height,
    durationMs: saved.durationMs,
  };
  if (args.save_to !== undefined) {
    const fileName = saved.path.split("/").pop();
    result.savedTo = await invoke("ai_save_copy", { id: job.id, name: saved.path, fileName, exported: true });
  }
  return result;
}

export async function editTool(job) {
  const args = job.args ?? {};
  switch (job.tool) {
    case "list_backdrops":
      return backdrops();
    case "describe_recording":
      return describeRecording(args);
    case "edit_recording":
    case "annotate_recording":
    case "edit_camera":
    case "edit_timeline":
      return change(job.tool, args);
    case "undo_edit":
      return press("undo", args);
    case "redo_edit":
      return press("redo", args);
    default:
      throw new JobFailure("failed");
  }
}
