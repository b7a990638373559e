// The recording's edit document: each tool's changes and refusals by their exact sentences, the describe answer
// with its caps, today's older documents, the first open's zooms and the undo history with its size bound.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/edit-model.js";
import { listBackdrops } from "../../web/assets/backdrops.js";

const S = model.S;
const MEDIA = { duration_ms: 10000, width: 1920, height: 1080, telemetry: true, audio: true };
const CLICKS = [
  { t_ms: 1000, x: 0.2, y: 0.3, hint: false },
  { t_ms: 1800, x: 0.4, y: 0.5, hint: true },
  { t_ms: 7000, x: 0.9, y: 0.9, hint: false },
];

function fresh(media = MEDIA) {
  return model.firstOpen(model.emptyDoc(), media, CLICKS);
}

// A row as the database keeps it: without the words of the transcript files.
function withoutWords(row) {
  const strip = ({ transcript, ...rest }) => rest;
  return { edits: strip(row.edits), history: { undo: row.history.undo.map(strip), redo: row.history.redo.map(strip) } };
}

function ok(doc, tool, args, ctx) {
  const out = model.apply(doc, tool, args, ctx);
  assert.ok(out.doc, `${tool} ${JSON.stringify(args)} was refused: ${out.refusal}`);
  return out;
}

test("the first open zooms on the clicks, close clicks sharing one zoom; later opens keep the zooms", () => {
  const doc = fresh();
  assert.equal(doc.opened, true);
  assert.deepEqual(
    doc.zoom.zooms.map((z) => [z.start_ms, z.end_ms, z.x, z.y, z.scale]),
    [
      [400, 3700, 0.3, 0.4, 2.2],
      [6400, 8900, 0.9, 0.9, 2.2],
    ],
  );
  const edited = ok(doc, "edit_timeline", { zooms: [{ id: "z1", remove: true }] }).doc;
  assert.equal(model.firstOpen(edited, MEDIA, CLICKS).zoom.zooms.length, 1);
  // Clicks soon after each other in opposite corners get a zoom each, one after the other: none is centred
  // between them, on a place nobody clicked.
  const apart = model.firstOpen(model.emptyDoc(), MEDIA, [
    { t_ms: 1700, x: 0.1, y: 0.1, hint: false },
    { t_ms: 3300, x: 0.9, y: 0.9, hint: false },
    { t_ms: 5000, x: 0.1, y: 0.9, hint: false },
  ]);
  assert.deepEqual(
    apart.zoom.zooms.map((z) => [z.start_ms, z.end_ms, z.x, z.y]),
    [
      [1100, 2700, 0.1, 0.1],
      [2700, 4400, 0.9, 0.9],
      [4400, 6900, 0.1, 0.9],
    ],
  );
  // A click near the end zooms only up to the end.
  const late = model.firstOpen(model.emptyDoc(), MEDIA, [{ t_ms: 9500, x: 0.5, y: 0.5, hint: false }]);
  assert.deepEqual([late.zoom.zooms[0].start_ms, late.zoom.zooms[0].end_ms], [8900, 10000]);
});

test("edit_recording changes what it names, with the row's defaults", () => {
  const doc = fresh();
  const cases = [
    [{ style: { backdrop: "color_white", padding: 20 } }, (d) => d.style.backdrop === "color_white" && d.style.padding === 20 && d.styling],
    [{ style: { padding: 20 }, styling: false }, (d) => d.styling === false && d.style.padding === 20],
    [{ style: { backdrop_color: "#AABBCC" } }, (d) => d.style.backdrop === "custom" && d.style.backdrop_color === "#aabbcc"],
    [{ style: { backdrop: "kestro_tidal_silk", dim: 30 } }, (d) => d.style.dim === 30],
    [{ style: { gradient: { angle: 10 } } }, (d) => d.style.gradient.angle === 10 && d.style.gradient.stops.length === 2],
    [{ zooms: [{ start_ms: 0, end_ms: 500, x: 0.5, y: 0.5 }] }, (d) => d.zoom.zooms.length === 1 && d.zoom.zooms[0].scale === 2.2],
    [{ zoom: "off" }, (d) => d.zoom.on === false && d.zoom.zooms.length === 2],
    [{ shades: [{ start_ms: 0, end_ms: 1000 }] }, (d) => JSON.stringify(d.shades[0]).includes('"sides":["left"],"color":"#080c18","strength":92,"reach":72')],
    [{ cursor: { style: "dot", size: 0.1 } }, (d) => d.cursor.style === "dot" && d.cursor.size === 0.1],
    [{ ripples: true, ripple_style: { size: 0.1 } }, (d) => d.ripples && d.ripple_style.size === 0.1],
    [{ trim: { start_ms: 1000 } }, (d) => d.trim.start_ms === 1000 && d.trim.end_ms === 10000],
    [{ sound: { picked: { path: "/home/a/music.mp3", name: "music.mp3", bytes: 10, token: "t" } } }, (d) => d.sounds[0].file === "/home/a/music.mp3" && d.sounds[0].name === "music.mp3"],
    [{ style: { image: { picked: { path: "/home/a/wall.jpg", name: "wall.jpg" } }, dim: 20 } }, (d) => d.style.image.file === "/home/a/wall.jpg" && d.style.dim === 20],
    [{ sound: { file: "/home/a/music.mp3" } }, (d) => d.sounds[0].volume === 0.6 && d.sounds[0].fade_in_ms === 400 && d.sounds[0].fade_out_ms === 600],
    [{ screen_crop: { x: 0, y: 0, width: 0.5, height: 0.5 } }, (d) => d.screen_crop.width === 0.5],
    [{ screen_crop_shape: "1:1" }, (d) => d.screen_crop.width === 0.5625 && d.screen_crop.height === 1 && d.screen_crop.x === 0.2188],
    [{ watermark: { text: "Bakery" } }, (d) => d.watermark.on === true && d.watermark.text === "Bakery"],
    [{ watermark: { text: "Bakery", on: false } }, (d) => d.watermark.on === false],
    [{ canvas: { shape: "9:16", fit: "fill", focus: { x: 0.2, y: 0.8 } } }, (d) => d.canvas.shape === "9:16" && d.styling],
  ];
  for (const [args, holds] of cases) {
    assert.ok(holds(ok(doc, "edit_recording", args).doc), JSON.stringify(args));
  }
  assert.deepEqual(ok(doc, "edit_recording", { ripples: true, trim: { end_ms: 5000 } }).result, { applied: ["ripples", "trim"] });
  // zoom auto makes the zooms from the clicks again.
  const none = ok(doc, "edit_timeline", { zooms: [{ id: "z1", remove: true }] }).doc;
  assert.equal(ok(none, "edit_recording", { zoom: "auto" }, { clicks: CLICKS }).doc.zoom.zooms.length, 2);
});

test("every refusal answers its exact sentence and leaves the document as it was", () => {
  const doc = fresh();
  const noPointer = fresh({ ...MEDIA, telemetry: false });
  const withShade = ok(doc, "edit_recording", { shades: [{ start_ms: 0, end_ms: 1000 }] }).doc;
  const cases = [
    ["edit_recording", {}, S.nameOne],
    ["edit_recording", { zoom: "auto", zooms: [] }, S.zoomOrZooms],
    ["edit_recording", { zoom: "on" }, S.zoomValue],
    ["edit_recording", { zoom: "auto" }, S.noClicks],
    ["edit_recording", { zooms: [] }, S.zoomsCount],
    ["edit_recording", { zooms: Array(51).fill({ start_ms: 0, end_ms: 600, x: 0.5, y: 0.5 }) }, S.zoomsCount],
    ["edit_recording", { zooms: [{ start_ms: 0, end_ms: 499, x: 0.5, y: 0.5 }] }, S.zoomLength],
    ["edit_recording", { zooms: [{ start_ms: 0, end_ms: 800, x: 0.5, y: 0.5 }, { start_ms: 700, end_ms: 1500, x: 0.5, y: 0.5 }] }, S.zoomOverlap],
    ["edit_recording", { zooms: [{ start_ms: 0, end_ms: 800, x: 1.5, y: 0.5 }] }, S.zoomPlace],
    ["edit_recording", { zooms: [{ start_ms: 0, end_ms: 800, x: 0.5, y: 0.5, scale: 1 }] }, S.zoomScale],
    ["edit_recording", { zooms: [{ start_ms: 9800, end_ms: 10800, x: 0.5, y: 0.5 }] }, S.timesWithin],
    ["edit_recording", { shades: Array(51).fill({ start_ms: 0, end_ms: 600 }) }, S.shadesCount],
    ["edit_recording", { shades: { sides: ["left"] } }, S.shadeNotSegments],
    ["edit_recording", { shades: [{ start_ms: 0, end_ms: 400 }] }, S.shadeLength],
    ["edit_recording", { shades: [{ start_ms: 0, end_ms: 800 }, { start_ms: 500, end_ms: 1500 }] }, S.shadeOverlap],
    ["edit_recording", { shades: [{ id: "h404", start_ms: 0, end_ms: 800 }] }, S.noShade],
    ["edit_recording", { shades: [{ start_ms: 0, end_ms: 800, sides: [] }] }, S.shadeSides],
    ["edit_recording", { ripples: "yes" }, S.switches],
    ["transcribe_recording", { captions: { lines: 3 } }, S.captions],
    ["transcribe_recording", { captions: { on: "yes" } }, S.captions],
    ["transcribe_recording", { captions: { text_color: "white" } }, S.captions],
    ["transcribe_recording", { captions: {} }, S.nothing],
    ["edit_recording", { cursor: { opacity: 0 } }, S.cursorOpacity],
    ["edit_recording", { cursor: { highlight_style: "glow" } }, S.cursorHighlight],
    ["edit_recording", { cursor: { style: "pointer" } }, S.cursorStyle],
    ["edit_recording", { cursor: { size: 0.5 } }, S.cursorSize],
    ["edit_recording", { ripple_style: { size: 0.5 } }, S.ripple],
    ["edit_recording", { name: "" }, S.name],
    ["edit_recording", { name: "x".repeat(121) }, S.name],
    ["edit_recording", { trim: {} }, S.trimNeeds],
    ["edit_recording", { trim: { start_ms: 1000, end_ms: 1100 } }, S.trimLength],
    ["edit_recording", { trim: { end_ms: 20000 } }, S.timesWithin],
    ["edit_recording", { sound: { file: "/home/a/tune.mp3", volume: 2 } }, S.soundVolume],
    ["edit_recording", { sound: { file: "/home/a/tune.mp3", fade_in_ms: 20000 } }, S.soundFades],
    ["edit_recording", { sound: { file: "/home/a/notes.txt" } }, S.audioFile],
    ["edit_recording", { style: { backdrop_color: "red" } }, S.color],
    ["edit_recording", { style: { backdrop: "color_white", backdrop_color: "#000000" } }, S.backdropOne],
    ["edit_recording", { style: { backdrop: "no_such_backdrop" } }, S.backdropOne],
    ["edit_recording", { style: { gradient: { stops: [{ color: "#000000", position: 0 }] } } }, S.gradient],
    ["edit_recording", { style: { dim: 90 } }, S.dim],
    ["edit_recording", { style: { dim: 10 } }, S.dimOnColor],
    ["edit_recording", { style: { image: { file: "/home/a/notes.txt" } } }, S.wallpaperImage],
    ["edit_recording", { style: { padding: 401 } }, ""],
    ["edit_recording", { canvas: { shape: "2:1" } }, S.canvasShape],
    ["edit_recording", { canvas: { fit: "cover" } }, S.canvasFit],
    ["edit_recording", { canvas: { focus: { x: 2, y: 0 } } }, S.canvasFocus],
    ["edit_recording", { canvas: { border: "thick" } }, S.canvasBorder],
    ["edit_recording", { canvas: { shadow_blur: 201 } }, S.canvasShadow],
    ["edit_recording", { clip_id: "c1", trim: { start_ms: 0 } }, S.clipOnly],
    ["edit_recording", { clip_id: "c404", style: { backdrop: "color_white" } }, S.noClip],
    ["edit_recording", { screen_crop: { x: 0.5, y: 0, width: 0.6, height: 0.5 } }, S.crop],
    ["edit_recording", { screen_crop_shape: "2:1" }, S.cropShape],
    ["edit_recording", { watermark: { text: "x".repeat(101) } }, S.wmText],
    ["edit_recording", { watermark: { font: "comic" } }, S.wmFont],
    ["edit_recording", { watermark: { size: 100 } }, S.wmNumbers],
    ["edit_recording", { watermark: { position: "center", x: 0.5, y: 0.5 } }, S.wmPlace],
    ["edit_recording", { watermark: { logo: { file: "/home/a/logo.svg" } } }, S.wmImage],
    ["edit_recording", { ripples: false }, S.nothing],
    ["edit_camera", { bubble: { on: true } }, S.noCamera],
    ["edit_camera", {}, S.noCamera],
    ["annotate_recording", {}, S.annotateOne],
    ["annotate_recording", { add: [] }, S.annotateOne],
    ["annotate_recording", { add: Array(51).fill({ kind: "box", start_ms: 0, end_ms: 500 }) }, S.annotateCount],
    ["annotate_recording", { add: [{ kind: "star", start_ms: 0, end_ms: 500 }] }, S.kind],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 99 }] }, S.markTimes],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 10001 }] }, S.markTimes],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, width: -0.2 }] }, S.markPlace],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, thickness: 0.2 }] }, S.markNumbers],
    ["annotate_recording", { add: [{ kind: "step", start_ms: 0, end_ms: 500, number: 100 }] }, S.markNumbers],
    ["annotate_recording", { add: [{ kind: "blur", start_ms: 0, end_ms: 500, blur: { mode: "smear" } }] }, S.blur],
    ["annotate_recording", { add: [{ kind: "arrow", start_ms: 0, end_ms: 500, arrow: { variant: "wiggly" } }] }, S.arrow],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, motion: { in: "bounce" } }] }, S.motion],
    ["annotate_recording", { add: [{ kind: "pen", start_ms: 0, end_ms: 500, points: [{ x: 0.1, y: 0.1 }] }] }, S.points],
    ["annotate_recording", { add: [{ kind: "text", start_ms: 0, end_ms: 500, text: "" }] }, S.words],
    ["annotate_recording", { add: [{ kind: "picture", start_ms: 0, end_ms: 500 }] }, S.pictureFile],
    ["annotate_recording", { add: [{ kind: "picture", start_ms: 0, end_ms: 500, picture: { file: "/home/a/a.tiff" } }] }, S.picture],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, style: { border_style: "wavy" } }] }, S.borderStyle],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, style: { border_width: 0.1 } }] }, S.borderWidth],
    ["annotate_recording", { add: [{ kind: "text", text: "a", start_ms: 0, end_ms: 500, style: { align: "justify" } }] }, S.align],
    ["annotate_recording", { add: [{ kind: "text", text: "a", start_ms: 0, end_ms: 500, screen_fixed: 1 }] }, S.textSwitches],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, text: "a" }] }, S.notThisKind],
    ["annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500, color: "red" }] }, S.color],
    ["annotate_recording", { change: [{ id: "m404", x: 0.5 }] }, S.noMarkOrText],
    ["annotate_recording", { remove: ["t404"] }, S.noMarkOrText],
    ["edit_timeline", {}, S.timelineOne],
    ["edit_timeline", { clips: [] }, S.timelineOne],
    ["edit_timeline", { clips: Array(51).fill({ id: "c1", muted: true }) }, S.timelineCount],
    ["edit_timeline", { project_speed: 1.75 }, S.speed],
    ["edit_timeline", { clips: [{ id: "c1", speed: 5 }] }, S.speed],
    ["edit_timeline", { clips: [{ id: "c404", muted: true }] }, S.noClip],
    ["edit_timeline", { clips: [{ id: "c1", volume: 4 }] }, S.volume],
    ["edit_timeline", { clips: [{ id: "c1", fade_in_ms: 3001 }] }, S.clipFade],
    ["edit_timeline", { clips: [{ id: "c1", transition_in: "swirl" }] }, S.transition],
    ["edit_timeline", { clips: [{ id: "c1", remove: "ripple", muted: true }] }, S.clipRemove],
    ["edit_timeline", { clips: [{ id: "c1", name: "Intro" }] }, S.nameColorClip],
    ["edit_timeline", { clips: [{ id: "c1", color: "#000000" }] }, S.fillColorClip],
    ["edit_timeline", { clips: [{ id: "c1", split_at_ms: 10000 }] }, S.timelineTimes],
    ["edit_timeline", { color_clips: [{ lane_id: "L404", at_ms: 0, color: "#000000" }] }, S.noLane],
    ["edit_timeline", { color_clips: [{ lane_id: "L1", at_ms: 0 }] }, S.clipFill],
    ["edit_timeline", { color_clips: [{ lane_id: "L1", at_ms: 0, color: "#000000", dim: 10 }] }, S.clipFill],
    ["edit_timeline", { color_clips: [{ lane_id: "L1", at_ms: 0, color: "#000000", name: "x".repeat(81) }] }, S.clipName],
    ["edit_timeline", { lanes: [{ id: "L1", move: "left" }] }, S.lane],
    ["edit_timeline", { lanes: [{ id: "L1", remove: true }] }, S.lane],
    ["edit_timeline", { lanes: [{ id: "L404", remove: true }] }, S.noLane],
    ["edit_timeline", { zooms: [{ id: "z9", scale: 2 }] }, S.noZoom],
    ["edit_timeline", { zooms: [{ id: "z1", scale: 5 }] }, S.zoomChange],
    ["edit_timeline", { zooms: [{ id: "z1", end_ms: 7000 }] }, S.zoomOverlap],
    ["edit_timeline", { zooms: [{ id: "z1", end_ms: 600 }] }, S.zoomLength],
    ["edit_timeline", { shades: [{ id: "h404", remove: true }] }, S.noShade],
    ["edit_timeline", { sounds: [{ id: "s404", muted: true }] }, S.noSound],
    ["edit_timeline", { recording_muted: "no" }, S.mutes],
    ["edit_timeline", { recording_muted: false }, S.nothing],
  ];
  for (const [tool, args, sentence] of cases) {
    const before = JSON.stringify(doc);
    const out = model.apply(doc, tool, args);
    assert.equal(out.refusal, sentence, `${tool} ${JSON.stringify(args).slice(0, 200)}`);
    assert.equal(out.doc, undefined);
    assert.equal(JSON.stringify(doc), before, "a refusal changed the document");
  }
  assert.equal(model.apply(noPointer, "edit_recording", { cursor: { visible: false } }).refusal, S.pointerInPicture);
  const shadeId = withShade.shades[0].id;
  assert.equal(model.apply(withShade, "edit_timeline", { shades: [{ id: shadeId, remove: true, color: "#000000" }] }).refusal, S.shadeRemove);
  assert.equal(model.apply(withShade, "edit_timeline", { shades: [{ id: shadeId, strength: 101 }] }).refusal, S.shadeStrength);
  const withSound = ok(doc, "edit_recording", { sound: { file: "/a/b.wav", start_ms: 1000 } }, { soundDurationMs: 3000 }).doc;
  const sound = withSound.sounds[0];
  assert.deepEqual([sound.start_ms, sound.end_ms], [1000, 4000]);
  assert.equal(model.apply(withSound, "edit_timeline", { sounds: [{ id: sound.id, sync_ms: 100 }] }).refusal, S.syncVoiceOnly);
  assert.equal(model.apply(withSound, "edit_timeline", { sounds: [{ id: sound.id, split_at_ms: 1100 }] }).refusal, S.soundSplit);
  assert.equal(model.apply(withSound, "edit_timeline", { sounds: [{ id: sound.id, volume: 1.5 }] }).refusal, S.volume);
});

test("annotate adds, changes and removes marks, texts and pictures by id", () => {
  let doc = fresh();
  const added = ok(doc, "annotate_recording", {
    add: [
      { kind: "arrow", start_ms: 0, end_ms: 1000, x: 0.1, y: 0.1, width: -0.2, height: 0.1 },
      { kind: "text", text: "Hello", start_ms: 500, end_ms: 2000 },
      { kind: "picture", start_ms: 0, end_ms: 800, picture: { file: "/home/a/logo.png" } },
      { kind: "step", start_ms: 0, end_ms: 800 },
    ],
  });
  assert.deepEqual(added.result.added.map((a) => a.kind), ["arrow", "text", "picture", "step"]);
  doc = added.doc;
  const [arrow, text, picture, step] = added.result.added.map((a) => a.id);
  assert.equal(doc.marks.find((m) => m.id === step).number, 1);
  const changed = ok(doc, "annotate_recording", {
    change: [
      { id: text, text: "Hi", style: { font_weight: 700 } },
      { id: arrow, color: "#00FF00" },
    ],
    remove: [picture],
  });
  assert.deepEqual(changed.result, { added: [], changed: [text, arrow], removed: [picture] });
  doc = changed.doc;
  assert.equal(doc.texts[0].text, "Hi");
  assert.equal(doc.texts[0].style.font_weight, 700);
  assert.equal(doc.marks[0].color, "#00ff00");
  assert.equal(doc.pictures.length, 0);
  // A change that would move a mark out of the recording is refused whole.
  assert.equal(model.apply(doc, "annotate_recording", { change: [{ id: text, x: 0.2 }, { id: arrow, end_ms: 20000 }] }).refusal, S.markTimes);
  assert.equal(model.apply(doc, "annotate_recording", { change: [{ id: text, kind: "box" }] }).refusal, S.notThisKind);
});

test("the timeline splits and removes clips, rippling the gap closed, and lays colour clips in", () => {
  let doc = fresh();
  let out = ok(doc, "edit_timeline", { clips: [{ id: "c1", split_at_ms: 4000, muted: true }] });
  doc = out.doc;
  let clips = doc.lanes[0].clips;
  assert.deepEqual(clips.map((c) => [c.start_ms, c.end_ms, c.source_ms, c.muted]), [
    [0, 4000, 0, true],
    [4000, 10000, 4000, true],
  ]);
  const second = clips[1].id;
  doc = ok(doc, "edit_timeline", { clips: [{ id: second, split_at_ms: 6000 }] }).doc;
  const middle = doc.lanes[0].clips[1].id;
  // Removing leaves the gap; ripple closes it.
  const removed = ok(doc, "edit_timeline", { clips: [{ id: middle, remove: "remove" }] }).doc;
  assert.deepEqual(removed.lanes[0].clips.map((c) => [c.start_ms, c.end_ms]), [[0, 4000], [6000, 10000]]);
  const rippled = ok(doc, "edit_timeline", { clips: [{ id: middle, remove: "ripple" }] }).doc;
  assert.deepEqual(rippled.lanes[0].clips.map((c) => [c.start_ms, c.end_ms, c.source_ms]), [[0, 4000, 0], [4000, 8000, 6000]]);

  out = ok(fresh(), "edit_timeline", { color_clips: [{ lane_id: "L1", at_ms: 2000, color: "#112233", name: "Pause" }], lanes: [{ add: true }] });
  assert.deepEqual(out.result.added.map((a) => a.kind), ["lane", "color_clip"]);
  clips = out.doc.lanes[0].clips;
  assert.deepEqual(clips.map((c) => [c.kind, c.start_ms, c.end_ms]), [
    ["footage", 0, 2000],
    ["color", 2000, 5000],
    ["footage", 5000, 13000],
  ]);
  assert.equal(clips[1].color, "#112233");
  assert.equal(out.doc.lanes.length, 2);
  const described = model.describe(out.doc, null, { id: "r", durationMs: 10000, width: 1920, height: 1080 });
  assert.equal(described.lanes[0].clips[1].backdrop, "custom");
  assert.equal(described.lanes[0].clips[1].color, "#112233");
  assert.equal(described.lanes[0].clips[1].name, "Pause");
  // Zooms are named by their place in time order; a shade edge stops at its neighbour.
  doc = ok(fresh(), "edit_recording", { shades: [{ start_ms: 0, end_ms: 1000 }, { start_ms: 2000, end_ms: 3000 }] }).doc;
  const [first, next] = doc.shades.map((s) => s.id);
  doc = ok(doc, "edit_timeline", { shades: [{ id: first, end_ms: 2500 }], zooms: [{ id: "z2", scale: 3 }] }).doc;
  assert.equal(doc.shades[0].end_ms, 2000);
  assert.equal(doc.zoom.zooms[1].scale, 3);
  assert.equal(doc.shades[1].id, next);
});

test("describe lists the clicks as fractions, caps its lists at 500 with the rest counted, and says there is no camera", () => {
  const events = [];
  for (let i = 0; i < 600; i++) events.push({ kind: "move", t: i * 16, x: 10, y: 10 });
  for (let i = 0; i < 502; i++) events.push({ kind: "click", t: i * 10, x: 720, y: 225, ...(i === 0 ? { hint: true } : {}) });
  const telemetry = model.parseTelemetry(
    JSON.stringify({ keyboardCaptured: false, events, viewports: [{ t: 0, devicePixelRatio: 2, innerWidth: 1440, innerHeight: 900 }], marks: [] }),
  );
  let doc = fresh();
  const many = Array.from({ length: 50 }, (_, i) => ({ kind: "box", start_ms: 0, end_ms: 500, x: i / 100 }));
  for (let round = 0; round < 11; round++) doc = ok(doc, "annotate_recording", { add: many }).doc;
  const answer = model.describe(doc, telemetry, { id: "Rec.mp4", name: "Rec.mp4", durationMs: 10000, width: 2880, height: 1800 });
  assert.equal(answer.clicks.length, 500);
  assert.equal(answer.moreClicks, 2);
  assert.deepEqual(answer.clicks[0], { t_ms: 0, x: 0.5, y: 0.25, hint: true });
  assert.equal(answer.marks.length, 500);
  assert.equal(answer.moreMarks, 50);
  assert.deepEqual(answer.camera, { present: false, on: false });
  assert.equal(answer.opened, true);
  assert.equal(answer.cursor.editable, true);
  assert.deepEqual(answer.trim, { start_ms: 0, end_ms: 10000 });
  assert.equal(answer.style.backdrop, "gradient_dusk");
  assert.equal(answer.style.dim, undefined);
  const never = model.describe(model.emptyDoc(), null, { id: "Rec.mp4", durationMs: 10000, width: 2, height: 2 });
  assert.equal(never.opened, false);
  assert.deepEqual(never.zoom, { on: true, zooms: [] });
  assert.equal(never.lanes[0].clips[0].end_ms, 0, "an unopened document knows no length");
  assert.equal(model.parseTelemetry("{not json"), null);
});

test("today's {trim, voiceOver, captions} documents become the new document", () => {
  const old = {
    trim: { startMs: 1200, endMs: 5400 },
    voiceOver: { file: "Rec.audio-1.m4a", atMs: 800, leadMs: 40, durationMs: 2000 },
    captions: [{ startMs: 0, endMs: 500, text: "hello" }],
  };
  const doc = model.migrate(old);
  assert.equal(doc.v, 2);
  assert.deepEqual(doc.trim, { start_ms: 1200, end_ms: 5400 });
  assert.deepEqual(
    [doc.sounds[0].file, doc.sounds[0].start_ms, doc.sounds[0].end_ms, doc.sounds[0].lead_ms, doc.sounds[0].voice_over],
    ["Rec.audio-1.m4a", 800, 2800, 40, true],
  );
  assert.deepEqual(doc.transcript, old.captions);
  assert.equal(doc.opened, false);
  assert.deepEqual(model.migrate({ trim: null, voiceOver: null, captions: [] }).sounds, []);
  // A version-2 document comes back as it was, with what it lacks filled in.
  const again = model.migrate(JSON.parse(JSON.stringify(fresh())));
  assert.deepEqual(again, fresh());
  const partial = model.migrate({ v: 2, cursor: { style: "dot" } });
  assert.equal(partial.cursor.style, "dot");
  assert.equal(partial.cursor.size, 0.04);
});

test("undo and redo walk the steps both ways; a rename is no step", () => {
  let row = { edits: fresh(), history: model.emptyHistory() };
  const step = (tool, args) => {
    const out = ok(row.edits, tool, args);
    row = model.record(row, out.doc, out.undoable);
  };
  step("edit_recording", { ripples: true });
  step("annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500 }] });
  step("edit_recording", { name: "Launch" });
  assert.equal(row.history.undo.length, 2);
  let out = model.undo(row);
  row = out.row;
  assert.equal(row.edits.marks.length, 0);
  assert.equal(row.edits.ripples, true);
  assert.equal(row.edits.name, "Launch", "undo took the name back");
  row = model.undo(row).row;
  assert.equal(row.edits.ripples, false);
  assert.equal(model.undo(row).refusal, S.nothingToUndo);
  row = model.redo(row).row;
  row = model.redo(row).row;
  assert.equal(row.edits.marks.length, 1);
  assert.equal(model.redo(row).refusal, S.nothingToRedo);
  // An id made after an undone step is not given again.
  const undoneId = row.edits.marks[0].id;
  row = model.undo(row).row;
  step("annotate_recording", { add: [{ kind: "box", start_ms: 0, end_ms: 500 }] });
  assert.notEqual(row.edits.marks[0].id, undoneId);
  assert.equal(row.history.redo.length, 0, "a new step clears what could be redone");
  // The body round-trips through JSON, but for the transcript's words, which live in their own files.
  assert.deepEqual(JSON.parse(model.rowBody(row)), withoutWords(row));
});

test("the stored row stays within 8 MiB by forgetting the oldest steps", () => {
  let row = { edits: fresh(), history: model.emptyHistory() };
  const points = Array.from({ length: 500 }, (_, i) => ({ x: (i % 100) / 100, y: 0.123456789 }));
  const pens = Array.from({ length: 50 }, () => ({ kind: "pen", start_ms: 0, end_ms: 500, points }));
  for (let i = 0; i < 5; i++) {
    const out = ok(row.edits, "annotate_recording", { add: pens });
    row = model.record(row, out.doc, true);
  }
  const body = model.rowBody(row);
  const size = new TextEncoder().encode(body).length;
  assert.ok(size <= model.BODY_LIMIT, `${size} bytes`);
  const kept = JSON.parse(body);
  const whole = withoutWords(row);
  assert.deepEqual(kept.edits, whole.edits);
  assert.ok(kept.history.undo.length > 0 && kept.history.undo.length < 5, `${kept.history.undo.length} steps kept`);
  // The newest steps are the ones kept.
  assert.deepEqual(kept.history.undo.at(-1), whole.history.undo.at(-1));
});

test("list_backdrops offers the 72 wallpapers and our own colours and gradients", () => {
  const all = listBackdrops(new Set(["tidal-silk.webp"]));
  const wallpapers = all.filter((b) => b.kind === "wallpaper");
  assert.equal(wallpapers.length, 72);
  assert.equal(new Set(all.map((b) => b.id)).size, all.length);
  assert.equal(all.find((b) => b.id === "kestro_tidal_silk").downloaded, true);
  assert.equal(all.find((b) => b.id === "nasa_space").downloaded, false);
  assert.ok(all.some((b) => b.kind === "color" && b.downloaded) && all.some((b) => b.kind === "gradient"));
  assert.ok(all.every((b) => b.tone === "light" || b.tone === "dark"));
});
