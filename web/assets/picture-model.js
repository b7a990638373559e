// A screenshot's edit document and the screenshot editor's look: what the person and the assistants put on a
// picture (marks, texts, placed pictures, backdrop shapes, its crop and place on the canvas) and how every frame of
// the editor is presented (backdrop, layout, mockup, watermark). One module for the editor and the worker page;
// no DOM.
//
// The document of one picture (plain JSON, version 1), kept in the edits database under the picture's file name:
//   v, width, height (the picture's pixels), crop {x, y, width, height} in its pixels or null, placement {x, y,
//   scale}, subject_outline {on, color, width} or null, items [marks and texts in drawing order, each with an id,
//   a kind ("text" for a text) and its placement: behind, behind_subject or above], shapes [in drawing order],
//   next (the counter that names new items: "m3", "t4", "s5").
//   Stored with its undo history as one object: {...document, history: {undo, redo}}.
// The look, shared by every frame: backdrop {on, fill (an id of backdrops.js, or "custom"), color, gradient,
//   dim, texture, texture_size, texture_opacity, grain, light, shade {on, sides, color, strength, reach}},
//   layout {padding {top, right, bottom, left}, shape, fit, focus, size, radius, backdrop_radius, border_width,
//   border_color, edge, tilt, tilt_angle}, mockup {frame, show_title, title, address_bar, url, glass, shadow,
//   shadow_color, shadow_opacity, shadow_blur, shadow_offset_x, shadow_offset_y, shadow_spread}, watermark {on,
//   text, font, color, size, opacity, position or x and y, logo {file} or null, logo_size}.
//
// Places of marks and texts are fractions of the picture as shown (its crop), from its top-left; -0.5 to 1.5
// reaches onto the backdrop. A shape's place is its centre in fractions of the whole canvas.
//
// Functions:
//   emptyDoc(width, height), migrate(stored), defaultLook(), migrateLook(stored)
//   apply(state, tool, args, ctx)  one call of annotate_screenshot, edit_screenshot or decorate_screenshot on
//                                  {doc, look} (args without id): {state, result, undoable} or {refusal, code}.
//                                  A refusal changes nothing. ctx: {subject: whether the picture has one}.
//   describe(state, info)          the describe_screenshot answer (info: {id, name, open, subject}).
//   geometry(doc, look, scale)     where everything sits on the finished canvas, in its pixels.
//   duplicateDoc(doc)              a copy's document: the same edits, a history of its own.
//   record / undo / redo           the undo history of a picture (see below).
import { backdrop } from "./backdrops.js";
import {
  PICTURE_FILE,
  MARK_KIND_FIELDS,
  MARK_STYLE_NUMBERS,
  Refusal,
  WATERMARK_SENTENCES,
  WM_PLACES,
  checkKeys as checkKeysOr,
  checkShadeLook,
  chars,
  clone,
  defaultWatermark,
  describeWatermark,
  fitPenBox,
  has,
  inRange,
  isBool,
  isColor,
  isObject,
  namedFile,
  need,
  setWatermark as setWatermarkOf,
} from "./edit-model.js";

export const DOC_VERSION = 1;
export const LIST_CAP = 500;
const HISTORY_STEPS = 100;
export const DEFAULT_BACKDROP = "gradient_dusk";

export const S = {
  noScreenshot: "There is no screenshot with that id. capture_screenshot answers one.",
  notOpened: "The screenshot editor did not open that screenshot. Ask the person whether Kestrovia's editor is showing an error.",
  nothingToUndo: "There is nothing to undo on this screenshot.",
  nothingToRedo: "There is nothing to redo on this screenshot.",
  notShowingUndo: "The screenshot editor is not showing that screenshot, so there is nothing to undo.",
  notShowingRedo: "The screenshot editor is not showing that screenshot, so there is nothing to redo.",
  unknownChange: "The screenshot editor does not know that change. Update Kestrovia and try again.",
  couldNot: "The screenshot editor could not make that change. Ask the person whether Kestrovia's editor is showing an error.",
  annotateOne: "Name at least one mark or text to add, change, remove, duplicate, arrange, align or distribute.",
  annotateCount: "add, change, remove, duplicate and arrange take at most 50 items each.",
  kind: "kind is one of arrow, box, ellipse, blur, highlight, spotlight, step, pen, magnify, text.",
  place:
    "x, y, width and height are fractions of the picture, -0.5 to 1.5: 0 to 1 is the picture, beyond it the backdrop (an arrow's width and height may be negative, to point the other way).",
  words: "A text has text (1 to 500 characters) or runs of {text, bold, italic}, not both.",
  textNumbers:
    "A text's font_size is 6 to 2000, box_width 0 to 2000, and padding_x, padding_y, margin and corner 0 to 200, rotation -360 to 360.",
  preset: "preset is one of plain, outline, badge, coupon, flyer, callout.",
  outline:
    "An outline's stroke_color is a colour, stroke_width 1 to 200 and fill a colour or none; look is bold, hollow, glow or poster; stretch is 0.5 to 3.",
  textShadow:
    "shadow is none, soft, medium, hard, glow or aura, or {color, opacity 0 to 1, blur 0 to 200, offset_x and offset_y -200 to 200, spread -50 to 100}.",
  arrange: "arrange takes {id, to} with to front, back, forward or backward.",
  align: "align takes {ids, edge}: 1 to 50 different ids, edge left, centre, right, top, middle or bottom.",
  distribute: "distribute takes {ids, axis}: 3 to 50 different ids, axis horizontal or vertical.",
  placement: "placement is behind, behind_subject or above, for every kind but blur and magnify.",
  noSubject: "No person or object found in this picture.",
  noMarkOrText: "There is no mark or text with that id on this screenshot. describe_screenshot lists them.",
  fill: "backdrop.fill is a backdrop id from list_backdrops.",
  backdropOne: "Give the backdrop one of fill, color or gradient.",
  gradient:
    "A gradient is an angle 0 to 360, 2 to 5 stops of {color, position 0 to 100}, and up to 5 lights of {color, x and y 0 to 100, size 10 to 100, stretch 0.5 to 2}.",
  backdropNumbers: "backdrop dim is 0 to 80, texture_size 50 to 200, texture_opacity 0 to 50 and grain 0 to 40.",
  shade: "shade is false, or {sides, color, strength, reach} with any of them left out.",
  shadeSides: "shade.sides is one or more of top, right, bottom, left.",
  shadeColor: "shade.color is #rrggbb.",
  shadeStrength: "shade.strength is 0 to 100 and shade.reach 5 to 100.",
  texture: "backdrop.texture is none, dots, grid or lines; backdrop.light is none, leaf, sunset or window.",
  layoutNumbers:
    "layout padding (all sides, or each of top, right, bottom, left) is 0 to 320, size 30 to 120, radius and backdrop_radius 0 to 128, border_width 0 to 20, tilt_angle -25 to 25.",
  layoutShape:
    "layout.shape is one of auto, 16:9, 9:16, 1:1, 4:3, 3:4; layout.fit is fit or fill; layout.focus is x and y, each 0 to 1.",
  edge: "layout.edge is one of none, hairline, glass, gradient, accent, dark, paper, neon, offset.",
  frame: "mockup.frame is one of none, mac-dark, mac-light, mac-outline, windows-dark, windows-light, phone, tablet.",
  mockupText: "mockup.title is at most 200 characters and mockup.url at most 2000.",
  mockupShadow:
    "mockup.shadow is none, soft, medium, hard, glow or aura; shadow_opacity is 0 to 1, shadow_blur 0 to 200, shadow_offset_x and shadow_offset_y -200 to 200, shadow_spread -50 to 100.",
  switches: "on, tilt, show_title, address_bar, glass and reset_style are true or false.",
  crop: "A crop is x, y, width and height in the picture's pixels, inside the picture. describe_screenshot gives its size.",
  cropShape: "crop_shape is one of 16:9, 9:16, 1:1, 4:3, 3:4.",
  placementMove:
    "placement is reset, or {x, y, scale}: x and y move the screenshot by fractions of the canvas, -1 to 1, and scale is 0.1 to 8.",
  subjectOutline: "subject_outline is {on, color, width}: on true or false, color a colour, width 1 to 60.",
  decorateOne: "Name at least one shape to add, change, remove, duplicate or move a layer.",
  decorateCount: "add, change, remove, duplicate and layer take at most 50 items each.",
  shapeType: "type is one of the Shapes panel's library, listed in decorate_screenshot's schema.",
  shapeNumbers:
    "A shape's x and y are fractions of the canvas, -0.5 to 1.5; size 0.03 to 3, scale 0.1 to 5, rotation -720 to 720, blur and stroke_width 0 to 200, opacity 0 to 1.",
  shapeFill:
    "fill is a colour, none, or {type linear or radial, 2 to 5 stops of {color, offset 0 to 1}, angle 0 to 360}; stroke is a colour or none.",
  shapeLayer: "placement is behind or above the screenshot; layer takes {id, move} with move forward or backward.",
  noShape: "There is no shape with that id on this screenshot. describe_screenshot lists them.",
  nameOne: "Name at least one change.",
  color: "A colour is #rrggbb.",
  picture: "That picture could not be opened. Try a PNG, JPEG, GIF or WebP file.",
  pictureFile: "A picture comes from an image file the person named: picture.file.",
  points: "A pen's points are 2 to 500 {x, y} pairs, each 0 to 1.",
  blur: "blur.mode is blur, pixelate or solid; blur.shape is rectangle or ellipse.",
  arrow:
    "arrow.variant is one of line, marker, hand, sketch, curve, elbow, bent, double, dashed, dotted, open, block, chevron, triangle, none.",
  borderStyle: "border_style is solid, dashed or dotted.",
  notThisKind: "That setting is not one this kind of mark has.",
  ...WATERMARK_SENTENCES,
};

export const MARK_KINDS = ["arrow", "box", "ellipse", "blur", "highlight", "spotlight", "step", "pen", "magnify", "picture"];
export const PRESETS = ["plain", "outline", "badge", "coupon", "flyer", "callout"];
export const LOOKS = ["bold", "hollow", "glow", "poster"];
export const ARROWS = [
  "line", "marker", "hand", "sketch", "curve", "elbow", "bent", "double", "dashed", "dotted", "open", "block",
  "chevron", "triangle", "none",
];
export const SHAPE_TYPES = [
  "circle", "square", "rounded-square", "triangle", "pentagon", "hexagon", "octagon", "diamond", "trapezoid",
  "parallelogram", "blob-1", "blob-2", "blob-3", "wave", "splash", "cloud", "droplet", "star-4-point", "star-5-point",
  "star-6-point", "burst", "blob-4", "half-moon", "ring", "concentric-circles", "heart", "flower", "sparkle",
  "confetti", "grid-dots", "arc-truchet-butterfly", "backpack-grid", "flow-dots", "flow-lines", "halftone-sphere",
  "isometric-cubes", "masked-letter-grid", "quarter-arc-truchet", "quarter-circles-grid", "ripple-grid", "line",
  "dashed-line", "wave-line", "dot-wave", "zigzag", "arc", "spiral", "squiggle",
];
// Shapes drawn as lines: they start as an outline.
export const LINE_SHAPES = new Set(["line", "dashed-line", "wave-line", "dot-wave", "zigzag", "arc", "spiral", "squiggle", "ring", "concentric-circles"]);
export const FRAMES = ["none", "mac-dark", "mac-light", "mac-outline", "windows-dark", "windows-light", "phone", "tablet"];
export const SHAPES = ["auto", "16:9", "9:16", "1:1", "4:3", "3:4"];
export const CROP_SHAPES = { "16:9": 16 / 9, "9:16": 9 / 16, "1:1": 1, "4:3": 4 / 3, "3:4": 3 / 4 };
export const EDGES = ["none", "hairline", "glass", "gradient", "accent", "dark", "paper", "neon", "offset"];
export const TEXTURES = ["none", "dots", "grid", "lines"];
export const LIGHTS = ["none", "leaf", "sunset", "window"];
const SIDES = ["top", "right", "bottom", "left"];
export { WM_PLACES };
// The shadow presets: [color, opacity, blur, offset_x, offset_y, spread].
export const SHADOWS = {
  none: ["#000000", 0, 0, 0, 0, 0],
  soft: ["#000000", 0.25, 30, 0, 10, 0],
  medium: ["#000000", 0.35, 45, 0, 18, 0],
  hard: ["#000000", 0.55, 10, 0, 8, 0],
  glow: ["#ffffff", 0.6, 60, 0, 0, 8],
  aura: ["#7c5cff", 0.5, 90, 0, 0, 20],
};
const SHADE_START = { sides: ["left"], color: "#080c18", strength: 92, reach: 72 };

const round = (v, places = 6) => Math.round(v * 10 ** places) / 10 ** places;
const lower = (v) => (typeof v === "string" && v.startsWith("#") ? v.toLowerCase() : v);

const checkKeys = (object, allowed, sentence = S.unknownChange) => checkKeysOr(object, allowed, sentence);

// ---- the documents ----

export function emptyDoc(width = 0, height = 0) {
  return {
    v: DOC_VERSION,
    width: Math.max(0, Math.round(width)),
    height: Math.max(0, Math.round(height)),
    crop: null,
    placement: { x: 0, y: 0, scale: 1 },
    subject_outline: null,
    items: [],
    shapes: [],
    next: 1,
  };
}

export function migrate(stored, width = 0, height = 0) {
  const doc = emptyDoc(width, height);
  if (!isObject(stored) || stored.v !== DOC_VERSION) return doc;
  for (const key of Object.keys(doc)) if (stored[key] !== undefined) doc[key] = clone(stored[key]);
  if (width > 0 && height > 0) {
    doc.width = Math.round(width);
    doc.height = Math.round(height);
  }
  return doc;
}

export function defaultLook() {
  return {
    // Off until the person or an assistant chooses a backdrop: the studio shows every picture through the editor,
    // and a capture nobody styled shows as it was taken.
    backdrop: {
      on: false,
      fill: DEFAULT_BACKDROP,
      dim: 0,
      texture: "none",
      texture_size: 100,
      texture_opacity: 20,
      grain: 0,
      light: "none",
      shade: { on: false, ...clone(SHADE_START) },
    },
    layout: {
      padding: { top: 64, right: 64, bottom: 64, left: 64 },
      shape: "auto",
      fit: "fit",
      size: 100,
      radius: 12,
      backdrop_radius: 0,
      border_width: 0,
      border_color: "#ffffff",
      edge: "none",
      tilt: false,
      tilt_angle: -8,
    },
    mockup: {
      frame: "none",
      show_title: false,
      title: "",
      address_bar: false,
      url: "",
      glass: false,
      shadow: "soft",
      ...shadowValues("soft"),
    },
    watermark: defaultWatermark(),
  };
}

export function migrateLook(stored) {
  const look = defaultLook();
  if (!isObject(stored)) return look;
  for (const group of Object.keys(look)) {
    if (isObject(stored[group])) look[group] = { ...look[group], ...clone(stored[group]) };
  }
  return look;
}

function shadowValues(name) {
  const [color, opacity, blur, x, y, spread] = SHADOWS[name];
  return { shadow_color: color, shadow_opacity: opacity, shadow_blur: blur, shadow_offset_x: x, shadow_offset_y: y, shadow_spread: spread };
}

function newId(doc, prefix) {
  const id = `${prefix}${doc.next}`;
  doc.next += 1;
  return id;
}

// The copy a frame's Duplicate makes: the same edits, nothing of the original's history.
export function duplicateDoc(doc) {
  return clone(doc);
}

// ---- geometry ----

function cropOf(doc) {
  return doc.crop ?? { x: 0, y: 0, width: Math.max(1, doc.width), height: Math.max(1, doc.height) };
}

// The window frame's parts around the picture, in the picture's pixels: the bar above it and the bezel around.
function chrome(look, cw, ch) {
  const m = look.mockup;
  if (!look.backdrop.on || m.frame === "none") {
    return { bar: m.address_bar && look.backdrop.on ? Math.round(Math.max(28, cw * 0.022)) : 0, bezel: 0 };
  }
  if (m.frame === "phone" || m.frame === "tablet") {
    return { bar: 0, bezel: Math.round(Math.min(cw, ch) * (m.frame === "phone" ? 0.05 : 0.035)) };
  }
  let bar = Math.round(Math.max(28, cw * 0.022));
  if (m.address_bar) bar *= 2;
  return { bar, bezel: 0 };
}

// Where everything sits on the finished canvas at `scale` of the editor's pixel size: the canvas's size, the
// window (frame and picture) and the picture's own box, all in canvas pixels. With the backdrop off the picture
// is the whole canvas.
export function geometry(doc, look, scale = 1) {
  const crop = cropOf(doc);
  const cw = crop.width;
  const ch = crop.height;
  if (!look.backdrop.on) {
    const W = Math.max(1, Math.round(cw * scale));
    const H = Math.max(1, Math.round(ch * scale));
    const picture = { x: 0, y: 0, width: W, height: H };
    return { width: W, height: H, window: { ...picture }, picture, crop, bar: 0, bezel: 0, scale };
  }
  const p = look.layout.padding;
  let W = cw + p.left + p.right;
  let H = ch + p.top + p.bottom;
  const ratio = CROP_SHAPES[look.layout.shape];
  if (ratio) {
    if (W / H > ratio) H = W / ratio;
    else W = H * ratio;
  }
  const { bar, bezel } = chrome(look, cw, ch);
  const winW = cw + 2 * bezel;
  const winH = ch + bar + 2 * bezel;
  const roomW = Math.max(1, W - p.left - p.right);
  const roomH = Math.max(1, H - p.top - p.bottom);
  let fit =
    look.layout.fit === "fill" ? Math.max(W / winW, H / winH) : Math.min(roomW / winW, roomH / winH);
  fit *= (look.layout.size ?? 100) / 100;
  fit *= doc.placement?.scale ?? 1;
  const w = winW * fit;
  const h = winH * fit;
  let x = p.left + (roomW - w) / 2;
  let y = p.top + (roomH - h) / 2;
  if (look.layout.fit === "fill") {
    const focus = look.layout.focus ?? { x: 0.5, y: 0.5 };
    x = Math.min(0, Math.max(W - w, W / 2 - focus.x * w));
    y = Math.min(0, Math.max(H - h, H / 2 - focus.y * h));
  }
  x += (doc.placement?.x ?? 0) * W;
  y += (doc.placement?.y ?? 0) * H;
  const s = scale;
  const win = { x: x * s, y: y * s, width: w * s, height: h * s };
  const picture = {
    x: (x + bezel * fit) * s,
    y: (y + (bar + bezel) * fit) * s,
    width: cw * fit * s,
    height: ch * fit * s,
  };
  return {
    width: Math.max(1, Math.round(W * s)),
    height: Math.max(1, Math.round(H * s)),
    window: win,
    picture,
    crop,
    bar: bar * fit * s,
    bezel: bezel * fit * s,
    scale: s,
  };
}

// ---- marks and texts ----

const MARK_FIELDS = { ...MARK_KIND_FIELDS, picture: ["width", "height"] };
const TEXT_FIELDS = [
  "text", "runs", "preset", "look", "stroke_color", "stroke_width", "fill", "stretch", "font_size", "background",
  "padding_x", "padding_y", "margin", "corner", "box_width", "rotation", "shadow", "color",
];
const STYLE_NUMBERS = { ...MARK_STYLE_NUMBERS, border_width: [0, 0.03] };
const SIDE_ORDER = ["behind", "behind_subject", "above"];
const STAYS_ABOVE = new Set(["blur", "magnify"]);

function checkStyle(style) {
  need(isObject(style), S.unknownChange);
  const out = {};
  for (const [key, value] of Object.entries(style)) {
    if (["fill", "border_color", "shadow_color"].includes(key)) need(isColor(value), S.color);
    else if (key === "border_style") need(["solid", "dashed", "dotted"].includes(value), S.borderStyle);
    else if (Object.hasOwn(STYLE_NUMBERS, key)) need(inRange(value, ...STYLE_NUMBERS[key]), "");
    else need(false, S.unknownChange);
    out[key] = lower(value);
  }
  return out;
}

function defaultFontSize(doc) {
  const crop = cropOf(doc);
  return Math.max(6, Math.round(Math.min(crop.width, crop.height) * 0.06));
}

// A text's starting look for its preset.
function presetDefaults(preset, size) {
  switch (preset) {
    case "outline":
      return { color: "#ffffff", fill: "#ffffff", stroke_color: "#111111", stroke_width: Math.max(1, Math.round(size * 0.08)) };
    case "badge":
      return { color: "#ffffff", background: "#ff3b30", padding_x: 16, padding_y: 8, corner: 200 };
    case "coupon":
      return { color: "#111111", background: "#ffd60a", padding_x: 20, padding_y: 12, corner: 8 };
    case "flyer":
      return { color: "#ffffff", background: "#0a84ff", padding_x: 28, padding_y: 18, corner: 0 };
    case "callout":
      return { color: "#111111", background: "#ffffff", padding_x: 18, padding_y: 12, corner: 14, margin: 24 };
    default:
      return { color: "#ffffff" };
  }
}

// An outline's look, laid on before the other fields given.
function applyLook(item, look) {
  const size = item.font_size;
  const color = item.color ?? "#ffffff";
  delete item.shadow;
  delete item.stretch;
  if (look === "bold") Object.assign(item, { fill: "#ffffff", stroke_color: "#111111", stroke_width: Math.max(1, Math.round(size * 0.12)) });
  if (look === "hollow") Object.assign(item, { fill: "none", stroke_color: color, stroke_width: Math.max(1, Math.round(size * 0.05)) });
  if (look === "glow") {
    Object.assign(item, { fill: "none", stroke_color: color, stroke_width: Math.max(1, Math.round(size * 0.05)) });
    item.shadow = { color, opacity: 0.9, blur: Math.min(200, Math.round(size * 0.4)), offset_x: 0, offset_y: 0, spread: 0 };
  }
  if (look === "poster") {
    Object.assign(item, { fill: "#ffffff", stroke_color: "#111111", stroke_width: Math.max(1, Math.min(200, Math.round(size * 0.2))), stretch: 1.5 });
  }
}

function checkShadow(shadow) {
  if (typeof shadow === "string") {
    need(Object.hasOwn(SHADOWS, shadow), S.textShadow);
    return shadow;
  }
  need(isObject(shadow), S.textShadow);
  const limits = { opacity: [0, 1], blur: [0, 200], offset_x: [-200, 200], offset_y: [-200, 200], spread: [-50, 100] };
  for (const [key, value] of Object.entries(shadow)) {
    if (key === "color") need(isColor(value), S.textShadow);
    else need(Object.hasOwn(limits, key) && inRange(value, ...limits[key]), S.textShadow);
  }
  const [color, opacity, blur, x, y, spread] = SHADOWS.soft;
  return { color: lower(shadow.color ?? color), opacity: shadow.opacity ?? opacity, blur: shadow.blur ?? blur, offset_x: shadow.offset_x ?? x, offset_y: shadow.offset_y ?? y, spread: shadow.spread ?? spread };
}

function setTextFields(item, given) {
  for (const key of Object.keys(given)) {
    if (["id", "kind", "x", "y", "placement"].includes(key)) continue;
    need(TEXT_FIELDS.includes(key), key === "style" ? S.notThisKind : S.unknownChange);
  }
  need(!(has(given, "text") && has(given, "runs")), S.words);
  if (has(given, "text")) {
    need(typeof given.text === "string" && chars(given.text) >= 1 && chars(given.text) <= 500, S.words);
    item.text = given.text;
    delete item.runs;
  }
  if (has(given, "runs")) {
    const runs = given.runs;
    need(Array.isArray(runs) && runs.length >= 1, S.words);
    for (const r of runs) {
      need(isObject(r) && typeof r.text === "string" && chars(r.text) >= 1, S.words);
      need(Object.keys(r).every((k) => ["text", "bold", "italic"].includes(k)), S.words);
      need((!has(r, "bold") || isBool(r.bold)) && (!has(r, "italic") || isBool(r.italic)), S.words);
    }
    const text = runs.map((r) => r.text).join("");
    need(chars(text) <= 500, S.words);
    item.text = text;
    item.runs = runs.map((r) => ({ text: r.text, bold: r.bold === true, italic: r.italic === true }));
    if (!item.runs.some((r) => r.bold || r.italic)) delete item.runs;
  }
  if (has(given, "font_size")) {
    need(inRange(given.font_size, 6, 2000), S.textNumbers);
    item.font_size = Math.round(given.font_size);
  }
  if (has(given, "color")) {
    need(isColor(given.color), S.color);
    item.color = given.color.toLowerCase();
  }
  if (has(given, "preset")) {
    need(PRESETS.includes(given.preset), S.preset);
    if (given.preset !== item.preset) {
      for (const key of ["background", "padding_x", "padding_y", "corner", "margin", "fill", "stroke_color", "stroke_width", "stretch"]) delete item[key];
      Object.assign(item, presetDefaults(given.preset, item.font_size), has(given, "color") ? { color: item.color } : {});
      item.preset = given.preset;
    }
  }
  if (has(given, "look")) {
    need(LOOKS.includes(given.look), S.outline);
    need(item.preset === "outline", S.notThisKind);
    applyLook(item, given.look);
  }
  if (has(given, "stroke_color")) need(isColor(given.stroke_color), S.outline);
  if (has(given, "stroke_width")) need(inRange(given.stroke_width, 1, 200), S.outline);
  if (has(given, "fill")) need(given.fill === "none" || isColor(given.fill), S.outline);
  if (has(given, "stretch")) need(inRange(given.stretch, 0.5, 3), S.outline);
  for (const key of ["stroke_color", "stroke_width", "fill"]) {
    if (!has(given, key)) continue;
    need(item.preset === "outline", S.notThisKind);
    item[key] = lower(given[key]);
  }
  if (has(given, "stretch")) item.stretch = given.stretch;
  if (item.stretch === 1) delete item.stretch;
  if (has(given, "background")) {
    need(isColor(given.background), S.color);
    need(item.preset !== "plain", S.notThisKind);
    item.background = given.background.toLowerCase();
  }
  for (const key of ["padding_x", "padding_y", "margin", "corner"]) {
    if (!has(given, key)) continue;
    need(inRange(given[key], 0, 200), S.textNumbers);
    item[key] = given[key];
  }
  if (has(given, "box_width")) {
    need(inRange(given.box_width, 0, 2000), S.textNumbers);
    item.box_width = Math.round(given.box_width);
  }
  if (has(given, "rotation")) {
    need(inRange(given.rotation, -360, 360), S.textNumbers);
    item.rotation = given.rotation;
    if (item.rotation === 0) delete item.rotation;
  }
  if (has(given, "shadow")) {
    const shadow = checkShadow(given.shadow);
    if (shadow === "none") delete item.shadow;
    else item.shadow = shadow;
  }
}

function setMarkFields(item, given) {
  const kind = item.kind;
  const allowed = ["x", "y", "style", "placement", ...MARK_FIELDS[kind]];
  for (const key of Object.keys(given)) {
    if (["id", "kind", "picture"].includes(key)) continue;
    need(allowed.includes(key) || TEXT_FIELDS.includes(key) || Object.hasOwn(MARK_FIELDS, key) || ["zoom", "number", "points", "blur", "arrow", "thickness"].includes(key), S.unknownChange);
    need(allowed.includes(key), S.notThisKind);
  }
  for (const key of ["width", "height"]) {
    if (!has(given, key)) continue;
    need(inRange(given[key], kind === "arrow" ? -2 : 0, 2), S.place);
    item[key] = given[key];
  }
  if (has(given, "color")) {
    need(isColor(given.color), S.color);
    item.color = given.color.toLowerCase();
  }
  if (has(given, "thickness")) {
    need(inRange(given.thickness, 0.001, 0.05), "");
    item.thickness = given.thickness;
  }
  if (has(given, "points")) {
    const points = given.points;
    need(Array.isArray(points) && points.length >= 2 && points.length <= 500, S.points);
    for (const p of points) need(isObject(p) && inRange(p.x, -0.5, 1.5) && inRange(p.y, -0.5, 1.5), S.points);
    item.points = points.map((p) => ({ x: p.x, y: p.y }));
  }
  if (has(given, "blur")) {
    const b = given.blur;
    need(isObject(b) && Object.keys(b).every((k) => ["mode", "shape", "strength"].includes(k)), S.blur);
    if (has(b, "mode")) need(["blur", "pixelate", "solid"].includes(b.mode), S.blur);
    if (has(b, "shape")) need(["rectangle", "ellipse"].includes(b.shape), S.blur);
    if (has(b, "strength")) need(inRange(b.strength, 0.005, 0.2), "");
    item.blur = { ...item.blur, ...b };
  }
  if (has(given, "arrow")) {
    const a = given.arrow;
    need(isObject(a) && Object.keys(a).every((k) => ["variant", "bend", "rotation"].includes(k)), S.arrow);
    if (has(a, "variant")) need(ARROWS.includes(a.variant), S.arrow);
    if (has(a, "bend")) need(inRange(a.bend, -0.45, 0.45), "");
    if (has(a, "rotation")) need(inRange(a.rotation, -360, 360), "");
    item.arrow = { ...(item.arrow ?? {}), ...a };
  }
  if (has(given, "zoom")) {
    need(inRange(given.zoom, 1, 10), "");
    item.zoom = given.zoom;
  }
  if (has(given, "number")) {
    need(Number.isInteger(given.number) && given.number >= 1 && given.number <= 99, "");
    item.number = given.number;
  }
  if (has(given, "style")) item.style = { ...(item.style ?? {}), ...checkStyle(given.style) };
}

function setCommon(item, given, ctx) {
  for (const key of ["x", "y"]) {
    if (!has(given, key)) continue;
    need(inRange(given[key], -0.5, 1.5), S.place);
    item[key] = given[key];
  }
  if (has(given, "placement")) {
    need(SIDE_ORDER.includes(given.placement) && !STAYS_ABOVE.has(item.kind), S.placement);
    if (given.placement === "behind_subject") need(ctx.subject === true, S.noSubject);
    item.placement = given.placement;
  }
}

function sideOf(item) {
  return item.placement ?? "above";
}

function findItem(doc, id) {
  return typeof id === "string" ? (doc.items.find((i) => i.id === id) ?? null) : null;
}

// Puts the item at the top of its side in the drawing order.
function toFrontOfSide(doc, item) {
  const list = doc.items.filter((i) => i !== item);
  const side = SIDE_ORDER.indexOf(sideOf(item));
  let at = list.length;
  for (let k = 0; k < list.length; k++) {
    if (SIDE_ORDER.indexOf(sideOf(list[k])) > side) {
      at = k;
      break;
    }
  }
  list.splice(at, 0, item);
  doc.items = list;
}

function toBackOfSide(doc, item) {
  const list = doc.items.filter((i) => i !== item);
  const side = SIDE_ORDER.indexOf(sideOf(item));
  let at = list.findIndex((i) => SIDE_ORDER.indexOf(sideOf(i)) >= side);
  if (at < 0) at = list.length;
  list.splice(at, 0, item);
  doc.items = list;
}

function sortBySide(doc) {
  // Stable: within a side the drawing order stays.
  doc.items = doc.items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => SIDE_ORDER.indexOf(sideOf(a.item)) - SIDE_ORDER.indexOf(sideOf(b.item)) || a.index - b.index)
    .map((e) => e.item);
}

function arrange(doc, item, to, ctx) {
  const side = sideOf(item);
  const same = doc.items.filter((i) => sideOf(i) === side);
  const at = same.indexOf(item);
  if (to === "front") return toFrontOfSide(doc, item);
  if (to === "back") return toBackOfSide(doc, item);
  if (to === "forward") {
    if (at < same.length - 1) {
      const next = same[at + 1];
      const list = doc.items.filter((i) => i !== item);
      list.splice(list.indexOf(next) + 1, 0, item);
      doc.items = list;
      return;
    }
    // At the top of its side: past the screenshot (or the subject) to the bottom of the next side up.
    if (side === "above") return;
    item.placement = side === "behind" && ctx.subject === true ? "behind_subject" : "above";
    return toBackOfSide(doc, item);
  }
  if (at > 0) {
    const previous = same[at - 1];
    const list = doc.items.filter((i) => i !== item);
    list.splice(list.indexOf(previous), 0, item);
    doc.items = list;
    return;
  }
  if (side === "behind" || STAYS_ABOVE.has(item.kind)) return;
  item.placement = side === "above" && ctx.subject === true ? "behind_subject" : "behind";
  toFrontOfSide(doc, item);
}

// An item's box as it is seen, in fractions of the picture: a mark's box (made whole when it points the other
// way), a text's from its centre and its words' size.
function boxOf(doc, item) {
  if (item.kind === "text") {
    const crop = cropOf(doc);
    const size = item.font_size;
    const lines = item.text.split("\n");
    const longest = Math.max(...lines.map((l) => chars(l)));
    let w = item.box_width > 0 ? item.box_width : longest * size * 0.56;
    let h = lines.length * size * 1.2 * (item.stretch ?? 1);
    w += 2 * (item.padding_x ?? 0);
    h += 2 * (item.padding_y ?? 0);
    const fw = w / crop.width;
    const fh = h / crop.height;
    return { left: item.x - fw / 2, top: item.y - fh / 2, right: item.x + fw / 2, bottom: item.y + fh / 2 };
  }
  const x2 = item.x + item.width;
  const y2 = item.y + item.height;
  return { left: Math.min(item.x, x2), top: Math.min(item.y, y2), right: Math.max(item.x, x2), bottom: Math.max(item.y, y2) };
}

function moveBy(item, dx, dy) {
  item.x = round(item.x + dx);
  item.y = round(item.y + dy);
  if (item.points) item.points = item.points.map((p) => ({ x: round(p.x + dx), y: round(p.y + dy) }));
}

// The canvas's edges in fractions of the picture, for an item lined up alone.
function canvasBox(doc, look) {
  const g = geometry(doc, look);
  const p = g.picture;
  return { left: -p.x / p.width, top: -p.y / p.height, right: (g.width - p.x) / p.width, bottom: (g.height - p.y) / p.height };
}

function alignItems(doc, look, items, edge) {
  const boxes = items.map((i) => boxOf(doc, i));
  const joint =
    items.length === 1
      ? canvasBox(doc, look)
      : {
          left: Math.min(...boxes.map((b) => b.left)),
          top: Math.min(...boxes.map((b) => b.top)),
          right: Math.max(...boxes.map((b) => b.right)),
          bottom: Math.max(...boxes.map((b) => b.bottom)),
        };
  items.forEach((item, k) => {
    const b = boxes[k];
    let dx = 0;
    let dy = 0;
    if (edge === "left") dx = joint.left - b.left;
    if (edge === "right") dx = joint.right - b.right;
    if (edge === "centre") dx = (joint.left + joint.right) / 2 - (b.left + b.right) / 2;
    if (edge === "top") dy = joint.top - b.top;
    if (edge === "bottom") dy = joint.bottom - b.bottom;
    if (edge === "middle") dy = (joint.top + joint.bottom) / 2 - (b.top + b.bottom) / 2;
    moveBy(item, dx, dy);
  });
}

function distributeItems(doc, items, axis) {
  const [lo, hi] = axis === "horizontal" ? ["left", "right"] : ["top", "bottom"];
  const entries = items.map((item) => ({ item, box: boxOf(doc, item) }));
  entries.sort((a, b) => a.box[lo] + a.box[hi] - (b.box[lo] + b.box[hi]));
  const first = entries[0].box;
  const last = entries[entries.length - 1].box;
  const sizes = entries.reduce((sum, e) => sum + (e.box[hi] - e.box[lo]), 0);
  const gap = (last[hi] - first[lo] - sizes) / (entries.length - 1);
  let at = first[hi] + gap;
  for (const e of entries.slice(1, -1)) {
    const d = at - e.box[lo];
    moveBy(e.item, axis === "horizontal" ? d : 0, axis === "horizontal" ? 0 : d);
    at += e.box[hi] - e.box[lo] + gap;
  }
}

function checkIds(doc, ids, min, sentence) {
  need(Array.isArray(ids) && ids.length >= min && ids.length <= 50 && new Set(ids).size === ids.length, sentence);
  return ids.map((id) => {
    const item = findItem(doc, id);
    need(item !== null, S.noMarkOrText, "not_found");
    return item;
  });
}

function annotate(state, args, ctx) {
  const { doc } = state;
  const LISTS = ["add", "change", "remove", "duplicate", "arrange"];
  checkKeys(args, [...LISTS, "align", "distribute"]);
  for (const key of LISTS) if (has(args, key)) need(Array.isArray(args[key]), S.unknownChange);
  need(LISTS.some((k) => has(args, k) && args[k].length > 0) || has(args, "align") || has(args, "distribute"), S.annotateOne);
  need(LISTS.every((k) => !has(args, k) || args[k].length <= 50), S.annotateCount);
  const added = [];
  const changed = [];
  const removed = [];
  for (const given of args.add ?? []) {
    need(isObject(given) && (MARK_KINDS.includes(given.kind) || given.kind === "text"), S.kind);
    const kind = given.kind;
    let item;
    if (kind === "text") {
      need(has(given, "text") || has(given, "runs"), S.words);
      const preset = has(given, "preset") ? given.preset : "plain";
      need(PRESETS.includes(preset), S.preset);
      const size = has(given, "font_size") && inRange(given.font_size, 6, 2000) ? Math.round(given.font_size) : defaultFontSize(doc);
      item = { id: newId(doc, "t"), kind: "text", text: "", x: 0.5, y: 0.5, preset, font_size: size, ...presetDefaults(preset, size) };
      if (has(given, "color")) item.color = isColor(given.color) ? given.color.toLowerCase() : item.color;
      if (has(given, "look")) {
        need(LOOKS.includes(given.look), S.outline);
        need(preset === "outline", S.notThisKind);
        applyLook(item, given.look);
      }
      const { look, preset: _p, ...rest } = given;
      setTextFields(item, rest);
    } else {
      item = { id: newId(doc, "m"), kind, x: 0.4, y: 0.4, width: 0.2, height: 0.2 };
      if (kind === "picture") {
        const named = namedFile(given.picture);
        need(named !== null, S.pictureFile);
        need(PICTURE_FILE.test(named.file), S.picture);
        item.file = named.file;
        item.name = named.name;
        const crop = cropOf(doc);
        const aspect = (ctx.aspectOf?.(named.file) ?? 0) > 0 ? ctx.aspectOf(named.file) : 1;
        // Given only a width it keeps its shape; given neither, it is a third of the screenshot wide.
        item.width = has(given, "width") ? given.width : 1 / 3;
        item.height = has(given, "height") ? given.height : round((item.width * crop.width) / aspect / crop.height);
      } else {
        need(!has(given, "picture"), S.notThisKind);
        if (kind !== "blur") item.color = kind === "highlight" ? "#ffd60a" : kind === "spotlight" ? "#000000" : "#ff3b30";
        if (["arrow", "box", "ellipse", "pen", "magnify"].includes(kind)) item.thickness = 0.006;
        if (kind === "arrow") item.arrow = { variant: "line" };
        if (kind === "blur") item.blur = { mode: "blur", shape: "rectangle", strength: 0.04 };
        if (kind === "magnify") item.zoom = 2;
        if (kind === "step") {
          const numbers = doc.items.filter((m) => m.kind === "step").map((m) => m.number);
          item.number = Math.min(99, Math.max(0, ...numbers) + 1);
          const crop = cropOf(doc);
          const side = Math.min(crop.width, crop.height) * 0.06;
          item.width = round(side / crop.width);
          item.height = round(side / crop.height);
        }
        if (kind === "pen") need(has(given, "points"), S.points);
      }
      setMarkFields(item, given);
      if (kind === "pen" && !has(given, "x")) fitPenBox(item, 6);
    }
    setCommon(item, given, ctx);
    doc.items.push(item);
    // A new one is drawn on top of its side.
    toFrontOfSide(doc, item);
    added.push({ kind, id: item.id });
  }
  for (const given of args.change ?? []) {
    need(isObject(given) && typeof given.id === "string", S.noMarkOrText, "not_found");
    const item = findItem(doc, given.id);
    need(item !== null, S.noMarkOrText, "not_found");
    need(!has(given, "kind") && !has(given, "picture"), S.notThisKind);
    const before = sideOf(item);
    if (item.kind === "text") {
      if (has(given, "look")) {
        need(LOOKS.includes(given.look), S.outline);
      }
      const { look, ...rest } = given;
      if (has(given, "preset")) setTextFields(item, { preset: given.preset });
      if (look !== undefined) {
        need(item.preset === "outline", S.notThisKind);
        applyLook(item, look);
      }
      const { preset, ...others } = rest;
      setTextFields(item, others);
    } else {
      setMarkFields(item, given);
    }
    setCommon(item, given, ctx);
    if (sideOf(item) !== before) toFrontOfSide(doc, item);
    changed.push(given.id);
  }
  for (const id of args.duplicate ?? []) {
    const item = findItem(doc, id);
    need(item !== null, S.noMarkOrText, "not_found");
    const copy = clone(item);
    copy.id = newId(doc, item.kind === "text" ? "t" : "m");
    moveBy(copy, 0.02, 0.02);
    copy.x = Math.min(1.5, copy.x);
    copy.y = Math.min(1.5, copy.y);
    if (copy.kind === "step") {
      copy.number = Math.min(99, Math.max(0, ...doc.items.filter((m) => m.kind === "step").map((m) => m.number)) + 1);
    }
    doc.items.push(copy);
    toFrontOfSide(doc, copy);
    added.push({ kind: item.kind, id: copy.id });
  }
  for (const given of args.arrange ?? []) {
    need(isObject(given) && ["front", "back", "forward", "backward"].includes(given.to), S.arrange);
    need(Object.keys(given).every((k) => k === "id" || k === "to"), S.arrange);
    const item = findItem(doc, given.id);
    need(item !== null, S.noMarkOrText, "not_found");
    arrange(doc, item, given.to, ctx);
    if (!changed.includes(given.id)) changed.push(given.id);
  }
  for (const id of args.remove ?? []) {
    const item = findItem(doc, id);
    need(item !== null, S.noMarkOrText, "not_found");
    doc.items = doc.items.filter((i) => i !== item);
    // The steps after it are numbered down, as the Step tool does.
    if (item.kind === "step") {
      for (const other of doc.items) if (other.kind === "step" && other.number > item.number) other.number -= 1;
    }
    removed.push(id);
  }
  if (has(args, "align")) {
    const a = args.align;
    need(isObject(a) && ["left", "centre", "right", "top", "middle", "bottom"].includes(a.edge), S.align);
    need(Object.keys(a).every((k) => k === "ids" || k === "edge"), S.align);
    const items = checkIds(doc, a.ids, 1, S.align);
    alignItems(doc, state.look, items, a.edge);
    for (const id of a.ids) if (!changed.includes(id)) changed.push(id);
  }
  if (has(args, "distribute")) {
    const d = args.distribute;
    need(isObject(d) && (d.axis === "horizontal" || d.axis === "vertical"), S.distribute);
    need(Object.keys(d).every((k) => k === "ids" || k === "axis"), S.distribute);
    const items = checkIds(doc, d.ids, 3, S.distribute);
    distributeItems(doc, items, d.axis);
    for (const id of d.ids) if (!changed.includes(id)) changed.push(id);
  }
  sortBySide(doc);
  return { result: { added, changed, removed }, undoable: true };
}

// ---- edit_screenshot ----

function checkGradient(given, base) {
  need(isObject(given), S.gradient);
  checkKeys(given, ["angle", "stops", "lights"], S.gradient);
  const g = clone(base ?? { angle: 135, stops: [{ color: "#1f2a6b", position: 0 }, { color: "#e76f51", position: 100 }], lights: [] });
  if (has(given, "angle")) {
    need(inRange(given.angle, 0, 360), S.gradient);
    g.angle = given.angle;
  }
  if (has(given, "stops")) {
    need(Array.isArray(given.stops) && given.stops.length >= 2 && given.stops.length <= 5, S.gradient);
    for (const s of given.stops) {
      need(isObject(s) && isColor(s.color) && inRange(s.position, 0, 100) && Object.keys(s).length === 2, S.gradient);
    }
    g.stops = given.stops.map((s) => ({ color: s.color.toLowerCase(), position: s.position }));
  }
  if (has(given, "lights")) {
    need(Array.isArray(given.lights) && given.lights.length <= 5, S.gradient);
    for (const l of given.lights) {
      need(isObject(l) && isColor(l.color) && inRange(l.x, 0, 100) && inRange(l.y, 0, 100) && inRange(l.size, 10, 100), S.gradient);
      need(!has(l, "stretch") || inRange(l.stretch, 0.5, 2), S.gradient);
      need(Object.keys(l).every((k) => ["color", "x", "y", "size", "stretch"].includes(k)), S.gradient);
    }
    g.lights = given.lights.map((l) => ({ ...l, color: l.color.toLowerCase() }));
  }
  g.lights ??= [];
  return g;
}

// The gradient that shows now: the backdrop's own, or a gradient preset's.
function shownGradient(b) {
  if (b.fill === "custom" && b.gradient) return b.gradient;
  const known = backdrop(b.fill);
  return known?.kind === "gradient" ? known.gradient : undefined;
}

function setBackdrop(look, given) {
  const b = look.backdrop;
  checkKeys(given, ["on", "fill", "color", "gradient", "dim", "texture", "texture_size", "texture_opacity", "grain", "light", "shade"]);
  const fills = ["fill", "color", "gradient"].filter((k) => has(given, k));
  need(fills.length <= 1, S.backdropOne);
  if (has(given, "on")) need(isBool(given.on), S.switches);
  if (has(given, "fill")) {
    need(backdrop(given.fill) !== null, S.fill);
    b.fill = given.fill;
    delete b.color;
    delete b.gradient;
  }
  if (has(given, "color")) {
    need(isColor(given.color), S.color);
    b.fill = "custom";
    b.color = given.color.toLowerCase();
    delete b.gradient;
  }
  if (has(given, "gradient")) {
    const g = checkGradient(given.gradient, shownGradient(b));
    b.fill = "custom";
    b.gradient = g;
    delete b.color;
  }
  if (has(given, "dim")) {
    need(inRange(given.dim, 0, 80), S.backdropNumbers);
    b.dim = given.dim;
  }
  if (has(given, "texture")) {
    need(TEXTURES.includes(given.texture), S.texture);
    b.texture = given.texture;
  }
  if (has(given, "texture_size")) {
    need(inRange(given.texture_size, 50, 200), S.backdropNumbers);
    b.texture_size = given.texture_size;
  }
  if (has(given, "texture_opacity")) {
    need(inRange(given.texture_opacity, 0, 50), S.backdropNumbers);
    b.texture_opacity = given.texture_opacity;
  }
  if (has(given, "grain")) {
    need(inRange(given.grain, 0, 40), S.backdropNumbers);
    b.grain = given.grain;
  }
  if (has(given, "light")) {
    need(LIGHTS.includes(given.light), S.texture);
    b.light = given.light;
  }
  if (has(given, "shade")) {
    const s = given.shade;
    if (s === false) b.shade.on = false;
    else {
      need(isObject(s), S.shade);
      checkKeys(s, ["sides", "color", "strength", "reach"], S.shade);
      checkShadeLook(s, b.shade, { distinct: true });
      b.shade.on = true;
    }
  }
  // A fill turns the backdrop on unless on says otherwise.
  if (has(given, "on")) b.on = given.on;
  else if (fills.length) b.on = true;
}

function setLayout(look, given) {
  const l = look.layout;
  checkKeys(given, ["padding", "shape", "fit", "focus", "size", "radius", "backdrop_radius", "border_width", "border_color", "edge", "tilt", "tilt_angle"]);
  if (has(given, "padding")) {
    const p = given.padding;
    if (typeof p === "number") {
      need(inRange(p, 0, 320), S.layoutNumbers);
      l.padding = { top: Math.round(p), right: Math.round(p), bottom: Math.round(p), left: Math.round(p) };
    } else {
      need(isObject(p) && Object.keys(p).length >= 1, S.layoutNumbers);
      for (const [side, value] of Object.entries(p)) need(SIDES.includes(side) && inRange(value, 0, 320), S.layoutNumbers);
      for (const [side, value] of Object.entries(p)) l.padding[side] = Math.round(value);
    }
  }
  if (has(given, "shape")) {
    need(SHAPES.includes(given.shape), S.layoutShape);
    l.shape = given.shape;
  }
  if (has(given, "fit")) {
    need(given.fit === "fit" || given.fit === "fill", S.layoutShape);
    l.fit = given.fit;
  }
  if (has(given, "focus")) {
    const f = given.focus;
    need(isObject(f) && inRange(f.x, 0, 1) && inRange(f.y, 0, 1) && Object.keys(f).length === 2, S.layoutShape);
    l.focus = { x: f.x, y: f.y };
  }
  const numbers = { size: [30, 120], radius: [0, 128], backdrop_radius: [0, 128], border_width: [0, 20], tilt_angle: [-25, 25] };
  for (const [key, range] of Object.entries(numbers)) {
    if (!has(given, key)) continue;
    need(inRange(given[key], ...range), S.layoutNumbers);
    l[key] = key === "radius" || key === "backdrop_radius" ? Math.round(given[key]) : given[key];
  }
  if (has(given, "border_color")) {
    need(isColor(given.border_color), S.color);
    l.border_color = given.border_color.toLowerCase();
  }
  if (has(given, "edge")) {
    need(EDGES.includes(given.edge), S.edge);
    l.edge = given.edge;
  }
  if (has(given, "tilt")) {
    need(isBool(given.tilt), S.switches);
    l.tilt = given.tilt;
  }
}

function setMockup(look, given) {
  const m = look.mockup;
  checkKeys(given, [
    "frame", "show_title", "title", "address_bar", "url", "glass", "shadow", "shadow_color", "shadow_opacity",
    "shadow_blur", "shadow_offset_x", "shadow_offset_y", "shadow_spread",
  ]);
  if (has(given, "frame")) {
    need(FRAMES.includes(given.frame), S.frame);
    m.frame = given.frame;
  }
  for (const key of ["show_title", "address_bar", "glass"]) if (has(given, key)) need(isBool(given[key]), S.switches);
  if (has(given, "title")) need(typeof given.title === "string" && chars(given.title) <= 200, S.mockupText);
  if (has(given, "url")) need(typeof given.url === "string" && chars(given.url) <= 2000, S.mockupText);
  if (has(given, "title")) {
    m.title = given.title;
    m.show_title = has(given, "show_title") ? given.show_title : true;
  } else if (has(given, "show_title")) m.show_title = given.show_title;
  if (has(given, "url")) {
    m.url = given.url;
    m.address_bar = has(given, "address_bar") ? given.address_bar : true;
  } else if (has(given, "address_bar")) m.address_bar = given.address_bar;
  if (has(given, "glass")) m.glass = given.glass;
  if (has(given, "shadow")) {
    need(Object.hasOwn(SHADOWS, given.shadow), S.mockupShadow);
    m.shadow = given.shadow;
    Object.assign(m, shadowValues(given.shadow));
  }
  const numbers = { shadow_opacity: [0, 1], shadow_blur: [0, 200], shadow_offset_x: [-200, 200], shadow_offset_y: [-200, 200], shadow_spread: [-50, 100] };
  for (const [key, range] of Object.entries(numbers)) {
    if (!has(given, key)) continue;
    need(inRange(given[key], ...range), S.mockupShadow);
    m[key] = given[key];
  }
  if (has(given, "shadow_color")) {
    need(isColor(given.shadow_color), S.mockupShadow);
    m.shadow_color = given.shadow_color.toLowerCase();
  }
}

// The largest box of `ratio` inside the picture, centred on `around` (a box in the picture's pixels).
function cropToShape(doc, ratio, around) {
  const W = doc.width;
  const H = doc.height;
  let w = W;
  let h = Math.round(W / ratio);
  if (h > H) {
    h = H;
    w = Math.round(H * ratio);
  }
  w = Math.max(1, Math.min(W, w));
  h = Math.max(1, Math.min(H, h));
  const cx = around.x + around.width / 2;
  const cy = around.y + around.height / 2;
  const x = Math.min(W - w, Math.max(0, Math.round(cx - w / 2)));
  const y = Math.min(H - h, Math.max(0, Math.round(cy - h / 2)));
  return { x, y, width: w, height: h };
}

function checkCrop(doc, c) {
  need(isObject(c) && Object.keys(c).length === 4, S.crop);
  for (const key of ["x", "y", "width", "height"]) need(Number.isInteger(c[key]), S.crop);
  need(c.x >= 0 && c.y >= 0 && c.width >= 1 && c.height >= 1, S.crop);
  need(c.x + c.width <= doc.width && c.y + c.height <= doc.height, S.crop);
  return { x: c.x, y: c.y, width: c.width, height: c.height };
}

// What of a watermark ⌘Z takes back: whether it shows, where and how large.
const WM_UNDOABLE = ["on", "position", "x", "y", "size"];

function editScreenshot(state, args, ctx) {
  const { doc } = state;
  checkKeys(args, ["reset_style", "backdrop", "layout", "mockup", "watermark", "crop", "crop_shape", "placement", "subject_outline"]);
  need(Object.keys(args).length > 0, S.nameOne);
  const applied = [];
  const undoable = [];
  if (has(args, "reset_style")) {
    need(isBool(args.reset_style), S.switches);
    if (args.reset_style) {
      const fresh = defaultLook();
      state.look.backdrop = fresh.backdrop;
      state.look.layout = fresh.layout;
      state.look.mockup = fresh.mockup;
      applied.push("reset_style");
    }
  }
  if (has(args, "backdrop")) {
    setBackdrop(state.look, args.backdrop);
    applied.push("backdrop");
  }
  if (has(args, "layout")) {
    setLayout(state.look, args.layout);
    applied.push("layout");
  }
  if (has(args, "mockup")) {
    setMockup(state.look, args.mockup);
    applied.push("mockup");
  }
  if (has(args, "watermark")) {
    setWatermarkOf(state.look.watermark, args.watermark, { unknown: S.unknownChange, switches: S.switches });
    applied.push("watermark");
    if (Object.keys(args.watermark).some((k) => [...WM_UNDOABLE, "text", "logo"].includes(k) || k === "on")) undoable.push("watermark");
  }
  if (has(args, "crop") || has(args, "crop_shape")) {
    let crop = doc.crop;
    if (has(args, "crop")) crop = args.crop === null ? null : checkCrop(doc, args.crop);
    if (has(args, "crop_shape")) {
      need(Object.hasOwn(CROP_SHAPES, args.crop_shape), S.cropShape);
      const around = crop ?? { x: 0, y: 0, width: doc.width, height: doc.height };
      crop = cropToShape(doc, CROP_SHAPES[args.crop_shape], around);
    }
    if (crop && crop.x === 0 && crop.y === 0 && crop.width === doc.width && crop.height === doc.height) crop = null;
    doc.crop = crop;
    applied.push("crop");
  }
  if (has(args, "placement")) {
    const p = args.placement;
    if (p === "reset") doc.placement = { x: 0, y: 0, scale: 1 };
    else {
      need(isObject(p) && Object.keys(p).length >= 1, S.placementMove);
      for (const [key, value] of Object.entries(p)) {
        need(key === "scale" ? inRange(value, 0.1, 8) : (key === "x" || key === "y") && inRange(value, -1, 1), S.placementMove);
      }
      doc.placement = { ...doc.placement, ...p };
    }
    applied.push("placement");
    undoable.push("placement");
  }
  if (has(args, "subject_outline")) {
    const o = args.subject_outline;
    need(isObject(o) && Object.keys(o).length >= 1, S.subjectOutline);
    for (const [key, value] of Object.entries(o)) {
      if (key === "on") need(isBool(value), S.subjectOutline);
      else if (key === "color") need(isColor(value), S.subjectOutline);
      else need(key === "width" && Number.isInteger(value) && value >= 1 && value <= 60, S.subjectOutline);
    }
    const now = doc.subject_outline ?? { on: true, color: "#ffffff", width: 12 };
    doc.subject_outline = { ...now, ...o, ...(has(o, "color") ? { color: o.color.toLowerCase() } : {}) };
    applied.push("subject_outline");
  }
  return { result: { applied, undoable }, undoable: undoable.length > 0 };
}

// ---- decorate_screenshot ----

function checkShapeFill(fill) {
  if (typeof fill === "string") {
    need(fill === "none" || isColor(fill), S.shapeFill);
    return lower(fill);
  }
  need(isObject(fill) && (fill.type === "linear" || fill.type === "radial"), S.shapeFill);
  need(Object.keys(fill).every((k) => ["type", "stops", "angle"].includes(k)), S.shapeFill);
  need(Array.isArray(fill.stops) && fill.stops.length >= 2 && fill.stops.length <= 5, S.shapeFill);
  for (const s of fill.stops) need(isObject(s) && isColor(s.color) && inRange(s.offset, 0, 1) && Object.keys(s).length === 2, S.shapeFill);
  if (has(fill, "angle")) need(inRange(fill.angle, 0, 360), S.shapeFill);
  const out = { type: fill.type, stops: fill.stops.map((s) => ({ color: s.color.toLowerCase(), offset: s.offset })) };
  if (has(fill, "angle")) out.angle = fill.angle;
  return out;
}

function setShapeFields(shape, given) {
  const allowed = ["x", "y", "size", "placement", "fill", "stroke", "stroke_width", "opacity", "rotation", "scale", "blur"];
  for (const key of Object.keys(given)) if (key !== "id" && key !== "type") need(allowed.includes(key), S.unknownChange);
  const numbers = { x: [-0.5, 1.5], y: [-0.5, 1.5], size: [0.03, 3], stroke_width: [0, 200], opacity: [0, 1], rotation: [-720, 720], scale: [0.1, 5], blur: [0, 200] };
  for (const [key, range] of Object.entries(numbers)) {
    if (!has(given, key)) continue;
    need(inRange(given[key], ...range), S.shapeNumbers);
    shape[key] = given[key];
  }
  if (has(given, "placement")) {
    need(given.placement === "behind" || given.placement === "above", S.shapeLayer);
    shape.placement = given.placement;
  }
  if (has(given, "fill")) shape.fill = checkShapeFill(given.fill);
  if (has(given, "stroke")) {
    need(given.stroke === "none" || isColor(given.stroke), S.shapeFill);
    shape.stroke = lower(given.stroke);
  }
}

function shapeToFront(doc, shape) {
  const list = doc.shapes.filter((s) => s !== shape);
  const behind = shape.placement === "behind";
  let at = list.length;
  if (behind) {
    at = list.findIndex((s) => s.placement !== "behind");
    if (at < 0) at = list.length;
  }
  list.splice(at, 0, shape);
  doc.shapes = list;
}

function decorate(state, args) {
  const { doc } = state;
  const LISTS = ["add", "change", "remove", "duplicate", "layer"];
  checkKeys(args, LISTS);
  for (const key of LISTS) if (has(args, key)) need(Array.isArray(args[key]), S.unknownChange);
  need(LISTS.some((k) => has(args, k) && args[k].length > 0), S.decorateOne);
  need(LISTS.every((k) => !has(args, k) || args[k].length <= 50), S.decorateCount);
  const find = (id) => {
    const shape = typeof id === "string" ? doc.shapes.find((s) => s.id === id) : undefined;
    need(shape !== undefined, S.noShape, "not_found");
    return shape;
  };
  const added = [];
  const changed = [];
  const removed = [];
  for (const given of args.add ?? []) {
    need(isObject(given) && SHAPE_TYPES.includes(given.type), S.shapeType);
    const line = LINE_SHAPES.has(given.type);
    const shape = {
      id: newId(doc, "s"),
      type: given.type,
      x: 0.5,
      y: 0.5,
      size: 0.2,
      placement: "behind",
      fill: line ? "none" : "#ffffff",
      stroke: line ? "#ffffff" : "none",
      stroke_width: line ? 6 : 0,
      opacity: 0.9,
      rotation: 0,
      scale: 1,
      blur: 0,
    };
    setShapeFields(shape, given);
    doc.shapes.push(shape);
    shapeToFront(doc, shape);
    added.push({ kind: shape.type, id: shape.id });
  }
  for (const given of args.change ?? []) {
    need(isObject(given), S.noShape, "not_found");
    const shape = find(given.id);
    need(!has(given, "type"), S.unknownChange);
    const side = shape.placement;
    setShapeFields(shape, given);
    if (shape.placement !== side) shapeToFront(doc, shape);
    changed.push(given.id);
  }
  for (const id of args.duplicate ?? []) {
    const shape = find(id);
    const copy = { ...clone(shape), id: newId(doc, "s"), x: Math.min(1.5, round(shape.x + 0.02)), y: Math.min(1.5, round(shape.y + 0.02)) };
    doc.shapes.push(copy);
    shapeToFront(doc, copy);
    added.push({ kind: copy.type, id: copy.id });
  }
  for (const given of args.layer ?? []) {
    need(isObject(given) && (given.move === "forward" || given.move === "backward"), S.shapeLayer);
    need(Object.keys(given).every((k) => k === "id" || k === "move"), S.shapeLayer);
    const shape = find(given.id);
    const same = doc.shapes.filter((s) => s.placement === shape.placement);
    const at = same.indexOf(shape);
    const other = same[given.move === "forward" ? at + 1 : at - 1];
    if (other) {
      const i = doc.shapes.indexOf(shape);
      const j = doc.shapes.indexOf(other);
      [doc.shapes[i], doc.shapes[j]] = [doc.shapes[j], doc.shapes[i]];
    }
    if (!changed.includes(given.id)) changed.push(given.id);
  }
  for (const id of args.remove ?? []) {
    const shape = find(id);
    doc.shapes = doc.shapes.filter((s) => s !== shape);
    removed.push(id);
  }
  return { result: { added, changed, removed }, undoable: true };
}

// ---- one call ----

const TOOLS = { annotate_screenshot: annotate, edit_screenshot: editScreenshot, decorate_screenshot: decorate };

export function apply(state, tool, args, ctx = {}) {
  const run = TOOLS[tool];
  if (!run) return { refusal: S.unknownChange, code: "invalid" };
  const next = { doc: clone(state.doc), look: clone(state.look) };
  const given = isObject(args) ? { ...args } : {};
  delete given.id;
  try {
    const { result, undoable } = run(next, given, ctx);
    return { state: next, result, undoable };
  } catch (error) {
    if (error instanceof Refusal) return { refusal: error.message, code: error.code };
    throw error;
  }
}

// ---- describe_screenshot ----

function pick(object, keys) {
  const out = {};
  for (const key of keys) if (object[key] !== undefined && object[key] !== null) out[key] = clone(object[key]);
  return out;
}

// The shape a crop is, within a pixel, or none.
export function cropShapeOf(crop) {
  if (!crop) return undefined;
  for (const [name, ratio] of Object.entries(CROP_SHAPES)) {
    if (Math.abs(crop.height * ratio - crop.width) <= 1 || Math.abs(crop.width / ratio - crop.height) <= 1) return name;
  }
  return undefined;
}

function describeMark(item) {
  const out = pick(item, ["id", "kind", "x", "y", "width", "height"]);
  out.color = item.color ?? "#000000";
  Object.assign(out, pick(item, ["thickness", "points", "blur", "arrow", "zoom", "number", "name", "placement"]));
  if (item.style && Object.keys(item.style).length) out.style = clone(item.style);
  if (out.blur) out.blur = { mode: out.blur.mode ?? "blur", shape: out.blur.shape ?? "rectangle", strength: out.blur.strength ?? 0.04 };
  return out;
}

function describeText(item) {
  return pick(item, [
    "id", "text", "x", "y", "preset", "font_size", "box_width", "color", "runs", "padding_x", "padding_y", "margin",
    "corner", "rotation", "background", "shadow", "stroke_color", "stroke_width", "fill", "stretch", "placement",
  ]);
}

export function describe(state, info) {
  const { doc, look } = state;
  const marks = doc.items.filter((i) => i.kind !== "text");
  const texts = doc.items.filter((i) => i.kind === "text");
  const b = look.backdrop;
  const backdropOut = { on: b.on, fill: b.fill };
  if (b.fill === "custom" && b.color) backdropOut.color = b.color;
  if (b.fill === "custom" && b.gradient) backdropOut.gradient = { angle: b.gradient.angle, stops: clone(b.gradient.stops), lights: clone(b.gradient.lights ?? []) };
  Object.assign(backdropOut, {
    dim: b.dim,
    texture: b.texture,
    texture_size: b.texture_size,
    texture_opacity: b.texture_opacity,
    grain: b.grain,
    light: b.light,
    shade: b.shade.on ? { sides: [...b.shade.sides], color: b.shade.color, strength: b.shade.strength, reach: b.shade.reach } : false,
  });
  const m = look.mockup;
  const answer = {
    id: info.id,
    name: info.name,
    width: doc.width,
    height: doc.height,
  };
  if (doc.crop) answer.crop = clone(doc.crop);
  const shape = cropShapeOf(doc.crop);
  if (shape) answer.crop_shape = shape;
  Object.assign(answer, {
    placement: { ...doc.placement },
    backdrop: backdropOut,
    layout: pick(look.layout, ["padding", "shape", "fit", "focus", "size", "radius", "backdrop_radius", "border_width", "border_color", "edge", "tilt", "tilt_angle"]),
    mockup: pick(m, ["frame", "show_title", "title", "address_bar", "url", "glass", "shadow"]),
    watermark: describeWatermark(look.watermark),
    marks: marks.slice(0, LIST_CAP).map(describeMark),
    moreMarks: Math.max(0, marks.length - LIST_CAP),
    texts: texts.slice(0, LIST_CAP).map(describeText),
    moreTexts: Math.max(0, texts.length - LIST_CAP),
    shapes: doc.shapes.slice(0, LIST_CAP).map((s) =>
      pick(s, ["id", "type", "x", "y", "size", "placement", "fill", "stroke", "stroke_width", "opacity", "rotation", "scale", "blur"]),
    ),
    moreShapes: Math.max(0, doc.shapes.length - LIST_CAP),
    subject: info.subject === true,
  });
  if (doc.subject_outline) answer.subject_outline = clone(doc.subject_outline);
  answer.open = info.open === true;
  return answer;
}

// ---- undo history ----
// A step keeps the document as it was and what of the look ⌘Z takes back (the watermark's on, place and size).
// The crop, the subject outline and the picture's size are no undo steps: restoring keeps them as they are now.

const OUTSIDE_HISTORY = ["crop", "subject_outline", "width", "height"];

export function emptyHistory() {
  return { undo: [], redo: [] };
}

function historyOf(h) {
  return isObject(h) && Array.isArray(h.undo) && Array.isArray(h.redo) ? h : emptyHistory();
}

function snapshot(state) {
  const wm = {};
  for (const key of WM_UNDOABLE) if (state.look.watermark[key] !== undefined) wm[key] = state.look.watermark[key];
  return { doc: clone(state.doc), watermark: wm };
}

function restore(step, now) {
  const doc = clone(step.doc);
  for (const key of OUTSIDE_HISTORY) doc[key] = clone(now.doc[key]);
  doc.next = Math.max(step.doc.next ?? 0, now.doc.next ?? 0);
  const look = clone(now.look);
  for (const key of WM_UNDOABLE) delete look.watermark[key];
  Object.assign(look.watermark, clone(step.watermark));
  return { doc, look };
}

// The history after a step from `before` to what follows; a step nobody can take back leaves it as it was.
export function record(history, before, undoable = true) {
  const h = historyOf(history);
  if (!undoable) return h;
  return { undo: [...h.undo, snapshot(before)].slice(-HISTORY_STEPS), redo: [] };
}

export function undo(history, state) {
  const h = historyOf(history);
  if (h.undo.length === 0) return { refusal: S.nothingToUndo, code: "invalid" };
  const step = h.undo[h.undo.length - 1];
  return { state: restore(step, state), history: { undo: h.undo.slice(0, -1), redo: [...h.redo, snapshot(state)] } };
}

export function redo(history, state) {
  const h = historyOf(history);
  if (h.redo.length === 0) return { refusal: S.nothingToRedo, code: "invalid" };
  const step = h.redo[h.redo.length - 1];
  return { state: restore(step, state), history: { undo: [...h.undo, snapshot(state)], redo: h.redo.slice(0, -1) } };
}

// The stored text of a picture's row: the document with its history.
export function rowText(doc, history) {
  return JSON.stringify({ edits: { ...doc, history: historyOf(history) } });
}

// A stored row's document and history.
export function fromStored(stored, width, height) {
  const history = historyOf(stored?.history);
  return { doc: migrate(stored, width, height), history };
}
