// The studio panels' fields against the edit model: each control's limits are the ones the model holds a change
// to (its ends accepted, past them refused), values shown in the control's unit and read back, and the items
// laid at the playhead placed where there is room for them.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/edit-model.js";
import * as F from "../../web/assets/panel-fields.js";

const MEDIA = { duration_ms: 10000, width: 1920, height: 1080, telemetry: true, audio: true };
const CLICKS = [
  { t_ms: 1000, x: 0.2, y: 0.3, hint: false },
  { t_ms: 7000, x: 0.9, y: 0.9, hint: false },
];

function apply(doc, call, ctx) {
  const [tool, args] = call;
  return model.apply(doc, tool, args, ctx);
}

function ok(doc, call, ctx) {
  const out = apply(doc, call, ctx);
  assert.ok(out.doc, `${JSON.stringify(call)} was refused: ${out.refusal}`);
  return out.doc;
}

// A recording with something of every kind on it: a wallpaper, a glowing pointer, a logo, zooms, a shade, a
// voice-over and a sound, a mark of every kind, a text, a picture and a colour clip.
function rich() {
  let doc = model.firstOpen(model.emptyDoc(), MEDIA, CLICKS);
  doc = ok(doc, ["edit_recording", { style: { backdrop: "macos_14_sonoma_light" }, cursor: { highlight: true, hide_when_idle: true } }]);
  doc = ok(doc, ["edit_recording", { watermark: { logo: { file: "/home/a/logo.png" } }, screen_crop: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 } }]);
  doc = ok(doc, ["edit_recording", { shades: [{ start_ms: 4000, end_ms: 5000 }] }]);
  doc = ok(doc, ["edit_recording", { sound: { file: "/home/a/song.mp3", start_ms: 1000 } }], { soundDurationMs: 4000 });
  doc.sounds.push({ ...doc.sounds[0], id: "s90", voice_over: true, sync_ms: 0, start_ms: 6000, end_ms: 9000 });
  const kinds = F.MARK_KINDS.map(([kind]) => kind).filter((k) => k !== "picture");
  for (const kind of kinds) doc = ok(doc, F.annotationAt(doc, kind, 2000));
  doc = ok(doc, F.annotationAt(doc, "picture", 2000, "/home/a/p.png"));
  doc = ok(doc, ["edit_timeline", { color_clips: [{ lane_id: "L1", at_ms: 3000, color: "#102030" }] }]);
  doc = ok(doc, ["transcribe_recording", { captions: { highlight: "box" } }]);
  return doc;
}

// Every field the panels show for that document, with what it reads from.
function everyField(doc) {
  const d = doc.media.duration_ms;
  const out = [];
  const statics = [
    ...F.STYLE_FIELDS, ...F.CANVAS_FIELDS, ...F.CURSOR_FIELDS, ...F.RIPPLE_FIELDS, ...F.SOUND_FIELDS, F.PROJECT_SPEED,
    ...F.CAPTION_FIELDS, ...F.WATERMARK_FIELDS,
  ];
  for (const field of statics) out.push({ field, of: (x) => x });
  doc.zoom.zooms.forEach((z, i) => {
    for (const field of F.zoomFields(`z${i + 1}`, d)) out.push({ field, of: (x) => x.zoom.zooms[i] });
  });
  for (const s of doc.shades) for (const field of F.shadeFields(s.id, d)) out.push({ field, of: (x) => x.shades.find((y) => y.id === s.id) });
  for (const s of doc.sounds) {
    for (const field of F.soundFields(s.id, d, s.voice_over === true)) out.push({ field, of: (x) => x.sounds.find((y) => y.id === s.id) });
  }
  const find = (x, id) => [...x.marks, ...x.texts, ...x.pictures].find((y) => y.id === id);
  for (const [list, kindOf] of [[doc.marks, (m) => m.kind], [doc.texts, () => "text"], [doc.pictures, () => "picture"]]) {
    for (const item of list) {
      const { main, more } = F.annotationFields(item, kindOf(item), d);
      for (const field of [...main, ...more]) out.push({ field, of: (x) => find(x, item.id) });
    }
  }
  for (const lane of doc.lanes) {
    for (const clip of lane.clips) {
      for (const field of F.clipFields(clip, d)) out.push({ field, of: (x) => x.lanes.flatMap((l) => l.clips).find((c) => c.id === clip.id) });
    }
  }
  return out;
}

const TIME_KEYS = new Set(["start_ms", "end_ms"]);
// Limits of the panels' own where the model sets none: an easing of more than 5 s is no use.
const OWN_MAX = new Set(["ease_in_ms", "ease_out_ms"]);

test("every number control's ends are accepted by the model and a value past them is refused", () => {
  const doc = rich();
  let checked = 0;
  for (const { field, of } of everyField(doc)) {
    if (field.type !== "number") continue;
    const context = of(doc);
    if (field.enabled && field.enabled(context) === false) continue;
    const name = `${field.key} of ${JSON.stringify(context).slice(0, 60)}`;
    const min = typeof field.min === "function" ? field.min() : field.min;
    const max = typeof field.max === "function" ? field.max() : field.max;
    const step = (field.step ?? 1) / (field.scale ?? 1);
    if (!TIME_KEYS.has(field.key)) {
      for (const end of [min, max]) {
        const out = apply(doc, field.write(end, context));
        assert.ok(out.doc || out.refusal === model.S.nothing, `${name} = ${end} was refused: ${out.refusal}`);
      }
      const below = apply(doc, field.write(min - Math.max(step, 1e-3), context));
      assert.ok(below.refusal !== undefined, `${name} took ${min - step}, below its control's least`);
    }
    if (!OWN_MAX.has(field.key)) {
      // Past the most, refused, or (a shade's edge dragged) stopped there.
      const above = apply(doc, field.write(max + Math.max(step, 1e-3) + (TIME_KEYS.has(field.key) ? 1000 : 0), context));
      assert.ok(above.refusal !== undefined || field.read(of(above.doc)) <= max, `${name} took more than its control's most`);
    }
    checked += 1;
  }
  assert.ok(checked > 60, `only ${checked} number fields were checked`);
});

test("choices, switches and colours are each a change the model takes", () => {
  const doc = rich();
  for (const { field, of } of everyField(doc)) {
    const context = of(doc);
    if (field.enabled && field.enabled(context) === false) continue;
    const values =
      field.type === "choice" ? field.options.map(([v]) => v)
        : field.type === "switch" ? [true, false]
          : field.type === "color" ? ["#123456"]
            : [];
    for (const value of values) {
      const call = field.write(value, context);
      if (call === null) continue;
      const out = apply(doc, call);
      assert.ok(out.doc || out.refusal === model.S.nothing, `${field.key} = ${value} was refused: ${out.refusal}`);
    }
  }
});

test("a value is shown in its control's unit and read back within its limits", () => {
  const size = F.CURSOR_FIELDS.find((f) => f.key === "cursor.size");
  const ripple = F.RIPPLE_FIELDS.find((f) => f.key === "ripple.duration_ms");
  const [starts] = F.zoomFields("z1", 10000);
  const padding = F.STYLE_FIELDS.find((f) => f.key === "style.padding");
  const cases = [
    [size, 0.04, "4", "4.5", 0.045],
    [size, 0.2, "20", "50", 0.2],
    [size, 0.015, "1.5", "0", 0.015],
    [ripple, 600, "0.6", "0.65", 650],
    [starts, 1234, "1.2", "12", 10000],
    [starts, 0, "0", "1.25", 1250],
    [padding, 64, "64", "63.6", 64],
    [padding, 0, "0", "-5", 0],
  ];
  for (const [field, stored, shown, typed, kept] of cases) {
    assert.equal(F.toControl(field, stored), shown, `${field.key} ${stored}`);
    assert.equal(F.fromControl(field, typed), kept, `${field.key} typed ${typed}`);
  }
  for (const typed of ["", "abc", "NaN"]) assert.equal(F.fromControl(size, typed), null);
  assert.deepEqual(F.controlRange(size), { min: 1.5, max: 20, step: 0.5 });
  assert.equal(F.formatTime(61250), "1:01.3");
});

test("a zoom or shade at the playhead takes the room there, and none is laid where there is none", () => {
  const doc = model.firstOpen(model.emptyDoc(), MEDIA, CLICKS);
  // The clicks' zooms: 400-2900 and 6400-8900.
  assert.equal(F.zoomAt(doc, 1000), null, "inside a zoom");
  assert.equal(F.zoomAt(doc, 6100), null, "300 ms before the next");
  const eased = ok(doc, ["edit_timeline", { zooms: [{ id: "z2", ease_in_ms: 900 }] }]);
  const laid = ok(eased, F.zoomAt(eased, 5000));
  assert.deepEqual(laid.zoom.zooms.map((z) => [z.start_ms, z.end_ms]), [[400, 2900], [5000, 6400], [6400, 8900]]);
  assert.equal(laid.zoom.zooms[2].ease_in_ms, 900, "a zoom already there lost its easing");
  const full = ok(doc, F.zoomAt(doc, 3000));
  assert.deepEqual(full.zoom.zooms[1], { start_ms: 3000, end_ms: 5000, x: 0.5, y: 0.5, scale: 2.2, ease_in_ms: 400, ease_out_ms: 400 });
  // Switched off and on again, the zooms are the same.
  const off = ok(doc, ["edit_recording", { zoom: "off" }]);
  assert.deepEqual(ok(off, F.zoomsOn(off)).zoom, doc.zoom);

  const shaded = ok(doc, F.shadeAt(doc, 9000));
  assert.deepEqual(shaded.shades.map((s) => [s.start_ms, s.end_ms, s.strength]), [[9000, 10000, 92]]);
  assert.equal(F.shadeAt(shaded, 9600), null);
  assert.equal(F.shadeAt(shaded, 8600), null, "400 ms of room");
  assert.equal(ok(shaded, F.shadeAt(shaded, 0)).shades.length, 2);
});

test("a mark laid at the very end starts early enough to last, and the automatic zooms are told apart", () => {
  const doc = model.firstOpen(model.emptyDoc(), MEDIA, CLICKS);
  const late = ok(doc, F.annotationAt(doc, "box", 9990));
  assert.deepEqual([late.marks[0].start_ms, late.marks[0].end_ms], [7000, 10000]);
  const made = model.autoZooms(CLICKS, 10000);
  assert.deepEqual(F.automaticZooms(doc, made), [true, true]);
  const moved = ok(doc, ["edit_timeline", { zooms: [{ id: "z1", x: 0.7 }] }]);
  assert.deepEqual(F.automaticZooms(moved, made), [false, true]);
});
