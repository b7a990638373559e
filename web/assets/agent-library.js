// The assistant worker's library tools: list the captures, and open, rename, show, copy, put on the clipboard or
// move to the Trash one of them, each the way the studio's own buttons do it. A library item's id is its file
// name in the captures folder; a recording is also found by its file name without the extension (the id
// start_recording answers).
import { invoke, isVideo, libraryCaptures, openCapture } from "./shell.js";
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

// The captures folder takes letters, digits, ".", "_" and "-"; a name may not begin with a dot.
const NAME_RULE = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}$/;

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

async function listLibrary(args) {
  const limit = Number.isInteger(args.limit) ? args.limit : 50;
  const part = typeof args.name === "string" ? args.name.toLowerCase() : null;
  const matching = (await libraryEntries()).filter(
    (entry) => (!args.kind || kindOf(entry.name) === args.kind) && (part === null || entry.name.toLowerCase().includes(part)),
  );
  const items = matching.slice(0, limit).map((entry) => {
    const item = { id: entry.name, kind: kindOf(entry.name), name: entry.name };
    if (entry.modifiedMs > 0) item.created = new Date(entry.modifiedMs).toISOString();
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

// The new file name for `wanted`, as the studio's rename makes it: the item keeps its extension, and what the
// captures folder does not take in a name becomes "-". A name another capture has gets a number.
function renamed(item, wanted, entries) {
  const [, extension] = splitName(item.name);
  let stem = String(wanted).trim();
  if (extension && stem.toLowerCase().endsWith(extension.toLowerCase())) stem = stem.slice(0, -extension.length);
  stem = stem.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^\.+/, "").slice(0, 190);
  if (!stem || !NAME_RULE.test(stem + extension)) throw new JobFailure("invalid", BAD_NAME);
  if (stem + extension === item.name) return item.name;
  const taken = new Set(entries.map((entry) => entry.name));
  for (let n = 1; ; n += 1) {
    const candidate = `${n === 1 ? stem : `${stem}-${n}`}${extension}`;
    if (!taken.has(candidate)) return candidate;
  }
}

async function renameItem(args) {
  if (typeof args.name !== "string" || !args.name.trim()) throw new JobFailure("invalid", BAD_NAME);
  const entries = await libraryEntries();
  const item = await findItem(args.id, entries);
  const to = renamed(item, args.name, entries);
  if (to === item.name) return { id: to, name: to };
  // A copy under the new name first: the capture is never without a file, whatever fails along the way.
  try {
    await invoke("media_copy", { from: item.name, to });
  } catch {
    throw new JobFailure("failed");
  }
  try {
    await invoke("media_delete", { names: [item.name] });
  } catch (error) {
    console.warn(`${item.name} was copied to ${to} but could not be removed:`, error);
  }
  forgetThumb(item.name);
  return { id: to, name: to };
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
    agreed = await invoke("ai_confirm_trash", { id: job.id, name: item.name, kind, pinned: false });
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

export const LIBRARY_TOOLS = new Set([
  "list_library", "open_item", "rename_item", "reveal_item", "save_item_copy", "copy_to_clipboard", "trash_item",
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
    default:
      throw new JobFailure("failed");
  }
}
