// The compositor's geometry: where the picture, the zoom window, the pointer and the marks land at a time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emptyDoc } from "../../web/assets/edit-model.js";
import { layout, pointerTrack, zoomWindow } from "../../web/assets/compositor.js";

const SIZE = { width: 640, height: 360 };
const TELEMETRY = JSON.stringify({
  keyboardCaptured: false,
  events: [
    { kind: "move", t: 0, x: 100, y: 50 },
    { kind: "move", t: 100, x: 200, y: 100 },
    { kind: "click", t: 1000, x: 200, y: 100 },
    { kind: "move", t: 3000, x: 320, y: 180 },
  ],
  // Points at twice the scale: places are fractions of the viewport, whatever the picture's pixels.
  viewports: [{ t: 0, devicePixelRatio: 2, innerWidth: 320, innerHeight: 180 }],
});

function doc(change = {}) {
  const d = emptyDoc({ duration_ms: 10000, width: 640, height: 360, telemetry: true });
  return { ...d, ...change };
}

test("the picture is inset by the padding on a styled canvas, and fills it otherwise", () => {
  const plain = layout(doc(), null, SIZE, 0);
  assert.deepEqual(plain.card, { x: 0, y: 0, width: 640, height: 360 });
  const styled = layout(doc({ styling: true, style: { ...doc().style, padding: 40, backdrop_color: "#112233" } }), null, SIZE, 0);
  assert.equal(styled.width, 640);
  assert.equal(styled.height, 360);
  // The room left is 560 × 280; the picture keeps its 16:9 shape inside it.
  assert.ok(Math.abs(styled.card.height - 280) < 1e-6 && Math.abs(styled.card.width - 280 * (16 / 9)) < 1e-6);
  assert.ok(Math.abs(styled.card.y - 40) < 1e-6);
  assert.deepEqual(styled.backdrop, { kind: "color", color: "#112233" });
  const square = layout(doc({ canvas: { ...doc().canvas, shape: "1:1" } }), null, SIZE, 0);
  assert.equal(square.height, 640);
});

test("a zoom eases in to its scale and out again, kept inside the picture", () => {
  const zooms = [{ start_ms: 1000, end_ms: 3000, x: 0.5, y: 0.5, scale: 2, ease_in_ms: 400, ease_out_ms: 400 }];
  const d = doc({ zoom: { on: true, zooms } });
  const cases = [
    [999, 1],
    [1200, 1.5], // the ease's midpoint: half way to the scale
    [2000, 2],
    [2800, 1.5],
    [3000, 1],
  ];
  for (const [t, scale] of cases) {
    const w = zoomWindow(d, t);
    assert.ok(Math.abs(w.scale - scale) < 1e-9, `scale at ${t}: ${w.scale}`);
    assert.ok(Math.abs(w.width - 1 / scale) < 1e-9);
    assert.ok(Math.abs(w.x - (0.5 - 0.5 / scale)) < 1e-9);
  }
  const corner = zoomWindow(doc({ zoom: { on: true, zooms: [{ ...zooms[0], x: 0.95, y: 0.02 }] } }), 2000);
  assert.deepEqual([corner.x, corner.y], [0.5, 0]);
  assert.equal(zoomWindow(doc({ zoom: { on: false, zooms } }), 2000).scale, 1);
});

test("the pointer lands within 2 px of its telemetry place, through padding and zoom", () => {
  const track = pointerTrack(TELEMETRY);
  const plain = layout(doc(), track, SIZE, 100);
  assert.ok(Math.hypot(plain.pointer.x - 400, plain.pointer.y - 200) < 2);
  // Between two close moves the pointer is on the line between them.
  const half = layout(doc(), track, SIZE, 50);
  assert.ok(Math.hypot(half.pointer.x - 300, half.pointer.y - 150) < 2);
  const zoomed = doc({
    styling: true,
    style: { ...doc().style, padding: 40 },
    zoom: { on: true, zooms: [{ start_ms: 0, end_ms: 5000, x: 0.5, y: 0.5, scale: 2, ease_in_ms: 0, ease_out_ms: 0 }] },
  });
  const L = layout(zoomed, track, SIZE, 500);
  // (0.625, 5/9) of the picture in a window from 0.25 to 0.75 sits at (0.75, 11/18) of the card.
  const want = { x: L.card.x + 0.75 * L.card.width, y: L.card.y + (11 / 18) * L.card.height };
  assert.ok(Math.hypot(L.pointer.x - want.x, L.pointer.y - want.y) < 2);
});

test("the pointer hides after the idle delay when asked, and shows again when it moves", () => {
  const track = pointerTrack(TELEMETRY);
  const d = doc({ cursor: { ...doc().cursor, hide_when_idle: true, idle_delay_ms: 1500 } });
  assert.equal(layout(d, track, SIZE, 1500).pointer.shown, true);
  assert.equal(layout(d, track, SIZE, 1700).pointer.shown, false);
  assert.equal(layout(d, track, SIZE, 3000).pointer.shown, true);
  assert.equal(layout(doc(), track, SIZE, 2500).pointer.shown, true);
  assert.equal(layout(doc({ cursor: { ...doc().cursor, visible: false } }), track, SIZE, 500).pointer, null);
});

test("a mark and a ripple show only between their times", () => {
  const marks = [{ id: "m2", kind: "rectangle", start_ms: 1000, end_ms: 2000, x: 0.1, y: 0.1, width: 0.2, height: 0.2 }];
  const d = doc({ marks, ripples: true });
  const track = pointerTrack(TELEMETRY);
  assert.equal(layout(d, track, SIZE, 999).marks.length, 0);
  const on = layout(d, track, SIZE, 1000);
  assert.equal(on.marks.length, 1);
  const m = on.marks[0];
  assert.ok(Math.abs(m.px - 64) < 1e-9 && Math.abs(m.py - 36) < 1e-9 && Math.abs(m.pwidth - 128) < 1e-9);
  assert.equal(layout(d, track, SIZE, 1999).marks.length, 1);
  assert.equal(layout(d, track, SIZE, 2000).marks.length, 0);
  assert.equal(on.ripples.length, 1);
  assert.equal(layout(d, track, SIZE, 1300).ripples[0].progress, 0.5);
  assert.equal(layout(d, track, SIZE, 1600).ripples.length, 0);
});

test("the watermark sits in its corner", () => {
  const d = doc({ watermark: { ...doc().watermark, on: true, text: "kv", position: "top-left" } });
  const w = layout(d, null, SIZE, 0).watermark;
  assert.deepEqual([w.alignX, w.alignY], ["left", "top"]);
  assert.ok(w.x < 20 && w.y < 20);
  assert.equal(layout(doc(), null, SIZE, 0).watermark, null);
});
