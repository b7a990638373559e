// Where the screenshot editor's state lives and how its pages reach it: each picture's document with its undo
// history (the edits database's picture rows), the one look every frame shares, the editor's frames and the
// Save button's choices (the settings store). The editor and the worker page share it and speak over one
// BroadcastChannel:
//   {type: "changed", name}     a picture's document changed (the sender's own page ignores it)
//   {type: "look"}              the shared look changed
//   {type: "frames"}            the frames changed
import { invoke, invokeRaw, mediaUrl } from "./shell.js";
import { loadImage } from "./thumbs.js";
import * as model from "./picture-model.js";

export const CHANNEL = "kestrovia-picture-edits";
export const LOOK_KEY = "kestrovia_screenshot_look";
export const FRAMES_KEY = "kestrovia_screenshot_frames";
export const SAVE_KEY = "kestrovia_screenshot_save";
export const SHOWN_KEY = "kestrovia_screenshot_shown";
export const SAVE_DEFAULTS = { scale: 1, format: "png", quality: "high" };

export function channel() {
  return typeof BroadcastChannel === "function" ? new BroadcastChannel(CHANNEL) : null;
}

async function storeValue(key) {
  const values = await invoke("store_get", { keys: [key] });
  return values?.[key];
}

function storeSet(values) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify(values)));
}

const sizes = new Map();

// The picture's size in pixels, read once per page.
export async function pictureSize(name) {
  if (!sizes.has(name)) {
    const img = await loadImage(mediaUrl(name));
    sizes.set(name, { width: img.naturalWidth, height: img.naturalHeight });
  }
  return sizes.get(name);
}

// The picture's document and history as the database keeps them.
export async function loadPicture(name) {
  const [bytes, size] = await Promise.all([invoke("edits_get", { kind: "picture", ids: [name] }), pictureSize(name)]);
  const text = new TextDecoder().decode(bytes);
  const entry = JSON.parse(text)?.[name];
  return model.fromStored(entry?.edits ?? null, size.width, size.height);
}

export async function savePicture(name, doc, history) {
  await invokeRaw("edits_put", new TextEncoder().encode(model.rowText(doc, history)), {
    "x-edits-kind": "picture",
    "x-edits-id": name,
  });
}

export async function loadLook() {
  return model.migrateLook(await storeValue(LOOK_KEY).catch(() => null));
}

export function saveLook(look) {
  return storeSet({ [LOOK_KEY]: look });
}

// The editor's frames: {frames: [{frame, id?}], active}. The worker and the editor both change them.
export async function loadFrames() {
  const stored = await storeValue(FRAMES_KEY).catch(() => null);
  const frames = Array.isArray(stored?.frames) ? stored.frames.filter((f) => typeof f?.frame === "string") : [];
  return { frames, active: typeof stored?.active === "string" ? stored.active : null };
}

export function saveFrames(state) {
  return storeSet({ [FRAMES_KEY]: { frames: state.frames, active: state.active } });
}

// What the editor shows now, which only the editor writes: {name, showing}.
export async function loadShown() {
  const stored = await storeValue(SHOWN_KEY).catch(() => null);
  return { name: typeof stored?.name === "string" ? stored.name : null, showing: stored?.showing === true };
}

export function saveShown(name) {
  return storeSet({ [SHOWN_KEY]: { name, showing: name !== null } });
}

export async function loadSaveChoices() {
  const stored = await storeValue(SAVE_KEY).catch(() => null);
  return { ...SAVE_DEFAULTS, ...(stored && typeof stored === "object" ? stored : {}) };
}

export function saveSaveChoices(choices) {
  return storeSet({ [SAVE_KEY]: choices });
}

// The picture's subject mask's path, or null when nothing stands out in it.
export function subjectMask(name) {
  return invoke("subject_mask", { file: name });
}

// A ZIP of the files given ([{name, bytes}]) in their order, stored as they are: pictures are compressed already.
export function zipFiles(files) {
  const table = crcTable();
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const encoder = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const file of files) {
    const name = encoder.encode(file.name);
    const sum = crc(file.bytes);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true);
    local.setUint32(14, sum, true);
    local.setUint32(18, file.bytes.length, true);
    local.setUint32(22, file.bytes.length, true);
    local.setUint16(26, name.length, true);
    parts.push(new Uint8Array(local.buffer), name, file.bytes);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 20, true);
    entry.setUint16(6, 20, true);
    entry.setUint16(8, 0x0800, true);
    entry.setUint32(16, sum, true);
    entry.setUint32(20, file.bytes.length, true);
    entry.setUint32(24, file.bytes.length, true);
    entry.setUint16(28, name.length, true);
    entry.setUint32(42, offset, true);
    central.push(new Uint8Array(entry.buffer), name);
    offset += 30 + name.length + file.bytes.length;
  }
  const centralSize = central.reduce((s, p) => s + p.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  const all = [...parts, ...central, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of all) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

let crcs = null;

function crcTable() {
  if (crcs) return crcs;
  crcs = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcs[n] = c >>> 0;
  }
  return crcs;
}
