// What the studio's panels show of a recording's edit document and what each control asks the edit model for;
// no DOM. A field is {key, label, type, ...} where type is "number" (min and max in the document's own units,
// `scale` from those to what the control shows, `step` and `unit` of the control), "choice" (options [value,
// label]), "switch", "color" or "text"; read(doc or item) gives its value and write(value) the tool call
// [tool, args] that sets it.
import { backdrop, listBackdrops } from "./backdrops.js";

export const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
export const TRANSITIONS = [
  "none", "cross-dissolve", "cross-blur", "cross-zoom", "fade", "white", "spin-in", "circle-open", "wipe-left",
  "wipe-right", "wipe-up", "wipe-down", "slide-left", "slide-right", "slide-up", "slide-down", "cube", "mosaic",
];
export const MOTIONS = [
  "none", "fade", "pop", "zoom-in", "zoom-out", "slide-left", "slide-right", "slide-up", "slide-down", "wipe-left",
  "wipe-right", "wipe-up", "wipe-down", "spin", "blur-in", "draw", "type",
];
export const ARROWS = [
  "line", "marker", "hand", "sketch", "curve", "elbow", "bent", "double", "dashed", "dotted", "open", "block",
  "chevron", "triangle", "none",
];
export const MARK_KINDS = [
  ["box", "Box"], ["arrow", "Arrow"], ["ellipse", "Ellipse"], ["highlight", "Highlight"], ["spotlight", "Spotlight"],
  ["blur", "Blur"], ["step", "Step number"], ["pen", "Pen"], ["magnify", "Magnifier"], ["text", "Text"],
  ["picture", "Picture…"],
];

// How long a zoom, a shade and a mark laid at the playhead last, when there is room.
export const NEW_ZOOM_MS = 2000;
export const NEW_SHADE_MS = 3000;
export const NEW_MARK_MS = 3000;
const MIN_ZOOM_MS = 500;
const MIN_MARK_MS = 100;

const same = (a) => a.map((v) => [v, v]);
const titled = (a) => a.map((v) => [v, v.charAt(0).toUpperCase() + v.slice(1).replaceAll("-", " ")]);

// ---- a number's control: the document's value shown in the control's unit, and back, held to the limits ----

function decimals(step) {
  const text = String(step);
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
}

// The control's value for a document value.
export function toControl(field, value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const shown = value * (field.scale ?? 1);
  const digits = decimals(field.step ?? 1);
  return String(Number(shown.toFixed(digits)));
}

// The document value for what the control holds, held within the field's limits (which may depend on the item,
// `ctx`); null when it is no number.
export function fromControl(field, text, ctx) {
  if (text === "" || text === null || text === undefined) return null;
  const shown = Number(text);
  if (!Number.isFinite(shown)) return null;
  let value = shown / (field.scale ?? 1);
  if (field.integer) value = Math.round(value);
  else value = Number(value.toFixed(6));
  const min = typeof field.min === "function" ? field.min(ctx) : field.min;
  const max = typeof field.max === "function" ? field.max(ctx) : field.max;
  if (min !== undefined) value = Math.max(min, value);
  if (max !== undefined) value = Math.min(max, value);
  return value;
}

// The control's own limits, in its unit.
export function controlRange(field, ctx) {
  const scale = field.scale ?? 1;
  const min = typeof field.min === "function" ? field.min(ctx) : field.min;
  const max = typeof field.max === "function" ? field.max(ctx) : field.max;
  return {
    min: min === undefined ? undefined : Number((min * scale).toFixed(6)),
    max: max === undefined || !Number.isFinite(max) ? undefined : Number((max * scale).toFixed(6)),
    step: field.step ?? 1,
  };
}

// ---- times ----

export function formatTime(msValue) {
  const total = Math.max(0, Math.round(msValue ?? 0)) / 1000;
  const minutes = Math.floor(total / 60);
  const seconds = total - minutes * 60;
  return `${minutes}:${seconds.toFixed(1).padStart(4, "0")}`;
}

// ---- the sections' fields ----

const edit = (args) => ["edit_recording", args];
const timeline = (args) => ["edit_timeline", args];

export const STYLE_FIELDS = [
  { key: "styling", label: "Styling", type: "switch", read: (d) => d.styling, write: (v) => edit({ styling: v }) },
  {
    key: "style.dim", label: "Dim", type: "number", min: 0, max: 80, step: 1, unit: "%",
    read: (d) => d.style.dim ?? 0, write: (v) => edit({ style: { dim: v } }),
    // Only a wallpaper or the person's own picture is darkened.
    enabled: (d) => (d.style.backdrop === "custom" ? Boolean(d.style.image) : backdrop(d.style.backdrop)?.kind === "wallpaper"),
  },
  {
    key: "style.padding", label: "Padding", type: "number", min: 0, max: 400, step: 1, unit: "px", integer: true,
    read: (d) => d.style.padding, write: (v) => edit({ style: { padding: v } }),
  },
  {
    key: "style.radius", label: "Corners", type: "number", min: 0, max: 64, step: 1, unit: "px", integer: true,
    read: (d) => d.style.radius, write: (v) => edit({ style: { radius: v } }),
  },
  {
    key: "style.shadow", label: "Shadow", type: "choice", options: titled(["none", "soft", "medium", "hard"]),
    read: (d) => d.style.shadow, write: (v) => edit({ style: { shadow: v } }),
  },
  {
    key: "style.frame", label: "Frame", type: "choice",
    options: [
      ["none", "None"], ["mac-dark", "Window, dark"], ["mac-light", "Window, light"], ["mac-outline", "Window outline"],
      ["windows-dark", "Classic window, dark"], ["windows-light", "Classic window, light"], ["phone", "Phone"],
      ["tablet", "Tablet"],
    ],
    read: (d) => d.style.frame, write: (v) => edit({ style: { frame: v } }),
  },
];

const canvas = (key, value) => edit({ canvas: { [key]: value } });

export const CANVAS_FIELDS = [
  {
    key: "canvas.shape", label: "Shape", type: "choice",
    options: [["auto", "The recording's own"], ...same(["16:9", "9:16", "1:1", "4:3", "3:4"])],
    read: (d) => d.canvas.shape, write: (v) => canvas("shape", v),
  },
  {
    key: "canvas.fit", label: "Picture", type: "choice", options: [["fit", "Fit: show it whole"], ["fill", "Fill: cover the canvas"]],
    read: (d) => d.canvas.fit, write: (v) => canvas("fit", v),
  },
  {
    key: "canvas.focus.x", label: "Focus across", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.canvas.focus?.x ?? 0.5, write: (v, d) => canvas("focus", { x: v, y: d.canvas.focus?.y ?? 0.5 }),
    enabled: (d) => d.canvas.fit === "fill",
  },
  {
    key: "canvas.focus.y", label: "Focus down", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.canvas.focus?.y ?? 0.5, write: (v, d) => canvas("focus", { x: d.canvas.focus?.x ?? 0.5, y: v }),
    enabled: (d) => d.canvas.fit === "fill",
  },
  {
    key: "canvas.black_edges", label: "Trim black edges", type: "switch",
    read: (d) => d.canvas.black_edges, write: (v) => canvas("black_edges", v),
  },
  {
    key: "canvas.border", label: "Border", type: "choice",
    options: titled(["none", "hairline", "glass", "gradient", "accent", "dark", "paper", "neon", "offset"]),
    read: (d) => d.canvas.border, write: (v) => canvas("border", v),
  },
  {
    key: "canvas.shadow_color", label: "Shadow colour", type: "color",
    read: (d) => d.canvas.shadow_color, write: (v) => canvas("shadow_color", v),
  },
  {
    key: "canvas.shadow_opacity", label: "Shadow opacity", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.canvas.shadow_opacity, write: (v) => canvas("shadow_opacity", v),
  },
  {
    key: "canvas.shadow_blur", label: "Shadow blur", type: "number", min: 0, max: 200, step: 1, unit: "px", integer: true,
    read: (d) => d.canvas.shadow_blur, write: (v) => canvas("shadow_blur", v),
  },
  {
    key: "canvas.shadow_distance", label: "Shadow distance", type: "number", min: 0, max: 160, step: 1, unit: "px",
    integer: true, read: (d) => d.canvas.shadow_distance, write: (v) => canvas("shadow_distance", v),
  },
  {
    key: "canvas.shadow_angle", label: "Shadow angle", type: "number", min: 0, max: 360, step: 1, unit: "°", integer: true,
    read: (d) => d.canvas.shadow_angle, write: (v) => canvas("shadow_angle", v),
  },
];

const cursor = (key, value) => edit({ cursor: { [key]: value } });
const ripple = (key, value) => edit({ ripple_style: { [key]: value } });

export const CURSOR_FIELDS = [
  { key: "cursor.visible", label: "Show the pointer", type: "switch", read: (d) => d.cursor.visible, write: (v) => cursor("visible", v) },
  {
    key: "cursor.style", label: "Pointer", type: "choice",
    options: [
      ["mac", "Standard"], ["arrow", "Arrow"], ["rounded", "Rounded"], ["hand", "Hand"], ["crosshair", "Crosshair"],
      ["dot", "Dot"], ["highlight", "Highlight"],
    ],
    read: (d) => d.cursor.style, write: (v) => cursor("style", v),
  },
  {
    key: "cursor.size", label: "Size", type: "number", min: 0.015, max: 0.2, scale: 100, step: 0.5, unit: "%",
    read: (d) => d.cursor.size, write: (v) => cursor("size", v),
  },
  { key: "cursor.color", label: "Colour", type: "color", read: (d) => d.cursor.color, write: (v) => cursor("color", v) },
  {
    key: "cursor.opacity", label: "Opacity", type: "number", min: 0.1, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.cursor.opacity, write: (v) => cursor("opacity", v),
  },
  { key: "cursor.shadow", label: "Shadow", type: "switch", read: (d) => d.cursor.shadow, write: (v) => cursor("shadow", v) },
  {
    key: "cursor.hide_when_idle", label: "Hide when idle", type: "switch",
    read: (d) => d.cursor.hide_when_idle, write: (v) => cursor("hide_when_idle", v),
  },
  {
    key: "cursor.idle_delay_ms", label: "Hide after", type: "number", min: 500, max: 5000, scale: 0.001, step: 0.1, unit: "s",
    read: (d) => d.cursor.idle_delay_ms, write: (v) => cursor("idle_delay_ms", v), enabled: (d) => d.cursor.hide_when_idle,
  },
  { key: "cursor.highlight", label: "Glow", type: "switch", read: (d) => d.cursor.highlight, write: (v) => cursor("highlight", v) },
  {
    key: "cursor.highlight_style", label: "Glow style", type: "choice", options: [["halo", "Halo"], ["ring", "Ring"]],
    read: (d) => d.cursor.highlight_style, write: (v) => cursor("highlight_style", v), enabled: (d) => d.cursor.highlight,
  },
  {
    key: "cursor.highlight_color", label: "Glow colour", type: "color",
    read: (d) => d.cursor.highlight_color, write: (v) => cursor("highlight_color", v), enabled: (d) => d.cursor.highlight,
  },
  {
    key: "cursor.highlight_size", label: "Glow size", type: "number", min: 0.015, max: 0.2, scale: 100, step: 0.5, unit: "%",
    read: (d) => d.cursor.highlight_size, write: (v) => cursor("highlight_size", v), enabled: (d) => d.cursor.highlight,
  },
];

export const RIPPLE_FIELDS = [
  { key: "ripples", label: "Ripple at each click", type: "switch", read: (d) => d.ripples, write: (v) => edit({ ripples: v }) },
  { key: "ripple.color", label: "Ripple colour", type: "color", read: (d) => d.ripple_style.color, write: (v) => ripple("color", v) },
  {
    key: "ripple.size", label: "Ripple size", type: "number", min: 0.02, max: 0.16, scale: 100, step: 0.5, unit: "%",
    read: (d) => d.ripple_style.size, write: (v) => ripple("size", v),
  },
  {
    key: "ripple.duration_ms", label: "Ripple length", type: "number", min: 200, max: 2000, scale: 0.001, step: 0.05, unit: "s",
    read: (d) => d.ripple_style.duration_ms, write: (v) => ripple("duration_ms", v),
  },
];

export const SOUND_FIELDS = [
  {
    key: "recording_volume", label: "Recording's volume", type: "number", min: 0, max: 3, scale: 100, step: 1, unit: "%",
    read: (d) => d.recording_volume, write: (v) => timeline({ recording_volume: v }),
  },
  {
    key: "recording_muted", label: "Mute the recording", type: "switch",
    read: (d) => d.recording_muted, write: (v) => timeline({ recording_muted: v }),
  },
  { key: "voice_level", label: "Level my voice", type: "switch", read: (d) => d.voice_level, write: (v) => timeline({ voice_level: v }) },
];

export const PROJECT_SPEED = {
  key: "project_speed", label: "Project speed", type: "choice", options: SPEEDS.map((s) => [s, `${s}×`]),
  read: (d) => d.project_speed, write: (v) => timeline({ project_speed: Number(v) }),
};

const captions = (key, value) => ["transcribe_recording", { captions: { [key]: value } }];

export const CAPTION_FIELDS = [
  { key: "captions.on", label: "Show captions", type: "switch", read: (d) => d.captions.on, write: (v) => captions("on", v) },
  {
    key: "captions.size", label: "Size", type: "choice", options: [["s", "Small"], ["m", "Medium"], ["l", "Large"]],
    read: (d) => d.captions.size, write: (v) => captions("size", v),
  },
  {
    key: "captions.position", label: "Position", type: "choice", options: [["bottom", "Bottom"], ["top", "Top"]],
    read: (d) => d.captions.position, write: (v) => captions("position", v),
  },
  {
    key: "captions.look", label: "Look", type: "choice", options: [["plate", "Plate"], ["outline", "Outline"], ["plain", "Plain"]],
    read: (d) => d.captions.look, write: (v) => captions("look", v),
  },
  {
    key: "captions.lines", label: "Lines", type: "choice", options: [[1, "One"], [2, "Two"]],
    read: (d) => d.captions.lines, write: (v) => captions("lines", Number(v)),
  },
  {
    key: "captions.highlight", label: "Word lit", type: "choice", options: [["off", "Off"], ["box", "Box"], ["word", "Coloured word"]],
    read: (d) => d.captions.highlight, write: (v) => captions("highlight", v),
  },
  {
    key: "captions.highlight_color", label: "Highlight colour", type: "color",
    read: (d) => d.captions.highlight_color, write: (v) => captions("highlight_color", v),
    enabled: (d) => d.captions.highlight !== "off",
  },
  {
    key: "captions.text_color", label: "Text colour", type: "color",
    read: (d) => d.captions.text_color, write: (v) => captions("text_color", v),
  },
];

const wm = (key, value) => edit({ watermark: { [key]: value } });
const WM_PLACES = ["top-left", "top-right", "center", "bottom-left", "bottom-right"];

export const WATERMARK_FIELDS = [
  { key: "watermark.on", label: "Show watermark", type: "switch", read: (d) => d.watermark.on, write: (v) => wm("on", v) },
  { key: "watermark.text", label: "Text", type: "text", maxLength: 100, read: (d) => d.watermark.text, write: (v) => wm("text", v) },
  {
    key: "watermark.font", label: "Font", type: "choice", options: titled(["sans", "serif", "mono", "rounded"]),
    read: (d) => d.watermark.font, write: (v) => wm("font", v),
  },
  { key: "watermark.color", label: "Colour", type: "color", read: (d) => d.watermark.color, write: (v) => wm("color", v) },
  {
    key: "watermark.size", label: "Text size", type: "number", min: 8, max: 72, step: 1, unit: "pt",
    read: (d) => d.watermark.size, write: (v) => wm("size", v),
  },
  {
    key: "watermark.opacity", label: "Opacity", type: "number", min: 5, max: 100, step: 1, unit: "%",
    read: (d) => d.watermark.opacity, write: (v) => wm("opacity", v),
  },
  {
    key: "watermark.position", label: "Place", type: "choice", options: [...titled(WM_PLACES), ["custom", "Custom"]],
    read: (d) => d.watermark.position ?? "custom",
    write: (v, d) => (v === "custom" ? customPlace(d) : wm("position", v)),
  },
  {
    key: "watermark.x", label: "Across", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.watermark.x ?? 0.5, write: (v, d) => edit({ watermark: { x: v, y: d.watermark.y ?? 0.5 } }),
    enabled: (d) => !d.watermark.position,
  },
  {
    key: "watermark.y", label: "Down", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
    read: (d) => d.watermark.y ?? 0.5, write: (v, d) => edit({ watermark: { x: d.watermark.x ?? 0.5, y: v } }),
    enabled: (d) => !d.watermark.position,
  },
  {
    key: "watermark.logo_size", label: "Logo width", type: "number", min: 0.02, max: 0.6, scale: 100, step: 1, unit: "%",
    read: (d) => d.watermark.logo_size, write: (v) => wm("logo_size", v), enabled: (d) => d.watermark.logo !== null,
  },
];

// The watermark's place when "Custom" is chosen: where the chosen corner put it.
const WM_XY = { "top-left": [0.12, 0.08], "top-right": [0.88, 0.08], center: [0.5, 0.5], "bottom-left": [0.12, 0.92], "bottom-right": [0.88, 0.92] };
export function customPlace(doc) {
  const [x, y] = WM_XY[doc.watermark.position] ?? [doc.watermark.x ?? 0.5, doc.watermark.y ?? 0.5];
  return ["edit_recording", { watermark: { x, y } }];
}

// ---- a gradient of one's own: its angle, its stops and its lights ----

export const MIN_STOPS = 2;
export const MAX_STOPS = 5;
export const MAX_LIGHTS = 5;

// The gradient a fill (the style, or a clip's) shows: its own, its preset's, or the default backdrop's, from
// which the editor starts.
export function gradientOf(fill) {
  if (fill?.backdrop === "custom" && fill.gradient) return fill.gradient;
  const preset = backdrop(fill?.backdrop);
  return preset?.kind === "gradient" ? preset.gradient : backdrop("gradient_dusk").gradient;
}

// A gradient whole, as the model takes it: each change sends all of it.
function wholeGradient(g) {
  return {
    angle: g.angle,
    stops: g.stops.map((s) => ({ color: s.color, position: s.position })),
    lights: (g.lights ?? []).map((l) => ({ ...l })),
  };
}

// The calls that set a gradient: the style's, and a clip's own (a colour clip's fill, or a footage clip's backdrop).
export const styleGradient = (g) => edit({ style: { gradient: g } });
export const clipGradient = (clip) =>
  clip.kind === "color"
    ? (g) => timeline({ clips: [{ id: clip.id, gradient: g }] })
    : (g) => edit({ clip_id: clip.id, style: { gradient: g } });

// The fields read from the gradient itself; `set(gradient)` is the call that sets it.
export function gradientAngleField(set) {
  return {
    key: "gradient.angle", label: "Gradient angle", type: "number", min: 0, max: 360, step: 1, unit: "°", integer: true,
    read: (g) => g.angle, write: (v, g) => set({ ...wholeGradient(g), angle: v }),
  };
}

export function stopFields(index, set) {
  const put = (key) => (v, g) => {
    const whole = wholeGradient(g);
    whole.stops[index] = { ...whole.stops[index], [key]: v };
    return set(whole);
  };
  return [
    { key: "gradient.stop.color", label: "Colour", type: "color", read: (g) => g.stops[index]?.color, write: put("color") },
    {
      key: "gradient.stop.position", label: "Position", type: "number", min: 0, max: 100, step: 1, unit: "%",
      read: (g) => g.stops[index]?.position, write: put("position"),
    },
  ];
}

export function lightFields(index, set) {
  const put = (key) => (v, g) => {
    const whole = wholeGradient(g);
    whole.lights[index] = { ...whole.lights[index], [key]: v };
    return set(whole);
  };
  const read = (key, otherwise) => (g) => g.lights?.[index]?.[key] ?? otherwise;
  return [
    { key: "gradient.light.color", label: "Colour", type: "color", read: read("color"), write: put("color") },
    { key: "gradient.light.x", label: "Across", type: "number", min: 0, max: 100, step: 1, unit: "%", read: read("x"), write: put("x") },
    { key: "gradient.light.y", label: "Down", type: "number", min: 0, max: 100, step: 1, unit: "%", read: read("y"), write: put("y") },
    { key: "gradient.light.size", label: "Size", type: "number", min: 10, max: 100, step: 1, unit: "%", read: read("size"), write: put("size") },
    {
      key: "gradient.light.stretch", label: "Stretch", type: "number", min: 0.5, max: 2, step: 0.05, unit: "×",
      read: read("stretch", 1), write: put("stretch"),
    },
  ];
}

// Every field of a gradient as it is now: its angle, each stop's and each light's.
export function gradientFields(g, set) {
  return [
    gradientAngleField(set),
    ...g.stops.flatMap((_, i) => stopFields(i, set)),
    ...(g.lights ?? []).flatMap((_, i) => lightFields(i, set)),
  ];
}

const hex = (n) => Math.round(n).toString(16).padStart(2, "0");
function mix(a, b) {
  const part = (c, i) => parseInt(c.slice(1 + i * 2, 3 + i * 2), 16);
  return `#${[0, 1, 2].map((i) => hex((part(a, i) + part(b, i)) / 2)).join("")}`;
}

// A stop more, in the middle of the widest gap between two stops, of the colour between theirs; null when the
// gradient has as many as it can.
export function withStop(g) {
  if (g.stops.length >= MAX_STOPS) return null;
  const whole = wholeGradient(g);
  const sorted = [...whole.stops].sort((a, b) => a.position - b.position);
  let at = 0;
  for (let i = 1; i < sorted.length - 1; i++) {
    if (sorted[i + 1].position - sorted[i].position > sorted[at + 1].position - sorted[at].position) at = i;
  }
  const [left, right] = [sorted[at], sorted[at + 1]];
  whole.stops.push({ color: mix(left.color, right.color), position: Math.round((left.position + right.position) / 2) });
  return whole;
}

export function withoutStop(g, index) {
  if (g.stops.length <= MIN_STOPS) return null;
  const whole = wholeGradient(g);
  whole.stops.splice(index, 1);
  return whole;
}

// A white light in the middle; null when the gradient has as many as it can.
export function withLight(g) {
  if ((g.lights ?? []).length >= MAX_LIGHTS) return null;
  const whole = wholeGradient(g);
  whole.lights.push({ color: "#ffffff", x: 50, y: 50, size: 40, stretch: 1 });
  return whole;
}

export function withoutLight(g, index) {
  const whole = wholeGradient(g);
  whole.lights.splice(index, 1);
  return whole;
}

// ---- the fields of one item of a list (a zoom, a shade, a sound, a mark, a clip), by the document's length ----

const time = (key, label, write, extra = {}) => ({
  key, label, type: "number", min: 0, max: () => extra.duration || Infinity, scale: 0.001, step: 0.1, unit: "s",
  integer: true, read: (item) => item[key], write, ...extra,
});

export function zoomFields(id, duration) {
  const z = (key) => (v) => timeline({ zooms: [{ id, [key]: v }] });
  return [
    time("start_ms", "Starts", z("start_ms"), { duration }),
    time("end_ms", "Ends", z("end_ms"), { duration }),
    { key: "x", label: "Centre across", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%", read: (i) => i.x, write: z("x") },
    { key: "y", label: "Centre down", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%", read: (i) => i.y, write: z("y") },
    { key: "scale", label: "Scale", type: "number", min: 1.1, max: 4, step: 0.1, unit: "×", read: (i) => i.scale, write: z("scale") },
    { key: "ease_in_ms", label: "Ease in", type: "number", min: 0, max: 5000, scale: 0.001, step: 0.05, unit: "s", read: (i) => i.ease_in_ms, write: z("ease_in_ms") },
    { key: "ease_out_ms", label: "Ease out", type: "number", min: 0, max: 5000, scale: 0.001, step: 0.05, unit: "s", read: (i) => i.ease_out_ms, write: z("ease_out_ms") },
  ];
}

export function shadeFields(id, duration) {
  const s = (key) => (v) => timeline({ shades: [{ id, [key]: v }] });
  return [
    time("start_ms", "Starts", (v, item) => timeline({ shades: [{ id, start_ms: v, end_ms: v + (item.end_ms - item.start_ms) }] }), { duration }),
    time("end_ms", "Ends", s("end_ms"), { duration }),
    { key: "color", label: "Colour", type: "color", read: (i) => i.color, write: s("color") },
    { key: "strength", label: "Strength", type: "number", min: 0, max: 100, step: 1, unit: "%", read: (i) => i.strength, write: s("strength") },
    { key: "reach", label: "Reach", type: "number", min: 5, max: 100, step: 1, unit: "%", read: (i) => i.reach, write: s("reach") },
  ];
}

export function soundFields(id, duration, voiceOver) {
  const s = (key) => (v) => timeline({ sounds: [{ id, [key]: v }] });
  const fields = [
    time("start_ms", "Starts", s("start_ms"), { duration }),
    // The start edge dragged: the sound starts later, or earlier back to its file's start, and keeps its end.
    {
      ...time("trim_start_ms", "Start edge", s("trim_start_ms"), { duration }),
      min: (i) => Math.max(0, (i?.start_ms ?? 0) - (i?.source_ms ?? 0)),
      max: (i) => (i ? i.end_ms - 1 : duration || Infinity),
      read: (i) => i.start_ms,
    },
    time("end_ms", "Ends", s("end_ms"), { duration }),
    { key: "volume", label: "Volume", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%", read: (i) => i.volume, write: s("volume") },
    { key: "muted", label: "Mute", type: "switch", read: (i) => i.muted === true, write: s("muted") },
    { key: "fade_in_ms", label: "Fade in", type: "number", min: 0, max: 10000, scale: 0.001, step: 0.1, unit: "s", read: (i) => i.fade_in_ms ?? 0, write: s("fade_in_ms") },
    { key: "fade_out_ms", label: "Fade out", type: "number", min: 0, max: 10000, scale: 0.001, step: 0.1, unit: "s", read: (i) => i.fade_out_ms ?? 0, write: s("fade_out_ms") },
  ];
  if (voiceOver) {
    fields.push({ key: "sync_ms", label: "Sync", type: "number", min: -500, max: 500, step: 10, unit: "ms", integer: true, read: (i) => i.sync_ms ?? 0, write: s("sync_ms") });
  }
  return fields;
}

export function clipFields(clip, duration) {
  const c = (key) => (v) => timeline({ clips: [{ id: clip.id, [key]: v }] });
  const fields = [
    { key: "speed", label: "Speed", type: "choice", options: SPEEDS.map((s) => [s, `${s}×`]), read: (i) => i.speed ?? 1, write: (v) => timeline({ clips: [{ id: clip.id, speed: Number(v) }] }) },
    { key: "volume", label: "Volume", type: "number", min: 0, max: 3, scale: 100, step: 1, unit: "%", read: (i) => i.volume ?? 1, write: c("volume") },
    { key: "muted", label: "Mute", type: "switch", read: (i) => i.muted === true, write: c("muted") },
    { key: "fade_in_ms", label: "Fade in", type: "number", min: 0, max: 3000, scale: 0.001, step: 0.1, unit: "s", read: (i) => i.fade_in_ms ?? 0, write: c("fade_in_ms") },
    { key: "fade_out_ms", label: "Fade out", type: "number", min: 0, max: 3000, scale: 0.001, step: 0.1, unit: "s", read: (i) => i.fade_out_ms ?? 0, write: c("fade_out_ms") },
    { key: "transition_in", label: "Transition in", type: "choice", options: titled(TRANSITIONS), read: (i) => i.transition_in ?? "none", write: c("transition_in") },
    { key: "transition_out", label: "Transition out", type: "choice", options: titled(TRANSITIONS), read: (i) => i.transition_out ?? "none", write: c("transition_out") },
  ];
  if (clip.kind === "color") {
    fields.unshift(
      { key: "name", label: "Name", type: "text", maxLength: 80, read: (i) => i.name ?? "", write: c("name") },
      {
        key: "backdrop", label: "Fill", type: "choice",
        options: [["custom", "Own colour"], ...listBackdrops().map((b) => [b.id, b.name])],
        read: (i) => i.backdrop ?? "custom",
        write: (v, i) => (v === "custom" ? c("color")(i.color ?? "#000000") : c("backdrop")(v)),
      },
      { key: "color", label: "Colour", type: "color", read: (i) => i.color ?? "#000000", write: c("color") },
    );
    fields.push({ key: "dim", label: "Dim", type: "number", min: 0, max: 80, step: 1, unit: "%", read: (i) => i.dim ?? 0, write: c("dim"), enabled: (i) => i.backdrop !== "custom" ? !/^(color|gradient)_/.test(i.backdrop ?? "") : Boolean(i.image) });
  }
  if (clip.kind === "footage") {
    // This clip's own backdrop, picture focus and crop, in place of the project's.
    const own = (args) => edit({ clip_id: clip.id, ...args });
    const focus = (i) => i.focus ?? { x: 0.5, y: 0.5 };
    fields.push(
      {
        key: "own_backdrop", label: "Backdrop", type: "choice",
        options: [["", "The project's"], ["custom", "Own colour"], ...listBackdrops().map((b) => [b.id, b.name])],
        read: (i) => i.backdrop ?? "",
        write: (v, i) => (!v ? null : v === "custom" ? own({ style: { backdrop_color: i.color ?? "#000000" } }) : own({ style: { backdrop: v } })),
      },
      { key: "own_color", label: "Own colour", type: "color", read: (i) => i.color ?? "#000000", write: (v) => own({ style: { backdrop_color: v } }) },
      {
        key: "own_dim", label: "Dim", type: "number", min: 0, max: 80, step: 1, unit: "%", read: (i) => i.dim ?? 0,
        write: (v) => own({ style: { dim: v } }),
        enabled: (i) => (i.backdrop === "custom" ? Boolean(i.image) : backdrop(i.backdrop)?.kind === "wallpaper"),
      },
      {
        key: "focus.x", label: "Focus across", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
        read: (i) => focus(i).x, write: (v, i) => own({ canvas: { focus: { x: v, y: focus(i).y } } }),
      },
      {
        key: "focus.y", label: "Focus down", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%",
        read: (i) => focus(i).y, write: (v, i) => own({ canvas: { focus: { x: focus(i).x, y: v } } }),
      },
      {
        key: "crop", label: "Own crop", type: "switch", read: (i) => Boolean(i.screen_crop),
        write: (v) => own({ screen_crop: v ? { x: 0.1, y: 0.1, width: 0.8, height: 0.8 } : null }),
      },
      ...cropFields((i) => i.screen_crop, (box) => own({ screen_crop: box })),
    );
  }
  void duration;
  return fields;
}

// The four sides of a crop box, enabled while there is one; `boxOf(context)` reads it and `set(box)` is the call
// that sets it. The box stays inside the picture: a moved edge takes the far one with it as far as it must.
export function cropFields(boxOf, set, word = "Crop ") {
  const box = (ctx) => boxOf(ctx) ?? { x: 0, y: 0, width: 1, height: 1 };
  const side = (key, label) => ({
    // A box is at least 0.05 wide and high, so its left and top edges stop 0.05 short of the far side.
    key: `crop.${key}`, label, type: "number", min: key === "width" || key === "height" ? 0.05 : 0, max: key === "x" || key === "y" ? 0.95 : 1, scale: 100,
    step: 1, unit: "%", read: (ctx) => box(ctx)[key],
    write: (v, ctx) => {
      const b = { ...box(ctx), [key]: v };
      if (key === "x") b.width = Math.min(b.width, 1 - b.x);
      if (key === "y") b.height = Math.min(b.height, 1 - b.y);
      if (key === "width") b.x = Math.min(b.x, 1 - b.width);
      if (key === "height") b.y = Math.min(b.y, 1 - b.height);
      return set(b);
    },
    enabled: (ctx) => Boolean(boxOf(ctx)),
  });
  const label = (text) => (word ? `${word}${text.toLowerCase()}` : text);
  return [side("x", label("Left")), side("y", label("Top")), side("width", label("Width")), side("height", label("Height"))];
}

// The project's crop, as the Crop panel shows it.
export const SCREEN_CROP_FIELDS = cropFields((d) => d.screen_crop, (box) => edit({ screen_crop: box }), "");

// The fields a mark, text or picture of `kind` has, as the Annotate panel shows them.
const KIND_FIELDS = {
  arrow: ["width", "height", "color", "thickness", "arrow.variant", "arrow.bend", "arrow.rotation"],
  box: ["width", "height", "color", "thickness"],
  ellipse: ["width", "height", "color", "thickness"],
  blur: ["width", "height", "blur.mode", "blur.shape", "blur.strength"],
  highlight: ["width", "height", "color"],
  spotlight: ["width", "height", "color"],
  step: ["width", "height", "color", "number"],
  pen: ["color", "thickness"],
  magnify: ["width", "height", "zoom", "thickness", "color"],
  text: ["text", "font_size", "color", "background", "screen_fixed", "style.font", "style.font_weight", "style.italic", "style.align", "style.line_height", "style.letter_spacing", "style.stroke_color", "style.stroke_width"],
  picture: ["width"],
};
const STYLE_KEYS = [
  "style.opacity", "style.rotation", "style.fill", "style.fill_opacity", "style.padding", "style.radius", "style.border_color",
  "style.border_width", "style.border_style", "style.shadow_color", "style.shadow_blur", "style.shadow_offset_x",
  "style.shadow_offset_y", "style.shadow_opacity",
];
const MOTION_KEYS = ["motion.in", "motion.in_ms", "motion.out", "motion.out_ms"];

const ANNOTATION_FIELD = {
  width: { label: "Width", type: "number", min: -1, max: 1, scale: 100, step: 1, unit: "%" },
  height: { label: "Height", type: "number", min: -1, max: 1, scale: 100, step: 1, unit: "%" },
  color: { label: "Colour", type: "color" },
  thickness: { label: "Line", type: "number", min: 0.001, max: 0.05, scale: 100, step: 0.1, unit: "%" },
  number: { label: "Number", type: "number", min: 1, max: 99, step: 1, integer: true },
  zoom: { label: "Enlarge", type: "number", min: 1, max: 10, step: 0.1, unit: "×" },
  text: { label: "Words", type: "text", maxLength: 500, minLength: 1 },
  font_size: { label: "Text size", type: "number", min: 8, max: 200, step: 1, unit: "pt", integer: true },
  background: { label: "Plate", type: "color", none: true },
  screen_fixed: { label: "Stay put while zooming", type: "switch" },
  "arrow.variant": { label: "Arrow", type: "choice", options: titled(ARROWS) },
  "arrow.bend": { label: "Bend", type: "number", min: -0.45, max: 0.45, scale: 100, step: 1, unit: "%" },
  "arrow.rotation": { label: "Turn", type: "number", min: -360, max: 360, step: 1, unit: "°" },
  "blur.mode": { label: "Blur", type: "choice", options: [["blur", "Blurred"], ["pixelate", "Pixelated"], ["solid", "Solid plate"]] },
  "blur.shape": { label: "Shape", type: "choice", options: [["rectangle", "Rectangle"], ["ellipse", "Ellipse"]] },
  "blur.strength": { label: "Strength", type: "number", min: 0.005, max: 0.2, scale: 100, step: 0.5, unit: "%" },
  "style.opacity": { label: "Opacity", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%" },
  "style.rotation": { label: "Rotation", type: "number", min: -360, max: 360, step: 1, unit: "°" },
  "style.fill": { label: "Fill", type: "color" },
  "style.fill_opacity": { label: "Fill opacity", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%" },
  "style.padding": { label: "Padding", type: "number", min: 0, max: 4, step: 0.1 },
  "style.radius": { label: "Corners", type: "number", min: 0, max: 4, step: 0.1 },
  "style.border_color": { label: "Border colour", type: "color" },
  "style.border_width": { label: "Border width", type: "number", min: 0, max: 0.03, scale: 100, step: 0.1, unit: "%" },
  "style.border_style": { label: "Border", type: "choice", options: titled(["solid", "dashed", "dotted"]) },
  "style.shadow_color": { label: "Shadow colour", type: "color" },
  "style.shadow_blur": { label: "Shadow blur", type: "number", min: 0, max: 4, step: 0.1 },
  "style.shadow_offset_x": { label: "Shadow across", type: "number", min: -4, max: 4, step: 0.1 },
  "style.shadow_offset_y": { label: "Shadow down", type: "number", min: -4, max: 4, step: 0.1 },
  "style.shadow_opacity": { label: "Shadow opacity", type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%" },
  "style.font": { label: "Font", type: "text", maxLength: 80 },
  "style.font_weight": { label: "Weight", type: "number", min: 100, max: 900, step: 100, integer: true },
  "style.italic": { label: "Italic", type: "switch" },
  "style.align": { label: "Align", type: "choice", options: titled(["left", "center", "right"]) },
  "style.line_height": { label: "Line height", type: "number", min: 0.8, max: 3, step: 0.1 },
  "style.letter_spacing": { label: "Letter spacing", type: "number", min: -0.2, max: 1, step: 0.01 },
  "style.stroke_color": { label: "Outline colour", type: "color" },
  "style.stroke_width": { label: "Outline width", type: "number", min: 0, max: 0.5, scale: 100, step: 1, unit: "%" },
  "motion.in": { label: "Arrives", type: "choice", options: titled(MOTIONS) },
  "motion.in_ms": { label: "Arrival", type: "number", min: 0, max: 5000, scale: 0.001, step: 0.05, unit: "s" },
  "motion.out": { label: "Leaves", type: "choice", options: titled(MOTIONS) },
  "motion.out_ms": { label: "Leaving", type: "number", min: 0, max: 5000, scale: 0.001, step: 0.05, unit: "s" },
};

function readPath(item, path) {
  const [head, tail] = path.split(".");
  return tail === undefined ? item[head] : item[head]?.[tail];
}

// The fields of an annotation: its times and place, then its kind's own, then (under More) its style and motion.
export function annotationFields(item, kind, duration) {
  const change = (path) => (v) => {
    const [head, tail] = path.split(".");
    return ["annotate_recording", { change: [{ id: item.id, [head]: tail === undefined ? v : { [tail]: v } }] }];
  };
  const placed = (key, label) => ({ key, label, type: "number", min: 0, max: 1, scale: 100, step: 1, unit: "%", read: (i) => i[key], write: change(key) });
  const main = [
    time("start_ms", "Starts", change("start_ms"), { duration }),
    time("end_ms", "Ends", change("end_ms"), { duration }),
    placed("x", kind === "text" || kind === "picture" ? "Centre across" : "Left"),
    placed("y", kind === "text" || kind === "picture" ? "Centre down" : "Top"),
  ];
  const build = (path) => {
    const spec = { ...ANNOTATION_FIELD[path] };
    if ((path === "width" || path === "height") && kind !== "arrow") spec.min = 0;
    if (path === "style.border_width" && kind === "text") spec.max = 0.2;
    return { key: path, ...spec, read: (i) => readPath(i, path), write: change(path) };
  };
  return {
    main: [...main, ...KIND_FIELDS[kind].filter((p) => !p.startsWith("style.")).map(build)],
    more: [...KIND_FIELDS[kind].filter((p) => p.startsWith("style.")), ...STYLE_KEYS, ...MOTION_KEYS].map(build),
  };
}

// ---- new items at the playhead ----

// A new zoom at `atMs`, in the room the zooms around it leave: the whole list as edit_recording's zooms takes it,
// each zoom keeping its place, scale and easing; null when there is no room of 500 ms there.
export function zoomAt(doc, atMs) {
  const duration = doc.media.duration_ms || Infinity;
  const zooms = doc.zoom.zooms;
  if (zooms.some((z) => atMs >= z.start_ms && atMs < z.end_ms)) return null;
  const next = zooms.filter((z) => z.start_ms >= atMs).reduce((m, z) => Math.min(m, z.start_ms), duration);
  const start = Math.max(0, Math.round(atMs));
  let end = Math.min(start + NEW_ZOOM_MS, next);
  if (end - start < MIN_ZOOM_MS) return null;
  end = Math.round(end);
  const keep = (z) => ({ start_ms: z.start_ms, end_ms: z.end_ms, x: z.x, y: z.y, scale: z.scale, ease_in_ms: z.ease_in_ms, ease_out_ms: z.ease_out_ms });
  const list = [...zooms.map(keep), { start_ms: start, end_ms: end, x: 0.5, y: 0.5, scale: 2.2, ease_in_ms: 400, ease_out_ms: 400 }];
  list.sort((a, b) => a.start_ms - b.start_ms);
  return ["edit_recording", { zooms: list }];
}

// The zooms as they are, switched on again (edit_recording's zooms turns them on and keeps them).
export function zoomsOn(doc) {
  if (doc.zoom.zooms.length === 0) return null;
  const keep = (z) => ({ start_ms: z.start_ms, end_ms: z.end_ms, x: z.x, y: z.y, scale: z.scale, ease_in_ms: z.ease_in_ms, ease_out_ms: z.ease_out_ms });
  return ["edit_recording", { zooms: doc.zoom.zooms.map(keep) }];
}

// A new shade at `atMs` in the room the others leave, with the usual look; null when there is no room.
export function shadeAt(doc, atMs) {
  const duration = doc.media.duration_ms || Infinity;
  if (doc.shades.some((s) => atMs >= s.start_ms && atMs < s.end_ms)) return null;
  const next = doc.shades.filter((s) => s.start_ms >= atMs).reduce((m, s) => Math.min(m, s.start_ms), duration);
  const start = Math.max(0, Math.round(atMs));
  const end = Math.round(Math.min(start + NEW_SHADE_MS, next));
  if (end - start < MIN_ZOOM_MS) return null;
  const list = [...doc.shades.map((s) => ({ ...s })), { start_ms: start, end_ms: end }];
  list.sort((a, b) => a.start_ms - b.start_ms);
  return ["edit_recording", { shades: list }];
}

// A new mark, text or picture of `kind` at `atMs`; `file` is a picture's chosen file. Null when the recording
// ends too soon after the playhead for it.
export function annotationAt(doc, kind, atMs, file) {
  const duration = doc.media.duration_ms || Infinity;
  let start = Math.max(0, Math.round(atMs));
  if (duration - start < MIN_MARK_MS) start = Math.max(0, Math.round(duration - NEW_MARK_MS));
  const end = Math.round(Math.min(start + NEW_MARK_MS, duration));
  if (end - start < MIN_MARK_MS) return null;
  const add = { kind, start_ms: start, end_ms: end };
  if (kind === "text") Object.assign(add, { text: "Title", x: 0.5, y: 0.5 });
  else if (kind === "picture") Object.assign(add, { picture: { file }, x: 0.5, y: 0.5 });
  else if (kind === "pen") add.points = [{ x: 0.3, y: 0.6 }, { x: 0.4, y: 0.5 }, { x: 0.5, y: 0.55 }, { x: 0.6, y: 0.45 }];
  else if (kind === "arrow") Object.assign(add, { x: 0.35, y: 0.35, width: 0.2, height: 0.15 });
  else Object.assign(add, { x: 0.4, y: 0.4, width: 0.2, height: 0.2 });
  return ["annotate_recording", { add: [add] }];
}

// A footage or colour clip under the playhead on the lane, for Split.
export function clipUnder(lane, atMs) {
  return lane.clips.find((c) => atMs > c.start_ms && atMs < c.end_ms) ?? null;
}

// Which zooms are the ones made on the clicks: the same place and time as the automatic ones.
export function automaticZooms(doc, made) {
  const key = (z) => `${z.start_ms}/${z.end_ms}/${z.x}/${z.y}`;
  const auto = new Set(made.map(key));
  return doc.zoom.zooms.map((z) => auto.has(key(z)));
}
