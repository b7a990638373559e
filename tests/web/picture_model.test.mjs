// The screenshot editor's document and look: refusals by their exact sentences with nothing changed, steps
// numbered and renumbered, align and distribute by their coordinates, crop shapes, the canvas's size, arrange
// across the screenshot, and undo and redo restoring the describe answer byte for byte.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/picture-model.js";

const S = model.S;

function fresh(width = 1600, height = 1000) {
  return { doc: model.emptyDoc(width, height), look: model.defaultLook() };
}

function ok(state, tool, args, ctx) {
  const out = model.apply(state, tool, args, ctx);
  assert.ok(out.state, `${tool} ${JSON.stringify(args)} was refused: ${out.refusal}`);
  return out;
}

const info = { id: "Shot.png", name: "Shot", open: true, subject: false };
const describe = (state) => JSON.stringify(model.describe(state, info));

test("refusals answer their sentence and change nothing", () => {
  const base = ok(fresh(), "annotate_screenshot", { add: [{ kind: "box", x: 0.1, y: 0.1 }, { kind: "text", text: "Hi" }] }).state;
  const cases = [
    ["annotate_screenshot", {}, S.annotateOne],
    ["annotate_screenshot", { add: [] }, S.annotateOne],
    ["annotate_screenshot", { add: Array(51).fill({ kind: "box" }) }, S.annotateCount],
    ["annotate_screenshot", { add: [{ kind: "star" }] }, S.kind],
    ["annotate_screenshot", { add: [{ kind: "box", x: 1.6 }] }, S.place],
    ["annotate_screenshot", { add: [{ kind: "box", color: "red" }] }, S.color],
    ["annotate_screenshot", { add: [{ kind: "text", text: "a", runs: [{ text: "b" }] }] }, S.words],
    ["annotate_screenshot", { add: [{ kind: "text", text: "a", font_size: 5 }] }, S.textNumbers],
    ["annotate_screenshot", { add: [{ kind: "text", text: "a", preset: "neon" }] }, S.preset],
    ["annotate_screenshot", { add: [{ kind: "text", text: "a", preset: "outline", stroke_width: 0 }] }, S.outline],
    ["annotate_screenshot", { add: [{ kind: "text", text: "a", shadow: "fuzzy" }] }, S.textShadow],
    ["annotate_screenshot", { add: [{ kind: "blur", placement: "behind" }] }, S.placement],
    ["annotate_screenshot", { add: [{ kind: "box", placement: "behind_subject" }] }, S.noSubject],
    ["annotate_screenshot", { change: [{ id: "m9", x: 0.2 }] }, S.noMarkOrText],
    ["annotate_screenshot", { remove: ["t9"] }, S.noMarkOrText],
    ["annotate_screenshot", { arrange: [{ id: "m1", to: "top" }] }, S.arrange],
    ["annotate_screenshot", { align: { ids: ["m1", "m1"], edge: "left" } }, S.align],
    ["annotate_screenshot", { distribute: { ids: ["m1", "t2"], axis: "horizontal" } }, S.distribute],
    ["annotate_screenshot", { add: [{ kind: "picture", picture: { file: "/home/a/b.txt" } }] }, S.picture],
    ["edit_screenshot", {}, S.nameOne],
    ["edit_screenshot", { backdrop: { fill: "no_such" } }, S.fill],
    ["edit_screenshot", { backdrop: { fill: "color_white", color: "#ffffff" } }, S.backdropOne],
    ["edit_screenshot", { backdrop: { grain: 41 } }, S.backdropNumbers],
    ["edit_screenshot", { backdrop: { texture: "waves" } }, S.texture],
    ["edit_screenshot", { backdrop: { shade: { sides: ["up"] } } }, S.shadeSides],
    ["edit_screenshot", { backdrop: { shade: { sides: ["left", "left"] } } }, S.shadeSides],
    ["edit_screenshot", { backdrop: { shade: { reach: 2 } } }, S.shadeStrength],
    ["edit_screenshot", { layout: { padding: 321 } }, S.layoutNumbers],
    ["edit_screenshot", { layout: { shape: "2:1" } }, S.layoutShape],
    ["edit_screenshot", { layout: { edge: "glow" } }, S.edge],
    ["edit_screenshot", { mockup: { frame: "linux" } }, S.frame],
    ["edit_screenshot", { mockup: { shadow_blur: 201 } }, S.mockupShadow],
    ["edit_screenshot", { mockup: { glass: "yes" } }, S.switches],
    ["edit_screenshot", { crop: { x: 0, y: 0, width: 1601, height: 10 } }, S.crop],
    ["edit_screenshot", { crop_shape: "2:1" }, S.cropShape],
    ["edit_screenshot", { placement: {} }, S.placementMove],
    ["edit_screenshot", { subject_outline: { width: 61 } }, S.subjectOutline],
    ["edit_screenshot", { watermark: { position: "top-left", x: 0.5, y: 0.5 } }, S.wmPlace],
    ["edit_screenshot", { watermark: { on: "yes" } }, S.switches],
    ["edit_screenshot", { watermark: { opacity: 50, shape: "round" } }, S.unknownChange],
    ["decorate_screenshot", {}, S.decorateOne],
    ["decorate_screenshot", { add: [{ type: "moon" }] }, S.shapeType],
    ["decorate_screenshot", { add: [{ type: "circle", size: 4 }] }, S.shapeNumbers],
    ["decorate_screenshot", { add: [{ type: "circle", fill: { type: "conic", stops: [] } }] }, S.shapeFill],
    ["decorate_screenshot", { layer: [{ id: "s1", move: "up" }] }, S.shapeLayer],
    ["decorate_screenshot", { remove: ["s7"] }, S.noShape],
  ];
  const before = JSON.stringify(base);
  for (const [tool, args, sentence] of cases) {
    const out = model.apply(base, tool, args, { subject: false });
    assert.equal(out.refusal, sentence, `${tool} ${JSON.stringify(args)}`);
    assert.equal(out.state, undefined);
    assert.equal(JSON.stringify(base), before, "a refusal changed the document");
  }
  // A refused item in a list takes back the items before it too.
  const half = model.apply(base, "annotate_screenshot", { add: [{ kind: "box" }], remove: ["nope"] });
  assert.equal(half.refusal, S.noMarkOrText);
  assert.equal(JSON.stringify(base), before);
});

test("steps are numbered in order and renumbered when one is removed", () => {
  let state = fresh();
  const out = ok(state, "annotate_screenshot", { add: [{ kind: "step" }, { kind: "step" }, { kind: "step" }, { kind: "step" }] });
  state = out.state;
  const ids = out.result.added.map((a) => a.id);
  const numbers = () => model.describe(state, info).marks.map((m) => [m.id, m.number]);
  assert.deepEqual(numbers(), ids.map((id, k) => [id, k + 1]));
  state = ok(state, "annotate_screenshot", { remove: [ids[1]] }).state;
  assert.deepEqual(numbers(), [[ids[0], 1], [ids[2], 2], [ids[3], 3]]);
  const next = ok(state, "annotate_screenshot", { add: [{ kind: "step" }] });
  assert.equal(model.describe(next.state, info).marks.at(-1).number, 4);
});

test("align lines items up by their boxes, one alone on the canvas; distribute evens the gaps", () => {
  let state = fresh(1000, 1000);
  state.look.backdrop.on = true;
  state.look.layout.padding = { top: 100, right: 100, bottom: 100, left: 100 };
  const out = ok(state, "annotate_screenshot", {
    add: [
      { kind: "box", x: 0.1, y: 0.2, width: 0.1, height: 0.1 },
      { kind: "box", x: 0.3, y: 0.5, width: 0.2, height: 0.1 },
      { kind: "box", x: 0.8, y: 0.1, width: 0.1, height: 0.3 },
      { kind: "arrow", x: 0.6, y: 0.6, width: -0.2, height: 0.1 },
    ],
  });
  state = out.state;
  const [a, b, c, d] = out.result.added.map((m) => m.id);
  const marks = (s) => Object.fromEntries(model.describe(s, info).marks.map((m) => [m.id, m]));

  let m = marks(ok(state, "annotate_screenshot", { align: { ids: [a, b, c], edge: "right" } }).state);
  assert.deepEqual([m[a].x, m[b].x, m[c].x], [0.8, 0.7, 0.8]);
  m = marks(ok(state, "annotate_screenshot", { align: { ids: [a, b, c], edge: "middle" } }).state);
  // The joint box runs from 0.1 to 0.6: its middle is 0.35.
  assert.deepEqual([m[a].y, m[b].y, m[c].y], [0.3, 0.3, 0.2]);
  // An arrow pointing left lines up by the box it covers, from 0.4 to 0.6.
  m = marks(ok(state, "annotate_screenshot", { align: { ids: [a, d], edge: "left" } }).state);
  assert.deepEqual([m[a].x, m[d].x], [0.1, 0.3]);
  // Alone, an item lines up on the canvas, whose padding reaches 0.1 of the picture beyond each side.
  m = marks(ok(state, "annotate_screenshot", { align: { ids: [a], edge: "left" } }).state);
  assert.equal(m[a].x, -0.1);
  m = marks(ok(state, "annotate_screenshot", { align: { ids: [c], edge: "bottom" } }).state);
  assert.equal(m[c].y, 0.8);

  // Distributed across: 0.1-0.2, 0.3-0.5, 0.8-0.9 hold 0.4 of boxes in 0.8, so each gap is 0.2.
  m = marks(ok(state, "annotate_screenshot", { distribute: { ids: [c, a, b], axis: "horizontal" } }).state);
  assert.deepEqual([m[a].x, m[b].x, m[c].x], [0.1, 0.4, 0.8]);
});

test("a crop of a shape is the largest box of it, centred on the crop there is; describe names it", () => {
  let state = fresh(1600, 1000);
  state = ok(state, "edit_screenshot", { crop_shape: "16:9" }).state;
  let d = model.describe(state, info);
  assert.deepEqual(d.crop, { x: 0, y: 50, width: 1600, height: 900 });
  assert.equal(d.crop_shape, "16:9");
  state = ok(state, "edit_screenshot", { crop: { x: 1000, y: 0, width: 600, height: 600 }, crop_shape: "9:16" }).state;
  d = model.describe(state, info);
  assert.deepEqual(d.crop, { x: 1019, y: 0, width: 563, height: 1000 });
  assert.equal(d.crop_shape, "9:16");
  state = ok(state, "edit_screenshot", { crop: { x: 10, y: 10, width: 100, height: 37 } }).state;
  assert.equal(model.describe(state, info).crop_shape, undefined);
  state = ok(state, "edit_screenshot", { crop: null }).state;
  assert.equal(model.describe(state, info).crop, undefined);
});

test("the canvas is the picture alone until a backdrop is chosen, then with its padding; a frame's bar fits inside it; a canvas shape widens it", () => {
  const state = fresh(1600, 1000);
  let g = model.geometry(state.doc, state.look, 1);
  assert.deepEqual([g.width, g.height, g.picture.x, g.picture.y], [1600, 1000, 0, 0]);
  let s = ok(state, "edit_screenshot", { backdrop: { fill: "gradient_dusk" }, layout: { padding: 40 }, mockup: { frame: "mac-dark", title: "Shot" } }).state;
  g = model.geometry(s.doc, s.look, 1);
  assert.deepEqual([g.width, g.height], [1680, 1080]);
  assert.ok(g.picture.y - g.window.y > 0, "the title bar sits above the picture");
  g = model.geometry(s.doc, s.look, 0.5);
  assert.deepEqual([g.width, g.height], [840, 540]);
  s = ok(s, "edit_screenshot", { layout: { shape: "1:1" } }).state;
  g = model.geometry(s.doc, s.look, 1);
  assert.deepEqual([g.width, g.height], [1680, 1680]);
  s = ok(s, "edit_screenshot", { backdrop: { on: false } }).state;
  g = model.geometry(s.doc, s.look, 1);
  assert.deepEqual([g.width, g.height], [1600, 1000]);
});

test("arrange moves within a side, then past the screenshot or its subject", () => {
  let state = fresh();
  const out = ok(state, "annotate_screenshot", { add: [{ kind: "box" }, { kind: "text", text: "A" }, { kind: "blur" }] });
  state = out.state;
  const [box, text, blur] = out.result.added.map((a) => a.id);
  const order = (s) => s.doc.items.map((i) => `${i.id}:${i.placement ?? "above"}`);
  assert.deepEqual(order(state), [`${box}:above`, `${text}:above`, `${blur}:above`]);
  state = ok(state, "annotate_screenshot", { arrange: [{ id: box, to: "front" }] }).state;
  assert.deepEqual(order(state), [`${text}:above`, `${blur}:above`, `${box}:above`]);
  state = ok(state, "annotate_screenshot", { arrange: [{ id: text, to: "backward" }] }, { subject: true }).state;
  assert.equal(model.describe(state, info).texts[0].placement, "behind_subject");
  state = ok(state, "annotate_screenshot", { arrange: [{ id: text, to: "backward" }] }, { subject: true }).state;
  assert.equal(model.describe(state, info).texts[0].placement, "behind");
  state = ok(state, "annotate_screenshot", { arrange: [{ id: text, to: "forward" }] }, { subject: false }).state;
  assert.equal(model.describe(state, info).texts[0].placement, "above");
  // A blur shows the screenshot's own pixels: it stops at the screenshot.
  state = ok(state, "annotate_screenshot", { arrange: [{ id: blur, to: "back" }, { id: blur, to: "backward" }] }).state;
  assert.equal(model.describe(state, info).marks.find((m) => m.id === blur).placement, undefined);
});

test("texts take their preset's and look's starting fields, then the fields given", () => {
  const out = ok(fresh(), "annotate_screenshot", {
    add: [
      { kind: "text", text: "Bold", preset: "outline", look: "poster", stroke_color: "#ff0000", font_size: 100 },
      { kind: "text", runs: [{ text: "a " }, { text: "b", bold: true }], preset: "callout", x: 0.2, y: 0.3 },
      { kind: "text", text: "Glow", preset: "outline", look: "glow", color: "#00ff00", font_size: 50 },
    ],
  });
  const [poster, callout, glow] = model.describe(out.state, info).texts;
  assert.deepEqual([poster.fill, poster.stroke_color, poster.stroke_width, poster.stretch], ["#ffffff", "#ff0000", 20, 1.5]);
  assert.deepEqual(callout.runs, [{ text: "a ", bold: false, italic: false }, { text: "b", bold: true, italic: false }]);
  assert.equal(callout.text, "a b");
  assert.equal(callout.background, "#ffffff");
  assert.deepEqual([glow.fill, glow.stroke_color, glow.shadow.color], ["none", "#00ff00", "#00ff00"]);
});

test("undo and redo restore describe byte for byte; only what the rows name is an undo step", () => {
  let state = fresh();
  let history = model.emptyHistory();
  const step = (tool, args) => {
    const out = ok(state, tool, args);
    history = model.record(history, state, out.undoable);
    state = out.state;
    return out;
  };
  const d0 = describe(state);
  step("annotate_screenshot", { add: [{ kind: "arrow", arrow: { variant: "curve", bend: 0.2 } }, { kind: "text", text: "Look" }] });
  const d1 = describe(state);
  step("decorate_screenshot", { add: [{ type: "star-5-point", x: 0.1, fill: { type: "radial", stops: [{ color: "#ff0000", offset: 0 }, { color: "#0000ff", offset: 1 }] } }] });
  const d2 = describe(state);
  const edit = step("edit_screenshot", { placement: { x: 0.1 }, watermark: { text: "me", position: "top-left" }, layout: { radius: 20 } });
  assert.deepEqual(edit.result, { applied: ["layout", "watermark", "placement"], undoable: ["watermark", "placement"] });
  const d3 = describe(state);
  // The crop is no undo step.
  const crop = step("edit_screenshot", { crop: { x: 0, y: 0, width: 800, height: 500 } });
  assert.equal(crop.undoable, false);
  const d4 = describe(state);

  const press = (fn) => {
    const out = fn(history, state);
    assert.ok(out.state, out.refusal);
    history = out.history;
    state = out.state;
    return describe(state);
  };
  // Undoing the edit takes back the placement and the watermark's on, place and size; the radius, the words of the
  // watermark and the later crop are no undo steps and stay.
  const expected = JSON.parse(d2);
  expected.layout.radius = 20;
  expected.watermark.text = "me";
  const withCrop = { id: expected.id, name: expected.name, width: expected.width, height: expected.height, crop: { x: 0, y: 0, width: 800, height: 500 } };
  assert.equal(press(model.undo), JSON.stringify({ ...withCrop, ...expected }));
  assert.equal(press(model.undo).includes('"shapes":[]'), true);
  press(model.undo);
  assert.equal(model.undo(history, state).refusal, S.nothingToUndo);
  press(model.redo);
  press(model.redo);
  assert.equal(press(model.redo), d4);
  assert.equal(model.redo(history, state).refusal, S.nothingToRedo);
  assert.ok(d3);

  // One annotate call is one step, undone and redone to the very bytes.
  state = fresh();
  history = model.emptyHistory();
  const before = describe(state);
  step("annotate_screenshot", { add: [{ kind: "step" }, { kind: "pen", points: [{ x: 0.1, y: 0.1 }, { x: 0.3, y: 0.2 }] }] });
  const after = describe(state);
  assert.equal(press(model.undo), before);
  assert.equal(press(model.redo), after);
  assert.ok(d0 && d1);
});

test("describe caps its lists at 500 with a count of the rest", () => {
  const state = fresh();
  for (let k = 0; k < 520; k++) state.doc.items.push({ id: `m${k}`, kind: "box", x: 0, y: 0, width: 0.1, height: 0.1, color: "#ff0000" });
  const d = model.describe(state, info);
  assert.equal(d.marks.length, 500);
  assert.equal(d.moreMarks, 20);
});

test("a shape starts as the library's, centred, and a copy sits a little down and right on top of its side", () => {
  let state = fresh();
  const out = ok(state, "decorate_screenshot", { add: [{ type: "circle" }, { type: "wave-line", placement: "above" }, { type: "square", x: 0.2 }] });
  state = out.state;
  const [circle, , square] = out.result.added.map((a) => a.id);
  let shapes = model.describe(state, info).shapes;
  assert.deepEqual([shapes[0].x, shapes[0].y, shapes[0].placement], [0.5, 0.5, "behind"]);
  state = ok(state, "decorate_screenshot", { duplicate: [circle] }).state;
  shapes = model.describe(state, info).shapes;
  assert.deepEqual(shapes.map((s) => s.type), ["circle", "square", "circle", "wave-line"]);
  assert.deepEqual([shapes[2].x, shapes[2].y], [0.52, 0.52]);
  state = ok(state, "decorate_screenshot", { layer: [{ id: square, move: "backward" }] }).state;
  assert.deepEqual(model.describe(state, info).shapes.map((s) => s.type), ["square", "circle", "circle", "wave-line"]);
});
