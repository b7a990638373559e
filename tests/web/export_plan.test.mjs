// The export's plan: which stretch of the timeline is exported, the recording's time of each frame after a trim,
// a ripple removal and the speeds, and the stretches of sound mixed with their speed, level, fades and sync.
import { test } from "node:test";
import assert from "node:assert/strict";
import { apply, emptyDoc } from "../../web/assets/edit-model.js";
import { exportLengthMs, frameSourceTimes, keptSpan, soundPlan } from "../../web/assets/export-plan.js";

function base() {
  return emptyDoc({ duration_ms: 10000, width: 640, height: 360, audio: true });
}

function edited(doc, tool, args) {
  const out = apply(doc, tool, args, {});
  assert.ok(out.doc, JSON.stringify(out));
  return out.doc;
}

test("a trim keeps its stretch, frame by frame at the recording's rate", () => {
  const doc = edited(base(), "edit_recording", { trim: { start_ms: 1000, end_ms: 3000 } });
  assert.deepEqual(keptSpan(doc), { startMs: 1000, endMs: 3000 });
  const times = frameSourceTimes(doc, 30);
  assert.equal(times.length, 60);
  assert.equal(times[0], 1000);
  assert.ok(Math.abs(times[59] - (1000 + (59 * 1000) / 30)) < 1e-6);
});

test("a ripple removal closes the gap and a project speed shortens the export", () => {
  // Split at 4 s and take the first 4 s away with ripple: the rest starts the timeline.
  let doc = edited(base(), "edit_timeline", { clips: [{ id: "c1", split_at_ms: 4000 }] });
  doc = edited(doc, "edit_timeline", { clips: [{ id: "c1", remove: "ripple" }] });
  assert.deepEqual(keptSpan(doc), { startMs: 0, endMs: 6000 });
  let times = frameSourceTimes(doc, 30);
  assert.equal(times.length, 180);
  assert.equal(times[0], 4000);
  doc = edited(doc, "edit_timeline", { project_speed: 2 });
  assert.equal(exportLengthMs(doc), 3000);
  times = frameSourceTimes(doc, 30);
  assert.equal(times.length, 90);
  // Each frame of the export moves the recording on by two frames' time.
  assert.ok(Math.abs(times[1] - times[0] - 2000 / 30) < 1e-6);
  assert.ok(Math.abs(times[89] - (4000 + (89 * 2000) / 30)) < 1e-6);
});

test("the recording's own sound follows its clips: speed, volume, mute and fades", () => {
  let doc = edited(base(), "edit_timeline", { clips: [{ id: "c1", split_at_ms: 5000 }] });
  doc = edited(doc, "edit_timeline", {
    clips: [
      { id: "c1", speed: 2, volume: 2, fade_in_ms: 500 },
      { id: "c2", muted: true },
    ],
    recording_volume: 0.5,
  });
  const plan = soundPlan(doc);
  assert.equal(plan.length, 1);
  assert.deepEqual(plan[0], {
    file: null,
    fromMs: 0,
    toMs: 10000,
    atMs: 0,
    tempo: 2,
    volume: 1,
    fadeInMs: 500,
    fadeOutMs: 0,
  });
  assert.deepEqual(soundPlan(edited(doc, "edit_timeline", { recording_muted: true })), []);
});

test("an added sound and a voice-over are placed in the kept stretch, the voice by its sync", () => {
  const doc = base();
  doc.trim = { start_ms: 1000, end_ms: 9000 };
  doc.project_speed = 2;
  doc.sounds = [
    { id: "s2", file: "music.m4a", start_ms: 0, end_ms: 4000, source_ms: 0, volume: 0.6, muted: false, fade_in_ms: 400, fade_out_ms: 600 },
    { id: "s3", file: "Clip.audio-1.m4a", start_ms: 2000, end_ms: 5000, source_ms: 0, volume: 1, muted: false, fade_in_ms: 0, fade_out_ms: 0, voice_over: true, sync_ms: 100, lead_ms: 300 },
    { id: "s4", file: "quiet.m4a", start_ms: 0, end_ms: 9000, source_ms: 0, volume: 1, muted: true, fade_in_ms: 0, fade_out_ms: 0 },
  ];
  const plan = soundPlan(doc).filter((p) => p.file);
  assert.equal(plan.length, 2);
  // The music's first second is trimmed away, so its fade in is too; its fade out lasts half as long at 2x.
  assert.deepEqual(plan[0], { file: "music.m4a", fromMs: 1000, toMs: 4000, atMs: 0, tempo: 2, volume: 0.6, fadeInMs: 0, fadeOutMs: 300 });
  // The take is heard from its lead, 100 ms later by its sync, from its block's place.
  assert.deepEqual(plan[1], { file: "Clip.audio-1.m4a", fromMs: 200, toMs: 3200, atMs: 500, tempo: 2, volume: 1, fadeInMs: 0, fadeOutMs: 0 });
});
