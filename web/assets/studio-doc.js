// The studio's side of a recording's edit document: the document of the recording it shows, the person's changes
// kept as undo steps, Undo and Redo (Ctrl+Z, Ctrl+Shift+Z, and the assistants' undo_edit and redo_edit, which the
// worker page asks for over the pages' channel), and the assistants' changes shown at once.
//   showRecording(name)  loads the document (a first showing makes its click zooms); answers it
//   hideRecording()
//   onDocument(callback) callback(doc, name) whenever the shown document changes, whoever changed it
//   commit(change)       the person's change: change(copy of the document) answers the new document; one step
//   keep(change)         the same without an undo step (a transcript, a recorded take's file)
//   edit(tool, args, ctx) the person's change made with the studio's panels, carried out as the assistants' tool
//                        of that name is: the same checks and sentences, one undo step; {result} or {refusal}
//   clicksOf()           the shown recording's clicks, as its telemetry has them
//   reload()             reads the shown document again, as when its transcript files changed
//   press(what)          "undo" or "redo": {} when done, {refusal} with the sentence when not
import * as model from "./edit-model.js";
import { channel, loadRow, mediaOf, saveRow, telemetryOf } from "./edit-store.js";

const NOT_SHOWING = {
  undo: "The studio is not showing that recording, so there is nothing to undo.",
  redo: "The studio is not showing that recording, so there is nothing to redo.",
};

const pages = channel();
const listeners = new Set();
let shown = null; // { name, doc, clicks }
let queue = Promise.resolve();

// Changes run one after another, each on the row as the database has it then: an assistant's step kept meanwhile
// is never lost.
function serial(task) {
  const run = queue.then(task);
  queue = run.catch((error) => console.error("the recording's edits could not be kept:", error));
  return run;
}

function tell() {
  for (const callback of listeners) {
    try {
      callback(shown?.doc ?? null, shown?.name ?? null);
    } catch (error) {
      console.error(error);
    }
  }
}

export function onDocument(callback) {
  listeners.add(callback);
  return () => listeners.delete(callback);
}

export function currentDocument() {
  return shown?.doc ?? null;
}

// Whether `name`, as its edit draws it, differs from its own file: any change to the edit, or a pointer drawn
// back from the recording's telemetry. What is published of it is then the edit rather than the file.
export function pictureEdited(name) {
  const doc = shown?.name === name ? shown.doc : null;
  if (!doc) return false;
  if (doc.media?.telemetry && doc.cursor?.visible !== false) return true;
  const untouched = model.firstOpen(model.emptyDoc(doc.media), doc.media, []);
  return JSON.stringify(untouched) !== JSON.stringify(doc);
}

export function showRecording(name) {
  const state = { name, doc: null, clicks: [] };
  shown = state;
  return serial(async () => {
    if (shown !== state) return null;
    const [{ row }, telemetry] = await Promise.all([loadRow(name), telemetryOf(name)]);
    const media = await mediaOf(name, row.edits, telemetry);
    const doc = model.firstOpen(row.edits, media, telemetry?.clicks ?? []);
    if (JSON.stringify(doc) !== JSON.stringify(row.edits)) {
      await saveRow(name, model.record({ edits: row.edits, history: row.history }, doc, false));
      pages?.postMessage({ type: "changed", name, edits: doc });
    }
    if (shown !== state) return null;
    state.doc = doc;
    state.clicks = telemetry?.clicks ?? [];
    tell();
    return doc;
  });
}

// Reads the shown recording's row again (its transcript files changed): no step, no write.
export function reload() {
  const state = shown;
  return serial(async () => {
    if (!state?.doc || shown !== state) return;
    const { row } = await loadRow(state.name);
    state.doc = { ...state.doc, transcript: row.edits.transcript };
    tell();
  });
}

export function hideRecording() {
  shown = null;
  tell();
}

function step(change, undoable) {
  const state = shown;
  return serial(async () => {
    if (!state?.doc || shown !== state) return;
    const { row } = await loadRow(state.name);
    const next = change(JSON.parse(JSON.stringify(row.edits)));
    if (!next || JSON.stringify(next) === JSON.stringify(row.edits)) return;
    const kept = model.record(row, next, undoable);
    await saveRow(state.name, kept);
    pages?.postMessage({ type: "changed", name: state.name, edits: kept.edits });
    if (shown !== state) return;
    state.doc = kept.edits;
    tell();
  });
}

export function commit(change) {
  return step(change, true);
}

export function keep(change) {
  return step(change, false);
}

export function clicksOf() {
  return shown?.clicks ?? [];
}

export function edit(tool, args, ctx = {}) {
  const state = shown;
  return serial(async () => {
    if (!state?.doc || shown !== state) return { refusal: "" };
    const { row } = await loadRow(state.name);
    const out = model.apply(row.edits, tool, args, { clicks: state.clicks, ...ctx });
    if (out.refusal !== undefined) return { refusal: out.refusal };
    const kept = model.record(row, out.doc, out.undoable);
    await saveRow(state.name, kept);
    pages?.postMessage({ type: "changed", name: state.name, edits: kept.edits });
    if (shown === state) {
      state.doc = kept.edits;
      tell();
    }
    return { result: out.result };
  });
}

export function press(what) {
  const state = shown;
  return serial(async () => {
    if (!state?.doc || shown !== state) return { refusal: NOT_SHOWING[what] };
    const { row } = await loadRow(state.name);
    const out = what === "undo" ? model.undo(row) : model.redo(row);
    if (out.refusal !== undefined) return { refusal: out.refusal };
    await saveRow(state.name, out.row);
    pages?.postMessage({ type: "changed", name: state.name, edits: out.row.edits });
    if (shown === state) {
      state.doc = out.row.edits;
      tell();
    }
    return {};
  });
}

if (pages) {
  pages.onmessage = (event) => {
    const message = event.data;
    if (message?.type === "changed") {
      if (!shown || message.name !== shown.name) return;
      // After the studio's own queued work, so an older state never replaces a newer one.
      const state = shown;
      serial(async () => {
        if (shown !== state) return;
        state.doc = model.migrate(message.edits);
        tell();
      });
    } else if (message?.type === "press") {
      const reply = (answer) => pages.postMessage({ type: "pressed", ask: message.ask, ...answer });
      if (!shown || shown.name !== message.name) reply({ refusal: NOT_SHOWING[message.what] ?? "" });
      else press(message.what).then(reply, () => reply({ refusal: "" }));
    }
  };
}

// Ctrl+Z and Ctrl+Shift+Z, except in a field one types in, which keeps its own undo; on a switch, a slider, a
// list or a button they act on the recording.
function typesText(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === "TEXTAREA") return true;
  return target.tagName === "INPUT" && /^(text|number|search|email|url|tel|password)$/.test(target.type);
}

if (typeof document !== "undefined") {
  document.addEventListener("keydown", (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.key.toLowerCase() !== "z") return;
    if (typesText(event.target)) return;
    if (!shown?.doc) return;
    event.preventDefault();
    press(event.shiftKey ? "redo" : "undo");
  });
}
