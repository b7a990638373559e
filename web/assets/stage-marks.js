// Marks drawn on the studio's stage with the pointer; no DOM. A place on the stage (the page's pixels) is turned
// into a place on the recording through the layout the compositor drew the frame with, so that a mark lands under
// the pointer whatever the zoom, the crop or the padding; the drag is then the mark's box, an arrow's line, a pen's
// path, or the place of a text or a step number.
import { annotationAt } from "./panel-fields.js";

export const MAX_PEN_POINTS = 500;
// What a drag shorter than this (page pixels) is: a click.
export const CLICK_PX = 4;
// The kinds drawn by dragging a box; an arrow and a pen are drawn by their line, a text and a step at a click.
const BOXES = ["box", "ellipse", "blur", "highlight", "spotlight", "magnify"];
export const DRAWN_KINDS = [...BOXES, "arrow", "pen", "step", "text"];

// Where the canvas's pixels lie on the page: its element's box `rect` (left, top, width, height) shows the
// drawing buffer `canvas` (width, height) whole and centred, as CSS object-fit: contain does.
function shownBuffer(canvas, rect) {
  const s = Math.min(rect.width / canvas.width, rect.height / canvas.height);
  return { s, left: rect.left + (rect.width - canvas.width * s) / 2, top: rect.top + (rect.height - canvas.height * s) / 2 };
}

// The place on the recording (fractions of its whole picture, as marks keep them) under the page's point, through
// the layout `L` the frame was drawn with at the canvas's size; `inside` when the point is on the picture.
export function stageToRecording(L, canvas, rect, clientX, clientY) {
  const b = shownBuffer(canvas, rect);
  const ox = (clientX - b.left) / b.s / (canvas.width / L.width);
  const oy = (clientY - b.top) / b.s / (canvas.height / L.height);
  const { card, shown } = L;
  const inside = ox >= card.x && ox <= card.x + card.width && oy >= card.y && oy <= card.y + card.height;
  return {
    x: shown.x + ((ox - card.x) / card.width) * shown.width,
    y: shown.y + ((oy - card.y) / card.height) * shown.height,
    inside,
  };
}

// The page's point over a place on the recording: the other way.
export function recordingToStage(L, canvas, rect, fx, fy) {
  const b = shownBuffer(canvas, rect);
  const { card, shown } = L;
  const ox = card.x + ((fx - shown.x) / shown.width) * card.width;
  const oy = card.y + ((fy - shown.y) / shown.height) * card.height;
  return { clientX: b.left + ox * (canvas.width / L.width) * b.s, clientY: b.top + oy * (canvas.height / L.height) * b.s };
}

// A place held to the part of the recording the stage shows: a drag that leaves the picture ends at its edge.
export function heldToShown(L, p) {
  const { shown } = L;
  const clamp = (v, lo, hi) => Math.min(Math.max(v, Math.max(0, lo)), Math.min(1, hi));
  return { x: clamp(p.x, shown.x, shown.x + shown.width), y: clamp(p.y, shown.y, shown.y + shown.height) };
}

const round = (v) => Math.round(v * 10000) / 10000;

// A path of at most `max` points: repeats dropped, then, when still longer, points taken evenly along it, the
// first and the last kept.
export function thinPath(points, max = MAX_PEN_POINTS) {
  const kept = [];
  for (const p of points) {
    const q = { x: round(p.x), y: round(p.y) };
    const last = kept[kept.length - 1];
    if (!last || last.x !== q.x || last.y !== q.y) kept.push(q);
  }
  if (kept.length <= max) return kept;
  return Array.from({ length: max }, (_, i) => kept[Math.round((i * (kept.length - 1)) / (max - 1))]);
}

// The annotate_recording call that adds a mark of `kind` drawn along `path` (places on the recording, the press
// first, the release last) from `atMs` for the panel's length; `moved` when the pointer went further than a click.
// Null when the drag makes no mark (a pen's click) or there is no time left for one.
export function drawnMark(doc, kind, path, atMs, moved) {
  if (!DRAWN_KINDS.includes(kind) || path.length === 0) return null;
  const call = annotationAt(doc, kind, atMs);
  if (!call) return null;
  const add = call[1].add[0];
  const first = path[0];
  const last = path[path.length - 1];
  if (kind === "pen") {
    const points = thinPath(path);
    if (!moved || points.length < 2) return null;
    add.points = points;
    return call;
  }
  if (kind === "text") {
    Object.assign(add, { x: round(first.x), y: round(first.y) });
    return call;
  }
  // A click lays the kind's usual size centred there, kept on the picture.
  if (!moved || kind === "step") {
    const w = Math.abs(add.width);
    const h = Math.abs(add.height);
    const x = Math.min(Math.max(first.x - w / 2, 0), 1 - w);
    const y = Math.min(Math.max(first.y - h / 2, 0), 1 - h);
    Object.assign(add, { x: round(x), y: round(y) });
    return call;
  }
  if (kind === "arrow") {
    Object.assign(add, { x: round(first.x), y: round(first.y), width: round(last.x - first.x), height: round(last.y - first.y) });
    return call;
  }
  Object.assign(add, {
    x: round(Math.min(first.x, last.x)),
    y: round(Math.min(first.y, last.y)),
    width: round(Math.abs(last.x - first.x)),
    height: round(Math.abs(last.y - first.y)),
  });
  return call;
}
