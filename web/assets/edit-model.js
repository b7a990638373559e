// A recording's edit document: what the person and the assistants changed on a saved recording, kept in the
// edits database beside an undo history. One module for the studio and the worker page; no DOM.
//
// The document (plain JSON, version 2):
//   v, name (the library name, or null), opened (the studio has shown it once), media {duration_ms, width,
//   height, telemetry (a telemetry file exists: the pointer is drawn back and can be restyled), audio},
//   styling (the Style switch), style {backdrop (an id of backdrops.js, or "custom"), backdrop_color, gradient,
//   image {file}, dim, padding, radius, shadow, frame}, canvas {shape, fit, focus, black_edges, border,
//   shadow_color, shadow_opacity, shadow_blur, shadow_distance, shadow_angle},
//   zoom {on, zooms [{start_ms, end_ms, x, y, scale, ease_in_ms, ease_out_ms}] in time order},
//   shades [{id, start_ms, end_ms, sides, color, strength, reach}], cursor {...}, ripples, ripple_style,
//   trim {start_ms, end_ms} or null (all of it), screen_crop (a crop box) or null,
//   sounds [{id, name, file, start_ms, end_ms, source_ms, volume, muted, fade_in_ms, fade_out_ms, voice_over,
//   sync_ms, lead_ms}], project_speed, recording_volume, recording_muted, voice_level,
//   marks [{id, kind, start_ms, end_ms, x, y, width, height, ...}], texts [{id, text, ...}],
//   pictures [{id, file, start_ms, end_ms, x, y, width}],
//   lanes [{id, name, clips [{id, kind "footage" | "color", start_ms, end_ms, source_ms (footage), speed, ...}]}],
//   camera {present: false} (no recording carries a camera track), captions {on, size, position, look, lines,
//   highlight, highlight_color, text_color}, transcript (the words of the recording's transcript file, as
//   {startMs, endMs, text, caption} in the recording's own time: read with the document, never stored in it),
//   watermark {...},
//   next (the counter that names new items: "m3", "t4", "p5", "s6", "h7", "c8", "L9").
// Times are the recording's ms; places are fractions of the picture from its top-left.
// A zoom has no stored id: "z1", "z2", ... name the zooms by their place in time order, as describe lists them.
// A footage clip's times are on the timeline; source_ms is where in the recording it starts. Removing a clip
// with ripple pulls the later clips of its lane back by its length; a colour clip added inside a footage clip
// splits it and pushes what follows later.
//
// Functions:
//   emptyDoc(media)                 a new document with every default.
//   migrate(stored)                 a stored document of any version as a version-2 document (today's older
//                                   {trim: {startMs, endMs}, voiceOver, captions} included); null gives emptyDoc.
//   parseTelemetry(text)            a telemetry file's text as {clicks [{t_ms, x, y, hint}] in fractions of the
//                                   picture, width, height (points)}, or null when it cannot be read.
//   autoZooms(clicks, durationMs)   the zooms made on the clicks.
//   withMedia(doc, media)           the document knowing the recording's length, size, telemetry and sound.
//   firstOpen(doc, media, clicks)   the document as the studio's first showing leaves it: media known, and on
//                                   the very first open a zoom on each click. Not an undo step.
//   apply(doc, tool, args, ctx)     one call of edit_recording, annotate_recording, edit_camera, edit_timeline
//                                   or transcribe_recording's captions switch and style (args without id): {doc, result, undoable} or {refusal, code}, where refusal
//                                   is the sentence to answer ("" when the arguments break the tool's schema and
//                                   no sentence says more). A refusal changes nothing. ctx: {clicks,
//                                   soundDurationMs}. `result` is the answer without its id.
//   describe(doc, telemetry, info)  the describe_recording answer (info: {id, name, durationMs, width, height}).
//   Undo history (a row is {edits, history} as the edits database keeps it):
//   emptyHistory(), record(row, doc) the row after a step to doc, undo(row) and redo(row) {row} or {refusal},
//   rowBody(row) the edits_put body, bounded to the database's 8 MiB by forgetting the oldest steps.
import { DEFAULT_BACKDROP, backdrop } from "./backdrops.js";
import { checkCaptions, styledCaptions } from "./captions-model.js";

export const DOC_VERSION = 2;
export const LIST_CAP = 500;
export const BODY_LIMIT = 8 * 1024 * 1024;
const HISTORY_STEPS = 200;

// The brand watermark's refusals, the same for a recording and a screenshot.
export const WATERMARK_SENTENCES = {
  wmText: "The watermark's text is at most 100 characters.",
  wmFont: "The watermark's font is one of sans, serif, mono, rounded.",
  wmNumbers: "The watermark's size is 8 to 72, opacity 5 to 100, logo_size 0.02 to 0.6.",
  wmPlace:
    "Place the watermark with position (top-left, top-right, center, bottom-left, bottom-right) or with x and y from 0 to 1, not both.",
  wmImage: "That image could not be read. The watermark is unchanged.",
};

export const S = {
  nameOne: "Name at least one change.",
  zoomsCount: "zooms takes 1 to 50 segments.",
  zoomOrZooms: "Use zoom or zooms, not both.",
  zoomValue: "zoom is auto or off.",
  zoomLength: "A zoom must last at least 500 ms.",
  zoomOverlap: "Zooms must not overlap.",
  zoomPlace: "A zoom's x and y are its centre as a fraction of the picture, 0 to 1.",
  zoomScale: "A zoom's scale is 1.1 to 4.",
  shadesCount: "shades takes 0 to 50 segments; [] takes every shade away.",
  shadeLength: "A shade must last at least 500 ms.",
  shadeOverlap: "Shades must not overlap.",
  shadeNotSegments:
    "A recording's shade is timed segments: set them with shades, or change one by id with edit_timeline.",
  shadeSides: "shade.sides is one or more of top, right, bottom, left.",
  shadeColor: "shade.color is #rrggbb.",
  shadeStrength: "shade.strength is 0 to 100 and shade.reach 5 to 100.",
  timesWithin: "Times must be within the recording. describe_recording gives its length.",
  switches: "Switches (visible, hide_when_idle, shadow, highlight, ripples, styling, black_edges, on) are true or false.",
  cursorOpacity: "The cursor's opacity is 0.1 to 1 and idle_delay_ms 500 to 5000.",
  cursorHighlight: "The cursor's highlight_style is halo or ring.",
  ripple: "A ripple's size is 0.02 to 0.16 of the picture's shorter side and duration_ms 200 to 2000.",
  name: "A name is 1 to 120 characters.",
  cursorStyle: "The cursor style is one of highlight, mac, arrow, rounded, hand, crosshair, dot.",
  cursorSize: "The cursor size is 0.015 to 0.2 of the picture's shorter side.",
  trimNeeds: "trim needs start_ms, end_ms or both.",
  trimLength: "What is kept must last at least 200 ms.",
  noClicks:
    "This recording has no clicks to zoom on. Place zooms yourself with zoom segments, or use pointer_hint clicks in the next recording.",
  pointerInPicture: "This recording's pointer is part of the picture, so its cursor cannot be restyled.",
  soundVolume: "A sound's volume is 0 to 1.",
  soundFades: "A sound's fade_in_ms and fade_out_ms are 0 to 10000.",
  color: "A colour is #rrggbb.",
  backdropOne: "Give the backdrop one of style.backdrop, backdrop_color, gradient or image.",
  gradient:
    "A gradient is an angle 0 to 360, 2 to 5 stops of {color, position 0 to 100}, and up to 5 lights of {color, x and y 0 to 100, size 10 to 100, stretch 0.5 to 2}.",
  dim: "style.dim is 0 to 80.",
  dimOnColor: "style.dim darkens a wallpaper or the person's own picture; this backdrop is a colour or gradient.",
  wallpaperImage: "Kestrovia could not read that picture as a wallpaper. Ask the person for a png, jpg, gif or webp.",
  canvasShape: "canvas.shape is one of auto, 16:9, 9:16, 1:1, 4:3, 3:4.",
  canvasFit: "canvas.fit is fit or fill.",
  canvasFocus: "canvas.focus is x and y, each 0 to 1.",
  canvasBorder: "canvas.border is one of none, hairline, glass, gradient, accent, dark, paper, neon, offset.",
  canvasShadow:
    "canvas shadow_opacity is 0 to 1, shadow_blur 0 to 200, shadow_distance 0 to 160, shadow_angle 0 to 360.",
  clipOnly:
    "clip_id applies only to the backdrop (style.backdrop, backdrop_color, gradient, image or dim), canvas.focus and screen_crop.",
  crop: "A crop is x, y, width and height in fractions of its picture, inside it: width and height at least 0.05, x + width and y + height at most 1. null is the whole picture.",
  cropShape: "screen_crop_shape and camera_crop_shape are one of 16:9, 9:16, 1:1, 4:3, 3:4.",
  ...WATERMARK_SENTENCES,
  audioFile: "That audio file could not be read. Try an MP3, WAV, M4A, or OGG file.",
  noSound: "There is no sound with that id. describe_recording lists them.",
  noZoom: "There is no zoom with that id. describe_recording lists them.",
  noShade: "There is no shade with that id. describe_recording lists them.",
  noClip: "There is no clip with that id. describe_recording lists them.",
  noLane: "There is no lane with that id. describe_recording lists them.",
  nothing: "That changes nothing in this recording. describe_recording shows how it is now.",
  soundSplit:
    "A sound splits at a time inside it, at least 200 ms from either end (1 ms for an input sound). describe_recording gives its start and length.",
  syncVoiceOnly: "Only a voice-over takes sync_ms. describe_recording marks one voice_over.",
  noMarkOrText: "There is no mark or text with that id. describe_recording lists them.",
  notThisKind: "That setting is not one this kind of mark has.",
  fillColorClip: "Only a colour clip takes a fill.",
  nameColorClip: "Only a colour clip has a name.",
  noLevel: "This recording has no sound to level.",
  noCamera: "This recording has no camera.",
  timelineOne: "Name at least one change to the timeline.",
  timelineCount: "clips, color_clips, lanes, zooms, shades and sounds take at most 50 items each.",
  speed: "A speed is one of 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4.",
  timelineTimes: "Times are within the recording, in its ms. describe_recording gives its length.",
  volume: "A clip's volume is 0 to 3 (1 is as recorded); a sound's volume is 0 to 1.",
  clipFade: "A fade is 0 to 3000 ms.",
  transition:
    "A transition is one of the Effects panel's: cross-dissolve, cross-blur, fade, white, spin-in, circle-open, wipe-left, slide-left, cube, mosaic and the others it lists.",
  clipRemove: "remove is remove or ripple (ripple closes the gap); a clip that is removed takes no other change.",
  clipFill:
    "A colour clip's fill is one of a backdrop id from list_backdrops, a colour #rrggbb, a gradient or an image, with dim 0 to 80 for a wallpaper or picture.",
  clipName: "A colour clip's name is text of at most 80 characters; an empty name clears it.",
  lane: "A lane change is {add: true}, or an id with move up or down, or with remove true.",
  zoomChange: "A zoom's x and y are 0 to 1, its scale 1.1 to 4, its ease_in_ms and ease_out_ms 0 or more.",
  shadeRemove: "A shade that is removed takes no other change.",
  mutes: "muted, recording_muted and voice_level are true or false.",
  syncRange: "A sound's sync_ms is -500 to 500 (below 0 the voice is heard earlier).",
  picture: "That picture could not be opened. Try a PNG, JPEG, GIF or WebP file.",
  annotateOne: "Name at least one mark or text to add, change or remove.",
  annotateCount: "add, change and remove take at most 50 items each.",
  kind: "kind is one of arrow, box, ellipse, blur, highlight, spotlight, step, pen, magnify, text, picture.",
  markTimes:
    "start_ms and end_ms are within the recording, end_ms at least 100 ms after start_ms. describe_recording gives its length.",
  markPlace:
    "x, y, width and height are fractions of the picture, 0 to 1 (an arrow's width and height may be negative, to point the other way).",
  markNumbers:
    "A number is out of range: thickness 0.001 to 0.05, blur strength 0.005 to 0.2, zoom 1 to 10, bend -0.45 to 0.45, rotation -360 to 360, opacity 0 to 1, font_size 8 to 200, motion in_ms and out_ms 0 to 5000, a step's number a whole 1 to 99.",
  blur: "blur.mode is blur, pixelate or solid; blur.shape is rectangle or ellipse.",
  arrow:
    "arrow.variant is one of line, marker, hand, sketch, curve, elbow, bent, double, dashed, dotted, open, block, chevron, triangle, none.",
  motion: "motion.in and motion.out are animations the Annotate panel offers, such as fade, pop, slide-up or draw.",
  points: "A pen's points are 2 to 500 {x, y} pairs, each 0 to 1.",
  words: "A text's words are 1 to 500 characters.",
  pictureFile: "A picture comes from an image file the person named: picture.file.",
  borderStyle: "border_style is solid, dashed or dotted.",
  borderWidth:
    "style.border_width is a fraction, as the Border width slider sets it: of the picture's shorter side for a mark or placed picture, 0 to 0.03 (0.006 thin, 0.012 bold); of the font size for a text, 0 to 0.2.",
  align: "align is left, center or right.",
  textSwitches: "screen_fixed and italic are true or false.",
  captions:
    "captions.size is s, m or l; position bottom or top; look plate, outline or plain; lines 1 or 2; highlight off, box or word; colours #rrggbb; on true or false.",
  nothingToUndo: "There is nothing to undo in this recording.",
  nothingToRedo: "There is nothing to redo in this recording.",
};

const SHADOWS = ["none", "soft", "medium", "hard"];
const FRAMES = ["none", "mac-dark", "mac-light", "mac-outline", "windows-dark", "windows-light", "phone", "tablet"];
const SHAPES = ["auto", "16:9", "9:16", "1:1", "4:3", "3:4"];
const CROP_SHAPES = ["16:9", "9:16", "1:1", "4:3", "3:4"];
const BORDERS = ["none", "hairline", "glass", "gradient", "accent", "dark", "paper", "neon", "offset"];
const CURSOR_STYLES = ["highlight", "mac", "arrow", "rounded", "hand", "crosshair", "dot"];
const SIDES = ["top", "right", "bottom", "left"];
const WM_FONTS = ["sans", "serif", "mono", "rounded"];
export const WM_PLACES = { "top-left": [0.12, 0.08], "top-right": [0.88, 0.08], center: [0.5, 0.5], "bottom-left": [0.12, 0.92], "bottom-right": [0.88, 0.92] };
const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
export const TRANSITIONS = [
  "none", "cross-dissolve", "cross-blur", "cross-zoom", "fade", "white", "spin-in", "circle-open", "wipe-left",
  "wipe-right", "wipe-up", "wipe-down", "slide-left", "slide-right", "slide-up", "slide-down", "cube", "mosaic",
];
const MARK_KINDS = ["arrow", "box", "ellipse", "blur", "highlight", "spotlight", "step", "pen", "magnify", "text", "picture"];
const MOTIONS = [
  "none", "fade", "pop", "zoom-in", "zoom-out", "slide-left", "slide-right", "slide-up", "slide-down", "wipe-left",
  "wipe-right", "wipe-up", "wipe-down", "spin", "blur-in", "draw", "type",
];
const ARROWS = [
  "line", "marker", "hand", "sketch", "curve", "elbow", "bent", "double", "dashed", "dotted", "open", "block",
  "chevron", "triangle", "none",
];
export const PICTURE_FILE = /\.(png|jpe?g|gif|webp)$/i;
const AUDIO_FILE = /\.(mp3|m4a|aac|wav|ogg|oga|opus|flac)$/i;
const SHADE_COLOR = "#080c18";
export const ZOOM_SCALE = 2.2;
// An automatic zoom goes in this long before its click and comes back out this long after the last click it holds.
const AUTO_LEAD_MS = 600;
const AUTO_HOLD_MS = 1900;

// The checks below are shared with the screenshot's model (picture-model.js): a failed `need` throws a Refusal,
// which `apply` turns into the refusal it answers.
export class Refusal extends Error {
  constructor(sentence, code = "invalid") {
    super(sentence);
    this.code = code;
  }
}

export function need(ok, sentence, code) {
  if (!ok) throw new Refusal(sentence, code);
}

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
export const isBool = (v) => typeof v === "boolean";
export const isColor = (v) => typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v);
export const inRange = (v, lo, hi) => typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
export const has = (o, k) => o !== undefined && o !== null && Object.hasOwn(o, k);
export const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const ms = (v) => Math.round(v);
export const chars = (s) => [...s].length;

// A file the person named, as the worker receives it: {file}, or {picked: {path, name, ...}} once the application
// has checked it and handed it over. Null when it names none.
export function namedFile(value) {
  if (!isObject(value)) return null;
  const picked = value.picked;
  if (isObject(picked) && typeof picked.path === "string" && picked.path) {
    return { file: picked.path, name: typeof picked.name === "string" ? picked.name : picked.path.split("/").pop() };
  }
  if (typeof value.file === "string" && value.file) return { file: value.file, name: value.file.split("/").pop() };
  return null;
}

export function checkKeys(object, allowed, sentence = "") {
  need(isObject(object), sentence);
  for (const key of Object.keys(object)) need(allowed.includes(key), sentence);
}

// ---- the document ----

export function emptyDoc(media = {}) {
  const duration = Math.max(0, Math.round(media.duration_ms ?? 0));
  return {
    v: DOC_VERSION,
    name: null,
    opened: false,
    media: {
      duration_ms: duration,
      width: media.width ?? 0,
      height: media.height ?? 0,
      telemetry: media.telemetry ?? false,
      audio: media.audio ?? null,
    },
    styling: false,
    style: { backdrop: DEFAULT_BACKDROP, padding: 64, radius: 12, shadow: "soft", frame: "none" },
    canvas: {
      shape: "auto",
      fit: "fit",
      black_edges: false,
      border: "none",
      shadow_color: "#000000",
      shadow_opacity: 0.35,
      shadow_blur: 40,
      shadow_distance: 12,
      shadow_angle: 90,
    },
    zoom: { on: true, zooms: [] },
    shades: [],
    cursor: {
      visible: true,
      style: "mac",
      size: 0.04,
      hide_when_idle: false,
      idle_delay_ms: 1500,
      color: "#000000",
      opacity: 1,
      shadow: true,
      highlight: false,
      highlight_color: "#ffd60a",
      highlight_size: 0.05,
      highlight_style: "halo",
    },
    ripples: false,
    ripple_style: { color: "#ffffff", size: 0.06, duration_ms: 600 },
    trim: null,
    screen_crop: null,
    sounds: [],
    project_speed: 1,
    recording_volume: 1,
    recording_muted: false,
    voice_level: false,
    marks: [],
    texts: [],
    pictures: [],
    lanes: [
      {
        id: "L1",
        name: "Video 1",
        clips: [{ id: "c1", kind: "footage", start_ms: 0, end_ms: duration, source_ms: 0, ...clipDefaults() }],
      },
    ],
    camera: { present: false },
    captions: {
      on: false,
      size: "m",
      position: "bottom",
      look: "plate",
      lines: 2,
      highlight: "off",
      highlight_color: "#ffd60a",
      text_color: "#ffffff",
    },
    transcript: [],
    watermark: defaultWatermark(),
    next: 2,
  };
}

// The brand watermark before the person sets it: off, its text empty, at the bottom right.
export function defaultWatermark() {
  return {
    on: false,
    text: "",
    font: "sans",
    color: "#ffffff",
    size: 24,
    opacity: 60,
    position: "bottom-right",
    logo: null,
    logo_size: 0.12,
  };
}

function clipDefaults() {
  return { speed: 1, volume: 1, muted: false, fade_in_ms: 0, fade_out_ms: 0 };
}

function newId(doc, prefix) {
  const id = `${prefix}${doc.next}`;
  doc.next += 1;
  return id;
}

// Fills what an older or partial version-2 document lacks from the defaults, one level deep.
function completed(stored) {
  const doc = emptyDoc(stored.media);
  for (const [key, value] of Object.entries(stored)) {
    if (value === undefined) continue;
    if (isObject(doc[key]) && isObject(value) && key !== "screen_crop" && key !== "trim") doc[key] = { ...doc[key], ...value };
    else doc[key] = value;
  }
  doc.v = DOC_VERSION;
  return doc;
}

export function migrate(stored) {
  if (!isObject(stored)) return emptyDoc();
  if (stored.v === DOC_VERSION) return completed(clone(stored));
  // Today's first edits: {trim: {startMs, endMs}, voiceOver: {file, atMs, leadMs, durationMs}, captions: [segments]}.
  const doc = emptyDoc();
  const trim = stored.trim;
  if (isObject(trim) && (Number.isFinite(trim.startMs) || Number.isFinite(trim.endMs))) {
    doc.trim = { start_ms: Math.max(0, ms(trim.startMs ?? 0)), end_ms: Number.isFinite(trim.endMs) ? ms(trim.endMs) : null };
  }
  const voice = stored.voiceOver;
  if (isObject(voice) && typeof voice.file === "string") {
    const start = Math.max(0, ms(voice.atMs ?? 0));
    doc.sounds.push({
      id: newId(doc, "s"),
      name: "Voice-over 1",
      file: voice.file,
      start_ms: start,
      end_ms: start + Math.max(0, ms(voice.durationMs ?? 0)),
      source_ms: 0,
      volume: 1,
      muted: false,
      fade_in_ms: 0,
      fade_out_ms: 0,
      voice_over: true,
      sync_ms: 0,
      lead_ms: Math.max(0, ms(voice.leadMs ?? 0)),
    });
  }
  if (Array.isArray(stored.captions)) doc.transcript = clone(stored.captions);
  return doc;
}

// The document with the media facts it needs, once known; an end it did not know becomes the recording's.
export function withMedia(stored, media) {
  const doc = clone(stored);
  fillMedia(doc, media);
  return doc;
}

function fillMedia(doc, media) {
  if (!media) return;
  const duration = Math.round(media.duration_ms ?? 0);
  if (duration > 0 && doc.media.duration_ms !== duration) {
    doc.media.duration_ms = duration;
    for (const lane of doc.lanes) {
      for (const clip of lane.clips) if (clip.kind === "footage" && clip.end_ms === 0) clip.end_ms = duration;
    }
  }
  for (const key of ["width", "height", "telemetry", "audio"]) {
    if (media[key] !== undefined && media[key] !== null) doc.media[key] = media[key];
  }
}

export function firstOpen(stored, media, clicks = []) {
  const doc = withMedia(stored, media);
  if (!doc.opened) {
    doc.opened = true;
    doc.zoom = { on: true, zooms: autoZooms(clicks, doc.media.duration_ms) };
  }
  return doc;
}

// ---- telemetry ----

// The file as the recorder writes it: one line, keys in a fixed order. Its clicks are read straight from the
// text, without building the hundreds of thousands of moves of a long recording; a file in any other form is
// read whole.
const WRITTEN = /^\{"keyboardCaptured":(?:true|false),"events":\[/;
const CLICK = /\{"kind":"click","t":(\d+),"x":(-?\d+(?:\.\d+)?),"y":(-?\d+(?:\.\d+)?)((?:,"(?:hint|ink)":true)*)\}/g;
const VIEWPORT = /"viewports":\[\{"t":0,"devicePixelRatio":([0-9.eE+-]+),"innerWidth":([0-9.eE+-]+),"innerHeight":([0-9.eE+-]+),/;

export function parseTelemetry(text) {
  if (typeof text !== "string") return null;
  const view = WRITTEN.test(text) ? VIEWPORT.exec(text.slice(Math.max(0, text.lastIndexOf('"viewports":') - 1))) : null;
  if (view && text.trimEnd().endsWith("}")) {
    const scale = Number(view[1]) || 1;
    const width = Number(view[2]) || 0;
    const height = Number(view[3]) || 0;
    const raw = [];
    for (const m of text.matchAll(CLICK)) {
      raw.push({ t: Number(m[1]), x: Number(m[2]), y: Number(m[3]), hint: m[4].includes('"hint"') });
    }
    return telemetryFrom(raw, width, height, scale);
  }
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(file) || !Array.isArray(file.events)) return null;
  const first = Array.isArray(file.viewports) ? file.viewports[0] : null;
  const raw = file.events
    .filter((event) => event?.kind === "click")
    .map((event) => ({ t: Number(event.t), x: Number(event.x), y: Number(event.y), hint: event.hint === true }));
  return telemetryFrom(raw, Number(first?.innerWidth) || 0, Number(first?.innerHeight) || 0, Number(first?.devicePixelRatio) || 1);
}

function telemetryFrom(raw, width, height, scale) {
  const place = (v, size) => (size > 0 && Number.isFinite(v) ? Math.min(1, Math.max(0, round(v / size))) : 0);
  const clicks = raw
    .filter((c) => Number.isFinite(c.t))
    .map((c) => ({ t_ms: Math.max(0, Math.round(c.t)), x: place(c.x, width), y: place(c.y, height), hint: c.hint }));
  clicks.sort((a, b) => a.t_ms - b.t_ms);
  return { clicks, width, height, scale };
}

// A zoom on each click: in a little before it, out a while after; clicks close together in time and place share
// one zoom, centred on their middle. A click soon after another but elsewhere on the picture (out of what the
// zoom shows) gets its own: the zoom before it ends where it begins.
const AUTO_SPAN = 0.8 / ZOOM_SCALE;

export function autoZooms(clicks, durationMs) {
  const zooms = [];
  let group = null;
  const close = () => {
    if (!group) return;
    const end = durationMs > 0 ? Math.min(durationMs, group.end) : group.end;
    if (end - group.start >= 500) {
      zooms.push({
        start_ms: group.start,
        end_ms: end,
        x: round(group.sx / group.n),
        y: round(group.sy / group.n),
        scale: ZOOM_SCALE,
        ease_in_ms: 400,
        ease_out_ms: 400,
      });
    }
    group = null;
  };
  for (const click of [...(clicks ?? [])].sort((a, b) => a.t_ms - b.t_ms)) {
    if (durationMs > 0 && click.t_ms >= durationMs) break;
    let start = Math.max(0, click.t_ms - AUTO_LEAD_MS);
    const box = group && {
      x0: Math.min(group.x0, click.x),
      x1: Math.max(group.x1, click.x),
      y0: Math.min(group.y0, click.y),
      y1: Math.max(group.y1, click.y),
    };
    if (group && start <= group.end && box.x1 - box.x0 <= AUTO_SPAN && box.y1 - box.y0 <= AUTO_SPAN) {
      Object.assign(group, box);
      group.end = click.t_ms + AUTO_HOLD_MS;
      group.last = click.t_ms;
      group.sx += click.x;
      group.sy += click.y;
      group.n += 1;
    } else {
      if (group && start <= group.end) {
        group.end = Math.max(start, group.last);
        start = group.end;
      }
      close();
      const at = { x0: click.x, x1: click.x, y0: click.y, y1: click.y };
      group = { start, end: click.t_ms + AUTO_HOLD_MS, last: click.t_ms, sx: click.x, sy: click.y, n: 1, ...at };
    }
  }
  close();
  return zooms;
}

function round(v, digits = 4) {
  const f = 10 ** digits;
  return Math.round(v * f) / f;
}

// ---- checks shared by the tools ----

function duration(doc) {
  return doc.media.duration_ms || 0;
}

function within(doc, t) {
  const d = duration(doc);
  return d <= 0 || t <= d;
}

function checkGradient(given, start) {
  need(isObject(given), S.gradient);
  const g = { angle: 135, stops: [], lights: [], ...clone(start ?? {}) };
  for (const key of Object.keys(given)) need(["angle", "stops", "lights"].includes(key), S.gradient);
  if (has(given, "angle")) g.angle = given.angle;
  if (has(given, "stops")) g.stops = clone(given.stops);
  if (has(given, "lights")) g.lights = clone(given.lights);
  need(inRange(g.angle, 0, 360), S.gradient);
  need(Array.isArray(g.stops) && g.stops.length >= 2 && g.stops.length <= 5, S.gradient);
  for (const stop of g.stops) {
    need(isObject(stop) && isColor(stop.color) && inRange(stop.position, 0, 100), S.gradient);
    need(Object.keys(stop).every((k) => k === "color" || k === "position"), S.gradient);
  }
  need(Array.isArray(g.lights) && g.lights.length <= 5, S.gradient);
  for (const light of g.lights) {
    need(isObject(light) && isColor(light.color) && inRange(light.x, 0, 100) && inRange(light.y, 0, 100), S.gradient);
    need(inRange(light.size, 10, 100) && (!has(light, "stretch") || inRange(light.stretch, 0.5, 2)), S.gradient);
  }
  return g;
}

// The gradient that shows for a fill, to start a partly given one from.
function gradientShowing(fill) {
  if (fill.backdrop === "custom" && fill.gradient) return fill.gradient;
  const preset = backdrop(fill.backdrop);
  if (preset?.kind === "gradient") return preset.gradient;
  return backdrop("gradient_dusk").gradient;
}

// The kind of a fill: "wallpaper", "image", "color" or "gradient".
function fillKind(fill) {
  if (fill.backdrop !== "custom") return backdrop(fill.backdrop)?.kind ?? "wallpaper";
  if (fill.image) return "image";
  if (fill.gradient) return "gradient";
  return "color";
}

// Sets a backdrop (style or a clip's fill) from {backdrop, backdrop_color|color, gradient, image, dim}.
function setFill(fill, given, { colorKey, oneSentence, badSentence, dimSentence, dimOnColorSentence }) {
  const sources = ["backdrop", colorKey, "gradient", "image"].filter((k) => has(given, k));
  need(sources.length <= 1, oneSentence);
  if (has(given, "backdrop")) {
    need(typeof given.backdrop === "string" && backdrop(given.backdrop) !== null, badSentence);
    fill.backdrop = given.backdrop;
    delete fill.backdrop_color;
    delete fill.gradient;
    delete fill.image;
  } else if (has(given, colorKey)) {
    need(isColor(given[colorKey]), S.color);
    fill.backdrop = "custom";
    fill.backdrop_color = given[colorKey].toLowerCase();
    delete fill.gradient;
    delete fill.image;
    delete fill.dim;
  } else if (has(given, "gradient")) {
    fill.gradient = checkGradient(given.gradient, gradientShowing(fill));
    fill.backdrop = "custom";
    delete fill.backdrop_color;
    delete fill.image;
    delete fill.dim;
  } else if (has(given, "image")) {
    const named = namedFile(given.image);
    need(named !== null && PICTURE_FILE.test(named.file), S.wallpaperImage);
    fill.backdrop = "custom";
    fill.image = { file: named.file };
    delete fill.backdrop_color;
    delete fill.gradient;
  }
  if (has(given, "dim")) {
    need(inRange(given.dim, 0, 80), dimSentence);
    const kind = fillKind(fill);
    need(kind === "wallpaper" || kind === "image", dimOnColorSentence);
    fill.dim = given.dim;
  }
}

function checkCrop(box) {
  need(isObject(box), S.crop);
  const { x, y, width, height } = box;
  need(Object.keys(box).every((k) => ["x", "y", "width", "height"].includes(k)), S.crop);
  need(inRange(x, 0, 1) && inRange(y, 0, 1) && inRange(width, 0.05, 1) && inRange(height, 0.05, 1), S.crop);
  need(x + width <= 1 + 1e-9 && y + height <= 1 + 1e-9, S.crop);
  return { x, y, width, height };
}

// The largest box of `shape` a picture of width x height pixels holds, centred on `around` as far as it can be.
function shapedCrop(shape, width, height, around) {
  const [a, b] = shape.split(":").map(Number);
  const ratio = a / b;
  const w = width > 0 && height > 0 ? width : 16;
  const h = width > 0 && height > 0 ? height : 9;
  let fw = 1;
  let fh = 1;
  if (ratio >= w / h) fh = w / ratio / h;
  else fw = (h * ratio) / w;
  const cx = around ? around.x + around.width / 2 : 0.5;
  const cy = around ? around.y + around.height / 2 : 0.5;
  return {
    x: round(Math.min(1 - fw, Math.max(0, cx - fw / 2))),
    y: round(Math.min(1 - fh, Math.max(0, cy - fh / 2))),
    width: round(fw),
    height: round(fh),
  };
}

function checkZooms(doc, zooms, lengthSentence = S.zoomLength) {
  zooms.sort((a, b) => a.start_ms - b.start_ms);
  for (let i = 0; i < zooms.length; i++) {
    need(zooms[i].end_ms - zooms[i].start_ms >= 500, lengthSentence);
    need(within(doc, zooms[i].end_ms), S.timesWithin);
    if (i > 0) need(zooms[i].start_ms >= zooms[i - 1].end_ms, S.zoomOverlap);
  }
}

// Lays the sides, colour, strength and reach given over `shade`, checking each. `distinct`: a side named twice is
// refused (a screenshot's shade) rather than counted once.
export function checkShadeLook(given, shade, { distinct = false } = {}) {
  if (has(given, "sides")) {
    const sides = given.sides;
    need(Array.isArray(sides) && sides.length >= 1 && sides.every((s) => SIDES.includes(s)), S.shadeSides);
    need(!distinct || new Set(sides).size === sides.length, S.shadeSides);
    shade.sides = [...new Set(sides)];
  }
  if (has(given, "color")) {
    need(isColor(given.color), S.shadeColor);
    shade.color = given.color.toLowerCase();
  }
  if (has(given, "strength")) {
    need(inRange(given.strength, 0, 100), S.shadeStrength);
    shade.strength = given.strength;
  }
  if (has(given, "reach")) {
    need(inRange(given.reach, 5, 100), S.shadeStrength);
    shade.reach = given.reach;
  }
}

function checkShades(doc, shades) {
  shades.sort((a, b) => a.start_ms - b.start_ms);
  for (let i = 0; i < shades.length; i++) {
    need(shades[i].end_ms - shades[i].start_ms >= 500, S.shadeLength);
    need(within(doc, shades[i].end_ms), S.timesWithin);
    if (i > 0) need(shades[i].start_ms >= shades[i - 1].end_ms, S.shadeOverlap);
  }
}

// ---- edit_recording ----

function editRecording(doc, args, ctx) {
  const keys = Object.keys(args);
  need(keys.length > 0 && !(keys.length === 1 && keys[0] === "clip_id"), S.nameOne);
  const applied = [];
  if (has(args, "clip_id")) {
    const style = args.style;
    const canvas = args.canvas;
    const fine =
      keys.every((k) => ["clip_id", "style", "canvas", "screen_crop"].includes(k)) &&
      (!has(args, "style") || (isObject(style) && Object.keys(style).every((k) => ["backdrop", "backdrop_color", "gradient", "image", "dim"].includes(k)))) &&
      (!has(args, "canvas") || (isObject(canvas) && Object.keys(canvas).every((k) => k === "focus")));
    need(fine, S.clipOnly);
    const clip = findClip(doc, args.clip_id);
    need(clip !== null, S.noClip, "not_found");
    if (has(args, "style")) {
      if (!clip.backdrop) clip.backdrop = doc.style.backdrop;
      setFill(clip, style, {
        colorKey: "backdrop_color",
        oneSentence: S.backdropOne,
        badSentence: S.backdropOne,
        dimSentence: S.dim,
        dimOnColorSentence: S.dimOnColor,
      });
      if (clip.backdrop_color !== undefined) {
        clip.color = clip.backdrop_color;
        delete clip.backdrop_color;
      }
      applied.push("style");
    }
    if (has(args, "canvas")) {
      const focus = canvas.focus;
      need(isObject(focus) && inRange(focus.x, 0, 1) && inRange(focus.y, 0, 1), S.canvasFocus);
      clip.focus = { x: focus.x, y: focus.y };
      applied.push("canvas");
    }
    if (has(args, "screen_crop")) {
      if (args.screen_crop === null) delete clip.screen_crop;
      else clip.screen_crop = checkCrop(args.screen_crop);
      applied.push("screen_crop");
    }
    return { applied };
  }

  let turnsStylingOn = false;
  if (has(args, "style")) {
    const style = args.style;
    checkKeys(style, ["backdrop", "backdrop_color", "gradient", "image", "dim", "padding", "radius", "shadow", "frame"]);
    setFill(doc.style, style, {
      colorKey: "backdrop_color",
      oneSentence: S.backdropOne,
      badSentence: S.backdropOne,
      dimSentence: S.dim,
      dimOnColorSentence: S.dimOnColor,
    });
    if (has(style, "padding")) {
      need(Number.isInteger(style.padding) && style.padding >= 0 && style.padding <= 400, "");
      doc.style.padding = style.padding;
    }
    if (has(style, "radius")) {
      need(Number.isInteger(style.radius) && style.radius >= 0 && style.radius <= 64, "");
      doc.style.radius = style.radius;
    }
    if (has(style, "shadow")) {
      need(SHADOWS.includes(style.shadow), "");
      doc.style.shadow = style.shadow;
    }
    if (has(style, "frame")) {
      need(FRAMES.includes(style.frame), "");
      doc.style.frame = style.frame;
    }
    turnsStylingOn = true;
    applied.push("style");
  }
  if (has(args, "canvas")) {
    const canvas = args.canvas;
    checkKeys(canvas, [
      "shape", "fit", "focus", "black_edges", "border", "shadow_color", "shadow_opacity", "shadow_blur",
      "shadow_distance", "shadow_angle",
    ]);
    const c = doc.canvas;
    if (has(canvas, "shape")) {
      need(SHAPES.includes(canvas.shape), S.canvasShape);
      c.shape = canvas.shape;
    }
    if (has(canvas, "fit")) {
      need(canvas.fit === "fit" || canvas.fit === "fill", S.canvasFit);
      c.fit = canvas.fit;
    }
    if (has(canvas, "focus")) {
      const f = canvas.focus;
      need(isObject(f) && inRange(f.x, 0, 1) && inRange(f.y, 0, 1), S.canvasFocus);
      c.focus = { x: f.x, y: f.y };
    }
    if (has(canvas, "black_edges")) {
      need(isBool(canvas.black_edges), S.switches);
      c.black_edges = canvas.black_edges;
    }
    if (has(canvas, "border")) {
      need(BORDERS.includes(canvas.border), S.canvasBorder);
      c.border = canvas.border;
    }
    if (has(canvas, "shadow_color")) {
      need(isColor(canvas.shadow_color), S.color);
      c.shadow_color = canvas.shadow_color.toLowerCase();
    }
    const limits = { shadow_opacity: 1, shadow_blur: 200, shadow_distance: 160, shadow_angle: 360 };
    for (const [key, hi] of Object.entries(limits)) {
      if (!has(canvas, key)) continue;
      need(inRange(canvas[key], 0, hi), S.canvasShadow);
      c[key] = key === "shadow_opacity" ? canvas[key] : Math.round(canvas[key]);
    }
    turnsStylingOn = true;
    applied.push("canvas");
  }
  if (has(args, "styling")) {
    need(isBool(args.styling), S.switches);
    doc.styling = args.styling;
    applied.push("styling");
  } else if (turnsStylingOn) {
    doc.styling = true;
  }
  if (has(args, "watermark")) {
    setWatermark(doc.watermark, args.watermark);
    applied.push("watermark");
  }
  if (has(args, "zoom") && has(args, "zooms")) need(false, S.zoomOrZooms);
  if (has(args, "zoom")) {
    need(args.zoom === "auto" || args.zoom === "off", S.zoomValue);
    if (args.zoom === "off") {
      doc.zoom.on = false;
    } else {
      const clicks = ctx.clicks ?? [];
      need(clicks.length > 0, S.noClicks);
      doc.zoom = { on: true, zooms: autoZooms(clicks, duration(doc)) };
    }
    applied.push("zoom");
  }
  if (has(args, "zooms")) {
    const given = args.zooms;
    need(Array.isArray(given) && given.length >= 1 && given.length <= 50, S.zoomsCount);
    const zooms = given.map((z) => {
      need(isObject(z) && inRange(z.start_ms, 0, Infinity) && inRange(z.end_ms, 0, Infinity), S.timesWithin);
      need(inRange(z.x, 0, 1) && inRange(z.y, 0, 1), S.zoomPlace);
      need(!has(z, "scale") || inRange(z.scale, 1.1, 4), S.zoomScale);
      // The studio's own list keeps each zoom's easing; an assistant's zooms take the usual one.
      for (const key of ["ease_in_ms", "ease_out_ms"]) need(!has(z, key) || inRange(z[key], 0, Infinity), S.zoomChange);
      return {
        start_ms: ms(z.start_ms),
        end_ms: ms(z.end_ms),
        x: z.x,
        y: z.y,
        scale: z.scale ?? ZOOM_SCALE,
        ease_in_ms: ms(z.ease_in_ms ?? 400),
        ease_out_ms: ms(z.ease_out_ms ?? 400),
      };
    });
    for (const z of zooms) need(z.end_ms - z.start_ms >= 500, S.zoomLength);
    checkZooms(doc, zooms);
    doc.zoom = { on: true, zooms };
    applied.push("zooms");
  }
  if (has(args, "shades")) {
    need(Array.isArray(args.shades), isObject(args.shades) || isBool(args.shades) ? S.shadeNotSegments : S.shadesCount);
    need(args.shades.length <= 50, S.shadesCount);
    const known = new Set(doc.shades.map((s) => s.id));
    const shades = args.shades.map((given) => {
      need(isObject(given) && inRange(given.start_ms, 0, Infinity) && inRange(given.end_ms, 0, Infinity), S.timesWithin);
      if (has(given, "id")) need(known.has(given.id), S.noShade, "not_found");
      const shade = {
        id: given.id ?? null,
        start_ms: ms(given.start_ms),
        end_ms: ms(given.end_ms),
        sides: ["left"],
        color: SHADE_COLOR,
        strength: 92,
        reach: 72,
      };
      checkShadeLook(given, shade);
      return shade;
    });
    checkShades(doc, shades);
    for (const shade of shades) shade.id ??= newId(doc, "h");
    doc.shades = shades;
    applied.push("shades");
  }
  if (has(args, "cursor")) {
    need(doc.media.telemetry === true, S.pointerInPicture);
    setCursor(doc.cursor, args.cursor);
    applied.push("cursor");
  }
  if (has(args, "ripples")) {
    need(isBool(args.ripples), S.switches);
    doc.ripples = args.ripples;
    applied.push("ripples");
  }
  if (has(args, "ripple_style")) {
    const r = args.ripple_style;
    checkKeys(r, ["color", "size", "duration_ms"]);
    if (has(r, "color")) {
      need(isColor(r.color), S.color);
      doc.ripple_style.color = r.color.toLowerCase();
    }
    if (has(r, "size")) {
      need(inRange(r.size, 0.02, 0.16), S.ripple);
      doc.ripple_style.size = r.size;
    }
    if (has(r, "duration_ms")) {
      need(inRange(r.duration_ms, 200, 2000), S.ripple);
      doc.ripple_style.duration_ms = ms(r.duration_ms);
    }
    applied.push("ripple_style");
  }
  if (has(args, "name")) {
    need(typeof args.name === "string" && chars(args.name.trim()) >= 1 && chars(args.name.trim()) <= 120, S.name);
    doc.name = args.name.trim();
    applied.push("name");
  }
  if (has(args, "trim")) {
    const t = args.trim;
    need(isObject(t) && (has(t, "start_ms") || has(t, "end_ms")), S.trimNeeds);
    checkKeys(t, ["start_ms", "end_ms"], S.trimNeeds);
    const d = duration(doc);
    const start = has(t, "start_ms") ? t.start_ms : (doc.trim?.start_ms ?? 0);
    const end = has(t, "end_ms") ? t.end_ms : (doc.trim?.end_ms ?? d);
    need(inRange(start, 0, Infinity) && inRange(end, 0, Infinity), S.timesWithin);
    need(within(doc, start) && within(doc, end), S.timesWithin);
    need(end - start >= 200, S.trimLength);
    doc.trim = { start_ms: ms(start), end_ms: ms(end) };
    applied.push("trim");
  }
  if (has(args, "sound")) {
    addSound(doc, args.sound, ctx);
    applied.push("sound");
  }
  if (has(args, "screen_crop_shape")) need(CROP_SHAPES.includes(args.screen_crop_shape), S.cropShape);
  if (has(args, "screen_crop")) {
    doc.screen_crop = args.screen_crop === null ? null : checkCrop(args.screen_crop);
    applied.push("screen_crop");
  }
  if (has(args, "screen_crop_shape")) {
    doc.screen_crop = shapedCrop(args.screen_crop_shape, doc.media.width, doc.media.height, doc.screen_crop);
    if (!applied.includes("screen_crop")) applied.push("screen_crop");
  }
  need(applied.length > 0, S.nameOne);
  return { applied };
}

// Sets a brand watermark from what was given, checking each part; `unknown` and `switches` are the caller's own
// refusals for a part the watermark does not have and for a switch that is not true or false.
export function setWatermark(wm, given, { unknown = "", switches = S.switches } = {}) {
  checkKeys(given, ["on", "text", "font", "color", "size", "opacity", "position", "x", "y", "logo", "logo_size"], unknown);
  if (has(given, "on")) need(isBool(given.on), switches);
  if (has(given, "text")) need(typeof given.text === "string" && chars(given.text) <= 100, S.wmText);
  if (has(given, "font")) need(WM_FONTS.includes(given.font), S.wmFont);
  if (has(given, "color")) need(isColor(given.color), S.color);
  if (has(given, "size")) need(inRange(given.size, 8, 72), S.wmNumbers);
  if (has(given, "opacity")) need(inRange(given.opacity, 5, 100), S.wmNumbers);
  if (has(given, "logo_size")) need(inRange(given.logo_size, 0.02, 0.6), S.wmNumbers);
  const placeXY = has(given, "x") || has(given, "y");
  need(!(placeXY && has(given, "position")), S.wmPlace);
  if (has(given, "position")) need(Object.hasOwn(WM_PLACES, given.position), S.wmPlace);
  if (placeXY) {
    need(has(given, "x") && has(given, "y") && inRange(given.x, 0, 1) && inRange(given.y, 0, 1), S.wmPlace);
  }
  const logo = has(given, "logo") && given.logo !== null ? namedFile(given.logo) : null;
  if (has(given, "logo") && given.logo !== null) need(logo !== null && PICTURE_FILE.test(logo.file), S.wmImage);
  for (const key of ["text", "font", "size", "opacity", "logo_size"]) if (has(given, key)) wm[key] = given[key];
  if (has(given, "color")) wm.color = given.color.toLowerCase();
  if (has(given, "position")) {
    wm.position = given.position;
    delete wm.x;
    delete wm.y;
  }
  if (placeXY) {
    wm.x = given.x;
    wm.y = given.y;
    delete wm.position;
  }
  if (has(given, "logo")) wm.logo = logo === null ? null : { file: logo.file };
  // Naming any of it turns it on, unless on says otherwise.
  wm.on = has(given, "on") ? given.on : true;
}

function setCursor(cursor, given) {
  checkKeys(given, [
    "visible", "style", "size", "hide_when_idle", "idle_delay_ms", "color", "opacity", "shadow", "highlight",
    "highlight_color", "highlight_size", "highlight_style",
  ]);
  for (const key of ["visible", "hide_when_idle", "shadow", "highlight"]) {
    if (has(given, key)) need(isBool(given[key]), S.switches);
  }
  if (has(given, "style")) need(CURSOR_STYLES.includes(given.style), S.cursorStyle);
  if (has(given, "size")) need(inRange(given.size, 0.015, 0.2), S.cursorSize);
  if (has(given, "highlight_size")) need(inRange(given.highlight_size, 0.015, 0.2), S.cursorSize);
  if (has(given, "opacity")) need(inRange(given.opacity, 0.1, 1), S.cursorOpacity);
  if (has(given, "idle_delay_ms")) need(inRange(given.idle_delay_ms, 500, 5000), S.cursorOpacity);
  if (has(given, "highlight_style")) need(given.highlight_style === "halo" || given.highlight_style === "ring", S.cursorHighlight);
  for (const key of ["color", "highlight_color"]) if (has(given, key)) need(isColor(given[key]), S.color);
  for (const [key, value] of Object.entries(given)) {
    cursor[key] = typeof value === "string" && value.startsWith("#") ? value.toLowerCase() : value;
  }
  if (has(given, "idle_delay_ms")) cursor.idle_delay_ms = ms(given.idle_delay_ms);
}

function addSound(doc, given, ctx) {
  const named = namedFile(given);
  need(named !== null && AUDIO_FILE.test(named.file), S.audioFile);
  checkKeys(given, ["file", "picked", "start_ms", "volume", "fade_in_ms", "fade_out_ms"], S.audioFile);
  const start = has(given, "start_ms") ? given.start_ms : 0;
  need(inRange(start, 0, Infinity) && (duration(doc) <= 0 || start < duration(doc)), S.timesWithin);
  if (has(given, "volume")) need(inRange(given.volume, 0, 1), S.soundVolume);
  for (const key of ["fade_in_ms", "fade_out_ms"]) if (has(given, key)) need(inRange(given[key], 0, 10000), S.soundFades);
  const length = ctx.soundDurationMs > 0 ? ctx.soundDurationMs : Math.max(0, duration(doc) - start);
  let end = ms(start) + Math.round(length);
  if (duration(doc) > 0) end = Math.min(end, duration(doc));
  doc.sounds.push({
    id: newId(doc, "s"),
    name: named.name,
    file: named.file,
    start_ms: ms(start),
    end_ms: end,
    source_ms: 0,
    volume: given.volume ?? 0.6,
    muted: false,
    fade_in_ms: ms(given.fade_in_ms ?? 400),
    fade_out_ms: ms(given.fade_out_ms ?? 600),
  });
}

// ---- annotate_recording ----

const COMMON_FIELDS = ["start_ms", "end_ms", "x", "y", "style", "motion"];
// The fields of each kind of mark, and the ranges of a mark's style numbers (fractions of the picture's shorter
// side), a recording's and a screenshot's alike.
export const MARK_KIND_FIELDS = {
  arrow: ["width", "height", "color", "thickness", "arrow"],
  box: ["width", "height", "color", "thickness"],
  ellipse: ["width", "height", "color", "thickness"],
  blur: ["width", "height", "blur"],
  highlight: ["width", "height", "color"],
  spotlight: ["width", "height", "color"],
  step: ["width", "height", "color", "number"],
  pen: ["width", "height", "color", "thickness", "points"],
  magnify: ["width", "height", "zoom", "thickness", "color"],
};
export const MARK_STYLE_NUMBERS = {
  fill_opacity: [0, 1],
  padding: [0, 4],
  radius: [0, 4],
  shadow_blur: [0, 4],
  shadow_offset_x: [-4, 4],
  shadow_offset_y: [-4, 4],
  shadow_opacity: [0, 1],
  opacity: [0, 1],
  rotation: [-360, 360],
};
const MARK_FIELDS = {
  ...MARK_KIND_FIELDS,
  text: ["text", "font_size", "color", "background", "screen_fixed"],
  picture: ["width", "picture"],
};
const TEXT_STYLE = ["font", "font_weight", "italic", "align", "line_height", "letter_spacing", "stroke_color", "stroke_width"];
const STYLE_NUMBERS = {
  ...MARK_STYLE_NUMBERS,
  font_weight: [100, 900],
  line_height: [0.8, 3],
  letter_spacing: [-0.2, 1],
  stroke_width: [0, 0.5],
};

function checkStyle(style, kind) {
  need(isObject(style), "");
  const out = {};
  for (const [key, value] of Object.entries(style)) {
    if (TEXT_STYLE.includes(key)) need(kind === "text", S.notThisKind);
    if (["fill", "border_color", "shadow_color", "stroke_color"].includes(key)) need(isColor(value), S.color);
    else if (key === "border_width") need(inRange(value, 0, kind === "text" ? 0.2 : 0.03), S.borderWidth);
    else if (key === "border_style") need(["solid", "dashed", "dotted"].includes(value), S.borderStyle);
    else if (key === "font") need(typeof value === "string" && chars(value) <= 80, "");
    else if (key === "italic") need(isBool(value), S.textSwitches);
    else if (key === "align") need(["left", "center", "right"].includes(value), S.align);
    else if (Object.hasOwn(STYLE_NUMBERS, key)) need(inRange(value, ...STYLE_NUMBERS[key]), S.markNumbers);
    else need(false, "");
    out[key] = typeof value === "string" && value.startsWith("#") ? value.toLowerCase() : value;
  }
  return out;
}

function checkMotion(motion) {
  need(isObject(motion), S.motion);
  for (const [key, value] of Object.entries(motion)) {
    if (key === "in" || key === "out") need(MOTIONS.includes(value), S.motion);
    else if (key === "in_ms" || key === "out_ms") need(inRange(value, 0, 5000), S.markNumbers);
    else need(false, S.motion);
  }
  return { ...motion };
}

// Sets the given fields on an item of `kind` (a mark, text or picture), checking each.
function setItemFields(item, kind, given) {
  const allowed = [...COMMON_FIELDS, ...MARK_FIELDS[kind]];
  for (const key of Object.keys(given)) {
    if (key === "id" || key === "kind") continue;
    need(allowed.includes(key), S.notThisKind);
  }
  for (const key of ["start_ms", "end_ms"]) {
    if (has(given, key)) {
      need(inRange(given[key], 0, Infinity), S.markTimes);
      item[key] = ms(given[key]);
    }
  }
  for (const key of ["x", "y"]) {
    if (has(given, key)) {
      need(inRange(given[key], 0, 1), S.markPlace);
      item[key] = given[key];
    }
  }
  for (const key of ["width", "height"]) {
    if (!has(given, key)) continue;
    const lo = kind === "arrow" ? -1 : 0;
    need(inRange(given[key], lo, 1), S.markPlace);
    item[key] = given[key];
  }
  if (has(given, "color")) {
    need(isColor(given.color), S.color);
    item.color = given.color.toLowerCase();
  }
  if (has(given, "thickness")) {
    need(inRange(given.thickness, 0.001, 0.05), S.markNumbers);
    item.thickness = given.thickness;
  }
  if (has(given, "points")) {
    const points = given.points;
    need(Array.isArray(points) && points.length >= 2 && points.length <= 500, S.points);
    for (const p of points) need(isObject(p) && inRange(p.x, 0, 1) && inRange(p.y, 0, 1), S.points);
    item.points = points.map((p) => ({ x: p.x, y: p.y }));
  }
  if (has(given, "blur")) {
    const b = given.blur;
    need(isObject(b), S.blur);
    if (has(b, "mode")) need(["blur", "pixelate", "solid"].includes(b.mode), S.blur);
    if (has(b, "shape")) need(["rectangle", "ellipse"].includes(b.shape), S.blur);
    if (has(b, "strength")) need(inRange(b.strength, 0.005, 0.2), S.markNumbers);
    need(Object.keys(b).every((k) => ["mode", "shape", "strength"].includes(k)), S.blur);
    item.blur = { ...(item.blur ?? { mode: "blur", shape: "rectangle", strength: 0.04 }), ...b };
  }
  if (has(given, "arrow")) {
    const a = given.arrow;
    need(isObject(a), S.arrow);
    if (has(a, "variant")) need(ARROWS.includes(a.variant), S.arrow);
    if (has(a, "bend")) need(inRange(a.bend, -0.45, 0.45), S.markNumbers);
    if (has(a, "rotation")) need(inRange(a.rotation, -360, 360), S.markNumbers);
    need(Object.keys(a).every((k) => ["variant", "bend", "rotation"].includes(k)), S.arrow);
    item.arrow = { ...(item.arrow ?? {}), ...a };
  }
  if (has(given, "zoom")) {
    need(inRange(given.zoom, 1, 10), S.markNumbers);
    item.zoom = given.zoom;
  }
  if (has(given, "number")) {
    need(Number.isInteger(given.number) && given.number >= 1 && given.number <= 99, S.markNumbers);
    item.number = given.number;
  }
  if (has(given, "text")) {
    need(typeof given.text === "string" && chars(given.text) >= 1 && chars(given.text) <= 500, S.words);
    item.text = given.text;
  }
  if (has(given, "font_size")) {
    need(inRange(given.font_size, 8, 200), S.markNumbers);
    item.font_size = Math.round(given.font_size);
  }
  if (has(given, "background")) {
    need(given.background === "none" || isColor(given.background), S.color);
    item.background = given.background.toLowerCase();
  }
  if (has(given, "screen_fixed")) {
    need(isBool(given.screen_fixed), S.textSwitches);
    item.screen_fixed = given.screen_fixed;
  }
  if (has(given, "style")) item.style = { ...(item.style ?? {}), ...checkStyle(given.style, kind) };
  if (has(given, "motion")) item.motion = { ...(item.motion ?? {}), ...checkMotion(given.motion) };
}

// A pen's box is its path's.
export function fitPenBox(item, places = 4) {
  const xs = item.points.map((p) => p.x);
  const ys = item.points.map((p) => p.y);
  item.x = Math.min(...xs);
  item.y = Math.min(...ys);
  item.width = round(Math.max(...xs) - item.x, places);
  item.height = round(Math.max(...ys) - item.y, places);
}

function checkItemTimes(doc, item) {
  need(item.end_ms - item.start_ms >= 100 && within(doc, item.end_ms), S.markTimes);
}

function annotateRecording(doc, args) {
  const lists = ["add", "change", "remove"].filter((k) => has(args, k));
  for (const key of Object.keys(args)) need(["add", "change", "remove"].includes(key), "");
  for (const key of lists) need(Array.isArray(args[key]), "");
  need(lists.some((k) => args[k].length > 0), S.annotateOne);
  need(lists.every((k) => args[k].length <= 50), S.annotateCount);
  const added = [];
  const changed = [];
  const removed = [];
  for (const given of args.add ?? []) {
    need(isObject(given) && MARK_KINDS.includes(given.kind), S.kind);
    const kind = given.kind;
    need(inRange(given.start_ms, 0, Infinity) && inRange(given.end_ms, 0, Infinity), S.markTimes);
    let item;
    if (kind === "text") {
      need(typeof given.text === "string", S.words);
      item = { id: newId(doc, "t"), text: "", start_ms: 0, end_ms: 0, x: 0.5, y: 0.5, font_size: 48, color: "#ffffff", background: "plate", screen_fixed: false };
    } else if (kind === "picture") {
      const named = namedFile(given.picture);
      need(named !== null, S.pictureFile);
      need(PICTURE_FILE.test(named.file), S.picture);
      item = { id: newId(doc, "p"), file: named.file, start_ms: 0, end_ms: 0, x: 0.5, y: 0.5, width: 0.3 };
    } else {
      item = { id: newId(doc, "m"), kind, start_ms: 0, end_ms: 0, x: 0.4, y: 0.4, width: 0.2, height: 0.2 };
      if (kind !== "blur") item.color = kind === "highlight" ? "#ffd60a" : kind === "spotlight" ? "#000000" : "#ff3b30";
      if (["arrow", "box", "ellipse", "pen", "magnify"].includes(kind)) item.thickness = 0.006;
      if (kind === "blur") item.blur = { mode: "blur", shape: "rectangle", strength: 0.04 };
      if (kind === "magnify") item.zoom = 2;
      if (kind === "step") item.number = Math.min(99, doc.marks.filter((m) => m.kind === "step").length + 1);
      if (kind === "pen") need(has(given, "points"), S.points);
    }
    const { picture, ...fields } = given;
    setItemFields(item, kind, kind === "picture" ? fields : given);
    if (kind === "pen" && !has(given, "x")) fitPenBox(item);
    checkItemTimes(doc, item);
    if (kind === "text") doc.texts.push(item);
    else if (kind === "picture") doc.pictures.push(item);
    else doc.marks.push(item);
    added.push({ kind, id: item.id });
  }
  for (const given of args.change ?? []) {
    need(isObject(given) && typeof given.id === "string", S.noMarkOrText, "not_found");
    const found = findAnnotation(doc, given.id);
    need(found !== null, S.noMarkOrText, "not_found");
    need(!has(given, "kind") && !has(given, "picture"), S.notThisKind);
    setItemFields(found.item, found.kind, given);
    checkItemTimes(doc, found.item);
    changed.push(given.id);
  }
  for (const id of args.remove ?? []) {
    const found = typeof id === "string" ? findAnnotation(doc, id) : null;
    need(found !== null, S.noMarkOrText, "not_found");
    found.list.splice(found.list.indexOf(found.item), 1);
    removed.push(id);
  }
  return { added, changed, removed };
}

function findAnnotation(doc, id) {
  for (const [list, kindOf] of [
    [doc.marks, (m) => m.kind],
    [doc.texts, () => "text"],
    [doc.pictures, () => "picture"],
  ]) {
    const item = list.find((m) => m.id === id);
    if (item) return { item, list, kind: kindOf(item) };
  }
  return null;
}

// ---- edit_timeline ----

function findClip(doc, id) {
  for (const lane of doc.lanes) {
    const clip = lane.clips.find((c) => c.id === id);
    if (clip) return clip;
  }
  return null;
}

function laneOf(doc, clip) {
  return doc.lanes.find((lane) => lane.clips.includes(clip));
}

function zoomById(doc, id) {
  const m = typeof id === "string" ? /^z([1-9][0-9]*)$/.exec(id) : null;
  return m ? (doc.zoom.zooms[Number(m[1]) - 1] ?? null) : null;
}

function splitClip(doc, clip, at) {
  need(inRange(at, 0, Infinity) && at > clip.start_ms && at < clip.end_ms, S.timelineTimes);
  const lane = laneOf(doc, clip);
  const right = { ...clone(clip), id: newId(doc, "c"), start_ms: ms(at) };
  if (clip.kind === "footage") right.source_ms = clip.source_ms + (ms(at) - clip.start_ms);
  clip.end_ms = ms(at);
  // The cut is inside one clip: what leads into it and out of it stays at the outer ends.
  clip.fade_out_ms = 0;
  delete clip.transition_out;
  right.fade_in_ms = 0;
  delete right.transition_in;
  lane.clips.splice(lane.clips.indexOf(clip) + 1, 0, right);
  return right;
}

function editTimeline(doc, args) {
  const LISTS = ["clips", "color_clips", "lanes", "zooms", "shades", "sounds"];
  const known = [...LISTS, "project_speed", "recording_volume", "recording_muted", "voice_level"];
  for (const key of Object.keys(args)) need(known.includes(key), "");
  for (const key of LISTS) if (has(args, key)) need(Array.isArray(args[key]), "");
  need(known.some((k) => has(args, k) && !(LISTS.includes(k) && args[k].length === 0)), S.timelineOne);
  need(LISTS.every((k) => !has(args, k) || args[k].length <= 50), S.timelineCount);
  const added = [];

  if (has(args, "project_speed")) {
    need(SPEEDS.includes(args.project_speed), S.speed);
    doc.project_speed = args.project_speed;
  }
  if (has(args, "recording_volume")) {
    need(inRange(args.recording_volume, 0, 3), S.volume);
    doc.recording_volume = args.recording_volume;
  }
  for (const key of ["recording_muted", "voice_level"]) {
    if (!has(args, key)) continue;
    need(isBool(args[key]), S.mutes);
    doc[key] = args[key];
  }
  if (args.voice_level === true) need(doc.media.audio !== false || doc.sounds.length > 0, S.noLevel);

  for (const lane of args.lanes ?? []) {
    need(isObject(lane), S.lane);
    if (lane.add === true) {
      need(Object.keys(lane).length === 1, S.lane);
      const id = newId(doc, "L");
      doc.lanes.push({ id, name: `Video ${doc.lanes.length + 1}`, clips: [] });
      added.push({ kind: "lane", id });
      continue;
    }
    need(typeof lane.id === "string", S.lane);
    const index = doc.lanes.findIndex((l) => l.id === lane.id);
    need(index >= 0, S.noLane, "not_found");
    if (lane.remove === true) {
      need(Object.keys(lane).length === 2 && doc.lanes.length > 1, S.lane);
      doc.lanes.splice(index, 1);
    } else {
      need(Object.keys(lane).length === 2 && (lane.move === "up" || lane.move === "down"), S.lane);
      const to = lane.move === "up" ? index - 1 : index + 1;
      if (to >= 0 && to < doc.lanes.length) [doc.lanes[index], doc.lanes[to]] = [doc.lanes[to], doc.lanes[index]];
    }
  }

  for (const given of args.clips ?? []) {
    need(isObject(given) && typeof given.id === "string", S.noClip, "not_found");
    const clip = findClip(doc, given.id);
    need(clip !== null, S.noClip, "not_found");
    if (has(given, "remove")) {
      need((given.remove === "remove" || given.remove === "ripple") && Object.keys(given).length === 2, S.clipRemove);
      const lane = laneOf(doc, clip);
      const at = lane.clips.indexOf(clip);
      lane.clips.splice(at, 1);
      if (given.remove === "ripple") {
        const gap = clip.end_ms - clip.start_ms;
        for (const later of lane.clips) {
          if (later.start_ms >= clip.end_ms) {
            later.start_ms -= gap;
            later.end_ms -= gap;
          }
        }
      }
      continue;
    }
    if (has(given, "speed")) {
      need(SPEEDS.includes(given.speed), S.speed);
      clip.speed = given.speed;
    }
    if (has(given, "volume")) {
      need(inRange(given.volume, 0, 3), S.volume);
      clip.volume = given.volume;
    }
    if (has(given, "muted")) {
      need(isBool(given.muted), S.mutes);
      clip.muted = given.muted;
    }
    for (const key of ["fade_in_ms", "fade_out_ms"]) {
      if (!has(given, key)) continue;
      need(inRange(given[key], 0, 3000), S.clipFade);
      clip[key] = ms(given[key]);
    }
    for (const key of ["transition_in", "transition_out"]) {
      if (!has(given, key)) continue;
      need(TRANSITIONS.includes(given[key]), S.transition);
      clip[key] = given[key];
    }
    if (has(given, "name")) {
      need(clip.kind === "color", S.nameColorClip);
      need(typeof given.name === "string" && chars(given.name) <= 80, S.clipName);
      if (given.name === "") delete clip.name;
      else clip.name = given.name;
    }
    const fill = ["backdrop", "color", "gradient", "image", "dim"].filter((k) => has(given, k));
    if (fill.length) {
      need(clip.kind === "color", S.fillColorClip);
      setClipFill(clip, given);
    }
    for (const key of Object.keys(given)) {
      need(
        [
          "id", "speed", "split_at_ms", "volume", "muted", "fade_in_ms", "fade_out_ms", "transition_in",
          "transition_out", "name", "backdrop", "color", "gradient", "image", "dim",
        ].includes(key),
        "",
      );
    }
    if (has(given, "split_at_ms")) splitClip(doc, clip, given.split_at_ms);
  }

  for (const given of args.color_clips ?? []) {
    need(isObject(given) && typeof given.lane_id === "string", S.noLane, "not_found");
    const lane = doc.lanes.find((l) => l.id === given.lane_id);
    need(lane !== undefined, S.noLane, "not_found");
    need(inRange(given.at_ms, 0, Infinity) && within(doc, given.at_ms), S.timelineTimes);
    if (has(given, "duration_ms")) need(inRange(given.duration_ms, 200, 60000), S.timelineTimes);
    const fills = ["backdrop", "color", "gradient", "image"].filter((k) => has(given, k));
    need(fills.length === 1, S.clipFill);
    const length = ms(given.duration_ms ?? 3000);
    const at = ms(given.at_ms);
    const clip = { id: newId(doc, "c"), kind: "color", start_ms: at, end_ms: at + length, ...clipDefaults(), backdrop: DEFAULT_BACKDROP };
    setClipFill(clip, given);
    if (has(given, "name")) {
      need(typeof given.name === "string" && chars(given.name) <= 80, S.clipName);
      if (given.name) clip.name = given.name;
    }
    // Laid in at its time: a clip it falls inside is cut there, and what follows moves later by its length.
    const inside = lane.clips.find((c) => at > c.start_ms && at < c.end_ms);
    if (inside) splitClip(doc, inside, at);
    for (const later of lane.clips) {
      if (later.start_ms >= at) {
        later.start_ms += length;
        later.end_ms += length;
      }
    }
    let index = lane.clips.findIndex((c) => c.start_ms >= at);
    if (index < 0) index = lane.clips.length;
    lane.clips.splice(index, 0, clip);
    added.push({ kind: "color_clip", id: clip.id });
  }

  if (has(args, "zooms")) {
    const removeIds = new Set();
    const zooms = doc.zoom.zooms;
    for (const given of args.zooms) {
      need(isObject(given), S.noZoom, "not_found");
      const zoom = zoomById(doc, given.id);
      need(zoom !== null, S.noZoom, "not_found");
      if (given.remove === true) {
        removeIds.add(zoom);
        continue;
      }
      for (const key of ["start_ms", "end_ms"]) {
        if (!has(given, key)) continue;
        need(inRange(given[key], 0, Infinity), S.timelineTimes);
        zoom[key] = ms(given[key]);
      }
      for (const key of ["x", "y"]) {
        if (!has(given, key)) continue;
        need(inRange(given[key], 0, 1), S.zoomChange);
        zoom[key] = given[key];
      }
      if (has(given, "scale")) {
        need(inRange(given.scale, 1.1, 4), S.zoomChange);
        zoom.scale = given.scale;
      }
      for (const key of ["ease_in_ms", "ease_out_ms"]) {
        if (!has(given, key)) continue;
        need(inRange(given[key], 0, Infinity), S.zoomChange);
        zoom[key] = ms(given[key]);
      }
    }
    doc.zoom.zooms = zooms.filter((z) => !removeIds.has(z));
    for (const z of doc.zoom.zooms) need(within(doc, z.end_ms), S.timelineTimes);
    checkZooms(doc, doc.zoom.zooms);
  }

  if (has(args, "shades")) {
    const gone = new Set();
    for (const given of args.shades) {
      need(isObject(given), S.noShade, "not_found");
      const shade = doc.shades.find((s) => s.id === given.id);
      need(shade !== undefined, S.noShade, "not_found");
      if (has(given, "remove")) {
        need(given.remove === true && Object.keys(given).length === 2, S.shadeRemove);
        gone.add(shade);
        continue;
      }
      checkShadeLook(given, shade);
      const neighbours = doc.shades.filter((s) => s !== shade && !gone.has(s));
      const before = Math.max(0, ...neighbours.filter((s) => s.end_ms <= shade.start_ms).map((s) => s.end_ms));
      const afterList = neighbours.filter((s) => s.start_ms >= shade.end_ms).map((s) => s.start_ms);
      const after = afterList.length ? Math.min(...afterList) : duration(doc) || Infinity;
      for (const key of ["start_ms", "end_ms"]) if (has(given, key)) need(inRange(given[key], 0, Infinity), S.timelineTimes);
      if (has(given, "start_ms") && has(given, "end_ms")) {
        shade.start_ms = ms(given.start_ms);
        shade.end_ms = ms(given.end_ms);
      } else if (has(given, "start_ms")) {
        shade.start_ms = Math.max(before, ms(given.start_ms));
      } else if (has(given, "end_ms")) {
        shade.end_ms = Math.min(after, ms(given.end_ms));
      }
    }
    doc.shades = doc.shades.filter((s) => !gone.has(s));
    for (const s of doc.shades) need(within(doc, s.end_ms), S.timelineTimes);
    checkShades(doc, doc.shades);
  }

  for (const given of args.sounds ?? []) {
    need(isObject(given), S.noSound, "not_found");
    const sound = doc.sounds.find((s) => s.id === given.id);
    need(sound !== undefined, S.noSound, "not_found");
    if (given.remove === true) {
      doc.sounds.splice(doc.sounds.indexOf(sound), 1);
      continue;
    }
    for (const key of ["start_ms", "trim_start_ms", "end_ms", "split_at_ms"]) {
      if (has(given, key)) need(inRange(given[key], 0, Infinity) && within(doc, given[key]), S.timelineTimes);
    }
    if (has(given, "start_ms")) {
      const length = sound.end_ms - sound.start_ms;
      sound.start_ms = ms(given.start_ms);
      sound.end_ms = sound.start_ms + length;
    }
    if (has(given, "trim_start_ms")) {
      const t = ms(given.trim_start_ms);
      need(t < sound.end_ms && sound.source_ms + (t - sound.start_ms) >= 0, S.timelineTimes);
      sound.source_ms += t - sound.start_ms;
      sound.start_ms = t;
    }
    if (has(given, "end_ms")) {
      need(ms(given.end_ms) > sound.start_ms, S.timelineTimes);
      sound.end_ms = ms(given.end_ms);
    }
    if (has(given, "volume")) {
      need(inRange(given.volume, 0, 1), S.volume);
      sound.volume = given.volume;
    }
    if (has(given, "muted")) {
      need(isBool(given.muted), S.mutes);
      sound.muted = given.muted;
    }
    for (const key of ["fade_in_ms", "fade_out_ms"]) {
      if (!has(given, key)) continue;
      need(inRange(given[key], 0, 10000), S.soundFades);
      sound[key] = ms(given[key]);
    }
    if (has(given, "sync_ms")) {
      need(sound.voice_over === true, S.syncVoiceOnly);
      need(inRange(given.sync_ms, -500, 500), S.syncRange);
      // Rounded to 10 ms; later stops where the take's file begins.
      sound.sync_ms = Math.max(Math.round(given.sync_ms / 10) * 10, -sound.source_ms);
    }
    if (has(given, "split_at_ms")) {
      const t = ms(given.split_at_ms);
      need(t >= sound.start_ms + 200 && t <= sound.end_ms - 200, S.soundSplit);
      const right = { ...clone(sound), id: newId(doc, "s"), start_ms: t, source_ms: sound.source_ms + (t - sound.start_ms), fade_in_ms: 0 };
      sound.end_ms = t;
      sound.fade_out_ms = 0;
      doc.sounds.splice(doc.sounds.indexOf(sound) + 1, 0, right);
    }
  }
  return { added };
}

function setClipFill(clip, given) {
  if (!clip.backdrop) clip.backdrop = DEFAULT_BACKDROP;
  const fill = { backdrop: clip.backdrop, backdrop_color: clip.color, gradient: clip.gradient, image: clip.image, dim: clip.dim };
  for (const key of Object.keys(fill)) if (fill[key] === undefined) delete fill[key];
  setFill(fill, given, {
    colorKey: "color",
    oneSentence: S.clipFill,
    badSentence: S.clipFill,
    dimSentence: S.clipFill,
    dimOnColorSentence: S.clipFill,
  });
  for (const key of ["color", "gradient", "image", "dim"]) delete clip[key];
  clip.backdrop = fill.backdrop;
  if (fill.backdrop_color) clip.color = fill.backdrop_color;
  if (fill.gradient) clip.gradient = fill.gradient;
  if (fill.image) clip.image = fill.image;
  if (fill.dim !== undefined) clip.dim = fill.dim;
}

// ---- one call ----

const TOOLS = {
  edit_recording: editRecording,
  annotate_recording: annotateRecording,
  edit_timeline: editTimeline,
  edit_camera: () => {
    throw new Refusal(S.noCamera);
  },
  transcribe_recording: captionsStyle,
};

// transcribe_recording's captions: the switch and the style, one step. The transcripts themselves are files.
function captionsStyle(doc, args) {
  const refused = checkCaptions(args.captions);
  need(refused === null, refused ?? "");
  doc.captions = styledCaptions(doc.captions, args.captions);
  return { applied: ["captions"] };
}

// The parts of a document an undo step does not take back: the name (a rename is no step), whether it was
// opened, what is known of the recording, and the transcript (kept in files of its own).
const OUTSIDE_HISTORY = ["name", "opened", "media", "transcript", "legacy_transcript"];

function stepPart(doc) {
  const part = { ...doc };
  for (const key of OUTSIDE_HISTORY) delete part[key];
  delete part.next;
  return JSON.stringify(part);
}

export function apply(doc, tool, args, ctx = {}) {
  const run = TOOLS[tool];
  if (!run) return { refusal: "", code: "failed" };
  const next = clone(doc);
  const given = isObject(args) ? { ...args } : {};
  delete given.id;
  try {
    const result = run(next, given, ctx);
    const stepChanged = stepPart(next) !== stepPart(doc);
    if (!stepChanged && next.name === doc.name) return { refusal: S.nothing, code: "invalid" };
    return { doc: next, result, undoable: stepChanged };
  } catch (error) {
    if (error instanceof Refusal) return { refusal: error.message, code: error.code };
    throw error;
  }
}

// ---- describe_recording ----

function capped(list, map = (x) => x) {
  return { items: list.slice(0, LIST_CAP).map(map), more: Math.max(0, list.length - LIST_CAP) };
}

function pick(object, keys) {
  const out = {};
  for (const key of keys) if (object[key] !== undefined && object[key] !== null) out[key] = clone(object[key]);
  return out;
}

function fillOut(fill, backdropKey, colorKey) {
  const out = { [backdropKey]: fill.backdrop };
  if (fill.backdrop === "custom") {
    if (fill.backdrop_color ?? fill.color) out[colorKey] = fill.backdrop_color ?? fill.color;
    if (fill.gradient) out.gradient = { ...clone(fill.gradient), lights: clone(fill.gradient.lights ?? []) };
    if (fill.image) out.image = true;
  }
  const kind = fillKind(fill);
  if (kind === "wallpaper" || kind === "image") out.dim = fill.dim ?? 0;
  return out;
}

export function describe(doc, telemetry, info) {
  const clicks = capped(telemetry?.clicks ?? []);
  const marks = capped(doc.marks, (m) =>
    pick(m, ["id", "kind", "start_ms", "end_ms", "x", "y", "width", "height", "color", "thickness", "style", "motion", "points", "blur", "arrow", "zoom", "number"]),
  );
  const texts = capped(doc.texts, (t) =>
    pick(t, ["id", "text", "start_ms", "end_ms", "x", "y", "font_size", "color", "background", "screen_fixed", "style", "motion"]),
  );
  const pictures = capped(doc.pictures, (p) => ({ ...pick(p, ["id", "start_ms", "end_ms", "x", "y", "width"]), picture: true }));
  let clipsLeft = LIST_CAP;
  let moreClips = 0;
  const lanes = doc.lanes.map((lane) => {
    const shown = lane.clips.slice(0, clipsLeft);
    moreClips += lane.clips.length - shown.length;
    clipsLeft -= shown.length;
    return {
      id: lane.id,
      name: lane.name,
      clips: shown.map((clip) => {
        const out = pick(clip, ["id", "kind", "name", "start_ms", "end_ms", "speed", "volume", "muted", "fade_in_ms", "fade_out_ms", "transition_in", "transition_out", "screen_crop"]);
        if (clip.kind === "color" || clip.backdrop) Object.assign(out, fillOut(clip, "backdrop", "color"));
        if (clip.kind === "footage") out.transcribed = doc.transcript.length > 0;
        return out;
      }),
    };
  });
  const d = info?.durationMs ?? doc.media.duration_ms;
  const trim = doc.trim ?? { start_ms: 0, end_ms: d };
  const answer = {
    id: info.id,
    name: doc.name ?? info.name,
    durationMs: Math.round(d),
    width: Math.round(info?.width ?? doc.media.width),
    height: Math.round(info?.height ?? doc.media.height),
    opened: doc.opened === true,
    style: { on: doc.styling, ...fillOut(doc.style, "backdrop", "backdrop_color"), ...pick(doc.style, ["padding", "radius", "shadow", "frame"]) },
    canvas: pick(doc.canvas, ["shape", "fit", "focus", "black_edges", "border", "shadow_color", "shadow_opacity", "shadow_blur", "shadow_distance", "shadow_angle"]),
    zoom: { on: doc.zoom.on, zooms: doc.zoom.zooms.slice(0, LIST_CAP).map((z) => pick(z, ["start_ms", "end_ms", "x", "y", "scale"])) },
    shades: doc.shades.slice(0, LIST_CAP).map((s) => clone(s)),
    cursor: { editable: doc.media.telemetry === true, ...clone(doc.cursor) },
    ripples: doc.ripples,
    ripple_style: clone(doc.ripple_style),
    trim: { start_ms: trim.start_ms, end_ms: trim.end_ms ?? d },
    clicks: clicks.items,
    moreClicks: clicks.more,
    sounds: doc.sounds.slice(0, LIST_CAP).map((s) =>
      pick(s, ["id", "name", "start_ms", "end_ms", "volume", "muted", "fade_in_ms", "fade_out_ms", "voice_over", "sync_ms"]),
    ),
    project_speed: doc.project_speed,
    recording_volume: doc.recording_volume,
    recording_muted: doc.recording_muted,
    voice_level: doc.voice_level,
    marks: marks.items,
    moreMarks: marks.more,
    texts: texts.items,
    moreTexts: texts.more,
    pictures: pictures.items,
    morePictures: pictures.more,
    lanes,
    moreClips,
    camera: { present: false, on: false },
    captions: { ...clone(doc.captions), transcribed: doc.transcript.length > 0 },
    watermark: describeWatermark(doc.watermark),
  };
  if (doc.screen_crop) answer.screen_crop = clone(doc.screen_crop);
  if (answer.name === null || answer.name === undefined) delete answer.name;
  return answer;
}

// A watermark as describe answers it: its place as x and y whether it was given as a position or not.
export function describeWatermark(wm) {
  const place = wm.position ? WM_PLACES[wm.position] : [wm.x, wm.y];
  return {
    on: wm.on,
    text: wm.text,
    x: place[0],
    y: place[1],
    size: wm.size,
    opacity: wm.opacity,
    color: wm.color,
    font: wm.font,
    logo: wm.logo !== null && wm.logo !== undefined,
    logo_size: wm.logo_size,
  };
}

// ---- undo history ----

export function emptyHistory() {
  return { undo: [], redo: [] };
}

function historyOf(row) {
  const h = row.history;
  return isObject(h) && Array.isArray(h.undo) && Array.isArray(h.redo) ? h : emptyHistory();
}

// The row after one step from its document to `doc`; a step that only renames or only opens takes no place.
export function record(row, doc, undoable = true) {
  const history = historyOf(row);
  if (!undoable) return { edits: doc, history };
  return { edits: doc, history: { undo: [...history.undo, row.edits].slice(-HISTORY_STEPS), redo: [] } };
}

// Restores `step` as the document, keeping what lies outside the history from `now`.
function restored(step, now) {
  const doc = clone(step);
  for (const key of OUTSIDE_HISTORY) {
    if (now[key] === undefined) delete doc[key];
    else doc[key] = clone(now[key]);
  }
  doc.next = Math.max(step.next ?? 0, now.next ?? 0);
  return doc;
}

export function undo(row) {
  const history = historyOf(row);
  if (history.undo.length === 0) return { refusal: S.nothingToUndo, code: "invalid" };
  const step = history.undo[history.undo.length - 1];
  return {
    row: {
      edits: restored(step, row.edits),
      history: { undo: history.undo.slice(0, -1), redo: [...history.redo, row.edits] },
    },
  };
}

export function redo(row) {
  const history = historyOf(row);
  if (history.redo.length === 0) return { refusal: S.nothingToRedo, code: "invalid" };
  const step = history.redo[history.redo.length - 1];
  return {
    row: {
      edits: restored(step, row.edits),
      history: { undo: [...history.undo, row.edits], redo: history.redo.slice(0, -1) },
    },
  };
}

// A document as the database keeps it: the transcript's words live in their own files and are read with it.
function kept(doc) {
  if (!isObject(doc) || !Object.hasOwn(doc, "transcript")) return doc;
  const { transcript, ...rest } = doc;
  return rest;
}

const encoder = new TextEncoder();
const bytes = (text) => encoder.encode(text).length;

// The edits_put body of a row: the oldest undo steps, then the farthest redo steps, are forgotten until the whole
// fits the database's limit. Null when the document alone does not fit.
export function rowBody(row) {
  const history = historyOf(row);
  const edits = JSON.stringify(kept(row.edits));
  const undoTexts = history.undo.map((s) => JSON.stringify(kept(s)));
  const redoTexts = history.redo.map((s) => JSON.stringify(kept(s)));
  const frame = bytes('{"edits":,"history":{"undo":[],"redo":[]}}') + bytes(edits);
  if (frame > BODY_LIMIT) return null;
  const undoSizes = undoTexts.map((t) => bytes(t) + 1);
  const redoSizes = redoTexts.map((t) => bytes(t) + 1);
  let total = frame + undoSizes.reduce((a, b) => a + b, 0) + redoSizes.reduce((a, b) => a + b, 0);
  let undoFrom = 0;
  let redoFrom = 0;
  while (total > BODY_LIMIT && undoFrom < undoTexts.length) total -= undoSizes[undoFrom++];
  while (total > BODY_LIMIT && redoFrom < redoTexts.length) total -= redoSizes[redoFrom++];
  return `{"edits":${edits},"history":{"undo":[${undoTexts.slice(undoFrom).join(",")}],"redo":[${redoTexts.slice(redoFrom).join(",")}]}}`;
}
