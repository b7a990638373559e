// Marks drawn on the studio's stage with the pointer: a place on the page becomes a place on the recording through
// the layout the frame was drawn with, and the mark the model keeps from a drag is drawn back under the pointer,
// whatever the zoom, the crop, the padding, the fill, the trimmed black edges, the canvas's smaller size and its
// letterboxing on the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/edit-model.js";
import { layout } from "../../web/assets/compositor.js";
import { drawnMark, stageToRecording, recordingToStage, thinPath } from "../../web/assets/stage-marks.js";

const SIZE = { width: 1280, height: 720 };
const MEDIA = { duration_ms: 10000, width: 1280, height: 720, telemetry: false, audio: false };
const base = model.firstOpen(model.emptyDoc(), MEDIA, []);
const zoom = (x, y, scale) => ({ on: true, zooms: [{ start_ms: 0, end_ms: 9000, x, y, scale, ease_in_ms: 0, ease_out_ms: 0 }] });

const CASES = [
  { name: "plain", doc: {} },
  { name: "padding", doc: { styling: true, style: { ...base.style, padding: 90 } } },
  { name: "zoom", doc: { zoom: zoom(0.7, 0.3, 2.5) } },
  { name: "crop", doc: { screen_crop: { x: 0.25, y: 0.1, width: 0.5, height: 0.6 } } },
  { name: "crop, zoom and padding", doc: { styling: true, style: { ...base.style, padding: 60 }, screen_crop: { x: 0.1, y: 0.2, width: 0.6, height: 0.7 }, zoom: zoom(0.2, 0.8, 3) } },
  { name: "fill of a square canvas", doc: { styling: true, style: { ...base.style, padding: 0 }, canvas: { ...base.canvas, shape: "1:1", fit: "fill", focus: { x: 0.8, y: 0.5 } } } },
  { name: "black edges trimmed", doc: { canvas: { ...base.canvas, black_edges: true }, screen_crop: { x: 0.2, y: 0, width: 0.6, height: 1 } }, edges: { x: 0.05, y: 0.1, width: 0.9, height: 0.8 } },
];
// The canvas drawn at a part of the frame's size, shown in an element of another shape (object-fit: contain).
const VIEWS = [
  { scale: 1, rect: (c) => ({ left: 0, top: 0, width: c.width, height: c.height }) },
  { scale: 0.5, rect: () => ({ left: 37, top: 120, width: 900, height: 300 }) },
  { scale: 0.37, rect: () => ({ left: 5, top: 8, width: 333, height: 777 }) },
];

function stageOf(c, view) {
  const doc = { ...base, ...c.doc };
  const L = layout(doc, null, SIZE, 1000, { edges: c.edges });
  const canvas = { width: Math.round(L.width * view.scale), height: Math.round(L.height * view.scale) };
  return { doc, L, canvas, rect: view.rect(canvas) };
}

// Page points over the card's inside, a tenth in from its edges.
function pointsOn(s) {
  const { card } = s.L;
  const page = (fx, fy) => recordingToStage(s.L, s.canvas, s.rect, s.L.shown.x + fx * s.L.shown.width, s.L.shown.y + fy * s.L.shown.height);
  const at = (u, v) => {
    const p = page(u, v);
    return { clientX: p.clientX, clientY: p.clientY };
  };
  assert.ok(card.width > 0);
  return [at(0.1, 0.1), at(0.63, 0.27), at(0.9, 0.9), at(0.35, 0.8)];
}

// The page point of an output pixel, as the page shows the canvas: the inverse written out on its own.
function pageOf(s, ox, oy) {
  const k = Math.min(s.rect.width / s.canvas.width, s.rect.height / s.canvas.height);
  const left = s.rect.left + (s.rect.width - s.canvas.width * k) / 2;
  const top = s.rect.top + (s.rect.height - s.canvas.height * k) / 2;
  return { x: left + ox * (s.canvas.width / s.L.width) * k, y: top + oy * (s.canvas.height / s.L.height) * k };
}

test("a box dragged on the stage is kept where it is drawn back under the pointer, within a pixel", () => {
  for (const c of CASES) {
    for (const view of VIEWS) {
      const s = stageOf(c, view);
      const [a, b] = pointsOn(s);
      const from = stageToRecording(s.L, s.canvas, s.rect, a.clientX, a.clientY);
      const to = stageToRecording(s.L, s.canvas, s.rect, b.clientX, b.clientY);
      assert.ok(from.inside && to.inside, `${c.name}: the points are on the picture`);
      const call = drawnMark(s.doc, "box", [from, to], 1000, true);
      const out = model.apply(s.doc, ...call);
      assert.ok(out.doc, `${c.name}: ${out.refusal}`);
      const mark = layout(out.doc, null, SIZE, 1000, { edges: c.edges }).marks[0];
      const corner = pageOf(s, mark.px, mark.py);
      const far = pageOf(s, mark.px + mark.pwidth, mark.py + mark.pheight);
      const where = `${c.name} at ${view.scale}: ${JSON.stringify([corner, far])} for ${JSON.stringify([a, b])}`;
      assert.ok(Math.abs(corner.x - Math.min(a.clientX, b.clientX)) <= 1 && Math.abs(corner.y - Math.min(a.clientY, b.clientY)) <= 1, where);
      assert.ok(Math.abs(far.x - Math.max(a.clientX, b.clientX)) <= 1 && Math.abs(far.y - Math.max(a.clientY, b.clientY)) <= 1, where);
    }
  }
});

test("an arrow runs from the press to the release, a pen along its path, a text and a step sit at the click", () => {
  for (const c of CASES) {
    const s = stageOf(c, VIEWS[1]);
    const points = pointsOn(s);
    const path = points.map((p) => stageToRecording(s.L, s.canvas, s.rect, p.clientX, p.clientY));
    let doc = s.doc;
    for (const [kind, drawn] of [["arrow", [path[2], path[0]]], ["pen", path], ["text", [path[1]]], ["step", [path[3]]]]) {
      const out = model.apply(doc, ...drawnMark(doc, kind, drawn, 1000, kind !== "text" && kind !== "step"));
      assert.ok(out.doc, `${c.name} ${kind}: ${out.refusal}`);
      doc = out.doc;
    }
    const L = layout(doc, null, SIZE, 1000, { edges: c.edges });
    const near = (p, q, what) => assert.ok(Math.hypot(p.x - q.clientX, p.y - q.clientY) <= 1, `${c.name}: ${what} ${JSON.stringify([p, q])}`);
    const [arrow, pen, step] = L.marks;
    near(pageOf(s, arrow.px, arrow.py), points[2], "the arrow's tail");
    near(pageOf(s, arrow.px + arrow.pwidth, arrow.py + arrow.pheight), points[0], "the arrow's head");
    assert.equal(pen.points.length, points.length);
    pen.points.forEach((p, i) => near(pageOf(s, p.x, p.y), points[i], `the pen's point ${i}`));
    near(pageOf(s, step.px + step.pwidth / 2, step.py + step.pheight / 2), points[3], "the step's centre");
    near(pageOf(s, L.texts[0].px, L.texts[0].py), points[1], "the text's centre");
  }
});

test("off the picture is outside; a pen's path is thinned to 500 points with its ends; a click makes no pen", () => {
  const s = stageOf(CASES[1], VIEWS[0]);
  const { card } = s.L;
  const beside = pageOf(s, card.x - 5, card.y + 10);
  assert.equal(stageToRecording(s.L, s.canvas, s.rect, beside.x, beside.y).inside, false);
  const long = Array.from({ length: 2000 }, (_, i) => ({ x: i / 1999, y: 0.5 + 0.4 * Math.sin(i / 50) }));
  const thin = thinPath(long);
  assert.equal(thin.length, 500);
  assert.deepEqual(thin[0], { x: 0, y: 0.5 });
  assert.deepEqual(thin[499], { x: 1, y: Math.round((0.5 + 0.4 * Math.sin(1999 / 50)) * 10000) / 10000 });
  const out = model.apply(s.doc, ...drawnMark(s.doc, "pen", long, 1000, true));
  assert.equal(out.doc.marks[0].points.length, 500);
  assert.equal(thinPath([{ x: 0.2, y: 0.2 }, { x: 0.2, y: 0.2 }]).length, 1);
  assert.equal(drawnMark(s.doc, "pen", [{ x: 0.2, y: 0.2 }, { x: 0.2, y: 0.2 }], 1000, false), null);
  // Laid at the end of the recording, the mark keeps the model's length where there is room.
  const late = drawnMark(s.doc, "box", [{ x: 0.2, y: 0.2 }, { x: 0.4, y: 0.5 }], 9990, true)[1].add[0];
  assert.ok(late.end_ms - late.start_ms >= 100 && late.end_ms <= 10000);
});
