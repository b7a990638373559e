// The assistant worker's screenshot editor tools: marks, texts and shapes on a screenshot, the look every frame
// shares, the editor's frames, describing and exporting, Undo and Redo of the editor, and the styled second file
// of a screenshot taken with a style. Each change is made on the picture's document (picture-model.js) and kept
// before it is answered; an open editor hears of it over the pages' channel and shows it. A refused change writes
// nothing.
import { captureName, captureNames, invoke, invokeRaw, nameCapture, openCapture, shownName } from "./shell.js";
import { JobFailure, findItem, kindOf } from "./agent-library.js";
import { noteCaptures } from "./thumbs.js";
import * as model from "./picture-model.js";
import { canMakeWebp, loadSources, renderBytes } from "./picture-render.js";
import {
  channel,
  loadFrames,
  loadLook,
  loadPicture,
  loadSaveChoices,
  loadShown,
  saveFrames,
  saveLook,
  savePicture,
  subjectMask,
  zipFiles,
} from "./picture-store.js";
import { loadImage, assetUrl } from "./thumbs.js";

const S = model.S;
const X = {
  exportTarget: "Name the screenshot's id with to file or clipboard, or all: true for a ZIP of every frame in the editor.",
  saveToClipboard: "save_to takes a file or a ZIP; the clipboard has no file to copy.",
  savePanelClosed: "The person closed the save panel without saving the screenshot.",
  noFrames: "The screenshot editor has no frames to export. screenshot_frames opens captures.",
  exportFailed: "The screenshot could not be exported. The editor is showing the person why.",
  exportNumbers: "scale is 0.25 to 1, format is png, jpeg or webp, and quality is high, balanced or small.",
  clipboardPng: "The clipboard takes a PNG; format and quality are for a file or a ZIP.",
  noWebp: "This PC's WebKit can't make WebP files. Use png or jpeg.",
  framesCount: "open takes at most 20 capture ids, duplicate at most 20 frames, close and order at most 100 frames.",
  noFrame: "There is no frame with that name in the editor, or it is being closed. screenshot_frames answers each frame's name.",
  folder: "The captures folder is unavailable. Ask the person to choose it again in Kestrovia → Settings → Capture.",
  wallpaper:
    "The backdrop could not be downloaded or decoded. Connect to the internet or choose a downloaded backdrop and try again.",
};
const SCALES = [1, 0.75, 0.5, 0.25];

export const PICTURE_TOOLS = new Set([
  "annotate_screenshot", "edit_screenshot", "export_screenshot", "screenshot_frames", "decorate_screenshot",
  "describe_screenshot",
]);

const pages = channel();

function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

function stem(name) {
  return name.replace(/\.[^.]+$/, "");
}

// The library's screenshot an assistant's id names.
async function screenshotOf(id) {
  let item;
  try {
    item = await findItem(id);
  } catch (error) {
    if (error instanceof JobFailure && error.code === "not_found" && !/missing/.test(error.message)) {
      throw new JobFailure("not_found", S.noScreenshot);
    }
    if (error instanceof JobFailure && error.code === "invalid") throw new JobFailure("not_found", S.noScreenshot);
    throw error;
  }
  if (kindOf(item.name) !== "screenshot") throw new JobFailure("not_found", S.noScreenshot);
  return item;
}

async function state(name) {
  const [{ doc, history }, look] = await Promise.all([loadPicture(name), loadLook()]);
  return { doc, look, history };
}

// Whether the editor shows the picture now: the studio is open, in its editor, on that frame.
async function editorShows(name) {
  const open = await invoke("window_is_open", { kind: "studio" }).catch(() => false);
  if (open !== true) return false;
  const shown = await loadShown();
  return shown.showing && shown.name === name;
}

// Puts the picture in front of the editor's frames (one already there keeps its place), shows it and opens
// the editor.
export async function showInEditor(name) {
  const frames = await loadFrames();
  if (!frames.frames.some((f) => f.frame === name)) frames.frames.unshift({ frame: name, id: name });
  frames.active = name;
  await saveFrames(frames);
  pages?.postMessage({ type: "frames" });
  try {
    await openCapture(name);
  } catch (error) {
    console.warn(`the editor did not open ${name}:`, error);
    throw new JobFailure("failed", S.notOpened);
  }
}

// Whether a subject stands out in the picture, found only when the call needs to know.
async function subjectOf(name) {
  try {
    return (await subjectMask(name)) !== null;
  } catch {
    return false;
  }
}

function needsSubject(tool, args) {
  if (tool === "annotate_screenshot") {
    const lists = [...(args.add ?? []), ...(args.change ?? [])];
    return lists.some((i) => i?.placement === "behind_subject") || (args.arrange ?? []).length > 0;
  }
  return false;
}

// The width over height of each picture added from a file, so one given only a width keeps its shape.
async function pictureAspects(args) {
  const aspects = new Map();
  for (const given of args.add ?? []) {
    const path = given?.picture?.picked?.path ?? given?.picture?.file;
    if (given?.kind !== "picture" || typeof path !== "string" || aspects.has(path)) continue;
    try {
      const img = await loadImage(assetUrl(path));
      aspects.set(path, img.naturalWidth / Math.max(1, img.naturalHeight));
    } catch {
      throw new JobFailure("invalid", S.picture);
    }
  }
  return aspects;
}

async function change(tool, args) {
  const item = await screenshotOf(args.id);
  const name = item.name;
  const now = await state(name);
  const aspects = tool === "annotate_screenshot" ? await pictureAspects(args) : new Map();
  const ctx = {
    subject: needsSubject(tool, args) ? await subjectOf(name) : false,
    aspectOf: (file) => aspects.get(file) ?? 0,
  };
  const out = model.apply({ doc: now.doc, look: now.look }, tool, args, ctx);
  if (out.refusal !== undefined) throw new JobFailure(out.code, out.refusal);
  const history = model.record(now.history, { doc: now.doc, look: now.look }, out.undoable);
  try {
    await savePicture(name, out.state.doc, history);
    if (JSON.stringify(out.state.look) !== JSON.stringify(now.look)) {
      await saveLook(out.state.look);
      pages?.postMessage({ type: "look" });
    }
  } catch (error) {
    console.error(`the edits of ${name} could not be kept:`, error);
    throw new JobFailure("failed", S.couldNot);
  }
  pages?.postMessage({ type: "changed", name });
  await showInEditor(name);
  return { id: args.id, ...out.result };
}

async function describe(args) {
  const item = await screenshotOf(args.id);
  const name = item.name;
  const [now, names, open, subject] = await Promise.all([state(name), captureNames(), editorShows(name), subjectOf(name)]);
  const answer = model.describe({ doc: now.doc, look: now.look }, { id: args.id, name: shownName(name, names), open, subject });
  let picture = null;
  if (args.preview === true) {
    try {
      const sources = await loadSources(name, now.doc, now.look, { subjectMask: () => subjectMask(name) });
      const g = model.geometry(now.doc, now.look, 1);
      const scale = Math.min(1, 1024 / Math.max(g.width, g.height));
      picture = (await renderBytes(now.doc, now.look, sources, { scale, format: "png" })).bytes;
    } catch (error) {
      console.warn(`no preview of ${name}:`, error);
    }
  }
  return { result: answer, picture };
}

// Undo or Redo of the editor, for the picture it shows.
export async function press(what, item) {
  if (!(await editorShows(item.name))) throw new JobFailure("invalid", what === "undo" ? S.notShowingUndo : S.notShowingRedo);
  const now = await state(item.name);
  const out = (what === "undo" ? model.undo : model.redo)(now.history, { doc: now.doc, look: now.look });
  if (out.refusal) throw new JobFailure("invalid", out.refusal);
  try {
    await savePicture(item.name, out.state.doc, out.history);
    await saveLook(out.state.look);
  } catch {
    throw new JobFailure("failed", S.couldNot);
  }
  pages?.postMessage({ type: "changed", name: item.name });
  pages?.postMessage({ type: "look" });
  return { id: item.id ?? item.name, pressed: what };
}

// ---- export ----

// The finished picture of a capture as a file's bytes.
async function finished(name, choices, look = null) {
  const now = await state(name);
  const shownLook = look ?? now.look;
  let sources;
  try {
    sources = await loadSources(name, now.doc, shownLook, { subjectMask: () => subjectMask(name) });
  } catch (error) {
    console.error(`${name} could not be read:`, error);
    throw new JobFailure("failed", X.exportFailed);
  }
  const b = shownLook.backdrop;
  if (b.on && b.fill !== "custom" && !sources.wallpaper && /^(macos|nasa|kestro)_/.test(b.fill)) {
    throw new JobFailure("failed", X.wallpaper);
  }
  return renderBytes(now.doc, shownLook, sources, choices);
}

function nearestScale(value) {
  return SCALES.reduce((best, s) => (Math.abs(s - value) < Math.abs(best - value) ? s : best), 1);
}

async function saveFile(bytes, fileName, job, announce = "screenshot") {
  let path;
  try {
    path = await invokeRaw("download_save", bytes, { "x-filename": encodeURIComponent(fileName), "x-announce": announce });
  } catch (error) {
    console.error(`${fileName} could not be saved:`, error);
    throw new JobFailure("failed", X.exportFailed);
  }
  if (path === null || path === undefined) throw new JobFailure("failed", X.savePanelClosed);
  const out = { path };
  if (typeof job.args.save_to === "string") {
    try {
      out.savedTo = await invoke("ai_save_copy", { id: job.id, name: path, fileName, exported: true });
    } catch {
      throw new JobFailure("failed", X.exportFailed);
    }
  }
  return out;
}

async function exportScreenshot(job) {
  const args = job.args ?? {};
  const all = args.all === true;
  if ((all && args.id !== undefined) || (!all && typeof args.id !== "string")) throw new JobFailure("invalid", X.exportTarget);
  const to = args.to ?? (all ? "zip" : "file");
  if (all ? to !== "zip" : to !== "file" && to !== "clipboard") throw new JobFailure("invalid", X.exportTarget);
  if (to === "clipboard" && args.save_to !== undefined) throw new JobFailure("invalid", X.saveToClipboard);
  if (to === "clipboard" && (args.format !== undefined || args.quality !== undefined)) throw new JobFailure("invalid", X.clipboardPng);
  if (args.scale !== undefined && !(typeof args.scale === "number" && args.scale >= 0.25 && args.scale <= 1)) {
    throw new JobFailure("invalid", X.exportNumbers);
  }
  if (args.format !== undefined && !["png", "jpeg", "webp"].includes(args.format)) throw new JobFailure("invalid", X.exportNumbers);
  if (args.quality !== undefined && !["high", "balanced", "small"].includes(args.quality)) throw new JobFailure("invalid", X.exportNumbers);
  const remembered = await loadSaveChoices();
  const choices = {
    scale: nearestScale(args.scale ?? remembered.scale),
    format: to === "clipboard" ? "png" : (args.format ?? remembered.format),
    quality: args.quality ?? remembered.quality,
  };
  if (choices.format === "webp" && !(await canMakeWebp())) throw new JobFailure("invalid", X.noWebp);
  const extension = choices.format === "jpeg" ? "jpg" : choices.format;

  if (all) {
    const frames = (await loadFrames()).frames.filter((f) => f.id);
    if (frames.length === 0) throw new JobFailure("invalid", X.noFrames);
    const names = await captureNames();
    const files = [];
    const used = new Set();
    for (const [k, frame] of frames.entries()) {
      const { bytes } = await finished(frame.id, choices);
      let fileName = `${String(k + 1).padStart(2, "0")} ${stem(shownName(frame.id, names)).replace(/[/\\]/g, "-")}.${extension}`;
      while (used.has(fileName)) fileName = `${stem(fileName)} 2.${extension}`;
      used.add(fileName);
      files.push({ name: fileName, bytes });
    }
    const zip = zipFiles(files);
    const saved = await saveFile(zip, captureName("Screenshots", "zip"), job, "screenshots");
    const out = { path: saved.path, format: choices.format, frames: files.length };
    if (saved.savedTo) out.savedTo = saved.savedTo;
    return { result: out };
  }

  const item = await screenshotOf(args.id);
  const rendered = await finished(item.name, choices);
  const out = { id: args.id, format: choices.format, width: rendered.width, height: rendered.height, bytes: rendered.bytes.byteLength };
  if (to === "clipboard") {
    try {
      await invokeRaw("clipboard_copy_png", rendered.bytes, { "x-filename": encodeURIComponent(`${stem(item.name)}.png`) });
    } catch (error) {
      console.error(`${item.name} could not be copied:`, error);
      throw new JobFailure("failed", X.exportFailed);
    }
  } else {
    const saved = await saveFile(rendered.bytes, `${stem(item.name)}-edited.${extension}`, job);
    out.path = saved.path;
    if (saved.savedTo) out.savedTo = saved.savedTo;
  }
  // The application opens the editor when it is not open.
  const open = await invoke("window_is_open", { kind: "studio" }).catch(() => false);
  if (open !== true) await showInEditor(item.name).catch(() => {});
  return { result: out };
}

// ---- frames ----

async function screenshotFrames(args) {
  for (const key of Object.keys(args)) {
    if (!["id", "open", "duplicate", "close", "order", "active"].includes(key)) throw new JobFailure("invalid", S.unknownChange);
  }
  const list = (key, max) => {
    const value = args[key] ?? [];
    if (!Array.isArray(value) || value.length > max || value.some((v) => typeof v !== "string")) {
      throw new JobFailure("invalid", X.framesCount);
    }
    return value;
  };
  const open = list("open", 20);
  const duplicate = list("duplicate", 20);
  const close = list("close", 100);
  const order = list("order", 100);
  const [state, shown] = await Promise.all([loadFrames(), loadShown()]);
  let frames = state.frames.map((f) => ({ ...f }));
  let active = shown.showing && state.frames.some((f) => f.frame === shown.name) ? shown.name : state.active;
  const changed = open.length + duplicate.length + close.length + order.length > 0 || args.active !== undefined;

  const opened = [];
  for (const id of open) opened.push((await screenshotOf(id)).name);
  const fresh = opened.filter((n, i) => opened.indexOf(n) === i && !frames.some((f) => f.frame === n));
  frames = [...fresh.map((n) => ({ frame: n, id: n })), ...frames];

  const find = (name) => {
    const frame = frames.find((f) => f.frame === name);
    if (!frame) throw new JobFailure("not_found", X.noFrame);
    return frame;
  };
  const duplicated = [];
  const names = await captureNames();
  for (const name of duplicate) {
    const frame = find(name);
    if (!frame.id) throw new JobFailure("invalid", X.noFrame);
    const copy = await duplicateCapture(frame.id, names);
    frames.splice(frames.indexOf(frame) + 1, 0, { frame: copy, id: copy });
    duplicated.push({ from: name, frame: copy, id: copy });
  }
  for (const name of close) {
    const frame = find(name);
    frames = frames.filter((f) => f !== frame);
  }
  const first = order.map((name) => find(name));
  frames = [...first, ...frames.filter((f) => !first.includes(f))];
  if (args.active !== undefined) {
    if (typeof args.active !== "string") throw new JobFailure("not_found", X.noFrame);
    active = find(args.active).frame;
  } else if (duplicated.length) active = duplicated[duplicated.length - 1].frame;
  else if (opened.length) active = opened[0];
  if (!frames.some((f) => f.frame === active)) active = frames[0]?.frame ?? null;

  if (changed) {
    await saveFrames({ frames, active });
    pages?.postMessage({ type: "frames" });
    if (active && frames.length) {
      const frame = frames.find((f) => f.frame === active);
      if (frame?.id) {
        try {
          await openCapture(frame.id);
        } catch (error) {
          console.warn("the editor did not open:", error);
        }
      }
    }
  }
  const labels = await captureNames();
  const result = {
    frames: frames.map((f) => ({
      frame: f.frame,
      ...(f.id ? { id: f.id } : {}),
      label: f.id ? shownName(f.id, labels) : f.frame.replace(/^picture:/, ""),
      active: f.frame === active,
    })),
  };
  if (duplicated.length) result.duplicated = duplicated;
  return result;
}

// A capture's copy: a new capture in the library named "<name> copy", with the original's edits.
async function duplicateCapture(name, names) {
  const dot = name.lastIndexOf(".");
  const [base, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  let to = `${base.slice(0, 180)}-copy${extension}`;
  for (let n = 2; (await invoke("media_stat", { name: to })) !== null; n += 1) to = `${base.slice(0, 180)}-copy-${n}${extension}`;
  try {
    await invoke("media_copy", { from: name, to });
    noteCaptures([to]);
    const { doc } = await loadPicture(name);
    await savePicture(to, model.duplicateDoc(doc), model.emptyHistory());
    const label = `${names?.[name] || name.replace(/\.[^.]+$/, "")} copy`;
    await nameCapture(to, [...label].length > 120 ? [...label].slice(0, 120).join("") : label);
  } catch (error) {
    console.error(`${name} could not be duplicated:`, error);
    throw new JobFailure("failed", S.couldNot);
  }
  return to;
}

// ---- capture_screenshot's styled second file ----

// The look a capture_screenshot style asks for: the editor's own with the style's backdrop, padding, corners,
// shadow and frame (titled with the capture's name). Refused before anything is taken when it cannot be had.
export function styleLook(style, title) {
  const base = model.apply({ doc: model.emptyDoc(1, 1), look: model.defaultLook() }, "edit_screenshot", {
    backdrop: style.backdrop !== undefined ? { fill: style.backdrop } : { on: true },
    layout: { radius: style.radius ?? 12 },
    mockup: {
      frame: style.frame ?? "mac-dark",
      shadow: style.shadow ?? "soft",
      ...((style.frame ?? "mac-dark") === "none" ? {} : { title: title.slice(0, 200) }),
    },
  });
  if (base.refusal !== undefined) throw new JobFailure("invalid", base.refusal || S.fill);
  // A style's padding reaches further than the editor's slider.
  const padding = Number.isInteger(style.padding) && style.padding >= 0 && style.padding <= 400 ? style.padding : 64;
  base.state.look.layout.padding = { top: padding, right: padding, bottom: padding, left: padding };
  return base.state.look;
}

// The styled picture of a capture, kept beside it in the captures folder. Answers {name, width, height}.
export async function styledCopy(name, look) {
  const { doc } = await loadPicture(name);
  let sources;
  try {
    sources = await loadSources(name, doc, look);
  } catch {
    throw new JobFailure("failed", X.exportFailed);
  }
  if (look.backdrop.on && !sources.wallpaper && /^(macos|nasa|kestro)_/.test(look.backdrop.fill)) {
    throw new JobFailure("failed", X.wallpaper);
  }
  const rendered = await renderBytes(doc, look, sources, { scale: 1, format: "png" });
  let to = `${stem(name)}-styled.png`;
  for (let n = 2; (await invoke("media_stat", { name: to })) !== null; n += 1) to = `${stem(name)}-styled-${n}.png`;
  await invokeRaw("media_write", rendered.bytes, { "x-name": to, "x-mode": "create" });
  await invokeRaw("media_write", new Uint8Array(0), { "x-name": to, "x-mode": "commit" });
  noteCaptures([to]);
  return { name: to, width: rendered.width, height: rendered.height };
}

export async function pictureTool(job) {
  const args = job.args ?? {};
  switch (job.tool) {
    case "annotate_screenshot":
    case "edit_screenshot":
    case "decorate_screenshot":
      return { result: await change(job.tool, args) };
    case "describe_screenshot":
      return describe(args);
    case "export_screenshot":
      return exportScreenshot(job);
    case "screenshot_frames":
      return { result: await screenshotFrames(args) };
    default:
      throw new JobFailure("failed");
  }
}

export { X as PICTURE_SENTENCES, screenshotOf };
