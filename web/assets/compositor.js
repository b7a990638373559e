// The edited recording's picture: one definition of how a frame looks, used by the studio's stage, its stills
// and the exports.
//
// A frame is built in this order: the output time to a recording time (the timeline's clips and speeds), the
// crop, the pointer, ripples, marks, texts and pictures on the picture, the zoom (they zoom with the picture),
// the card (padding, rounded corners, shadow, window or device frame, border) on the canvas and its backdrop,
// then over the whole canvas the shades, a clip's transition, the captions and the watermark.
//
// The pure half answers what is where at a time, without a DOM or WebGL, so that it can be checked anywhere:
//   layout(doc, track, size, t, options)  every piece of the frame at recording time t (or output time t with
//                                         options.timeline), in output pixels. size: the recording's picture
//                                         {width, height}. options.captions: the caption segments (below);
//                                         options.edges: the picture inside its black bars (blackEdges).
//   timelineAt(doc, outMs)                the recording time an output time shows, its clip, and the clip's
//                                         transition at that moment.
//   pointerTrack(text)                    a telemetry file's moves, clicks and drawn strokes, in fractions of
//                                         the picture.
//   ease, zoomAt, zoomWindow, pointerAt, motionAt, shadeAt, shadeAlpha, rippleAt, strokeAt, captionAt,
//   captionsOf (the document's transcript as caption segments, the default when options.captions is absent).
// The drawing half, `createCompositor(canvas)`, draws a layout with WebGL2 (backdrop, shadow, the picture, its
// blurs and magnifiers are shaders) and one 2D layer for the vector pieces; it answers null without WebGL2.
//
// Captions: options.captions is a list of segments in recording ms, in time order:
//   {start_ms, end_ms, text, words?: [{start_ms, end_ms, text}]}
// Words, when given, light up one by one (the captions' highlight); without them the words of a segment are
// lit in equal shares of its time. The document's `captions` gives the look (on, size, position, look, lines,
// highlight, highlight_color, text_color).
import { backdrop } from "./backdrops.js";

// ---- telemetry ----

// The pointer's places and clicks, in time order, and the strokes drawn during the recording, as fractions of
// the picture; null when the file cannot be read. A click made while drawing was armed is no pointer click.
export function pointerTrack(text) {
  let file;
  try {
    file = typeof text === "string" ? JSON.parse(text) : text;
  } catch {
    return null;
  }
  if (!file || typeof file !== "object" || !Array.isArray(file.events)) return null;
  const view = Array.isArray(file.viewports) ? file.viewports[0] : null;
  const width = Number(view?.innerWidth) || 0;
  const height = Number(view?.innerHeight) || 0;
  const frac = (v, size) => (size > 0 && Number.isFinite(Number(v)) ? Number(v) / size : 0);
  const moves = [];
  const clicks = [];
  const inkClicks = [];
  for (const event of file.events) {
    const t = Number(event?.t);
    if (!Number.isFinite(t)) continue;
    if (event.kind === "move" || event.kind === "click") {
      const place = { t_ms: t, x: frac(event.x, width), y: frac(event.y, height) };
      moves.push(place);
      if (event.kind === "click") (event.ink ? inkClicks : clicks).push(place);
    }
  }
  moves.sort((a, b) => a.t_ms - b.t_ms);
  clicks.sort((a, b) => a.t_ms - b.t_ms);
  const short = Math.min(width, height);
  const strokes = [];
  for (const mark of Array.isArray(file.marks) ? file.marks : []) {
    const points = (Array.isArray(mark?.points) ? mark.points : [])
      .filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]))
      .map(([x, y]) => ({ x: frac(x, width), y: frac(y, height) }));
    const start = Number(mark?.startMs);
    if (points.length === 0 || !Number.isFinite(start)) continue;
    const end = Math.max(start, Number(mark.endMs) || start);
    // Drawn strokes stay on the screen until drawing is put away; the first click after them that was not
    // made with the pen says it was.
    const next = clicks.find((c) => c.t_ms > end);
    const thickness = Number(mark.thickness);
    strokes.push({
      tool: String(mark.tool ?? "pen"),
      points,
      start_ms: start,
      end_ms: end,
      until_ms: next ? next.t_ms : Infinity,
      color: /^#[0-9a-f]{6}$/i.test(mark.color ?? "") ? mark.color : "#ff3b30",
      // Thickness: a fraction of the drawing area's shorter side (points above 1, from older files).
      thickness: Number.isFinite(thickness) ? (thickness > 1 && short > 0 ? thickness / short : thickness) : 0.006,
    });
  }
  strokes.sort((a, b) => a.start_ms - b.start_ms);
  return { moves, clicks, strokes, width, height };
}

// ---- time ----

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// Slow at both ends, as the zooms ease in and out.
export function ease(p) {
  const x = clamp01(p);
  return x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2;
}

const easeOut = (p) => 1 - Math.pow(1 - clamp01(p), 3);

// A clip's transition lasts this long at its start or its end (output ms).
export const TRANSITION_MS = 500;

// What the output time outMs shows: {source_ms (null on a colour clip or an empty stretch), clip, lane,
// transition: {kind, progress (0 hidden .. 1 shown), edge "in" | "out"} or null}. A lane's clips sit at their
// places in the recording's ms and play at their speed and the project's, so a clip at 2x takes half its
// length; gaps play at the project's speed. The first lane (the top one) with a clip under the time shows it.
export function timelineAt(doc, outMs) {
  const project = Number(doc?.project_speed) || 1;
  let fallback = null;
  for (const lane of doc?.lanes ?? []) {
    const clips = [...(lane.clips ?? [])].sort((a, b) => a.start_ms - b.start_ms);
    let out = 0;
    let pos = 0;
    for (const clip of clips) {
      if (clip.start_ms > pos) {
        const gap = (clip.start_ms - pos) / project;
        if (outMs < out + gap) break;
        out += gap;
        pos = clip.start_ms;
      }
      const speed = (clip.speed || 1) * project;
      const length = (clip.end_ms - clip.start_ms) / speed;
      if (outMs < out + length) {
        const into = outMs - out;
        const source = clip.kind === "footage" ? (clip.source_ms ?? 0) + into * speed : null;
        const edge = Math.min(TRANSITION_MS, length / 2);
        let transition = null;
        if (clip.transition_in && clip.transition_in !== "none" && into < edge) {
          transition = { kind: clip.transition_in, progress: into / edge, edge: "in" };
        } else if (clip.transition_out && clip.transition_out !== "none" && length - into < edge) {
          transition = { kind: clip.transition_out, progress: (length - into) / edge, edge: "out" };
        }
        return { source_ms: source, clip, lane, transition };
      }
      out += length;
      pos = clip.end_ms;
    }
    fallback ??= { source_ms: pos + (outMs - out) * project, clip: null, lane: null, transition: null };
  }
  return fallback ?? { source_ms: Math.max(0, outMs * project), clip: null, lane: null, transition: null };
}

// The recording's time at output time t.
export function sourceTime(doc, t) {
  return timelineAt(doc, t).source_ms ?? 0;
}

// The footage clip showing recording time t, for its own crop, backdrop and focus; null when none covers it.
function clipOfSource(doc, t) {
  for (const lane of doc?.lanes ?? []) {
    for (const clip of lane.clips ?? []) {
      if (clip.kind !== "footage") continue;
      const from = clip.source_ms ?? 0;
      const to = from + (clip.end_ms - clip.start_ms) * (clip.speed || 1);
      if (t >= from && t < to) return clip;
    }
  }
  return null;
}

// How far in the zoom under t is (0 none, 1 all the way) and the zoom itself.
export function zoomAt(doc, t) {
  if (!doc?.zoom?.on) return { amount: 0, zoom: null };
  for (const zoom of doc.zoom.zooms ?? []) {
    if (t < zoom.start_ms || t >= zoom.end_ms) continue;
    const into = t - zoom.start_ms;
    const left = zoom.end_ms - t;
    let amount = 1;
    if (zoom.ease_in_ms > 0 && into < zoom.ease_in_ms) amount = ease(into / zoom.ease_in_ms);
    else if (zoom.ease_out_ms > 0 && left < zoom.ease_out_ms) amount = ease(left / zoom.ease_out_ms);
    return { amount, zoom };
  }
  return { amount: 0, zoom: null };
}

// The part of the picture shown at t, in fractions: {x, y, width, height, scale}, kept inside the picture.
export function zoomWindow(doc, t) {
  const { amount, zoom } = zoomAt(doc, t);
  if (!zoom) return { x: 0, y: 0, width: 1, height: 1, scale: 1 };
  const scale = 1 + ((zoom.scale ?? 2.2) - 1) * amount;
  const size = 1 / scale;
  const place = (centre) => Math.min(1 - size, Math.max(0, centre - size / 2));
  return { x: place(zoom.x), y: place(zoom.y), width: size, height: size, scale };
}

const MOVE_GAP_MS = 250;

// Where the pointer is at t (fractions of the picture) and whether it shows; null without a track.
export function pointerAt(doc, track, t) {
  const moves = track?.moves;
  if (!moves?.length || doc?.cursor?.visible === false) return null;
  if (t < moves[0].t_ms) return { x: moves[0].x, y: moves[0].y, shown: false, since_ms: 0 };
  let lo = 0;
  let hi = moves.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (moves[mid].t_ms <= t) lo = mid;
    else hi = mid - 1;
  }
  const a = moves[lo];
  const b = moves[lo + 1];
  let x = a.x;
  let y = a.y;
  // Moves are written while the pointer moves: across a long gap it stood still.
  if (b && b.t_ms > a.t_ms && b.t_ms - a.t_ms <= MOVE_GAP_MS) {
    const p = (t - a.t_ms) / (b.t_ms - a.t_ms);
    x = a.x + (b.x - a.x) * p;
    y = a.y + (b.y - a.y) * p;
  }
  // Idle since the last move that changed the place.
  let last = lo;
  while (last > 0 && moves[last - 1].x === moves[last].x && moves[last - 1].y === moves[last].y) last -= 1;
  const since = t - moves[last].t_ms;
  const cursor = doc.cursor ?? {};
  const shown = !(cursor.hide_when_idle && since >= (cursor.idle_delay_ms ?? 1500));
  return { x, y, shown, since_ms: since };
}

// A click's ripple at `age` ms after it: {progress, scale (of its full size), alpha}; null outside its time.
export function rippleAt(age, durationMs) {
  if (!(age >= 0 && age < durationMs)) return null;
  const progress = age / durationMs;
  return { progress, scale: easeOut(progress), alpha: 1 - progress };
}

// A mark's, text's or picture's motion at t: null outside its times, else {phase "in" | "shown" | "out",
// kind, p (0 gone .. 1 fully there, eased), opacity, scale, rotate (radians), dx, dy (fractions of the frame),
// reveal {side, amount} for wipes, draw (the part of a line drawn), chars (the part of a text typed), blur
// (0 sharp .. 1 most)}.
export const MOTION_MS = 400;

export function motionAt(item, t) {
  const start = item.start_ms ?? 0;
  const end = item.end_ms ?? Infinity;
  if (!(t >= start && t < end)) return null;
  const motion = item.motion ?? {};
  const length = end - start;
  const inMs = Math.min(motion.in_ms ?? MOTION_MS, length / 2);
  const outMs = Math.min(motion.out_ms ?? MOTION_MS, length / 2);
  let phase = "shown";
  let kind = "none";
  let raw = 1;
  if (motion.in && motion.in !== "none" && inMs > 0 && t - start < inMs) {
    [phase, kind, raw] = ["in", motion.in, (t - start) / inMs];
  } else if (motion.out && motion.out !== "none" && outMs > 0 && end - t <= outMs) {
    [phase, kind, raw] = ["out", motion.out, (end - t) / outMs];
  }
  return { phase, ...motionLook(kind, clamp01(raw)) };
}

// The look of a motion `kind` at raw progress r (0 gone, 1 there). Leaving runs the same look backwards.
export function motionLook(kind, r) {
  const p = ease(r);
  const look = { kind, p, opacity: 1, scale: 1, rotate: 0, dx: 0, dy: 0, reveal: null, draw: 1, chars: 1, blur: 0 };
  switch (kind) {
    case "fade":
      look.opacity = p;
      break;
    case "pop": {
      // Grows a little past its size and settles.
      const s = 1.70158;
      const q = r - 1;
      look.scale = Math.max(0, 1 + (s + 1) * q * q * q + s * q * q);
      look.opacity = clamp01(r * 3);
      break;
    }
    case "zoom-in":
      look.scale = 0.5 + 0.5 * p;
      look.opacity = p;
      break;
    case "zoom-out":
      look.scale = 1.5 - 0.5 * p;
      look.opacity = p;
      break;
    case "slide-left":
      look.dx = 0.15 * (1 - p);
      look.opacity = p;
      break;
    case "slide-right":
      look.dx = -0.15 * (1 - p);
      look.opacity = p;
      break;
    case "slide-up":
      look.dy = 0.15 * (1 - p);
      look.opacity = p;
      break;
    case "slide-down":
      look.dy = -0.15 * (1 - p);
      look.opacity = p;
      break;
    case "wipe-left":
    case "wipe-right":
    case "wipe-up":
    case "wipe-down":
      look.reveal = { side: kind.slice(5), amount: p };
      break;
    case "spin":
      look.rotate = (1 - p) * Math.PI * 2;
      look.scale = p;
      break;
    case "blur-in":
      look.blur = 1 - p;
      look.opacity = p;
      break;
    case "draw":
      look.draw = r;
      break;
    case "type":
      look.chars = r;
      break;
    default:
      break;
  }
  return look;
}

// The shade segment under t with how far it has faded in: {shade, amount}; null when none.
export const SHADE_FADE_MS = 400;

export function shadeAt(doc, t) {
  for (const shade of doc?.shades ?? []) {
    if (t < shade.start_ms || t >= shade.end_ms) continue;
    const fade = Math.min(SHADE_FADE_MS, (shade.end_ms - shade.start_ms) / 2);
    const amount = ease(Math.min(t - shade.start_ms, shade.end_ms - t) / fade);
    return { shade, amount };
  }
  return null;
}

// How strongly a shade covers the place (fx, fy) of the frame (fractions): strength at its sides' edges,
// falling straight to nothing at its reach; sides add up as layers do.
export function shadeAlpha(shade, fx, fy, amount = 1) {
  const strength = clamp01((shade.strength ?? 92) / 100) * amount;
  const reach = Math.max(0.05, (shade.reach ?? 72) / 100);
  let clear = 1;
  for (const side of shade.sides ?? ["left"]) {
    const d = { left: fx, right: 1 - fx, top: fy, bottom: 1 - fy }[side];
    if (d === undefined) continue;
    clear *= 1 - strength * clamp01(1 - d / reach);
  }
  return 1 - clear;
}

// A stroke drawn during the recording at t: null before it starts or once drawing was put away, else the part
// of its points drawn so far (it is drawn as it was, over its own time).
export function strokeAt(stroke, t) {
  if (t < stroke.start_ms || t >= (stroke.until_ms ?? Infinity)) return null;
  const span = stroke.end_ms - stroke.start_ms;
  const part = span > 0 ? clamp01((t - stroke.start_ms) / span) : 1;
  if (stroke.tool !== "pen") return { ...stroke, part };
  const count = Math.max(1, Math.ceil(stroke.points.length * part));
  return { ...stroke, part, points: stroke.points.slice(0, count) };
}

// The document's own transcript as caption segments, when no one hands the layer its words: the recogniser's
// pieces ({startMs, endMs, text} or {start_ms, end_ms, text}) as words, gathered into a segment until a pause
// of 800 ms, 4 s of speech or 14 words.
const captionCache = new WeakMap();

export function captionsOf(transcript) {
  if (!Array.isArray(transcript)) return [];
  if (captionCache.has(transcript)) return captionCache.get(transcript);
  const segments = [];
  let current = null;
  for (const piece of transcript) {
    const start = Number(piece?.start_ms ?? piece?.startMs);
    const end = Number(piece?.end_ms ?? piece?.endMs);
    if (typeof piece?.text !== "string" || !piece.text.trim() || !Number.isFinite(start) || !Number.isFinite(end)) continue;
    // A word names the transcript's caption it belongs to (an imported cue, a corrected line): captions on the
    // picture never run one into the next.
    const caption = piece?.caption;
    const apart = current && caption !== undefined && caption !== current.caption;
    if (!current || apart || start - current.end_ms > 800 || end - current.start_ms > 4000 || current.words.length >= 14) {
      current = { start_ms: start, end_ms: end, text: "", words: [], caption };
      segments.push(current);
    }
    current.words.push({ start_ms: start, end_ms: end, text: piece.text.trim() });
    current.text = current.words.map((w) => w.text).join(" ");
    current.end_ms = Math.max(current.end_ms, end);
  }
  captionCache.set(transcript, segments);
  return segments;
}

const CAPTION_SIZES = { s: 0.042, m: 0.055, l: 0.072 };
const CAPTION_MARGIN = 0.07;
// Characters on a caption line of the frame's width, for a font of this many pixels (an average width).
const charsPerLine = (width, fontPx) => Math.max(8, Math.floor((width * 0.8) / (fontPx * 0.52)));

// The caption on the frame at t: null when captions are off or no segment is under t, else {lines: [[{text,
// lit}]], fontPx, x, y (the middle of the block's top or bottom edge), anchor "top" | "bottom", look, colours}.
export function captionAt(doc, segments, frame, t) {
  const style = doc?.captions ?? {};
  if (!style.on || !Array.isArray(segments)) return null;
  const segment = segments.find((s) => t >= s.start_ms && t < s.end_ms && typeof s.text === "string" && s.text.trim());
  if (!segment) return null;
  let words = Array.isArray(segment.words) && segment.words.length > 0 ? segment.words.map((w) => ({ ...w })) : null;
  if (!words) {
    const texts = segment.text.trim().split(/\s+/);
    const share = (segment.end_ms - segment.start_ms) / texts.length;
    words = texts.map((text, i) => ({ text, start_ms: segment.start_ms + i * share, end_ms: segment.start_ms + (i + 1) * share }));
  }
  let current = words.findIndex((w) => t >= w.start_ms && t < w.end_ms);
  if (current < 0) current = words.reduce((at, w, i) => (w.start_ms <= t ? i : at), 0);
  const short = Math.min(frame.width, frame.height);
  const fontPx = Math.round((CAPTION_SIZES[style.size] ?? CAPTION_SIZES.m) * short);
  const perLine = charsPerLine(frame.width, fontPx);
  // Lines by length, then the page of `lines` lines that holds the word being said.
  const all = [];
  let line = [];
  let used = 0;
  words.forEach((w, i) => {
    const n = [...w.text].length;
    if (line.length > 0 && used + 1 + n > perLine) {
      all.push(line);
      line = [];
      used = 0;
    }
    line.push({ text: w.text, lit: i === current, index: i });
    used += (line.length > 1 ? 1 : 0) + n;
  });
  if (line.length) all.push(line);
  const perPage = style.lines === 1 ? 1 : 2;
  const lineOf = all.findIndex((l) => l.some((w) => w.index === current));
  const first = Math.floor(Math.max(0, lineOf) / perPage) * perPage;
  const lines = all.slice(first, first + perPage).map((l) => l.map(({ text, lit }) => ({ text, lit })));
  const margin = CAPTION_MARGIN * frame.height;
  const top = style.position === "top";
  return {
    lines,
    fontPx,
    lineHeight: Math.round(fontPx * 1.3),
    x: frame.width / 2,
    y: top ? margin : frame.height - margin,
    anchor: top ? "top" : "bottom",
    look: style.look ?? "plate",
    highlight: style.highlight ?? "off",
    highlightColor: style.highlight_color ?? "#ffd60a",
    textColor: style.text_color ?? "#ffffff",
  };
}

// ---- black edges ----

// The picture inside the black bars around a frame: {x, y, width, height} in fractions, from the frame's RGBA
// pixels (width × height). A row or column is black when no pixel of it is brighter than `dark`. null when
// the frame is black all over (nothing to go by yet), the whole frame when what is left would be a sliver.
export function blackEdges(rgba, width, height, dark = 24) {
  const bright = (i) => rgba[i] > dark || rgba[i + 1] > dark || rgba[i + 2] > dark;
  const rowLit = (y) => {
    for (let x = 0; x < width; x++) if (bright((y * width + x) * 4)) return true;
    return false;
  };
  const columnLit = (x, top, bottom) => {
    for (let y = top; y <= bottom; y++) if (bright((y * width + x) * 4)) return true;
    return false;
  };
  let top = 0;
  while (top < height && !rowLit(top)) top++;
  if (top === height) return null;
  let bottom = height - 1;
  while (bottom > top && !rowLit(bottom)) bottom--;
  let left = 0;
  while (left < width && !columnLit(left, top, bottom)) left++;
  let right = width - 1;
  while (right > left && !columnLit(right, top, bottom)) right--;
  const box = { x: left / width, y: top / height, width: (right + 1 - left) / width, height: (bottom + 1 - top) / height };
  return box.width < 0.1 || box.height < 0.1 ? { ...FULL } : box;
}

// ---- geometry ----

const ASPECTS = { "16:9": 16 / 9, "9:16": 9 / 16, "1:1": 1, "4:3": 4 / 3, "3:4": 3 / 4 };
const FULL = { x: 0, y: 0, width: 1, height: 1 };

// The canvas's size for a picture of width × height: its own size, or its shape at the same width.
export function canvasSize(doc, width, height) {
  const aspect = ASPECTS[doc?.canvas?.shape];
  if (!aspect) return { width: even(width), height: even(height) };
  return { width: even(width), height: Math.max(2, Math.round(width / aspect / 2) * 2) };
}

function even(v) {
  return Math.max(2, Math.round(v / 2) * 2);
}

export function hexColor(text, fallback = [0, 0, 0]) {
  const m = /^#([0-9a-f]{6})$/i.exec(text ?? "");
  if (!m) return fallback;
  const n = parseInt(m[1], 16);
  return [(n >> 16) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

// A fill (the style's backdrop or a colour clip's): {kind "color" | "gradient" | "image", color, gradient, file,
// dim, wallpaper (the download name of a catalogue wallpaper)}. The person's own pictures are read by their
// path; wallpapers through the media scheme once downloaded.
export function fillOf(fill, colorKey = "backdrop_color") {
  const f = fill ?? {};
  if (f.image?.file) return { kind: "image", file: f.image.file, dim: f.dim ?? 0 };
  if (f[colorKey]) return { kind: "color", color: f[colorKey] };
  if (f.gradient) return { kind: "gradient", gradient: f.gradient };
  const known = backdrop(f.backdrop);
  if (known?.kind === "color") return { kind: "color", color: known.color };
  if (known?.kind === "gradient") return { kind: "gradient", gradient: known.gradient };
  if (known?.kind === "wallpaper") {
    return { kind: "image", file: `wallpapers/${known.download}`, wallpaper: known.download, dim: f.dim ?? 0 };
  }
  return { kind: "color", color: "#000000" };
}

// The backdrop the style shows.
export function backdropOf(doc) {
  return fillOf(doc?.style);
}

// Window and device frames: the bar above the picture, or the bezel around it, as fractions of the card's
// shorter side; the bezel's own corner radius likewise.
export const FRAMES = {
  "mac-dark": { bar: 0.075, bezel: 0, color: "#2b2b2e", buttons: "mac" },
  "mac-light": { bar: 0.075, bezel: 0, color: "#e8e8ea", buttons: "mac" },
  "mac-outline": { bar: 0.075, bezel: 0, color: "#f6f6f7", buttons: "mac", outline: "#c7c7cc" },
  "windows-dark": { bar: 0.07, bezel: 0, color: "#202020", buttons: "windows", glyph: "#ffffff" },
  "windows-light": { bar: 0.07, bezel: 0, color: "#f3f3f3", buttons: "windows", glyph: "#1c1c1c" },
  phone: { bar: 0, bezel: 0.045, color: "#111113", round: 0.11 },
  tablet: { bar: 0, bezel: 0.04, color: "#1c1c1e", round: 0.05 },
};

// Borders drawn on the card's edge: width in output pixels at 1080 lines.
export const BORDERS = {
  hairline: { width: 1, color: "#ffffff", alpha: 0.35 },
  glass: { width: 8, color: "#ffffff", alpha: 0.28 },
  gradient: { width: 5, color: "#b388ff", to: "#4cc9f0", alpha: 1 },
  accent: { width: 4, color: "#0a84ff", alpha: 1 },
  dark: { width: 5, color: "#1c1c1e", alpha: 1 },
  paper: { width: 14, color: "#f4f1ea", alpha: 1 },
  neon: { width: 3, color: "#39ff14", alpha: 1, glow: 14 },
  offset: { width: 3, color: "#ffffff", alpha: 0.85, offset: 12 },
};

// The card's shadow: the Picture panel's colour, opacity, blur, distance and angle, made lighter or harder by
// the style's shadow.
const SHADOW_KINDS = { soft: { blur: 1, opacity: 1 }, medium: { blur: 0.6, opacity: 1.5 }, hard: { blur: 0.15, opacity: 2 } };

function shadowOf(doc, scale) {
  const kind = SHADOW_KINDS[doc.style?.shadow];
  if (!kind) return null;
  const c = doc.canvas ?? {};
  const angle = ((c.shadow_angle ?? 90) * Math.PI) / 180;
  const distance = (c.shadow_distance ?? 12) * scale;
  return {
    color: c.shadow_color ?? "#000000",
    opacity: Math.min(1, (c.shadow_opacity ?? 0.35) * kind.opacity),
    blur: (c.shadow_blur ?? 40) * kind.blur * scale,
    dx: Math.cos(angle) * distance,
    dy: Math.sin(angle) * distance,
  };
}

// The rectangle of `aspect` (width / height) fitted inside (fit) or covering (fill) the room, centred.
function fitted(room, aspect, cover) {
  let w = room.width;
  let h = w / aspect;
  if (cover ? h < room.height : h > room.height) {
    h = room.height;
    w = h * aspect;
  }
  return { x: room.x + (room.width - w) / 2, y: room.y + (room.height - h) / 2, width: w, height: h };
}

const WATERMARK_MARGIN = 0.02;
const WM_PLACES = { "top-left": [0.12, 0.08], "top-right": [0.88, 0.08], center: [0.5, 0.5], "bottom-left": [0.12, 0.92], "bottom-right": [0.88, 0.92] };

// Everything the frame needs, in output pixels. t is the recording's time, or the output time with
// options.timeline.
export function layout(doc, track, size, t, options = {}) {
  const at = options.timeline ? timelineAt(doc, t) : { source_ms: t, clip: clipOfSource(doc, t), transition: null };
  const source = at.source_ms ?? 0;
  const clip = at.clip;
  // Crops are fractions of the picture inside its black edges, when those are trimmed.
  const edges = doc?.canvas?.black_edges && options.edges ? options.edges : FULL;
  const inEdges = (box) => ({
    x: edges.x + box.x * edges.width,
    y: edges.y + box.y * edges.height,
    width: box.width * edges.width,
    height: box.height * edges.height,
  });
  const projectCrop = inEdges(doc?.screen_crop ?? FULL);
  const crop = clip?.screen_crop ? inEdges(clip.screen_crop) : projectCrop;
  const picW = size.width * projectCrop.width;
  const picH = size.height * projectCrop.height;
  const out = canvasSize(doc, picW, picH);
  const frameBox = { x: 0, y: 0, width: out.width, height: out.height };
  const styled = Boolean(doc?.styling);
  const unit = out.width / Math.max(1, picW);
  const padding = styled ? Math.max(0, Number(doc.style?.padding) || 0) * unit : 0;
  const room = {
    x: padding,
    y: padding,
    width: Math.max(1, out.width - 2 * padding),
    height: Math.max(1, out.height - 2 * padding),
  };
  const aspect = (size.width * crop.width) / Math.max(1, size.height * crop.height);
  const fill = doc?.canvas?.fit === "fill";
  const chrome = styled ? FRAMES[doc.style?.frame] ?? null : null;

  // The outer box (picture and its frame) in the room, then the picture inside it.
  const short0 = Math.min(room.width, room.height);
  let card;
  let outer;
  if (chrome) {
    const bar = chrome.bar * short0;
    const bezel = chrome.bezel * short0;
    const inner = { x: room.x + bezel, y: room.y + bezel + bar, width: room.width - 2 * bezel, height: room.height - 2 * bezel - bar };
    card = fill ? inner : fitted(inner, aspect, false);
    outer = { x: card.x - bezel, y: card.y - bezel - bar, width: card.width + 2 * bezel, height: card.height + 2 * bezel + bar };
  } else {
    card = fill ? { ...room } : fitted(room, aspect, false);
    outer = card;
  }
  // With fill the picture covers the card: the part kept is centred on the focus as far as it can be.
  let kept = FULL;
  if (fill) {
    const focus = clip?.focus ?? doc.canvas?.focus ?? { x: 0.5, y: 0.5 };
    const cardAspect = card.width / card.height;
    let kw = 1;
    let kh = 1;
    if (cardAspect > aspect) kh = aspect / cardAspect;
    else kw = cardAspect / aspect;
    kept = {
      x: Math.min(1 - kw, Math.max(0, focus.x - kw / 2)),
      y: Math.min(1 - kh, Math.max(0, focus.y - kh / 2)),
      width: kw,
      height: kh,
    };
  }
  const view = zoomWindow(doc, source);
  // The part of the whole recording the card shows: the crop, then what fill keeps, then the zoom window.
  const shownOf = (zoom) => ({
    x: crop.x + crop.width * (kept.x + kept.width * zoom.x),
    y: crop.y + crop.height * (kept.y + kept.height * zoom.y),
    width: crop.width * kept.width * zoom.width,
    height: crop.height * kept.height * zoom.height,
  });
  const shown = shownOf(view);
  const unzoomed = shownOf(FULL);
  // A place on the recording (fractions) in output pixels, through the zoom window or without it.
  const placeIn = (s) => (fx, fy) => ({
    x: card.x + ((fx - s.x) / s.width) * card.width,
    y: card.y + ((fy - s.y) / s.height) * card.height,
  });
  const toOut = placeIn(shown);
  const toFixed = placeIn(unzoomed);
  // One pixel of the recording in output pixels, with the zoom.
  const pixel = card.width / (shown.width * size.width);
  const fixedPixel = card.width / (unzoomed.width * size.width);
  const shortSide = Math.min(size.width, size.height) * pixel;
  const radius = styled ? Math.max(0, Number(doc.style?.radius) || 0) * unit : 0;
  const outerRadius = chrome?.round ? Math.max(radius, chrome.round * Math.min(outer.width, outer.height)) : radius;

  let pointer = null;
  const place = pointerAt(doc, track, source);
  if (place && doc?.media?.telemetry !== false) {
    const cursor = doc.cursor ?? {};
    pointer = {
      ...toOut(place.x, place.y),
      shown: place.shown,
      style: cursor.style ?? "mac",
      size: (cursor.size ?? 0.04) * shortSide,
      color: cursor.color ?? "#000000",
      opacity: cursor.opacity ?? 1,
      shadow: cursor.shadow !== false,
      highlight: cursor.highlight
        ? { color: cursor.highlight_color ?? "#ffd60a", size: (cursor.highlight_size ?? 0.05) * shortSide, style: cursor.highlight_style ?? "halo" }
        : null,
    };
  }

  const ripples = [];
  if (doc?.ripples && track?.clicks && doc?.media?.telemetry !== false) {
    const rs = doc.ripple_style ?? {};
    const duration = rs.duration_ms ?? 600;
    for (const click of track.clicks) {
      if (click.t_ms > source) break;
      const r = rippleAt(source - click.t_ms, duration);
      if (!r) continue;
      ripples.push({ ...toOut(click.x, click.y), ...r, radius: (rs.size ?? 0.06) * shortSide * r.scale, color: rs.color ?? "#ffffff" });
    }
  }

  const strokes = [];
  for (const stroke of track?.strokes ?? []) {
    const s = strokeAt(stroke, source);
    if (!s) continue;
    strokes.push({ ...s, points: s.points.map((p) => toOut(p.x, p.y)), width: Math.max(1, s.thickness * shortSide) });
  }

  // Marks are boxes from their top-left; texts and pictures are placed by their centre.
  const marks = [];
  for (const mark of doc?.marks ?? []) {
    const motion = motionAt(mark, source);
    if (!motion) continue;
    const a = toOut(mark.x ?? 0, mark.y ?? 0);
    const b = toOut((mark.x ?? 0) + (mark.width ?? 0), (mark.y ?? 0) + (mark.height ?? 0));
    marks.push({
      ...mark,
      motion,
      px: a.x,
      py: a.y,
      pwidth: b.x - a.x,
      pheight: b.y - a.y,
      line: Math.max(1, (mark.thickness ?? 0.006) * shortSide),
      short: shortSide,
      points: mark.points?.map((p) => toOut(p.x, p.y)),
    });
  }
  const texts = [];
  for (const text of doc?.texts ?? []) {
    const motion = motionAt(text, source);
    if (!motion) continue;
    const fixed = text.screen_fixed === true;
    const c = (fixed ? toFixed : toOut)(text.x ?? 0.5, text.y ?? 0.5);
    texts.push({ ...text, motion, px: c.x, py: c.y, fontPx: (text.font_size ?? 48) * (fixed ? fixedPixel : pixel) });
  }
  const pictures = [];
  for (const picture of doc?.pictures ?? []) {
    const motion = motionAt(picture, source);
    if (!motion) continue;
    const c = toOut(picture.x ?? 0.5, picture.y ?? 0.5);
    pictures.push({ ...picture, motion, px: c.x, py: c.y, pwidth: (picture.width ?? 0.3) * size.width * pixel, short: shortSide });
  }

  let watermark = null;
  const wm = doc?.watermark;
  if (wm?.on && (wm.text || wm.logo?.file)) {
    const [fx, fy] = wm.position ? WM_PLACES[wm.position] ?? WM_PLACES["bottom-right"] : [wm.x ?? 0.88, wm.y ?? 0.92];
    watermark = {
      x: fx * out.width,
      y: fy * out.height,
      fontPx: (wm.size ?? 24) * unit,
      text: wm.text || "",
      font: wm.font ?? "sans",
      color: wm.color ?? "#ffffff",
      opacity: (wm.opacity ?? 60) / 100,
      logo: wm.logo?.file ?? null,
      logoWidth: (wm.logo_size ?? 0.12) * out.width,
      frameWidth: out.width,
      frameHeight: out.height,
    };
  }

  const shading = shadeAt(doc, source);
  const colorClip = at.clip?.kind === "color" ? at.clip : null;
  return {
    t,
    source_ms: source,
    width: out.width,
    height: out.height,
    styled,
    // A colour clip shows its fill alone; otherwise the style's backdrop, or the clip's own.
    color_clip: colorClip ? fillOf(colorClip, "color") : null,
    backdrop: styled ? (clip?.backdrop || clip?.color || clip?.gradient || clip?.image ? fillOf(clip, "color") : backdropOf(doc)) : { kind: "color", color: "#000000" },
    card,
    outer,
    radius: Math.min(outerRadius, outer.width / 2, outer.height / 2),
    shadow: styled ? shadowOf(doc, unit) : null,
    chrome: chrome ? { ...chrome, name: doc.style.frame } : null,
    border: styled && BORDERS[doc.canvas?.border] ? { ...BORDERS[doc.canvas.border], scale: Math.min(out.width, out.height) / 1080 } : null,
    crop,
    view,
    shown,
    pointer,
    ripples,
    strokes,
    marks,
    texts,
    pictures,
    shade: shading ? { ...shading.shade, amount: shading.amount } : null,
    transition: at.transition,
    caption: captionAt(doc, options.captions ?? captionsOf(doc?.transcript), frameBox, source),
    watermark,
  };
}

// ---- drawing ----

const VERTEX = `#version 300 es
in vec2 corner;
uniform vec4 box; // x, y, width, height in output pixels
uniform vec2 size;
out vec2 local;
out vec2 pixel;
void main() {
  pixel = box.xy + corner * box.zw;
  local = corner;
  vec2 clip = pixel / size * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
}`;

const BACKDROP = `#version 300 es
precision highp float;
in vec2 local;
in vec2 pixel;
uniform vec2 size;
uniform int kind; // 0 colour, 1 gradient, 2 picture
uniform vec3 color;
uniform float angle;
uniform int stops;
uniform vec3 stopColor[5];
uniform float stopAt[5];
uniform int lights;
uniform vec3 lightColor[5];
uniform vec4 light[5]; // x, y, size, stretch as fractions
uniform sampler2D picture;
uniform vec2 pictureSize;
uniform float dim;
out vec4 outColor;
void main() {
  vec3 c = color;
  if (kind == 1) {
    vec2 d = vec2(sin(angle), -cos(angle));
    vec2 p = pixel - size * 0.5;
    float reach = abs(size.x * d.x) * 0.5 + abs(size.y * d.y) * 0.5;
    float f = clamp(dot(p, d) / (2.0 * reach) + 0.5, 0.0, 1.0);
    c = stopColor[0];
    for (int i = 1; i < 5; i++) {
      if (i >= stops) break;
      float a = stopAt[i - 1];
      float b = stopAt[i];
      c = mix(c, stopColor[i], clamp((f - a) / max(b - a, 1e-4), 0.0, 1.0));
    }
    for (int i = 0; i < 5; i++) {
      if (i >= lights) break;
      vec2 q = (local - light[i].xy) / vec2(light[i].z * light[i].w, light[i].z);
      c = mix(c, lightColor[i], exp(-dot(q, q) * 2.0) * 0.85);
    }
  } else if (kind == 2) {
    float cover = max(size.x / pictureSize.x, size.y / pictureSize.y);
    vec2 uv = ((pixel - size * 0.5) / cover + pictureSize * 0.5) / pictureSize;
    c = texture(picture, uv).rgb * (1.0 - dim);
  }
  outColor = vec4(c, 1.0);
}`;

// The card and what is drawn from the recording's pixels: its picture (the part shown), its shadow (blurred
// by the rounded box's distance field), a ring or a fill of its outer box, the 2D layer, and the blurs,
// pixelations, plates and magnifiers of marks.
const CARD = `#version 300 es
precision highp float;
in vec2 local;
in vec2 pixel;
uniform int mode; // 0 picture, 1 shadow, 2 ring or fill, 3 layer, 4 mark effect
uniform vec4 rect; // the rounded box in output pixels
uniform float radius;
uniform float blur;
uniform vec4 tint;
uniform vec4 tint2;
uniform vec4 card; // the picture in output pixels
uniform vec4 shown; // the part of the recording it shows, in fractions
uniform float ringWidth;
uniform int effect; // 0 blur, 1 pixelate, 2 plate, 3 magnify
uniform vec4 area; // the mark's box in output pixels
uniform int oval;
uniform float amount; // blur radius or cell size in output pixels, or the magnifier's power
uniform float alpha;
uniform sampler2D picture;
uniform int planar; // the recording's picture: 0 its colours, 1 luma here and chroma in chromaB and chromaR, 2 luma and interleaved chroma
uniform sampler2D chromaB;
uniform sampler2D chromaR;
uniform mat3 toRgb;
uniform vec3 yuvOffset;
out vec4 outColor;
vec3 sourceAt(vec2 uv) {
  if (planar == 0) return texture(picture, uv).rgb;
  vec2 c = planar == 1 ? vec2(texture(chromaB, uv).r, texture(chromaR, uv).r) : texture(chromaB, uv).rg;
  return clamp(toRgb * (vec3(texture(picture, uv).r, c) - yuvOffset), 0.0, 1.0);
}
float rounded(vec2 p, vec2 half_, float r) {
  vec2 q = abs(p) - half_ + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}
vec2 uvOf(vec2 p) {
  return shown.xy + (p - card.xy) / card.zw * shown.zw;
}
void main() {
  vec2 half_ = rect.zw * 0.5;
  float d = rounded(pixel - rect.xy - half_, half_, radius);
  float inside = clamp(0.5 - d, 0.0, 1.0);
  if (mode == 0) {
    outColor = vec4(sourceAt(uvOf(pixel)) * inside, inside);
  } else if (mode == 1) {
    float a = tint.a * (1.0 - smoothstep(-blur * 0.5, blur * 0.5 + 0.5, d));
    outColor = vec4(tint.rgb * a, a);
  } else if (mode == 2) {
    float f = clamp((pixel.x - rect.x) / max(rect.z, 1.0), 0.0, 1.0);
    vec4 c = mix(tint, tint2, f);
    float a = c.a * inside * clamp(d + ringWidth + 0.5, 0.0, 1.0);
    outColor = vec4(c.rgb * a, a);
  } else if (mode == 3) {
    outColor = texture(picture, local);
  } else {
    vec2 centre = area.xy + area.zw * 0.5;
    vec2 q = (pixel - centre) / max(area.zw * 0.5, vec2(1.0));
    float mask = oval == 1 ? clamp((1.0 - length(q)) * min(area.z, area.w) * 0.5, 0.0, 1.0) : 1.0;
    vec3 c;
    if (effect == 0) {
      vec3 sum = vec3(0.0);
      float total = 0.0;
      for (int j = -6; j <= 6; j++) {
        for (int i = -6; i <= 6; i++) {
          vec2 o = vec2(float(i), float(j)) / 6.0;
          float w = exp(-dot(o, o) * 2.0);
          sum += sourceAt(uvOf(pixel + o * amount)) * w;
          total += w;
        }
      }
      c = sum / total;
    } else if (effect == 1) {
      vec2 cell = (floor((pixel - area.xy) / amount) + 0.5) * amount + area.xy;
      c = sourceAt(uvOf(cell));
    } else if (effect == 2) {
      c = tint.rgb;
    } else {
      c = sourceAt(uvOf(centre + (pixel - centre) / amount));
    }
    float a = mask * inside * alpha;
    outColor = vec4(c * a, a);
  }
}`;

// The drawn picture as NV12 for the encoder: BT.709 at video range, as the file says it is. The target is RGBA
// for reading back, each of its pixels four bytes of a row: first the picture's rows of luma, then its rows of
// interleaved blue and red differences, each of a 2x2 block's mean. Rows top first; past the picture's width a
// row holds black.
const TO_NV12_VERTEX = `#version 300 es
in vec2 corner;
void main() {
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}`;

const TO_NV12 = `#version 300 es
precision highp float;
precision highp int;
uniform sampler2D picture; // the drawn picture, bottom row first
uniform ivec2 size;
out vec4 color;
const vec3 KY = vec3(0.2126, 0.7152, 0.0722);
vec3 rgbAt(int x, int row) {
  return texelFetch(picture, ivec2(min(x, size.x - 1), size.y - 1 - min(row, size.y - 1)), 0).rgb;
}
float lumaAt(int x, int row) {
  if (x >= size.x) return 16.0 / 255.0;
  return (16.0 + 219.0 * dot(rgbAt(x, row), KY)) / 255.0;
}
vec2 chromaAt(int cx, int crow) {
  int x = cx * 2;
  int row = crow * 2;
  if (x >= size.x) return vec2(128.0 / 255.0);
  vec3 c = 0.25 * (rgbAt(x, row) + rgbAt(x + 1, row) + rgbAt(x, row + 1) + rgbAt(x + 1, row + 1));
  float y = dot(c, KY);
  return vec2(128.0 + 224.0 * (c.b - y) / 1.8556, 128.0 + 224.0 * (c.r - y) / 1.5748) / 255.0;
}
void main() {
  ivec2 at = ivec2(gl_FragCoord.xy);
  if (at.y < size.y) {
    int x = at.x * 4;
    color = vec4(lumaAt(x, at.y), lumaAt(x + 1, at.y), lumaAt(x + 2, at.y), lumaAt(x + 3, at.y));
  } else {
    vec2 a = chromaAt(at.x * 2, at.y - size.y);
    vec2 b = chromaAt(at.x * 2 + 1, at.y - size.y);
    color = vec4(a, b);
  }
}`;

function program(gl, fragment, vertex = VERTEX) {
  const make = (type, text) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
    return shader;
  };
  const p = gl.createProgram();
  gl.attachShader(p, make(gl.VERTEX_SHADER, vertex));
  gl.attachShader(p, make(gl.FRAGMENT_SHADER, fragment));
  gl.bindAttribLocation(p, 0, "corner");
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
  const cache = new Map();
  const at = (name) => {
    if (!cache.has(name)) cache.set(name, gl.getUniformLocation(p, name));
    return cache.get(name);
  };
  return { p, at };
}

// A program of `fragment` made once for each set of values of the integer uniforms named in `fixed`, which
// become constants of its source: a software renderer runs every branch of a shader whose choice is a uniform, so
// a card drawn with the blur loop of the marks in its source cost as much as a blur.
// `use(values)` makes the one for those values current; `at` names uniforms of the current one.
function specialised(gl, fragment, fixed) {
  const made = new Map();
  let current = null;
  const use = (values) => {
    const key = fixed.map((name) => values[name] ?? 0).join(",");
    if (!made.has(key)) {
      let text = fragment;
      for (const name of fixed) text = text.replace(`uniform int ${name};`, `const int ${name} = ${values[name] ?? 0};`);
      made.set(key, program(gl, text));
    }
    current = made.get(key);
    gl.useProgram(current.p);
    return current;
  };
  return {
    use,
    at: (name) => current.at(name),
    get p() {
      return current.p;
    },
  };
}

function texture(gl) {
  const t = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return t;
}

// Where a picture of the document is read: a wallpaper through the media scheme, the person's own files by
// their path.
function imageUrl(file) {
  if (file.startsWith("wallpapers/")) return "media://localhost/wallpapers/" + encodeURIComponent(file.slice(11));
  return "asset://localhost" + file.split("/").map(encodeURIComponent).join("/");
}

// Tells the page how a backdrop or picture is coming along: the `kestrovia:picture` event on the window, with
// {file, state "fetching" | "ready" | "failed", received, total, message}.
function announce(detail) {
  if (typeof window !== "undefined" && typeof CustomEvent === "function") {
    window.dispatchEvent(new CustomEvent("kestrovia:picture", { detail }));
  }
}

// A downloaded wallpaper, fetched first when it is not on this computer yet, with its progress.
async function fetchWallpaper(download, onProgress) {
  const { invoke, listen } = await import("./shell.js");
  const stop = listen("wallpaper://progress", (payload) => {
    if (payload?.file === download) onProgress(payload.received ?? 0, payload.total ?? 0);
  });
  try {
    await invoke("wallpaper_fetch", { file: download });
  } finally {
    stop();
  }
}

// A renderer on `canvas`, or null where WebGL2 is missing. draw(source, doc, track, t, options) draws the frame
// from `source` (a <video>, ImageBitmap, VideoFrame or canvas holding the recording's frame at that time) and
// answers its layout; options: width, height (the recording's, when the source does not say), timeline (t is
// output time), captions (the segments), onImage(state, detail) when a picture it needs arrives or fails.
// ready(layout) settles once every picture that layout needs is loaded or has failed: {failed: [files]}.
export function createCompositor(canvas) {
  const gl = canvas.getContext("webgl2", { premultipliedAlpha: true, preserveDrawingBuffer: true, antialias: false });
  if (!gl) return null;
  const back = specialised(gl, BACKDROP, ["kind"]);
  const card = specialised(gl, CARD, ["mode", "planar", "effect"]);
  const quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  const frameTexture = texture(gl);
  const layerTexture = texture(gl);
  // file -> {state "loading" | "ready" | "failed", image, texture, width, height, waiting: [resolve]}
  const images = new Map();
  const layer = offscreen();
  const paint = layer.getContext("2d");
  // The part of the frame shown, scaled to the size it is drawn at (see `reduce`).
  const scaled = offscreen();
  const scaler = scaled.getContext("2d", { alpha: false });

  const drawBox = (prog, x, y, w, h, width, height) => {
    gl.useProgram(prog.p);
    gl.uniform4f(prog.at("box"), x, y, w, h);
    gl.uniform2f(prog.at("size"), width, height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  };

  function settle(file, entry, state, detail = {}) {
    entry.state = state;
    announce({ file, state, ...detail });
    entry.onState?.(state, { file, ...detail });
    if (state !== "fetching") for (const resolve of entry.waiting.splice(0)) resolve();
  }

  // Hands the renderer a picture already loaded (an <img>, ImageBitmap or canvas).
  function setImage(file, image) {
    const entry = images.get(file) ?? { waiting: [] };
    entry.image = image;
    entry.width = image.naturalWidth || image.width;
    entry.height = image.naturalHeight || image.height;
    entry.texture = null;
    images.set(file, entry);
    settle(file, entry, "ready");
  }

  function loadImage(file, onState = () => {}) {
    if (images.has(file)) return;
    const entry = { state: "loading", waiting: [], onState };
    images.set(file, entry);
    const load = () => {
      const img = new Image();
      img.crossOrigin = "anonymous";
      img.onload = () => setImage(file, img);
      img.onerror = () => settle(file, entry, "failed", { message: "the picture could not be read" });
      img.src = imageUrl(file);
    };
    if (!file.startsWith("wallpapers/")) return load();
    const download = file.slice(11);
    fetchWallpaper(download, (received, total) => settle(file, entry, "fetching", { received, total })).then(load, (error) =>
      settle(file, entry, "failed", { message: error?.message ?? String(error) }),
    );
  }

  function imageOf(file, onImage) {
    if (!file) return null;
    if (!images.has(file)) loadImage(file, onImage);
    const entry = images.get(file);
    return entry.state === "ready" ? entry : null;
  }

  function filesOf(L) {
    const files = [];
    for (const fill of [L.color_clip ?? L.backdrop]) if (fill?.kind === "image") files.push(fill.file);
    for (const p of L.pictures) if (p.file) files.push(p.file);
    if (L.watermark?.logo) files.push(L.watermark.logo);
    return files;
  }

  async function ready(L) {
    const files = filesOf(L);
    for (const file of files) imageOf(file);
    await Promise.all(
      files.map((file) => {
        const entry = images.get(file);
        return entry.state === "ready" || entry.state === "failed" ? null : new Promise((resolve) => entry.waiting.push(resolve));
      }),
    );
    return { failed: files.filter((file) => images.get(file).state === "failed") };
  }

  function textureOf(entry) {
    if (!entry.texture) {
      entry.texture = texture(gl);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, entry.image);
    }
    return entry.texture;
  }

  function drawFill(fill, L, onImage) {
    const entry = fill.kind === "image" ? imageOf(fill.file, onImage) : null;
    back.use({ kind: fill.kind === "gradient" ? 1 : entry ? 2 : 0 });
    gl.uniform3fv(back.at("color"), hexColor(fill.color));
    if (fill.kind === "gradient") {
      const g = fill.gradient;
      gl.uniform1f(back.at("angle"), ((g.angle ?? 135) * Math.PI) / 180);
      const stops = (g.stops ?? []).slice(0, 5);
      const pad = (list, n) => new Float32Array(list.concat(Array(n).fill(0)).slice(0, n));
      gl.uniform1i(back.at("stops"), stops.length);
      gl.uniform3fv(back.at("stopColor"), pad(stops.flatMap((s) => hexColor(s.color)), 15));
      gl.uniform1fv(back.at("stopAt"), new Float32Array(stops.map((s) => s.position / 100).concat([1, 1, 1, 1, 1]).slice(0, 5)));
      const lights = (g.lights ?? []).slice(0, 5);
      gl.uniform1i(back.at("lights"), lights.length);
      gl.uniform3fv(back.at("lightColor"), pad(lights.flatMap((l) => hexColor(l.color)), 15));
      gl.uniform4fv(back.at("light"), pad(lights.flatMap((l) => [l.x / 100, l.y / 100, l.size / 100, l.stretch ?? 1]), 20));
    } else if (fill.kind === "image") {
      if (entry) {
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, textureOf(entry));
        gl.uniform1i(back.at("picture"), 1);
        gl.uniform2f(back.at("pictureSize"), entry.width, entry.height);
        gl.uniform1f(back.at("dim"), (fill.dim ?? 0) / 100);
        gl.activeTexture(gl.TEXTURE0);
      } else {
        // Until it is there: a quiet dark grey.
        gl.uniform3fv(back.at("color"), [0.1, 0.1, 0.12]);
      }
    }
    for (const box of backdropBoxes(L, fill === L.backdrop && !L.color_clip)) drawBox(back, box.x, box.y, box.width, box.height, L.width, L.height);
  }

  function cardUniforms(L, mode, rect = L.outer, radius = L.radius, shown = uploaded.part ? WHOLE : L.shown, effect = 0) {
    // Only the recording's picture is read in planes; the layers are colours.
    const planar = mode === 0 || mode === 4 ? uploaded.planar ?? 0 : 0;
    card.use({ mode, planar, effect: mode === 4 ? effect : 0 });
    if (planar) {
      gl.uniform1i(card.at("chromaB"), 2);
      gl.uniform1i(card.at("chromaR"), 3);
      gl.uniformMatrix3fv(card.at("toRgb"), false, uploaded.yuv.toRgb);
      gl.uniform3fv(card.at("yuvOffset"), uploaded.yuv.offset);
    }
    gl.uniform4f(card.at("rect"), rect.x, rect.y, rect.width, rect.height);
    gl.uniform1f(card.at("radius"), Math.min(radius, rect.width / 2, rect.height / 2));
    gl.uniform4f(card.at("card"), L.card.x, L.card.y, L.card.width, L.card.height);
    gl.uniform4f(card.at("shown"), shown.x, shown.y, shown.width, shown.height);
    gl.uniform1i(card.at("picture"), 0);
  }

  function ring(L, rect, radius, width, color, alpha, to = color) {
    cardUniforms(L, 2, rect, radius);
    const a = hexColor(color);
    const b = hexColor(to);
    gl.uniform4f(card.at("tint"), a[0], a[1], a[2], alpha);
    gl.uniform4f(card.at("tint2"), b[0], b[1], b[2], alpha);
    gl.uniform1f(card.at("ringWidth"), width);
    drawBox(card, rect.x - 1, rect.y - 1, rect.width + 2, rect.height + 2, L.width, L.height);
  }

  function drawEffects(L) {
    for (const m of L.marks) {
      const kind = m.kind === "blur" ? { blur: 0, pixelate: 1, solid: 2 }[m.blur?.mode ?? "blur"] ?? 0 : m.kind === "magnify" ? 3 : -1;
      if (kind < 0) continue;
      const box = normalBox(m);
      cardUniforms(L, 4, L.outer, L.radius, undefined, kind);
      gl.uniform4f(card.at("area"), box.x, box.y, box.width, box.height);
      gl.uniform1i(card.at("oval"), m.kind === "magnify" || m.blur?.shape === "ellipse" ? 1 : 0);
      const strength = (m.blur?.strength ?? 0.04) * m.short;
      gl.uniform1f(card.at("amount"), kind === 3 ? Math.max(1, m.zoom ?? 2) : Math.max(1, kind === 0 ? strength * 0.5 : strength));
      const plate = hexColor(m.style?.fill ?? "#1c1c1e");
      gl.uniform4f(card.at("tint"), plate[0], plate[1], plate[2], 1);
      gl.uniform1f(card.at("alpha"), (m.style?.opacity ?? 1) * m.motion.opacity);
      // Only over the picture: a zoomed mark reaches past the card.
      const x0 = Math.max(box.x, L.card.x);
      const y0 = Math.max(box.y, L.card.y);
      const x1 = Math.min(box.x + box.width, L.card.x + L.card.width);
      const y1 = Math.min(box.y + box.height, L.card.y + L.card.height);
      if (x1 > x0 && y1 > y0) drawBox(card, x0, y0, x1 - x0, y1 - y0, L.width, L.height);
    }
  }

  function drawLayer(L, onImage) {
    // Drawn in the frame's pixels, on a canvas of the drawing's own size, or of only the part where something
    // is drawn: painting and uploading a whole frame of a 2D canvas costs more than all the rest of a frame.
    // Beside a part, the caption has a band of its own, kept while it shows the same (drawCaptionBand).
    const kx = canvas.width / L.width;
    const ky = canvas.height / L.height;
    const part = layerPart(L);
    if (part !== null) drawLayerPart(L, part, kx, ky, onImage);
    if (part !== undefined && L.caption) drawCaptionBand(L, kx, ky);
  }

  function drawLayerPart(L, part, kx, ky, onImage) {
    const x0 = part ? Math.max(0, Math.floor(part.x * kx)) : 0;
    const y0 = part ? Math.max(0, Math.floor(part.y * ky)) : 0;
    // A part's size in steps, so that a ripple growing does not make a new canvas every frame.
    const step = (v, room) => Math.min(room, Math.ceil(v / 64) * 64);
    const w = part ? step(Math.ceil((part.x + part.width) * kx) - x0, canvas.width - x0) : canvas.width;
    const h = part ? step(Math.ceil((part.y + part.height) * ky) - y0, canvas.height - y0) : canvas.height;
    if (!(w > 0 && h > 0)) return;
    cleared(paint, w, h, kx, ky, x0, y0);
    if (!L.color_clip) {
      paint.save();
      roundedPath(paint, L.outer, L.radius);
      paint.clip();
      paint.beginPath();
      paint.rect(L.card.x, L.card.y, L.card.width, L.card.height);
      paint.clip();
      for (const m of L.marks) if (m.kind === "spotlight") moving(paint, m, L, () => drawSpotlight(paint, m, L));
      for (const m of L.marks) if (m.kind !== "spotlight" && m.kind !== "blur") moving(paint, m, L, () => drawMark(paint, m));
      for (const p of L.pictures) {
        const entry = imageOf(p.file, onImage);
        if (entry) moving(paint, p, L, () => drawPicture(paint, p, entry));
      }
      for (const t of L.texts) moving(paint, t, L, () => drawText(paint, t));
      for (const s of L.strokes) drawStroke(paint, s);
      for (const r of L.ripples) drawRipple(paint, r);
      if (L.pointer?.shown) drawPointer(paint, L.pointer);
      paint.restore();
      if (L.chrome) drawChrome(paint, L);
    }
    if (L.shade) drawShade(paint, L.shade, L);
    if (L.transition) drawTransition(paint, L.transition, L);
    if (L.caption && !part) drawCaption(paint, L.caption);
    if (L.watermark) drawWatermark(paint, L.watermark, L.watermark.logo ? imageOf(L.watermark.logo, onImage) : null);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, layerTexture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, layer);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    cardUniforms(L, 3);
    drawBox(card, x0 / kx, y0 / ky, w / kx, h / ky, L.width, L.height);
  }

  // The caption's band: painted on a canvas of its own and uploaded only when what it shows changes (its words,
  // the word lit, its look, its place or the drawing's size), a few times a caption where the frames are dozens.
  const band = offscreen();
  const bandPaint = band.getContext("2d");
  const bandTexture = texture(gl);
  let banded = null; // {key, x0, y0, w, h} in the drawing's pixels, as last uploaded

  function drawCaptionBand(L, kx, ky) {
    const c = L.caption;
    const key = captionKey(c, [kx, ky, canvas.width, canvas.height, L.width]);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, bandTexture);
    if (banded?.key !== key) {
      const box = captionBox(bandPaint, c);
      const x0 = Math.max(0, Math.floor(box.x * kx));
      const y0 = Math.max(0, Math.floor(box.y * ky));
      const w = Math.min(canvas.width, Math.ceil((box.x + box.width) * kx)) - x0;
      const h = Math.min(canvas.height, Math.ceil((box.y + box.height) * ky)) - y0;
      banded = { key, x0, y0, w, h };
      if (!(w > 0 && h > 0)) return;
      cleared(bandPaint, w, h, kx, ky, x0, y0);
      drawCaption(bandPaint, c);
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, band);
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    }
    const { x0, y0, w, h } = banded;
    if (!(w > 0 && h > 0)) return;
    cardUniforms(L, 3);
    drawBox(card, x0 / kx, y0 / ky, w / kx, h / ky, L.width, L.height);
  }

  // The black bars of the recording, measured once on a frame that shows something.
  let edges = null;
  function edgesOf(source, w, h) {
    if (edges?.key === `${w}x${h}`) return edges.box;
    try {
      const sw = Math.min(w, 480);
      const sh = Math.max(1, Math.round((h * sw) / w));
      const probe = offscreen(sw, sh);
      const ctx = probe.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(source, 0, 0, sw, sh);
      const box = blackEdges(ctx.getImageData(0, 0, sw, sh).data, sw, sh);
      if (box) edges = { key: `${w}x${h}`, box };
      return box;
    } catch (error) {
      console.warn("the recording's black edges could not be measured:", error);
      edges = { key: `${w}x${h}`, box: null };
      return null;
    }
  }

  // The frame last uploaded, and what the caller called it: drawing the same frame again (a change of the
  // edit while paused, a resize) reuses it, since a paused or ended video may no longer hand out its picture.
  // `planar` and `yuv` say how a frame in planes is read (uploadPlanes).
  let uploaded = { source: null, key: undefined, part: null, planar: 0, yuv: null };

  // A frame in planes (framePlanes): the luma into the frame's texture, the chroma into textures of their own
  // on units 2 and 3. Answers how the card reads them: its planar mode and the matrix that turns them into colours.
  const chromaTextures = [texture(gl), texture(gl)];
  function uploadPlanes(f) {
    const cw = Math.ceil(f.width / 2);
    const ch = Math.ceil(f.height / 2);
    const plane = (unit, tex, i, format, internal, w, h, bytesPerPixel) => {
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, tex);
      gl.pixelStorei(gl.UNPACK_ROW_LENGTH, f.layout[i].stride / bytesPerPixel);
      gl.texImage2D(gl.TEXTURE_2D, 0, internal, w, h, 0, format, gl.UNSIGNED_BYTE, f.data, f.layout[i].offset);
    };
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    plane(0, frameTexture, 0, gl.RED, gl.R8, f.width, f.height, 1);
    if (f.planes === "I420") {
      plane(2, chromaTextures[0], 1, gl.RED, gl.R8, cw, ch, 1);
      plane(3, chromaTextures[1], 2, gl.RED, gl.R8, cw, ch, 1);
    } else {
      plane(2, chromaTextures[0], 1, gl.RG, gl.RG8, cw, ch, 2);
    }
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.activeTexture(gl.TEXTURE0);
    return { planar: f.planes === "I420" ? 1 : 2, yuv: yuvToRgb(f.matrix, f.fullRange) };
  }

  // Draws the frame; answers the layout it drew.
  // `scale` below 1 draws it smaller than the frame's own size (the stage draws at the size it is shown at);
  // everything is placed in the frame's pixels all the same. `frameKey` names the frame `source` shows.
  // `reduce` lets the picture be uploaded at only the size it is drawn at (the playing stage's frames, which
  // are drawn once each); stills and exports always take the frame whole. `forNV12`: the picture is only to be
  // read back with readNV12 (a video export's frame), and the canvas keeps what it showed.
  function draw(source, doc, track, t, { width, height, onImage, timeline, captions, scale = 1, frameKey, reduce = false, forNV12 = false } = {}) {
    const w = width ?? source.videoWidth ?? source.displayWidth ?? source.width;
    const h = height ?? source.videoHeight ?? source.displayHeight ?? source.height;
    const trimmed = doc?.canvas?.black_edges && !source.planes ? edgesOf(source, w, h) : null;
    const L = layout(doc, track, { width: w, height: h }, t, { timeline, captions, edges: trimmed ?? undefined });
    const k = Math.min(1, Math.max(0.05, Number(scale) || 1));
    const drawnW = Math.max(1, Math.round(L.width * k));
    const drawnH = Math.max(1, Math.round(L.height * k));
    if (canvas.width !== drawnW || canvas.height !== drawnH) {
      canvas.width = drawnW;
      canvas.height = drawnH;
    }
    // A picture drawn only to be read as NV12 is drawn straight into the texture the conversion reads, rather
    // than onto the canvas and copied there: the same passes, one whole-frame copy fewer.
    nv12Drawn = forNV12 && drawnH % 2 === 0;
    gl.bindFramebuffer(gl.FRAMEBUFFER, nv12Drawn ? nv12Targets(drawnW, drawnH).drawnBuffer : null);
    gl.viewport(0, 0, drawnW, drawnH);
    gl.disable(gl.BLEND);
    drawFill(L.color_clip ?? L.backdrop, L, onImage);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    if (!L.color_clip) {
      if (L.shadow) {
        const s = L.shadow;
        const rect = { ...L.outer, x: L.outer.x + s.dx, y: L.outer.y + s.dy };
        cardUniforms(L, 1, rect);
        const c = hexColor(s.color);
        gl.uniform4f(card.at("tint"), c[0], c[1], c[2], s.opacity);
        gl.uniform1f(card.at("blur"), s.blur);
        const m = s.blur + 2;
        drawBox(card, rect.x - m, rect.y - m, rect.width + 2 * m, rect.height + 2 * m, L.width, L.height);
      }
      if (L.chrome) ring(L, L.outer, L.radius, 1e6, L.chrome.color, 1);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, frameTexture);
      const part = reduce ? reducedPart(L, w, h, k) : null;
      const same = (a, b) => a === b || (a && b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);
      if (frameKey === undefined || uploaded.source !== source || uploaded.key !== frameKey || !same(uploaded.part, part)) {
        let read = { planar: 0, yuv: null };
        if (source.planes) {
          read = uploadPlanes(source);
        } else if (part) {
          // Only the part shown, at the size it is drawn: scaled by the 2D canvas, it costs about half of
          // uploading the whole frame.
          if (scaled.width !== part.drawnW || scaled.height !== part.drawnH) {
            scaled.width = part.drawnW;
            scaled.height = part.drawnH;
          }
          scaler.drawImage(source, part.x, part.y, part.width, part.height, 0, 0, part.drawnW, part.drawnH);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, scaled);
        } else {
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
        }
        uploaded = { source, key: frameKey, part, ...read };
      }
      cardUniforms(L, 0);
      drawBox(card, L.card.x, L.card.y, L.card.width, L.card.height, L.width, L.height);
      drawEffects(L);
      const b = L.border;
      if (b) {
        const width = Math.max(1, b.width * b.scale);
        const offset = (b.offset ?? 0) * b.scale;
        const rect = { x: L.outer.x - offset, y: L.outer.y - offset, width: L.outer.width + 2 * offset, height: L.outer.height + 2 * offset };
        if (b.glow) ring(L, { x: rect.x - width, y: rect.y - width, width: rect.width + 2 * width, height: rect.height + 2 * width }, L.radius + width, b.glow * b.scale, b.color, 0.25);
        ring(L, rect, L.radius + offset, width, b.color, b.alpha, b.to ?? b.color);
      }
    }
    drawLayer(L, onImage);
    if (nv12Drawn) gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return L;
  }

  // The picture last drawn as NV12 (TO_NV12 above) into `out` (a new array when it is not the size): rows of
  // `stride` bytes, the width rounded up to four. Null for a picture of odd height, which has no such form.
  let nv12 = null;
  // Whether the last picture was drawn into nv12.drawn rather than onto the canvas (draw's forNV12).
  let nv12Drawn = false;
  // The texture the picture is converted from and the one it is converted into, for a picture of w x h.
  function nv12Targets(w, h) {
    const tw = Math.ceil(w / 4);
    const th = h + h / 2;
    if (nv12?.w !== w || nv12?.h !== h) {
      if (nv12) {
        for (const t of [nv12.drawn, nv12.target]) gl.deleteTexture(t);
        for (const f of [nv12.drawnBuffer, nv12.targetBuffer]) gl.deleteFramebuffer(f);
      }
      nv12 = nv12 ?? { convert: program(gl, TO_NV12, TO_NV12_VERTEX) };
      // Made between the passes of a drawing: the texture bound there stays bound.
      const bound = gl.getParameter(gl.TEXTURE_BINDING_2D);
      const made = (width, height) => {
        const t = gl.createTexture();
        gl.bindTexture(gl.TEXTURE_2D, t);
        gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, width, height);
        const f = gl.createFramebuffer();
        gl.bindFramebuffer(gl.FRAMEBUFFER, f);
        gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t, 0);
        return [t, f];
      };
      [nv12.drawn, nv12.drawnBuffer] = made(w, h);
      [nv12.target, nv12.targetBuffer] = made(tw, th);
      Object.assign(nv12, { w, h, tw, th });
      gl.bindTexture(gl.TEXTURE_2D, bound);
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    }
    return nv12;
  }
  function readNV12(out) {
    const w = canvas.width;
    const h = canvas.height;
    if (h % 2) return null;
    const { tw, th } = nv12Targets(w, h);
    if (!nv12Drawn) {
      gl.bindFramebuffer(gl.READ_FRAMEBUFFER, null);
      gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, nv12.drawnBuffer);
      gl.blitFramebuffer(0, 0, w, h, 0, 0, w, h, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, nv12.targetBuffer);
    gl.viewport(0, 0, tw, th);
    gl.disable(gl.BLEND);
    gl.useProgram(nv12.convert.p);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, nv12.drawn);
    gl.uniform1i(nv12.convert.at("picture"), 0);
    gl.uniform2i(nv12.convert.at("size"), w, h);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    const bytes = tw * 4 * th;
    const into = out?.length === bytes ? out : new Uint8Array(bytes);
    gl.readPixels(0, 0, tw, th, gl.RGBA, gl.UNSIGNED_BYTE, into);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    return gl.getError() === gl.NO_ERROR ? into : null;
  }

  return { draw, ready, setImage, loadImage, readNV12, canvas, gl };
}

const WHOLE = { x: 0, y: 0, width: 1, height: 1 };

// A decoded video frame as the compositor takes it in planes: its luma and chroma copied out (a few
// milliseconds) and turned into colours by the card's shader. Handing the engine the frame itself costs far more:
// it converts the colours of a 1080p frame on the CPU, over 100 ms where all the rest of a frame takes less. The
// frame may be closed once this answers; `reuse` is the answer for the frame before, whose bytes are taken over.
// Anything else (another layout, no WebCodecs) is answered as it is.
export async function framePlanes(frame, reuse = null) {
  const format = frame?.format;
  if (typeof VideoFrame === "undefined" || !(frame instanceof VideoFrame) || (format !== "I420" && format !== "NV12")) return frame;
  const size = frame.allocationSize();
  const data = reuse?.data?.length === size ? reuse.data : new Uint8Array(size);
  const layout = await frame.copyTo(data);
  const space = frame.colorSpace ?? {};
  return {
    planes: format,
    width: frame.visibleRect.width,
    height: frame.visibleRect.height,
    data,
    layout,
    matrix: space.matrix ?? null,
    fullRange: space.fullRange === true,
  };
}

// The matrix (column by column) and offsets that turn Y'CbCr into R'G'B' for a frame's matrix and range. A
// frame that names no matrix is read as BT.601, as the application's own decoding reads it.
export function yuvToRgb(matrix, fullRange) {
  const [kr, kb] = matrix === "bt709" ? [0.2126, 0.0722] : matrix === "bt2020-ncl" ? [0.2627, 0.0593] : [0.299, 0.114];
  const kg = 1 - kr - kb;
  const ys = fullRange ? 1 : 255 / 219;
  const cs = fullRange ? 1 : 255 / 224;
  const crR = 2 * (1 - kr), cbB = 2 * (1 - kb);
  const cbG = -(cbB * kb) / kg, crG = -(crR * kr) / kg;
  return {
    toRgb: new Float32Array([ys, ys, ys, 0, cbG * cs, cbB * cs, crR * cs, crG * cs, 0]),
    offset: new Float32Array([fullRange ? 0 : 16 / 255, 128 / 255, 128 / 255]),
  };
}

// Where the backdrop can show: the whole drawing, or with the card over it, only the strips around the card's
// outer box, reaching past its rounded corners and the pixel its edge is smoothed over. Under that the card is
// opaque, so the backdrop's pixels there (a wallpaper sampled at the whole size, the costliest pass of a
// frame) would never be seen.
export function backdropBoxes(L, behindCard) {
  const whole = [{ x: 0, y: 0, width: L.width, height: L.height }];
  if (!behindCard) return whole;
  const m = Math.ceil(Math.max(0, L.radius)) + 1;
  const x0 = Math.max(0, Math.floor(L.outer.x) + m);
  const y0 = Math.max(0, Math.floor(L.outer.y) + m);
  const x1 = Math.min(L.width, Math.ceil(L.outer.x + L.outer.width) - m);
  const y1 = Math.min(L.height, Math.ceil(L.outer.y + L.outer.height) - m);
  if (!(x1 > x0 && y1 > y0)) return whole;
  return [
    { x: 0, y: 0, width: L.width, height: y0 },
    { x: 0, y: y1, width: L.width, height: L.height - y1 },
    { x: 0, y: y0, width: x0, height: y1 - y0 },
    { x: x1, y: y0, width: L.width - x1, height: y1 - y0 },
  ].filter((b) => b.width > 0 && b.height > 0);
}

// A canvas that is never shown.
function offscreen(w = 2, h = 2) {
  return typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(w, h) : Object.assign(document.createElement("canvas"), { width: w, height: h });
}

// A 2D canvas of w x h, cleared, drawing in the frame's pixels (scaled by kx, ky) from (x0, y0) of the drawing.
function cleared(ctx, w, h, kx, ky, x0, y0) {
  const target = ctx.canvas;
  if (target.width !== w || target.height !== h) {
    target.width = w;
    target.height = h;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.setTransform(kx, 0, 0, ky, -x0, -y0);
}


// The part of a w x h frame that the card shows, in the frame's pixels, with the size it is drawn at when the
// drawing is `k` of the output's size; null when it is drawn at its own size or larger (nothing to gain), or
// when a mark's blur or magnifier reads the picture around the part.
export function reducedPart(L, w, h, k) {
  if (L.marks.some((m) => m.kind === "blur" || m.kind === "magnify")) return null;
  const part = { x: L.shown.x * w, y: L.shown.y * h, width: L.shown.width * w, height: L.shown.height * h };
  const drawnW = Math.max(1, Math.ceil(L.card.width * k));
  const drawnH = Math.max(1, Math.ceil(L.card.height * k));
  if (drawnW * drawnH >= part.width * part.height * 0.8) return null;
  return { ...part, drawnW, drawnH };
}

// ---- the 2D layer's pieces ----

// Where the 2D layer draws, in the frame's pixels: a box when only the pointer and click ripples are drawn (the
// common case, and a small part of a frame), null when nothing is, undefined for the whole frame. A caption
// beside a box or nothing has a band of its own (captionBox).
function layerPart(L) {
  const whole =
    L.color_clip || L.chrome || L.shade || L.transition || L.watermark ||
    L.pictures.length || L.texts.length || L.strokes.length || L.marks.some((m) => m.kind !== "blur");
  if (whole) return undefined;
  const boxes = L.ripples.map((r) => {
    const reach = Math.max(0.5, r.radius) + Math.max(1, r.radius * 0.15) + 2;
    return [r.x - reach, r.y - reach, r.x + reach, r.y + reach];
  });
  const p = L.pointer;
  if (p?.shown) {
    // Every style stays within its size of the hot spot, and its shadow and outline within a little more.
    const reach = Math.max(p.size * 1.3, (p.highlight?.size ?? 0) * 1.2) + 4;
    boxes.push([p.x - reach, p.y - reach, p.x + reach, p.y + reach]);
  }
  if (!boxes.length) return null;
  const x = Math.min(...boxes.map((b) => b[0]));
  const y = Math.min(...boxes.map((b) => b[1]));
  return { x, y, width: Math.max(...boxes.map((b) => b[2])) - x, height: Math.max(...boxes.map((b) => b[3])) - y };
}

const rgba = (hex, alpha = 1) => {
  const [r, g, b] = hexColor(hex);
  return `rgba(${Math.round(r * 255)},${Math.round(g * 255)},${Math.round(b * 255)},${alpha})`;
};

function normalBox(m) {
  return {
    x: Math.min(m.px, m.px + m.pwidth),
    y: Math.min(m.py, m.py + m.pheight),
    width: Math.abs(m.pwidth),
    height: Math.abs(m.pheight),
  };
}

function roundedPath(ctx, r, radius) {
  ctx.beginPath();
  const rr = Math.max(0, Math.min(radius, r.width / 2, r.height / 2));
  if (ctx.roundRect) ctx.roundRect(r.x, r.y, r.width, r.height, rr);
  else ctx.rect(r.x, r.y, r.width, r.height);
}

// Runs `paint` with the item's motion, style opacity, rotation and shadow applied around its centre.
function moving(ctx, item, L, paint) {
  const m = item.motion;
  if (!m || m.opacity <= 0 || m.scale <= 0) return;
  const box = item.pwidth !== undefined && item.pheight !== undefined ? normalBox(item) : { x: item.px, y: item.py, width: 0, height: 0 };
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  ctx.save();
  ctx.globalAlpha = m.opacity * (item.style?.opacity ?? 1);
  ctx.translate(cx + m.dx * L.width, cy + m.dy * L.height);
  ctx.rotate(m.rotate + ((item.style?.rotation ?? 0) * Math.PI) / 180);
  ctx.scale(m.scale, m.scale);
  ctx.translate(-cx, -cy);
  if (m.reveal) {
    // A wipe uncovers the item from one side; its reach is the whole card.
    const r = L.card;
    const a = m.reveal.amount;
    ctx.beginPath();
    if (m.reveal.side === "right") ctx.rect(r.x, r.y, r.width * a, r.height);
    else if (m.reveal.side === "left") ctx.rect(r.x + r.width * (1 - a), r.y, r.width * a, r.height);
    else if (m.reveal.side === "down") ctx.rect(r.x, r.y, r.width, r.height * a);
    else ctx.rect(r.x, r.y + r.height * (1 - a), r.width, r.height * a);
    ctx.clip();
  }
  const s = item.style ?? {};
  if (s.shadow_color || s.shadow_blur || s.shadow_offset_x || s.shadow_offset_y) {
    const unit = (item.short ?? 1000) * 0.005;
    ctx.shadowColor = rgba(s.shadow_color ?? "#000000", s.shadow_opacity ?? 0.5);
    ctx.shadowBlur = (s.shadow_blur ?? 1) * unit * 2;
    ctx.shadowOffsetX = (s.shadow_offset_x ?? 0) * unit;
    ctx.shadowOffsetY = (s.shadow_offset_y ?? 0) * unit;
  }
  if (m.blur > 0) {
    // Blurring in: copies spread around its place, drawing together as it sharpens (the 2D layer has no
    // filter).
    const r = m.blur * 0.02 * Math.min(L.width, L.height);
    const alpha = ctx.globalAlpha;
    ctx.globalAlpha = alpha / 3;
    for (let i = 0; i < 8; i++) {
      ctx.save();
      ctx.translate(Math.cos((i * Math.PI) / 4) * r, Math.sin((i * Math.PI) / 4) * r);
      paint();
      ctx.restore();
    }
    ctx.globalAlpha = alpha * (1 - m.blur);
  }
  paint();
  ctx.restore();
}

function lineStyle(ctx, m, width) {
  const s = m.style ?? {};
  ctx.lineWidth = s.border_width ? Math.max(1, s.border_width * m.short) : width;
  ctx.strokeStyle = s.border_color ?? m.color ?? "#ff3b30";
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const w = ctx.lineWidth;
  const dash = s.border_style === "dashed" || m.arrow?.variant === "dashed" ? [w * 3, w * 2] : s.border_style === "dotted" || m.arrow?.variant === "dotted" ? [0.01, w * 2] : [];
  ctx.setLineDash(dash);
}

// A line drawn only in part (the "draw" motion): dashes as long as the part.
function partly(ctx, length, part) {
  if (part >= 1) return;
  ctx.setLineDash([Math.max(0.01, length * part), length + 1]);
}

function fillInside(ctx, m) {
  const s = m.style ?? {};
  if (!s.fill) return;
  ctx.save();
  ctx.globalAlpha *= s.fill_opacity ?? 1;
  ctx.fillStyle = s.fill;
  ctx.fill();
  ctx.restore();
}

function drawSpotlight(ctx, m, L) {
  const box = normalBox(m);
  ctx.beginPath();
  ctx.rect(L.card.x, L.card.y, L.card.width, L.card.height);
  const r = Math.min(box.width, box.height) * 0.1 * (m.style?.radius ?? 1);
  if (ctx.roundRect) ctx.roundRect(box.x, box.y, box.width, box.height, Math.min(r, box.width / 2, box.height / 2));
  else ctx.rect(box.x, box.y, box.width, box.height);
  ctx.fillStyle = rgba(m.color ?? "#000000", m.style?.fill_opacity ?? 0.6);
  ctx.fill("evenodd");
}

function drawMark(ctx, m) {
  const box = normalBox(m);
  const { px: x, py: y, pwidth: w, pheight: h } = m;
  const part = m.motion?.draw ?? 1;
  ctx.fillStyle = m.color ?? "#ff3b30";
  lineStyle(ctx, m, m.line);
  switch (m.kind) {
    case "box": {
      const r = (m.style?.radius ?? 0) * m.line * 2;
      roundedPath(ctx, box, r);
      fillInside(ctx, m);
      partly(ctx, 2 * (box.width + box.height), part);
      ctx.stroke();
      break;
    }
    case "ellipse":
      ctx.beginPath();
      ctx.ellipse(box.x + box.width / 2, box.y + box.height / 2, box.width / 2, box.height / 2, 0, 0, Math.PI * 2);
      fillInside(ctx, m);
      partly(ctx, Math.PI * (box.width + box.height) / 2, part);
      ctx.stroke();
      break;
    case "highlight":
      ctx.globalAlpha *= m.style?.fill_opacity ?? 0.35;
      roundedPath(ctx, box, (m.style?.radius ?? 0.5) * Math.min(box.width, box.height) * 0.1);
      ctx.fillStyle = m.style?.fill ?? m.color ?? "#ffd60a";
      ctx.fill();
      break;
    case "step": {
      const r = Math.max(4, Math.min(box.width, box.height) / 2);
      ctx.beginPath();
      ctx.arc(box.x + box.width / 2, box.y + box.height / 2, r, 0, Math.PI * 2);
      ctx.fillStyle = m.style?.fill ?? m.color ?? "#ff3b30";
      ctx.fill();
      if (m.style?.border_width) ctx.stroke();
      ctx.fillStyle = "#ffffff";
      ctx.font = `bold ${Math.round(r * 1.1)}px sans-serif`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(String(m.number ?? 1), box.x + box.width / 2, box.y + box.height / 2 + r * 0.05);
      break;
    }
    case "pen": {
      const pts = m.points ?? [];
      if (pts.length < 2) break;
      ctx.beginPath();
      ctx.moveTo(pts[0].x, pts[0].y);
      let length = 0;
      for (let i = 1; i < pts.length; i++) {
        ctx.lineTo(pts[i].x, pts[i].y);
        length += Math.hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
      }
      partly(ctx, length, part);
      ctx.stroke();
      break;
    }
    case "magnify":
      // The lens itself is drawn from the picture; this is its rim.
      ctx.beginPath();
      ctx.ellipse(box.x + box.width / 2, box.y + box.height / 2, box.width / 2, box.height / 2, 0, 0, Math.PI * 2);
      ctx.strokeStyle = m.color ?? "#ffffff";
      ctx.stroke();
      break;
    case "arrow":
      drawArrow(ctx, m, x, y, w, h, part);
      break;
    default:
      ctx.strokeRect(box.x, box.y, box.width, box.height);
  }
}

function drawArrow(ctx, m, x, y, w, h, part) {
  const variant = m.arrow?.variant ?? "line";
  const length = Math.hypot(w, h);
  if (length < 1) return;
  const turn = ((m.arrow?.rotation ?? 0) * Math.PI) / 180;
  if (turn) {
    ctx.translate(x + w / 2, y + h / 2);
    ctx.rotate(turn);
    ctx.translate(-(x + w / 2), -(y + h / 2));
  }
  const bend = m.arrow?.bend ?? (variant === "curve" ? 0.25 : variant === "bent" ? 0.15 : 0);
  const [ex, ey] = [x + w, y + h];
  // The control point sits off the middle, across the line, by the bend.
  const cx = x + w / 2 - (h / length) * bend * length;
  const cy = y + h / 2 + (w / length) * bend * length;
  if (variant === "marker") ctx.lineWidth *= 2.5;
  ctx.beginPath();
  ctx.moveTo(x, y);
  if (variant === "elbow") {
    ctx.lineTo(ex, y);
    ctx.lineTo(ex, ey);
  } else if (bend) {
    ctx.quadraticCurveTo(cx, cy, ex, ey);
  } else {
    ctx.lineTo(ex, ey);
  }
  partly(ctx, length * (variant === "elbow" ? 1.4 : 1.1), part);
  ctx.stroke();
  if (variant === "hand" || variant === "sketch") {
    // A second, slightly wandering line, as drawn by hand.
    ctx.save();
    ctx.globalAlpha *= 0.6;
    ctx.lineWidth *= 0.6;
    ctx.beginPath();
    ctx.moveTo(x + ctx.lineWidth, y - ctx.lineWidth);
    ctx.quadraticCurveTo(x + w / 2 + ctx.lineWidth * 2, y + h / 2, ex, ey);
    ctx.stroke();
    ctx.restore();
  }
  if (variant === "none" || part < 1) return;
  ctx.setLineDash([]);
  const from = variant === "elbow" ? [ex, y] : bend ? [cx, cy] : [x, y];
  const head = (a, bx, by) => {
    const angle = Math.atan2(by - a[1], bx - a[0]);
    const size = Math.max(6, ctx.lineWidth * (variant === "block" ? 5 : 4));
    const spread = variant === "block" ? 0.6 : variant === "chevron" ? 0.7 : 0.45;
    ctx.beginPath();
    ctx.moveTo(bx - size * Math.cos(angle - spread), by - size * Math.sin(angle - spread));
    ctx.lineTo(bx, by);
    ctx.lineTo(bx - size * Math.cos(angle + spread), by - size * Math.sin(angle + spread));
    if (variant === "open" || variant === "chevron") {
      ctx.stroke();
    } else {
      ctx.closePath();
      ctx.fillStyle = ctx.strokeStyle;
      ctx.fill();
    }
  };
  head(from, ex, ey);
  if (variant === "double") head(bend ? [cx, cy] : [ex, ey], x, y);
}

const FONTS = { sans: "sans-serif", serif: "serif", mono: "monospace", rounded: "sans-serif" };

function fontOf(style, px) {
  const family = style.font ? `"${String(style.font).replace(/"/g, "")}", sans-serif` : "sans-serif";
  return `${style.italic ? "italic " : ""}${style.font_weight ?? 600} ${Math.max(4, px)}px ${family}`;
}

function drawText(ctx, t) {
  const s = t.style ?? {};
  const px = t.fontPx;
  ctx.font = fontOf(s, px);
  if ("letterSpacing" in ctx) ctx.letterSpacing = `${(s.letter_spacing ?? 0) * px}px`;
  const chars = [...(t.text ?? "")];
  const typed = chars.slice(0, Math.round(chars.length * (t.motion?.chars ?? 1))).join("");
  const all = (t.text ?? "").split("\n");
  const lines = typed.split("\n");
  const lineHeight = px * (s.line_height ?? 1.2);
  const width = Math.max(...all.map((l) => ctx.measureText(l).width), 1);
  const height = lineHeight * all.length;
  const pad = (s.padding ?? 1) * 0.35 * px;
  const plate = s.fill ?? (t.background === "none" ? null : t.background && t.background !== "plate" ? t.background : "#000000");
  const plateAlpha = s.fill_opacity ?? (s.fill || (t.background && t.background !== "plate") ? 1 : 0.6);
  const box = { x: t.px - width / 2 - pad, y: t.py - height / 2 - pad * 0.6, width: width + 2 * pad, height: height + 1.2 * pad };
  if (plate) {
    roundedPath(ctx, box, (s.radius ?? 1) * 0.25 * px);
    ctx.fillStyle = rgba(plate, plateAlpha);
    ctx.fill();
    if (s.border_width) {
      ctx.lineWidth = s.border_width * px;
      ctx.strokeStyle = s.border_color ?? "#ffffff";
      ctx.stroke();
    }
    ctx.shadowColor = "transparent";
  }
  const align = s.align ?? "center";
  const x = align === "left" ? t.px - width / 2 : align === "right" ? t.px + width / 2 : t.px;
  ctx.textAlign = align;
  ctx.textBaseline = "middle";
  ctx.fillStyle = t.color ?? "#ffffff";
  lines.forEach((line, i) => {
    const y = t.py - height / 2 + lineHeight * (i + 0.5);
    if (s.stroke_width) {
      ctx.lineWidth = s.stroke_width * px;
      ctx.strokeStyle = s.stroke_color ?? "#000000";
      ctx.lineJoin = "round";
      ctx.strokeText(line, x, y);
    }
    ctx.fillText(line, x, y);
  });
}

function drawPicture(ctx, p, entry) {
  const w = p.pwidth;
  const h = (w * entry.height) / Math.max(1, entry.width);
  const box = { x: p.px - w / 2, y: p.py - h / 2, width: w, height: h };
  const s = p.style ?? {};
  const r = (s.radius ?? 0) * 0.02 * p.short;
  ctx.save();
  roundedPath(ctx, box, r);
  if (s.border_width) {
    ctx.lineWidth = s.border_width * p.short * 2;
    ctx.strokeStyle = s.border_color ?? "#ffffff";
    ctx.stroke();
  }
  ctx.fillStyle = "#000000";
  ctx.fill();
  ctx.shadowColor = "transparent";
  ctx.clip();
  ctx.drawImage(entry.image, box.x, box.y, box.width, box.height);
  ctx.restore();
}

function drawStroke(ctx, s) {
  const pts = s.points;
  ctx.save();
  ctx.strokeStyle = s.color;
  ctx.lineWidth = s.width;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.beginPath();
  if (s.tool === "pen") {
    ctx.moveTo(pts[0].x, pts[0].y);
    for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
    if (pts.length === 1) ctx.lineTo(pts[0].x + 0.01, pts[0].y);
  } else {
    const a = pts[0];
    const b = pts[pts.length - 1];
    const box = { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
    if (s.tool === "rect") ctx.rect(box.x, box.y, box.width, box.height);
    else ctx.ellipse(box.x + box.width / 2, box.y + box.height / 2, box.width / 2, box.height / 2, 0, 0, Math.PI * 2);
  }
  ctx.stroke();
  ctx.restore();
}

function drawRipple(ctx, r) {
  ctx.save();
  ctx.strokeStyle = r.color;
  ctx.fillStyle = r.color;
  ctx.globalAlpha = r.alpha;
  ctx.lineWidth = Math.max(1, r.radius * 0.15);
  ctx.beginPath();
  ctx.arc(r.x, r.y, Math.max(0.5, r.radius), 0, Math.PI * 2);
  ctx.stroke();
  ctx.globalAlpha = r.alpha * 0.25;
  ctx.fill();
  ctx.restore();
}

// The pointer's hot spot is at (p.x, p.y).
function drawPointer(ctx, p) {
  ctx.save();
  ctx.globalAlpha = p.opacity;
  if (p.highlight) {
    ctx.fillStyle = ctx.strokeStyle = p.highlight.color;
    ctx.beginPath();
    ctx.arc(p.x, p.y, p.highlight.size, 0, Math.PI * 2);
    if (p.highlight.style === "ring") {
      ctx.lineWidth = Math.max(2, p.highlight.size * 0.15);
      ctx.stroke();
    } else {
      ctx.globalAlpha = p.opacity * 0.4;
      ctx.fill();
      ctx.globalAlpha = p.opacity;
    }
  }
  if (p.shadow) {
    ctx.shadowColor = "rgba(0,0,0,0.35)";
    ctx.shadowBlur = p.size * 0.15;
    ctx.shadowOffsetY = p.size * 0.05;
  }
  const s = p.size;
  ctx.fillStyle = p.color;
  ctx.strokeStyle = "#ffffff";
  ctx.lineWidth = Math.max(1, s * 0.06);
  ctx.lineJoin = "miter";
  ctx.beginPath();
  switch (p.style) {
    case "dot":
      ctx.arc(p.x, p.y, s * 0.25, 0, Math.PI * 2);
      break;
    case "highlight":
      // A soft disc where the pointer is, in place of an arrow.
      ctx.fillStyle = rgba(p.color === "#000000" ? "#ffd60a" : p.color, 0.45);
      ctx.strokeStyle = "rgba(255,255,255,0.7)";
      ctx.arc(p.x, p.y, s * 0.5, 0, Math.PI * 2);
      break;
    case "crosshair":
      ctx.strokeStyle = p.color;
      ctx.moveTo(p.x - s / 2, p.y);
      ctx.lineTo(p.x + s / 2, p.y);
      ctx.moveTo(p.x, p.y - s / 2);
      ctx.lineTo(p.x, p.y + s / 2);
      ctx.stroke();
      ctx.restore();
      return;
    case "hand":
      // A pointing hand: the finger up from the hot spot, the palm below it.
      ctx.lineJoin = "round";
      if (ctx.roundRect) {
        ctx.roundRect(p.x - s * 0.12, p.y, s * 0.24, s * 0.55, s * 0.12);
        ctx.roundRect(p.x - s * 0.3, p.y + s * 0.35, s * 0.62, s * 0.55, s * 0.18);
      } else ctx.rect(p.x - s * 0.3, p.y, s * 0.62, s * 0.9);
      break;
    default: {
      // An arrow: mac is the classic shape, arrow a slimmer one, rounded has soft corners.
      const slim = p.style === "arrow" ? 0.85 : 1;
      ctx.lineJoin = p.style === "rounded" ? "round" : "miter";
      ctx.moveTo(p.x, p.y);
      ctx.lineTo(p.x, p.y + s);
      ctx.lineTo(p.x + s * 0.28 * slim, p.y + s * 0.74);
      ctx.lineTo(p.x + s * 0.46 * slim, p.y + s * 1.0);
      ctx.lineTo(p.x + s * 0.58 * slim, p.y + s * 0.94);
      ctx.lineTo(p.x + s * 0.42 * slim, p.y + s * 0.7);
      ctx.lineTo(p.x + s * 0.72 * slim, p.y + s * 0.7);
      ctx.closePath();
    }
  }
  ctx.stroke();
  ctx.fill();
  ctx.restore();
}

function drawChrome(ctx, L) {
  const c = L.chrome;
  const o = L.outer;
  const bar = L.card.y - o.y;
  ctx.save();
  if (c.outline) {
    roundedPath(ctx, o, L.radius);
    ctx.strokeStyle = c.outline;
    ctx.lineWidth = Math.max(1, bar * 0.04);
    ctx.stroke();
  }
  if (c.buttons === "mac") {
    const r = bar * 0.16;
    ["#ff5f57", "#febc2e", "#28c840"].forEach((color, i) => {
      ctx.beginPath();
      ctx.arc(o.x + bar * 0.55 + i * r * 3.3, o.y + bar / 2, r, 0, Math.PI * 2);
      ctx.fillStyle = color;
      ctx.fill();
    });
  } else if (c.buttons === "windows") {
    const g = bar * 0.18;
    ctx.strokeStyle = c.glyph;
    ctx.lineWidth = Math.max(1, bar * 0.03);
    const y = o.y + bar / 2;
    const right = o.x + o.width;
    ctx.beginPath();
    ctx.moveTo(right - bar * 3.2 - g, y);
    ctx.lineTo(right - bar * 3.2 + g, y);
    ctx.rect(right - bar * 2 - g, y - g, 2 * g, 2 * g);
    ctx.moveTo(right - bar * 0.8 - g, y - g);
    ctx.lineTo(right - bar * 0.8 + g, y + g);
    ctx.moveTo(right - bar * 0.8 + g, y - g);
    ctx.lineTo(right - bar * 0.8 - g, y + g);
    ctx.stroke();
  } else if (L.chrome.name === "phone") {
    const w = L.card.width * 0.28;
    const h = Math.max(4, (L.card.y - o.y) * 0.55);
    roundedPath(ctx, { x: L.card.x + (L.card.width - w) / 2, y: L.card.y + h * 0.5, width: w, height: h }, h / 2);
    ctx.fillStyle = "#000000";
    ctx.fill();
  } else {
    ctx.beginPath();
    ctx.arc(o.x + o.width / 2, o.y + (L.card.y - o.y) / 2, Math.max(1.5, (L.card.y - o.y) * 0.12), 0, Math.PI * 2);
    ctx.fillStyle = "#3a3a3c";
    ctx.fill();
  }
  ctx.restore();
}

// The shade: each side's colour falling straight from its strength at the edge to nothing at its reach, one
// layer per side, exactly as shadeAlpha answers.
function drawShade(ctx, shade, L) {
  const strength = Math.min(1, Math.max(0, (shade.strength ?? 92) / 100)) * shade.amount;
  const reach = Math.max(0.05, (shade.reach ?? 72) / 100);
  for (const side of shade.sides ?? ["left"]) {
    const horizontal = side === "left" || side === "right";
    const span = (horizontal ? L.width : L.height) * reach;
    const from = { left: [0, 0], right: [L.width, 0], top: [0, 0], bottom: [0, L.height] }[side];
    if (!from) continue;
    const to = horizontal ? [from[0] + (side === "left" ? span : -span), 0] : [0, from[1] + (side === "top" ? span : -span)];
    const g = ctx.createLinearGradient(from[0], from[1], to[0], to[1]);
    g.addColorStop(0, rgba(shade.color ?? "#080c18", strength));
    g.addColorStop(1, rgba(shade.color ?? "#080c18", 0));
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, L.width, L.height);
  }
}

// A clip's transition, over what the clip shows: fades through black or white, wipes and an opening circle.
// The others, which blend two clips' pictures, fade through black: a frame is drawn from one picture.
function drawTransition(ctx, tr, L) {
  const p = ease(tr.progress);
  const w = L.width;
  const h = L.height;
  ctx.save();
  ctx.fillStyle = tr.kind === "white" ? "#ffffff" : "#000000";
  const side = /^(?:wipe|slide)-(left|right|up|down)$/.exec(tr.kind)?.[1];
  if (side) {
    // The clip comes in moving towards `side`: the part not yet reached stays dark.
    const hidden = 1 - p;
    if (side === "left") ctx.fillRect(0, 0, w * hidden, h);
    else if (side === "right") ctx.fillRect(w * p, 0, w * hidden, h);
    else if (side === "up") ctx.fillRect(0, 0, w, h * hidden);
    else ctx.fillRect(0, h * p, w, h * hidden);
  } else if (tr.kind === "circle-open") {
    ctx.beginPath();
    ctx.rect(0, 0, w, h);
    ctx.arc(w / 2, h / 2, (Math.hypot(w, h) / 2) * p, 0, Math.PI * 2);
    ctx.fill("evenodd");
  } else {
    ctx.globalAlpha = 1 - p;
    ctx.fillRect(0, 0, w, h);
  }
  ctx.restore();
}

// What a caption shows, as a text: two captions of one key are drawn alike. The word lit counts only when the
// highlight shows it.
function captionKey(c, more = []) {
  const lines = c.lines.map((line) => line.map((w) => (c.highlight === "off" ? [w.text] : [w.text, w.lit === true])));
  return JSON.stringify([lines, c.fontPx, c.lineHeight, c.x, c.y, c.anchor, c.look, c.highlight, c.highlightColor, c.textColor, more]);
}

// The caption's words measured with its font: {space, rows [{line, widths, width}]}.
function captionRows(ctx, c) {
  ctx.font = `600 ${c.fontPx}px sans-serif`;
  const space = ctx.measureText(" ").width;
  const rows = c.lines.map((line) => {
    const widths = line.map((w) => ctx.measureText(w.text).width);
    return { line, widths, width: widths.reduce((a, b) => a + b, 0) + space * (line.length - 1) };
  });
  return { space, rows };
}

// The box, in the frame's pixels, that the caption's lines, plate, outline, shadow and lit word lie in.
function captionBox(ctx, c) {
  ctx.save();
  const { rows } = captionRows(ctx, c);
  ctx.restore();
  const blockH = rows.length * c.lineHeight;
  const top = c.anchor === "top" ? c.y : c.y - blockH;
  const reach = c.fontPx * 0.6 + 2;
  const width = Math.max(0, ...rows.map((r) => r.width));
  return { x: c.x - width / 2 - reach, y: top - reach, width: width + 2 * reach, height: blockH + 2 * reach };
}

function drawCaption(ctx, c) {
  ctx.save();
  const { space, rows } = captionRows(ctx, c);
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  const blockH = rows.length * c.lineHeight;
  const top = c.anchor === "top" ? c.y : c.y - blockH;
  const pad = c.fontPx * 0.4;
  if (c.look === "plate") {
    const width = Math.max(...rows.map((r) => r.width));
    roundedPath(ctx, { x: c.x - width / 2 - pad, y: top - pad * 0.5, width: width + 2 * pad, height: blockH + pad }, c.fontPx * 0.3);
    ctx.fillStyle = "rgba(0,0,0,0.62)";
    ctx.fill();
  }
  rows.forEach((row, i) => {
    const y = top + c.lineHeight * (i + 0.5);
    let x = c.x - row.width / 2;
    row.line.forEach((word, j) => {
      const w = row.widths[j];
      if (word.lit && c.highlight === "box") {
        roundedPath(ctx, { x: x - space * 0.3, y: y - c.lineHeight * 0.45, width: w + space * 0.6, height: c.lineHeight * 0.9 }, c.fontPx * 0.2);
        ctx.fillStyle = c.highlightColor;
        ctx.fill();
      }
      if (c.look === "outline") {
        ctx.lineWidth = Math.max(2, c.fontPx * 0.16);
        ctx.lineJoin = "round";
        ctx.strokeStyle = "#000000";
        ctx.strokeText(word.text, x, y);
      } else if (c.look === "plain") {
        ctx.shadowColor = "rgba(0,0,0,0.6)";
        ctx.shadowBlur = c.fontPx * 0.15;
      }
      ctx.fillStyle = word.lit && c.highlight === "word" ? c.highlightColor : c.textColor;
      ctx.fillText(word.text, x, y);
      ctx.shadowColor = "transparent";
      x += w + space;
    });
  });
  ctx.restore();
}

// The watermark: its logo and its text side by side, centred on its place.
function drawWatermark(ctx, w, logo) {
  if (!w.text && !logo) return;
  ctx.save();
  ctx.globalAlpha = w.opacity;
  ctx.font = `600 ${w.fontPx}px ${FONTS[w.font] ?? "sans-serif"}`;
  const textW = w.text ? ctx.measureText(w.text).width : 0;
  const logoW = logo ? w.logoWidth : 0;
  const logoH = logo ? (logoW * logo.height) / Math.max(1, logo.width) : 0;
  const gap = logo && w.text ? w.fontPx * 0.5 : 0;
  const width = logoW + gap + textW;
  const height = Math.max(logoH, w.text ? w.fontPx : 0);
  // Centred on its place, but kept inside the frame: a long text in a corner stays whole.
  const margin = WATERMARK_MARGIN * Math.min(w.frameWidth, w.frameHeight);
  const inside = (centre, size, room) => Math.max(margin, Math.min(room - margin - size, centre - size / 2));
  let x = inside(w.x, width, w.frameWidth);
  const y = inside(w.y, height, w.frameHeight) + height / 2;
  if (logo) {
    ctx.drawImage(logo.image, x, y - logoH / 2, logoW, logoH);
    x += logoW + gap;
  }
  if (w.text) {
    ctx.fillStyle = w.color;
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    ctx.fillText(w.text, x, y);
  }
  ctx.restore();
}
