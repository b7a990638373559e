// The compositor's pure half: where the picture, the zoom window, the pointer and the marks land, and what is
// visible at a time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { emptyDoc } from "../../web/assets/edit-model.js";
import {
  backdropBoxes,
  blackEdges,
  captionAt,
  captionsOf,
  ease,
  layout,
  motionAt,
  pointerTrack,
  rippleAt,
  shadeAlpha,
  shadeAt,
  strokeAt,
  timelineAt,
  zoomWindow,
} from "../../web/assets/compositor.js";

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

const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;

// The backdrop is drawn only where the card leaves it to be seen: every pixel the rounded outer box does not
// cover wholly lies in one of its boxes (the card covers the rest opaquely), for a plain card, round corners, a
// frame, a zoomed picture and a picture pushed against the edge.
test("the backdrop's boxes reach every pixel the card does not wholly cover", () => {
  const styled = (style, canvas = {}) =>
    doc({ styling: true, style: { ...doc().style, shadow: "none", ...style }, canvas: { ...doc().canvas, ...canvas } });
  const cases = [
    styled({ padding: 40, radius: 0 }),
    styled({ padding: 40, radius: 24 }),
    styled({ padding: 33, radius: 7.5, frame: "mac-dark" }),
    styled({ padding: 0, radius: 12 }, { shape: "1:1" }),
    { ...styled({ padding: 50, radius: 30 }), zoom: { on: true, zooms: [{ start_ms: 0, end_ms: 1000, x: 0.5, y: 0.5, scale: 2 }] } },
  ];
  for (const d of cases) {
    const L = layout(d, null, SIZE, 500);
    const boxes = backdropBoxes(L, true);
    const inBox = (x, y) => boxes.some((b) => x >= b.x && x + 1 <= b.x + b.width && y >= b.y && y + 1 <= b.y + b.height);
    const o = L.outer;
    const r = Math.min(L.radius, o.width / 2, o.height / 2);
    const hx = o.width / 2, hy = o.height / 2;
    let uncovered = 0;
    for (let y = 0; y < L.height; y++) {
      for (let x = 0; x < L.width; x++) {
        // The card's own distance field at the pixel's centre: opaque only where it is 0.5 inside the edge.
        const qx = Math.abs(x + 0.5 - o.x - hx) - hx + r, qy = Math.abs(y + 0.5 - o.y - hy) - hy + r;
        const dist = Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
        if (dist > -0.5 && !inBox(x, y)) uncovered++;
      }
    }
    assert.equal(uncovered, 0, JSON.stringify({ outer: o, radius: L.radius, boxes }));
    assert.ok(boxes.reduce((a, b) => a + b.width * b.height, 0) < L.width * L.height || L.outer.width >= L.width);
  }
  // No card over it (a colour clip, say): the whole drawing.
  assert.deepEqual(backdropBoxes(layout(styled({ padding: 40 }), null, SIZE, 0), false), [{ x: 0, y: 0, width: 640, height: 360 }]);
});

test("a window frame, a device bezel and fill place the picture inside the padding", () => {
  const styled = (style, canvas = {}) =>
    doc({ styling: true, style: { ...doc().style, padding: 40, shadow: "none", ...style }, canvas: { ...doc().canvas, ...canvas } });
  // The bar takes 0.075 of the room's shorter side (280) above the picture; the whole keeps inside the room.
  const mac = layout(styled({ frame: "mac-dark" }), null, SIZE, 0);
  assert.ok(near(mac.card.y - mac.outer.y, 21) && near(mac.outer.height, 280) && near(mac.outer.y, 40));
  assert.ok(near(mac.card.width / mac.card.height, 16 / 9));
  const phone = layout(styled({ frame: "phone" }), null, SIZE, 0);
  assert.ok(phone.card.x - phone.outer.x > 10 && phone.radius > 20);
  // Fill covers the room and keeps the part around the focus: a 1:1 canvas of a 16:9 picture, focus far right.
  const fill = layout(styled({ padding: 0 }, { shape: "1:1", fit: "fill", focus: { x: 0.95, y: 0.5 } }), null, SIZE, 0);
  assert.deepEqual(fill.card, { x: 0, y: 0, width: 640, height: 640 });
  assert.ok(near(fill.shown.width, 9 / 16) && near(fill.shown.x, 1 - 9 / 16) && near(fill.shown.height, 1));
  // The project's crop sizes the canvas; the pointer's place follows it.
  const cropped = layout(doc({ screen_crop: { x: 0.5, y: 0, width: 0.5, height: 1 } }), pointerTrack(TELEMETRY), SIZE, 100);
  assert.deepEqual([cropped.width, cropped.height], [320, 360]);
  assert.ok(Math.hypot(cropped.pointer.x - 80, cropped.pointer.y - 200) < 2);
});

test("what shows at a time: easing, ripples, motions, shades, strokes, clips and captions", () => {
  const cases = [
    ["ease at its ends and middle", () => [ease(0), ease(0.25), ease(0.5), ease(1)], [0, 0.0625, 0.5, 1]],
    ["a ripple at half its duration", () => { const r = rippleAt(300, 600); return [r.progress, r.scale, r.alpha]; }, [0.5, 0.875, 0.5]],
    ["no ripple before its click or after its time", () => [rippleAt(-1, 600), rippleAt(600, 600)], [null, null]],
    ["a motion half way in", () => { const m = motionAt(ITEM, 1200); return [m.phase, m.opacity]; }, ["in", 0.5]],
    ["a motion between in and out", () => { const m = motionAt(ITEM, 2000); return [m.phase, m.opacity, m.dy]; }, ["shown", 1, 0]],
    ["a motion half way out", () => { const m = motionAt(ITEM, 2800); return [m.phase, m.opacity, m.dy]; }, ["out", 0.5, 0.075]],
    ["an item only between its times", () => [motionAt(ITEM, 999), motionAt(ITEM, 3000)], [null, null]],
    ["typing and drawing half way", () => [motionAt({ ...ITEM, motion: { in: "type" } }, 1200).chars, motionAt({ ...ITEM, motion: { in: "draw" } }, 1200).draw], [0.5, 0.5]],
    ["a shade at its edge, half its reach, its reach", () => [0, 0.25, 0.5].map((x) => shadeAlpha(SHADE, x, 0.5)), [0.5, 0.25, 0]],
    ["two sides of a shade add as layers", () => [shadeAlpha({ ...SHADE, sides: ["left", "top"] }, 0, 0)], [0.75]],
    ["a shade fades in and out", () => [shadeAt(SHADED, 1200).amount, shadeAt(SHADED, 2000).amount, shadeAt(SHADED, 3000)], [0.5, 1, null]],
    ["a stroke is drawn over its time and stays until the next click", () => {
      const s = pointerTrack(INKED).strokes[0];
      return [strokeAt(s, 499), strokeAt(s, 750).points.length, strokeAt(s, 1500).points.length, strokeAt(s, 2000)];
    }, [null, 2, 4, null]],
    ["a clip at twice the speed", () => { const a = timelineAt(TIMELINE, 500); return [a.source_ms, a.clip.id, a.transition]; }, [2000, "c1", null]],
    ["a colour clip's fade in", () => { const a = timelineAt(TIMELINE, 1250); return [a.clip.kind, a.source_ms, a.transition.kind, a.transition.progress]; }, ["color", null, "fade", 0.5]],
    ["a caption lights the word being said", () => {
      const c = captionAt(CAPTIONED, CAPTIONS, { width: 640, height: 360 }, 1600);
      return [c.lines.map((l) => l.map((w) => (w.lit ? w.text.toUpperCase() : w.text)).join(" ")).join("|"), c.anchor];
    }, ["one TWO three", "bottom"]],
    ["one line at a time: the line of the word being said", () => {
      const words = Array.from({ length: 10 }, (_, i) => ({ start_ms: i * 100, end_ms: (i + 1) * 100, text: `wordnumbr${i}` }));
      const segments = [{ start_ms: 0, end_ms: 1000, text: words.map((w) => w.text).join(" "), words }];
      const one = doc({ captions: { ...doc().captions, on: true, lines: 1, position: "top" } });
      const c = captionAt(one, segments, { width: 640, height: 360 }, 550);
      return [c.lines.length, c.lines[0].map((w) => w.text).join(" "), c.lines[0][1].lit, c.anchor];
    }, [1, "wordnumbr4 wordnumbr5 wordnumbr6 wordnumbr7", true, "top"]],
    ["two cues back to back stay two captions, each whole", () => {
      const cue = (caption, from, text) => text.split(" ").map((w, i) => ({ startMs: from + i * 500, endMs: from + (i + 1) * 500, text: w, caption }));
      const segments = captionsOf([...cue(0, 0, "first cue here"), ...cue(1, 1500, "second cue")]);
      return [segments.length, segments[0].text, segments[1].text];
    }, [2, "first cue here", "second cue"]],
    ["no caption when they are off or between segments", () => [captionAt(doc(), CAPTIONS, SIZE, 1600), captionAt(CAPTIONED, CAPTIONS, SIZE, 2500)], [null, null]],
  ];
  for (const [what, got, want] of cases) {
    const value = got();
    assert.equal(value.length, want.length, what);
    value.forEach((v, i) => {
      if (typeof want[i] === "number") assert.ok(near(v, want[i]), `${what}: ${JSON.stringify(value)}`);
      else assert.deepEqual(v, want[i], what);
    });
  }
});

const ITEM = { id: "t1", start_ms: 1000, end_ms: 3000, motion: { in: "fade", out: "slide-up", in_ms: 400, out_ms: 400 } };
const SHADE = { sides: ["left"], color: "#000000", strength: 50, reach: 50 };
const SHADED = doc({ shades: [{ id: "h1", start_ms: 1000, end_ms: 3000, ...SHADE }] });
const INKED = JSON.stringify({
  keyboardCaptured: false,
  events: [{ kind: "move", t: 0, x: 0, y: 0 }, { kind: "click", t: 500, x: 10, y: 10, ink: true }, { kind: "click", t: 2000, x: 10, y: 10 }],
  viewports: [{ t: 0, devicePixelRatio: 1, innerWidth: 100, innerHeight: 100 }],
  marks: [{ color: "#ff0000", endMs: 1000, points: [[10, 10], [20, 20], [30, 30], [40, 40]], startMs: 500, thickness: 0.01, tool: "pen" }],
});
const TIMELINE = doc({
  lanes: [
    {
      id: "L1",
      name: "Video 1",
      clips: [
        { id: "c1", kind: "footage", start_ms: 0, end_ms: 2000, source_ms: 1000, speed: 2 },
        { id: "c2", kind: "color", start_ms: 2000, end_ms: 5000, backdrop: "custom", color: "#123456", transition_in: "fade" },
      ],
    },
  ],
});
const CAPTIONED = doc({ captions: { ...doc().captions, on: true, highlight: "word" } });
const CAPTIONS = [{ start_ms: 1000, end_ms: 2000, text: "one two three" }];

test("the watermark is centred on its place, and the shade and ripples land in the frame", () => {
  const d = doc({ watermark: { ...doc().watermark, on: true, text: "kv", position: "bottom-right" } });
  const w = layout(d, null, SIZE, 0).watermark;
  assert.ok(near(w.x, 0.88 * 640) && near(w.y, 0.92 * 360));
  const placed = layout(doc({ watermark: { ...doc().watermark, on: true, text: "kv", position: undefined, x: 0.1, y: 0.2 } }), null, SIZE, 0).watermark;
  assert.ok(near(placed.x, 64) && near(placed.y, 72));
  assert.equal(layout(doc(), null, SIZE, 0).watermark, null);
  assert.equal(layout(SHADED, null, SIZE, 2000).shade.amount, 1);
  const rippled = layout(doc({ ripples: true }), pointerTrack(TELEMETRY), SIZE, 1300).ripples[0];
  // 0.06 of the shorter side (360) at 0.875 of its growth, at the click's place.
  assert.ok(near(rippled.radius, 0.06 * 360 * 0.875) && Math.hypot(rippled.x - 400, rippled.y - 200) < 2);
});

test("black bars around the recording are found and trimmed when asked", () => {
  // 20 x 10 pixels: black rows 0-1 and 8-9, black columns 0-3; one dark grey pixel in the bar stays black.
  const frame = (lit) => {
    const rgba = new Uint8Array(20 * 10 * 4);
    for (let y = 0; y < 10; y++)
      for (let x = 0; x < 20; x++) {
        const i = (y * 20 + x) * 4;
        const inside = lit && y >= 2 && y < 8 && x >= 4;
        rgba.set(inside ? [200, 40, 40, 255] : [10, 10, 10, 255], i);
      }
    return rgba;
  };
  assert.deepEqual(blackEdges(frame(true), 20, 10), { x: 0.2, y: 0.2, width: 0.8, height: 0.6 });
  assert.equal(blackEdges(frame(false), 20, 10), null);
  const edges = { x: 0.25, y: 0, width: 0.5, height: 1 };
  const trimmed = doc({ canvas: { ...doc().canvas, black_edges: true }, screen_crop: { x: 0.5, y: 0, width: 0.5, height: 1 } });
  const L = layout(trimmed, null, SIZE, 0, { edges });
  // The crop is of the picture inside the bars: its right half, a quarter of the recording.
  assert.deepEqual([L.width, L.height], [160, 360]);
  assert.ok(near(L.shown.x, 0.5) && near(L.shown.width, 0.25));
  assert.equal(layout(doc(), null, SIZE, 0, { edges }).width, 640);
});
