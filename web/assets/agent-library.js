// The assistant worker's library tools: list the captures, and open, rename, show, copy, put on the clipboard or
// move to the Trash one of them, each the way the studio's own buttons do it; and throw away a recording an
// assistant started. A library item's id is its file name in the captures folder; a recording is also found by
// its file name without the extension (the id start_recording answers). Its name is another thing: the one the
// person or an assistant gave it, else its file name. Renaming changes only the name, so the item keeps its id,
// and its edits, telemetry and captions stay with it.
import { invoke, isVideo, libraryCaptures, nameCapture, openCapture } from "./shell.js";
import { forgetThumb, knownCaptures, noteCaptures } from "./thumbs.js";

export class JobFailure extends Error {
  constructor(code, message = "") {
    super(message);
    this.code = code;
  }
}

export const STUDIO_UNAVAILABLE =
  "The studio did not open that recording. Ask the person whether Kestrovia's studio is showing an error.";
export const EDITOR_UNAVAILABLE =
  "The screenshot editor did not open that screenshot. Ask the person whether Kestrovia's editor is showing an error.";
const NO_ITEM = "There is no screenshot or recording with that id. list_library gives the ids.";
const BAD_NAME = "name is 1 to 120 characters, and not only spaces.";
export const MISSING = "That item's file is missing: it was moved or deleted outside Kestrovia.";
const NOT_EXPORTED = "Kestrovia did not export that file since it started, or it is no longer there.";
const COPY_FAILED = "The copy could not be saved. The person can check the export folder in Kestrovia's Settings.";
const TRASH_FAILED = "It could not be moved to the Trash, so nothing was removed.";
const CLIPBOARD_FAILED = "The clipboard did not take it. Try again.";
const NO_RECORDING = "There is no recording with that id.";
const NAME_MAX = 120;

export function kindOf(name) {
  return isVideo(name) ? "recording" : "screenshot";
}

function splitName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
}

// The library as the studio lists it, newest first, without a recording still being made.
function libraryEntries() {
  return libraryCaptures(Infinity);
}

// The library entry an assistant's id names.
export async function findItem(id, entries = null) {
  if (typeof id !== "string" || !id) throw new JobFailure("invalid", NO_ITEM);
  const all = entries ?? (await libraryEntries());
  const named = (name) => name === id || (isVideo(name) && splitName(name)[0] === id);
  const item = all.find((entry) => entry.name === id) ?? all.find((entry) => named(entry.name));
  if (!item) {
    // Known to the library, yet no longer in the captures folder.
    if ([...knownCaptures()].some(named)) throw new JobFailure("not_found", MISSING);
    throw new JobFailure("not_found", NO_ITEM);
  }
  noteCaptures([item.name]);
  return item;
}

// How long each recording plays, in ms, by file name; a recording that says no length has none.
async function durations(entries) {
  const names = entries.filter((entry) => isVideo(entry.name)).map((entry) => entry.name);
  if (names.length === 0) return {};
  return (await invoke("media_durations", { names }).catch(() => null)) ?? {};
}

async function listLibrary(args) {
  const limit = Number.isInteger(args.limit) ? args.limit : 50;
  const part = typeof args.name === "string" ? args.name.toLowerCase() : null;
  const matching = (await libraryEntries()).filter(
    (entry) => (!args.kind || kindOf(entry.name) === args.kind) && (part === null || entry.shown.toLowerCase().includes(part)),
  );
  const listed = matching.slice(0, limit);
  const lengths = await durations(listed);
  const items = listed.map((entry) => {
    const item = { id: entry.name, kind: kindOf(entry.name), name: entry.shown };
    if (entry.modifiedMs > 0) item.created = new Date(entry.modifiedMs).toISOString();
    if (Number.isInteger(lengths[entry.name])) item.duration_ms = lengths[entry.name];
    return item;
  });
  noteCaptures(items.map((item) => item.id));
  return { items, more: matching.length - items.length };
}

async function openItem(args) {
  const item = await findItem(args.id);
  const kind = kindOf(item.name);
  try {
    await openCapture(item.name);
  } catch {
    throw new JobFailure("failed", kind === "recording" ? STUDIO_UNAVAILABLE : EDITOR_UNAVAILABLE);
  }
  return { id: args.id, kind };
}

// The name is kept as asked, spaces at either end dropped: the file keeps its name, and with it the item its id,
// edits, telemetry and captions.
async function renameItem(args) {
  const wanted = typeof args.name === "string" ? args.name.trim() : "";
  if (!wanted || [...wanted].length > NAME_MAX) throw new JobFailure("invalid", BAD_NAME);
  const item = await findItem(args.id);
  let kept;
  try {
    kept = await nameCapture(item.name, wanted);
  } catch {
    throw new JobFailure("failed");
  }
  return { id: args.id, name: typeof kept === "string" ? kept : wanted };
}

async function revealItem(args) {
  if (typeof args.path === "string") {
    let shown;
    try {
      shown = await invoke("download_reveal", { path: args.path });
    } catch (error) {
      throw new JobFailure(error?.kind === "invalid" ? "not_found" : "failed", error?.kind === "invalid" ? NOT_EXPORTED : "");
    }
    if (!shown) throw new JobFailure("not_found", NOT_EXPORTED);
    return { path: args.path };
  }
  const item = await findItem(args.id);
  const path = await invoke("media_locate", { name: item.name }).catch(() => null);
  if (typeof path !== "string") throw new JobFailure("not_found", MISSING);
  let shown;
  try {
    shown = await invoke("media_reveal", { name: item.name });
  } catch {
    throw new JobFailure("failed");
  }
  if (!shown) throw new JobFailure("not_found", MISSING);
  return { id: args.id, path };
}

async function saveItemCopy(job) {
  const item = await findItem(job.args.id);
  const result = { id: job.args.id };
  try {
    result.path = await invoke("media_export", { name: item.name, fileName: item.name, announce: kindOf(item.name) });
  } catch {
    throw new JobFailure("failed", COPY_FAILED);
  }
  if (typeof job.args.save_to === "string") {
    try {
      result.savedTo = await invoke("ai_save_copy", { id: job.id, name: item.name, fileName: item.name });
    } catch {
      throw new JobFailure("failed", COPY_FAILED);
    }
  }
  return result;
}

async function copyToClipboard(args) {
  const item = await findItem(args.id);
  const kind = kindOf(item.name);
  try {
    await invoke(kind === "recording" ? "clipboard_copy_media" : "clipboard_copy_picture", {
      name: item.name,
      fileName: item.name,
    });
  } catch {
    throw new JobFailure("failed", CLIPBOARD_FAILED);
  }
  return { id: args.id, kind };
}

async function trashItem(job) {
  const item = await findItem(job.args.id);
  const kind = kindOf(item.name);
  let agreed = false;
  try {
    // The question names the item as the person knows it.
    agreed = await invoke("ai_confirm_trash", { id: job.id, name: item.shown ?? item.name, kind, pinned: false });
  } catch {
    throw new JobFailure("failed", TRASH_FAILED);
  }
  if (agreed !== true) return { id: job.args.id, trashed: false };
  let moved;
  try {
    moved = await invoke("media_trash", { names: [item.name] });
  } catch {
    throw new JobFailure("failed", TRASH_FAILED);
  }
  if (!(moved > 0)) throw new JobFailure("not_found", MISSING);
  forgetThumb(item.name);
  return { id: job.args.id, trashed: true };
}

// The recordings assistants started, kept by the worker page across restarts: only those can be discarded, never
// one the person made.
const STARTED_KEY = "kestrovia.assistant-recordings";
const STARTED_MAX = 100;

function startedRecordings() {
  try {
    const ids = JSON.parse(localStorage.getItem(STARTED_KEY) ?? "[]");
    return Array.isArray(ids) ? ids.filter((id) => typeof id === "string") : [];
  } catch {
    return [];
  }
}

function keepStarted(ids) {
  try {
    localStorage.setItem(STARTED_KEY, JSON.stringify(ids.slice(-STARTED_MAX)));
  } catch (error) {
    console.warn("the assistants' recordings were not kept:", error);
  }
}

export function assistantStartedRecording(id) {
  keepStarted([...startedRecordings().filter((kept) => kept !== id), id]);
}

// The recording's files as they lie in the captures folder: its video, its telemetry, and the pieces of a
// paused recording that were never joined or a join that was cut short.
function recordingFiles(id, entries) {
  const names = new Set([`${id}.mp4`, `${id}.telemetry.json`, `${id}.joined.mp4`]);
  for (const { name } of entries) {
    if (name.startsWith(`${id}.part`) && /^\d+\.mp4$/.test(name.slice(id.length + 5))) names.add(name);
  }
  return [...names];
}

// Throws away a recording an assistant started: stopped first while it still runs, then its files to the Trash,
// where the person can get it back.
async function discardRecording(args) {
  const id = typeof args.id === "string" ? args.id.replace(/\.mp4$/, "") : "";
  if (!id || !startedRecordings().includes(id)) throw new JobFailure("not_found", NO_RECORDING);
  const status = await invoke("recording_status").catch(() => null);
  if (status && status.state !== "idle" && status.id === id) {
    try {
      await invoke("recording_stop");
    } catch (error) {
      // A recording that saved nothing still leaves its files behind; those go to the Trash all the same.
      console.warn(`the recording ${id} did not stop cleanly before it was discarded:`, error);
    }
  }
  await invoke("ai_recording_owner", { id: null }).catch(() => {});
  const entries = (await invoke("media_list").catch(() => null)) ?? [];
  let moved;
  try {
    moved = await invoke("media_trash", { names: recordingFiles(id, entries) });
  } catch {
    throw new JobFailure("failed", TRASH_FAILED);
  }
  forgetThumb(`${id}.mp4`);
  keepStarted(startedRecordings().filter((kept) => kept !== id));
  return { discarded: moved > 0 };
}

export const LIBRARY_TOOLS = new Set([
  "list_library", "open_item", "rename_item", "reveal_item", "save_item_copy", "copy_to_clipboard", "trash_item",
  "discard_recording",
]);

export async function libraryTool(job) {
  const args = job.args ?? {};
  switch (job.tool) {
    case "list_library":
      return listLibrary(args);
    case "open_item":
      return openItem(args);
    case "rename_item":
      return renameItem(args);
    case "reveal_item":
      return revealItem(args);
    case "save_item_copy":
      return saveItemCopy(job);
    case "copy_to_clipboard":
      return copyToClipboard(args);
    case "trash_item":
      return trashItem(job);
    case "discard_recording":
      return discardRecording(args);
    default:
      throw new JobFailure("failed");
  }
}
