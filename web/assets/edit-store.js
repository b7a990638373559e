// Where a recording's edit document lives and how the pages reach it: the edits database's row of the recording
// ({edits, history}), the recording's telemetry file and its picture's size and length. The studio and the worker
// page share it, and speak over one BroadcastChannel:
//   {type: "changed", name, edits}       a step was kept for recording `name` (the sender's own page ignores it)
//   {type: "press", what, name, ask}      the worker asks the studio to press Undo or Redo ("undo" | "redo")
//   {type: "pressed", ask, refusal?}      the studio's answer: what it did, or the sentence why not
// The worker's publish_recording and publish_screenshot use it too (studio-publish.js answers them):
//   {type: "publish-busy?", ask} / {type: "publish-busy", ask, busy}   whether the publish form is taken
//   {type: "publish", ask, name, accountId, details, format, height, thumbnail?, publishAt?}   fill the form in
//   {type: "publish-started" | "publish-filled" | "publish-pressed", ask}   taken, waiting, Publish pressed
//   {type: "publish-answer", ask, published?, handle?, sent?, refused?, busy?}   the outcome, once
//   {type: "publish-withdraw", ask}       no press in time: the form closes and nothing is sent
import { invoke, invokeRaw, videoUrl } from "./shell.js";
import * as model from "./edit-model.js";
import { fromWords, wordsOf } from "./captions-model.js";
import { readTranscripts, sourcesOf, writeTranscript } from "./transcripts.js";

export const CHANNEL = "kestrovia-recording-edits";

export function channel() {
  return typeof BroadcastChannel === "function" ? new BroadcastChannel(CHANNEL) : null;
}

// The recording's row as the database keeps it, with the words of its transcript files for the captions
// (`transcripts`: source -> transcript). Words an older document kept inside it move to the recording's
// transcript file once, unless the file is there already.
export async function loadRow(name) {
  const bytes = await invoke("edits_get", { kind: "recording", ids: [name] });
  const text = new TextDecoder().decode(bytes);
  const entry = JSON.parse(text)?.[name];
  const edits = model.migrate(entry?.edits ?? null);
  const transcripts = await readTranscripts(sourcesOf(edits, name));
  // Kept under legacy_transcript (which is stored) while the move fails, so that it is tried again.
  const legacy = Array.isArray(edits.legacy_transcript) ? edits.legacy_transcript : edits.transcript;
  delete edits.legacy_transcript;
  if (!transcripts.has(name) && Array.isArray(legacy) && legacy.length > 0) {
    const moved = fromWords(legacy, name, null);
    try {
      await writeTranscript(moved);
      transcripts.set(name, moved);
    } catch (error) {
      console.warn(`the captions of ${name} could not move to their file:`, error);
      edits.legacy_transcript = legacy;
    }
  }
  edits.transcript = edits.legacy_transcript ?? wordsOf(transcripts, name);
  return {
    row: { edits, history: entry?.history ?? model.emptyHistory() },
    stored: entry !== undefined,
    transcripts,
  };
}

export class TooLarge extends Error {}

// Writes the row whole; the answer comes once the database has it.
export async function saveRow(name, row) {
  const body = model.rowBody(row);
  if (body === null) throw new TooLarge("the recording's edits are too large to keep");
  await invokeRaw("edits_put", new TextEncoder().encode(body), { "x-edits-kind": "recording", "x-edits-id": name });
}

function stem(name) {
  return name.replace(/\.[^.]+$/, "");
}

// The recording's telemetry, parsed, or null when it was recorded with the pointer in its picture.
export async function telemetryOf(name) {
  for (const file of [`${stem(name)}.telemetry.json`, `${name}.telemetry.json`]) {
    try {
      const bytes = await invoke("media_read", { name: file });
      if (!bytes || bytes.byteLength === 0) continue;
      const parsed = model.parseTelemetry(new TextDecoder().decode(bytes));
      if (parsed) return parsed;
    } catch (error) {
      console.warn(`${file} could not be read:`, error);
    }
  }
  return null;
}

const PROBE_WAIT_MS = 20000;

// The recording's picture size in pixels and its length, read by a video element of the page's own; zeros
// when it cannot be read.
export function probeVideo(name) {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    video.preload = "metadata";
    video.muted = true;
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      video.removeAttribute("src");
      video.load();
      resolve(value);
    };
    const timer = setTimeout(() => done({ duration_ms: 0, width: 0, height: 0 }), PROBE_WAIT_MS);
    video.addEventListener("loadedmetadata", () => {
      const seconds = Number.isFinite(video.duration) ? video.duration : 0;
      done({ duration_ms: Math.round(seconds * 1000), width: video.videoWidth, height: video.videoHeight });
    });
    video.addEventListener("error", () => done({ duration_ms: 0, width: 0, height: 0 }));
    video.src = videoUrl(name);
  });
}

// What the document needs to know of the recording: its size and length (read once, then kept in the document),
// whether it has a telemetry file and whether it has sound.
export async function mediaOf(name, doc, telemetry) {
  const media = { telemetry: telemetry !== null };
  if (!(doc.media.duration_ms > 0 && doc.media.width > 0)) {
    const probed = await probeVideo(name);
    Object.assign(media, probed);
    if (!(media.width > 0) && telemetry) {
      media.width = Math.round(telemetry.width * telemetry.scale);
      media.height = Math.round(telemetry.height * telemetry.scale);
    }
  }
  if (doc.media.audio === null || doc.media.audio === undefined) {
    media.audio = await invoke("media_has_audio", { name }).catch(() => null);
  }
  return media;
}

// The length in ms of a sound file the person named, read from the file itself (its path was handed to the
// pages when it was chosen); 0 when it cannot be read.
export function soundLength(path) {
  return new Promise((resolve) => {
    const audio = document.createElement("audio");
    audio.preload = "metadata";
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      audio.removeAttribute("src");
      audio.load();
      resolve(value);
    };
    const timer = setTimeout(() => done(0), PROBE_WAIT_MS);
    audio.addEventListener("loadedmetadata", () => {
      done(Number.isFinite(audio.duration) && audio.duration > 0 ? Math.round(audio.duration * 1000) : 0);
    });
    audio.addEventListener("error", () => done(0));
    audio.src = "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
  });
}
