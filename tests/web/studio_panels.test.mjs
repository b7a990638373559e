// The studio panels' fields against the edit model: each control's limits are the ones the model holds a change
// to (its ends accepted, past them refused), values shown in the control's unit and read back, and the items
// laid at the playhead placed where there is room for them.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/edit-model.js";
import * as F from "../../web/assets/panel-fields.js";

const LIGHT = { color: "#ffeedd", x: 30, y: 40, size: 50, stretch: 1.5 };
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
// voice-over and a sound, a mark of every kind, a text, a picture, a colour clip, and two footage clips with
// backdrops, a crop and a focus of their own, one a gradient with a light.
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
  const [first, second] = doc.lanes[0].clips.filter((c) => c.kind === "footage");
  const crop = { x: 0.2, y: 0.1, width: 0.6, height: 0.7 };
  doc = ok(doc, ["edit_recording", { clip_id: first.id, style: { backdrop: "macos_14_sonoma_light" }, canvas: { focus: { x: 0.3, y: 0.6 } }, screen_crop: crop }]);
  doc = ok(doc, ["edit_recording", { clip_id: second.id, style: { gradient: { lights: [LIGHT] } } }]);
  return doc;
}

// Every field the panels show for that document, with what it reads from.
function everyField(doc) {
  const d = doc.media.duration_ms;
  const out = [];
  const statics = [
    ...F.STYLE_FIELDS, ...F.CANVAS_FIELDS, ...F.CURSOR_FIELDS, ...F.RIPPLE_FIELDS, ...F.SOUND_FIELDS, F.PROJECT_SPEED,
    ...F.CAPTION_FIELDS, ...F.WATERMARK_FIELDS, ...F.SCREEN_CROP_FIELDS,
  ];
  for (const field of statics) out.push({ field, of: (x) => x });
  for (const field of F.gradientFields(F.gradientOf(doc.style), F.styleGradient)) out.push({ field, of: (x) => F.gradientOf(x.style) });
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
      const of = (x) => x.lanes.flatMap((l) => l.clips).find((c) => c.id === clip.id);
      for (const field of F.clipFields(clip, d)) out.push({ field, of });
      for (const field of F.gradientFields(F.gradientOf(clip), F.clipGradient(clip))) out.push({ field, of: (x) => F.gradientOf(of(x)) });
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
    const min = typeof field.min === "function" ? field.min(context) : field.min;
    const max = typeof field.max === "function" ? field.max(context) : field.max;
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

// Every value the model takes for a recording, by the tool and the place in its arguments ("[]" for an item of a
// list; "edit_recording:clip" for a clip's own, with clip_id), with its limits in the document's units where it is
// a number. A limit may depend on the item: a time is within the recording ("duration"), a sound's start edge
// goes back no further than its file's start and stays before its end. `null`: the model sets no most; the
// control has its own.
// Set elsewhere, by controls of their own rather than fields: the backdrop swatches, the wallpaper, Own colour
// and Picture… (style.backdrop, backdrop_color, image), the logo, the name, the trim's handles, the shade's sides,
// the zooms' switch and Zoom on Clicks, the files of sounds and pictures, a pen's path (drawn), and the buttons
// that add, split, move and remove.
const GRADIENT = [
  ["gradient.angle", 0, 360], ["gradient.stops[].color"], ["gradient.stops[].position", 0, 100],
  ["gradient.lights[].color"], ["gradient.lights[].x", 0, 100], ["gradient.lights[].y", 0, 100],
  ["gradient.lights[].size", 10, 100], ["gradient.lights[].stretch", 0.5, 2],
];
const CROP = [["screen_crop.x", 0, 0.95], ["screen_crop.y", 0, 0.95], ["screen_crop.width", 0.05, 1], ["screen_crop.height", 0.05, 1]];
const AREA = (i) => ("kind" in i && i.kind === "arrow" ? [-1, 1] : [0, 1]);
const MODEL_FIELDS = [
  ...[
    ["styling"], ["style.dim", 0, 80], ["style.padding", 0, 400], ["style.radius", 0, 64], ["style.shadow"], ["style.frame"],
    ...GRADIENT.map(([p, ...l]) => [`style.${p}`, ...l]),
    ["canvas.shape"], ["canvas.fit"], ["canvas.focus.x", 0, 1], ["canvas.focus.y", 0, 1], ["canvas.black_edges"],
    ["canvas.border"], ["canvas.shadow_color"], ["canvas.shadow_opacity", 0, 1], ["canvas.shadow_blur", 0, 200],
    ["canvas.shadow_distance", 0, 160], ["canvas.shadow_angle", 0, 360],
    ["watermark.on"], ["watermark.text"], ["watermark.font"], ["watermark.color"], ["watermark.size", 8, 72],
    ["watermark.opacity", 5, 100], ["watermark.position"], ["watermark.x", 0, 1], ["watermark.y", 0, 1],
    ["watermark.logo_size", 0.02, 0.6],
    ["cursor.visible"], ["cursor.style"], ["cursor.size", 0.015, 0.2], ["cursor.hide_when_idle"],
    ["cursor.idle_delay_ms", 500, 5000], ["cursor.color"], ["cursor.opacity", 0.1, 1], ["cursor.shadow"], ["cursor.highlight"],
    ["cursor.highlight_color"], ["cursor.highlight_size", 0.015, 0.2], ["cursor.highlight_style"],
    ["ripples"], ["ripple_style.color"], ["ripple_style.size", 0.02, 0.16], ["ripple_style.duration_ms", 200, 2000],
    ...CROP,
  ].map(([p, ...l]) => [`edit_recording.${p}`, ...l]),
  ...[
    ["style.backdrop"], ["style.backdrop_color"], ["style.dim", 0, 80], ...GRADIENT.map(([p, ...l]) => [`style.${p}`, ...l]),
    ["canvas.focus.x", 0, 1], ["canvas.focus.y", 0, 1], ["screen_crop"], ...CROP,
  ].map(([p, ...l]) => [`edit_recording:clip.${p}`, ...l]),
  ...[
    ["project_speed"], ["recording_volume", 0, 3], ["recording_muted"], ["voice_level"],
    ["clips[].speed"], ["clips[].volume", 0, 3], ["clips[].muted"], ["clips[].fade_in_ms", 0, 3000],
    ["clips[].fade_out_ms", 0, 3000], ["clips[].transition_in"], ["clips[].transition_out"], ["clips[].name"],
    ["clips[].backdrop"], ["clips[].color"], ["clips[].dim", 0, 80], ...GRADIENT.map(([p, ...l]) => [`clips[].${p}`, ...l]),
    ["zooms[].start_ms", 0, "duration"], ["zooms[].end_ms", 0, "duration"], ["zooms[].x", 0, 1], ["zooms[].y", 0, 1],
    ["zooms[].scale", 1.1, 4], ["zooms[].ease_in_ms", 0, null], ["zooms[].ease_out_ms", 0, null],
    ["shades[].start_ms", 0, "duration"], ["shades[].end_ms", 0, "duration"], ["shades[].color"],
    ["shades[].strength", 0, 100], ["shades[].reach", 5, 100],
    ["sounds[].start_ms", 0, "duration"], ["sounds[].trim_start_ms", (i) => i.start_ms - i.source_ms, (i) => i.end_ms - 1],
    ["sounds[].end_ms", 0, "duration"], ["sounds[].volume", 0, 1], ["sounds[].muted"], ["sounds[].fade_in_ms", 0, 10000],
    ["sounds[].fade_out_ms", 0, 10000], ["sounds[].sync_ms", -500, 500],
  ].map(([p, ...l]) => [`edit_timeline.${p}`, ...l]),
  ...[
    ["start_ms", 0, "duration"], ["end_ms", 0, "duration"], ["x", 0, 1], ["y", 0, 1],
    ["width", (i) => AREA(i)[0], (i) => AREA(i)[1]], ["height", (i) => AREA(i)[0], (i) => AREA(i)[1]], ["color"],
    ["thickness", 0.001, 0.05], ["number", 1, 99], ["zoom", 1, 10], ["text"], ["font_size", 8, 200], ["background"],
    ["screen_fixed"], ["arrow.variant"], ["arrow.bend", -0.45, 0.45], ["arrow.rotation", -360, 360], ["blur.mode"],
    ["blur.shape"], ["blur.strength", 0.005, 0.2], ["style.fill"], ["style.fill_opacity", 0, 1], ["style.padding", 0, 4],
    ["style.radius", 0, 4], ["style.border_color"], ["style.border_width", 0, (i) => ("text" in i ? 0.2 : 0.03)],
    ["style.border_style"], ["style.shadow_color"], ["style.shadow_blur", 0, 4], ["style.shadow_offset_x", -4, 4],
    ["style.shadow_offset_y", -4, 4], ["style.shadow_opacity", 0, 1], ["style.opacity", 0, 1], ["style.rotation", -360, 360],
    ["style.font"], ["style.font_weight", 100, 900], ["style.italic"], ["style.align"], ["style.line_height", 0.8, 3],
    ["style.letter_spacing", -0.2, 1], ["style.stroke_color"], ["style.stroke_width", 0, 0.5], ["motion.in"], ["motion.out"],
    ["motion.in_ms", 0, 5000], ["motion.out_ms", 0, 5000],
  ].map(([p, ...l]) => [`annotate_recording.change[].${p}`, ...l]),
  ...["on", "size", "position", "look", "lines", "highlight", "highlight_color", "text_color"].map((p) => [`transcribe_recording.captions.${p}`]),
];

function leaves(value, path, out) {
  if (Array.isArray(value)) value.forEach((v, i) => leaves(v, `${path}[${i}]`, out));
  else if (value !== null && typeof value === "object") for (const [k, v] of Object.entries(value)) leaves(v, path ? `${path}.${k}` : k, out);
  else out.set(path, value);
  return out;
}

// The model fields a control sets: the leaves of its call that hold each of two values written.
function fieldsSet(field, context) {
  const limit = (l) => (typeof l === "function" ? l(context) : l);
  const pairs =
    field.type === "number" ? [[limit(field.min), Math.min(limit(field.max), limit(field.min) + 1e6)]]
      : field.type === "switch" ? [[true, false]]
        : field.type === "color" ? [["#abcdef", "#123456"]]
          : field.type === "text" ? [["Ab", "Cd"]]
            : field.options.flatMap(([a], i) => field.options.slice(i + 1).map(([b]) => [a, b]));
  const calls = pairs
    .map(([a, b]) => [a, b, field.write(a, context), field.write(b, context)])
    .filter(([, , one, two]) => one && two)
    .map(([a, b, [tool, args], [, other]]) => ({
      a, b, x: leaves(args, "", new Map()), y: leaves(other, "", new Map()),
      scope: Object.hasOwn(args, "clip_id") ? `${tool}:clip` : tool,
    }));
  const named = (scope, path) => `${scope}.${path.replace(/\[\d+\]/g, "[]")}`;
  for (const { a, b, x, y, scope } of calls) {
    const paths = [...x.keys()].filter((p) => x.get(p) === a && y.get(p) === b);
    if (paths.length) return paths.map((p) => named(scope, p));
  }
  // A switch between a whole and none (a clip's own crop): the part of the arguments the two calls differ in.
  for (const { x, y, scope } of calls) {
    const differ = [...new Set([...x.keys(), ...y.keys()])].filter((p) => x.get(p) !== y.get(p)).map((p) => p.split("."));
    let common = differ[0] ?? [];
    for (const p of differ) common = common.slice(0, [...common, null].findIndex((part, i) => part !== p[i]));
    if (common.length) return [named(scope, common.join("."))];
  }
  return [];
}

test("every value the model takes has a control, and each number control's limits are the model's", () => {
  // Beside rich(): a gradient with a light as the style and as the colour clip's fill.
  let doc = ok(rich(), ["edit_recording", { style: { gradient: { lights: [LIGHT] } } }]);
  const colour = doc.lanes[0].clips.find((c) => c.kind === "color");
  doc = ok(doc, ["edit_timeline", { clips: [{ id: colour.id, gradient: { lights: [LIGHT] } }] }]);
  const table = new Map(MODEL_FIELDS.map(([path, ...limits]) => [path, limits]));
  assert.equal(table.size, MODEL_FIELDS.length, "a field is named twice");
  const covered = new Set();
  for (const { field, of } of everyField(doc)) {
    const context = of(doc);
    const paths = fieldsSet(field, context);
    assert.ok(paths.length > 0, `${field.key} sets nothing the model takes`);
    for (const path of paths) {
      assert.ok(table.has(path), `${field.key} sets ${path}, which is not in the table`);
      covered.add(path);
      if (field.type !== "number") continue;
      const [min, max] = table.get(path).map((l) => (typeof l === "function" ? l(context) : l === "duration" ? MEDIA.duration_ms : l));
      const limit = (l) => (typeof l === "function" ? l(context) : l);
      assert.equal(limit(field.min), min, `${path} (${field.key}): its control's least`);
      if (max !== null) assert.equal(limit(field.max), max, `${path} (${field.key}): its control's most`);
      else assert.ok(Number.isFinite(limit(field.max)), `${path} (${field.key}): its control has no most`);
    }
  }
  const missing = [...table.keys()].filter((p) => !covered.has(p));
  assert.deepEqual(missing, [], "values the model takes with no control");
});
