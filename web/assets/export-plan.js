// The plan of an edited recording's export, without a page: which stretch of the timeline is exported, the
// recording's time of each of its frames, and the stretches of sound to mix. edit-export.js runs it.
//
//   keptSpan(doc)              the stretch of the timeline that is exported, {startMs, endMs} in timeline ms.
//   exportLengthMs(doc)        its length once the project's speed is applied.
//   frameSourceTimes(doc, fps) the recording's time (ms) of each frame of the export, in order, through the clips
//                              and speeds exactly as the stage draws them.
//   soundPlan(doc)             the stretches of sound to mix: the recording's own under each footage clip (its
//                              speed, volume, mute and fades), the added sounds and voice-overs (with their sync).
import { sourceTime } from "./compositor.js";

export const FORMATS = ["mp4", "webm", "gif"];
export const HEIGHTS = [0, 480, 720, 1080, 1440, 2160];

// The sentences an assistant is answered with.
export const SENTENCES = {
  busy: "The studio is already exporting. Wait for it to finish, then try again.",
  cancelled: "The person cancelled the export.",
  panelClosed: "The person closed the save panel without saving the export.",
  failed: "The export failed. The studio is showing the person why.",
  closed: "The studio was closed before the export finished.",
  format: "format is webm, mp4 or gif.",
  height: "height is 0 (the recording's own) or one of 480, 720, 1080, 1440, 2160.",
};


function footage(doc) {
  return (doc?.lanes?.[0]?.clips ?? []).filter((c) => c.kind === "footage");
}

// Where the timeline ends: the last clip of the first lane, else the recording's length.
export function timelineEnd(doc) {
  const clips = doc?.lanes?.[0]?.clips ?? [];
  const last = clips.reduce((end, c) => Math.max(end, Number(c.end_ms) || 0), 0);
  return last > 0 ? last : Math.max(0, Number(doc?.media?.duration_ms) || 0);
}

export function keptSpan(doc) {
  const end = timelineEnd(doc);
  const start = Math.min(end, Math.max(0, Number(doc?.trim?.start_ms) || 0));
  const trimEnd = doc?.trim?.end_ms;
  const stop = trimEnd === null || trimEnd === undefined ? end : Math.min(end, Math.max(start, Number(trimEnd)));
  return { startMs: start, endMs: stop };
}

function speedOf(doc) {
  const speed = Number(doc?.project_speed);
  return speed > 0 ? speed : 1;
}

export function exportLengthMs(doc) {
  const { startMs, endMs } = keptSpan(doc);
  return (endMs - startMs) / speedOf(doc);
}

export function frameCount(doc, fps) {
  return Math.max(1, Math.round((exportLengthMs(doc) / 1000) * fps));
}

// The recording's time of frame i: the timeline at the start of the kept stretch plus i frames of the export,
// through the clips and speeds exactly as the stage draws it.
export function frameSourceTime(doc, fps, i) {
  const { startMs } = keptSpan(doc);
  return sourceTime(doc, startMs / speedOf(doc) + (i * 1000) / fps);
}

export function frameSourceTimes(doc, fps) {
  const count = frameCount(doc, fps);
  const out = new Array(count);
  for (let i = 0; i < count; i++) out[i] = frameSourceTime(doc, fps, i);
  return out;
}

export function soundPlan(doc) {
  const speed = speedOf(doc);
  const { startMs, endMs } = keptSpan(doc);
  const at = (p) => (p - startMs) / speed;
  const parts = [];
  const ownVolume = Number(doc?.recording_volume ?? 1);
  if (!doc?.recording_muted && ownVolume > 0) {
    for (const clip of footage(doc)) {
      const a = Math.max(clip.start_ms, startMs);
      const b = Math.min(clip.end_ms, endMs);
      const volume = ownVolume * Number(clip.volume ?? 1);
      if (b <= a || clip.muted || !(volume > 0)) continue;
      const clipSpeed = Number(clip.speed) > 0 ? Number(clip.speed) : 1;
      const from = (clip.source_ms ?? 0) + (a - clip.start_ms) * clipSpeed;
      parts.push({
        file: null,
        fromMs: from,
        toMs: from + (b - a) * clipSpeed,
        atMs: at(a),
        tempo: clipSpeed * speed,
        volume,
        fadeInMs: a === clip.start_ms ? (clip.fade_in_ms ?? 0) / speed : 0,
        fadeOutMs: b === clip.end_ms ? (clip.fade_out_ms ?? 0) / speed : 0,
      });
    }
  }
  for (const sound of doc?.sounds ?? []) {
    if (typeof sound.file !== "string" || !sound.file || sound.muted || !(Number(sound.volume ?? 1) > 0)) continue;
    let a = Math.max(sound.start_ms, startMs);
    const b = Math.min(sound.end_ms, endMs);
    // The take's file is heard from its lead; a later sync starts it later, never before the file begins.
    const base = (sound.source_ms ?? 0) + (sound.voice_over ? (sound.lead_ms ?? 0) - (sound.sync_ms ?? 0) : 0);
    let from = base + (a - sound.start_ms);
    if (from < 0) {
      a -= from;
      from = 0;
    }
    if (b <= a) continue;
    parts.push({
      file: sound.file,
      fromMs: from,
      toMs: from + (b - a),
      atMs: at(a),
      tempo: speed,
      volume: Number(sound.volume ?? 1),
      fadeInMs: a === sound.start_ms ? (sound.fade_in_ms ?? 0) / speed : 0,
      fadeOutMs: b === sound.end_ms ? (sound.fade_out_ms ?? 0) / speed : 0,
    });
  }
  return parts;
}

export function exportFileName(name, format) {
  const stem = name.replace(/\.[^.]+$/, "");
  return `${stem}-edited.${format}`;
}
