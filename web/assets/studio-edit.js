import { chooseExportFolder, errorText, invoke, invokeRaw, listen, videoUrl } from "./shell.js";
import { holdOpen, releaseOpen } from "./studio-hold.js";
import { emptyDoc } from "./edit-model.js";
import { level } from "./voice-level.js";
import { commit, hideRecording, onDocument, showRecording } from "./studio-doc.js";

// The studio's editor for a recording: the part to keep (trim) and an MP4 export of that part rendered here and
// encoded by the application, with the voice-over takes laid over it (studio-voice.js records them) and the
// captions of its transcript under the picture (studio-captions.js makes them). What the person did is kept in
// the recording's edit document (studio-doc.js), with the assistants' changes and one undo history for both, so
// it is there again when the recording is opened again.

const FRAME_RATE = 30;
const SAMPLE_RATE = 48000;
const CHANNELS = 2;
const AUDIO_BITRATE = 128000;
// Shorter than this the handles would sit on each other.
const MIN_LENGTH = 0.1;

const section = document.getElementById("studio-edit");

// ---- the editor's elements ----

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

const caption = element("p", { class: "edit-caption", "aria-live": "polite" });
const track = element("div", { class: "edit-track" });
const kept = element("div", { class: "edit-kept" });
const playhead = element("div", { class: "edit-playhead" });
const startHandle = element("div", { class: "edit-handle", role: "slider", "aria-label": "Start of the clip" });
const endHandle = element("div", { class: "edit-handle", role: "slider", "aria-label": "End of the clip" });
const timeline = element("div", { class: "edit-timeline" }, track, kept, playhead, startHandle, endHandle);

const startField = element("input", { type: "number", min: "0", step: "0.1", id: "edit-start" });
const endField = element("input", { type: "number", min: "0", step: "0.1", id: "edit-end" });
const lengthText = element("span", { class: "muted" });
const fields = element(
  "div",
  { class: "edit-row" },
  element("label", {}, "Start ", startField, " s"),
  element("label", {}, "End ", endField, " s"),
  lengthText,
);

const exportButton = element("button", { type: "button", class: "primary" }, "Export MP4");
const exportCancel = element("button", { type: "button", disabled: true }, "Cancel Export");
const exportProgress = element("progress", { max: 1, value: 0, hidden: true });
const exportStatus = element("span", { class: "muted", role: "status" });
const exportRow = element("div", { class: "edit-row edit-tools" }, exportButton, exportCancel, exportProgress, exportStatus);

if (section) {
  section.hidden = true;
  section.append(caption, timeline, fields, exportRow);
}

// ---- the selected recording and its edits ----

let current = null; // { name, video, duration, edits }
let exporting = null; // the running export: { cancelled }

// Whether the studio is exporting: a voice-over waits for it.
export function isExporting() {
  return exporting !== null;
}

function emptyEdits() {
  return emptyDoc();
}

function trimOf(state = current) {
  const duration = state.duration || 0;
  const trim = state.edits.trim;
  let start = Math.min(Math.max(0, trim?.start_ms ?? 0) / 1000, duration);
  let end = trim?.end_ms == null ? duration : Math.min(Math.max(0, trim.end_ms / 1000), duration);
  if (end < start) end = start;
  return { start, end };
}

// The voice-over takes laid over the recording: where each is heard (its sync moves the voice against the picture).
function voicesOf(edits) {
  return (edits.sounds ?? [])
    .filter((s) => s.voice_over && typeof s.file === "string" && !s.muted)
    .map((s) => ({ file: s.file, atMs: s.start_ms + (s.sync_ms ?? 0), leadMs: s.lead_ms ?? 0, volume: s.volume ?? 1 }));
}

let saving = Promise.resolve();
function keeping(step) {
  saving = step.catch((error) => {
    exportStatus.textContent = `The edits could not be kept: ${errorText(error)}`;
  });
  return saving;
}

// The part kept, as one step the person can undo.
function saveTrim(state = current) {
  if (!state) return saving;
  const trim = state.edits.trim;
  return keeping(commit((doc) => ({ ...doc, trim })));
}

// The document changed, by the person, an assistant, Undo or Redo: the editor shows it.
onDocument((doc, name) => {
  if (!current || !doc || name !== current.name) return;
  current.edits = doc;
  current.lines = captionLines(doc.transcript);
  if (section && !section.hidden) {
    drawTimeline();
    showCaption();
  }
});

// ---- the timeline ----

function seconds(value) {
  return Math.round(value * 10) / 10;
}

function drawTimeline() {
  if (!current) return;
  const { start, end } = trimOf();
  const duration = current.duration || 1;
  const at = (t) => `${(t / duration) * 100}%`;
  startHandle.style.left = at(start);
  endHandle.style.left = at(end);
  kept.style.left = at(start);
  kept.style.width = `${((end - start) / duration) * 100}%`;
  playhead.style.left = at(Math.min(current.video?.currentTime ?? 0, duration));
  if (document.activeElement !== startField) startField.value = seconds(start).toFixed(1);
  if (document.activeElement !== endField) endField.value = seconds(end).toFixed(1);
  startField.max = endField.max = String(current.duration);
  lengthText.textContent = `Clip: ${(end - start).toFixed(1)} s of ${current.duration.toFixed(1)} s`;
  startHandle.setAttribute("aria-valuenow", start.toFixed(1));
  endHandle.setAttribute("aria-valuenow", end.toFixed(1));
}

function setTrim(start, end) {
  const duration = current.duration;
  start = Math.min(Math.max(0, start), duration);
  end = Math.min(Math.max(0, end), duration);
  current.edits.trim = { start_ms: Math.round(start * 1000), end_ms: Math.round(end * 1000) };
  drawTimeline();
}

function timeAt(clientX) {
  const box = track.getBoundingClientRect();
  const fraction = box.width > 0 ? (clientX - box.left) / box.width : 0;
  return Math.min(Math.max(0, fraction), 1) * current.duration;
}

function seek(time) {
  if (current?.video && Number.isFinite(time)) current.video.currentTime = time;
}

// The handle follows the pointer until it is let go, wherever the pointer goes meanwhile.
function dragHandle(handle, which) {
  handle.addEventListener("mousedown", (event) => {
    if (!current || exporting || event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const move = (e) => {
      const { start, end } = trimOf();
      const t = timeAt(e.clientX);
      if (which === "start") setTrim(Math.min(t, end - MIN_LENGTH), end);
      else setTrim(start, Math.max(t, start + MIN_LENGTH));
      // The picture follows the handle: the person sees the frame the clip starts or ends at.
      seek(which === "start" ? trimOf().start : trimOf().end);
    };
    const up = (e) => {
      move(e);
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      saveTrim();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  });
}
dragHandle(startHandle, "start");
dragHandle(endHandle, "end");

// A press on the timeline away from the handles moves the playhead there.
timeline.addEventListener("mousedown", (event) => {
  if (!current || event.target === startHandle || event.target === endHandle) return;
  seek(timeAt(event.clientX));
  drawTimeline();
});

function fieldChanged() {
  if (!current || exporting) return;
  const start = Number(startField.value);
  const end = Number(endField.value);
  if (!Number.isFinite(start) || !Number.isFinite(end) || end - start < MIN_LENGTH - 1e-9) {
    exportStatus.textContent = "The end of the clip must come after its start.";
    drawTimeline();
    return;
  }
  exportStatus.textContent = "";
  setTrim(start, end);
  saveTrim();
}
startField.addEventListener("change", fieldChanged);
endField.addEventListener("change", fieldChanged);

// ---- captions ----

// The recogniser answers one segment a word: they are shown as lines of a few words, each held until the next.
function captionLines(segments) {
  const lines = [];
  let line = null;
  for (const segment of segments ?? []) {
    if (!segment || typeof segment.text !== "string") continue;
    const gap = line ? segment.startMs - line.endMs : Infinity;
    if (!line || gap > 800 || line.words >= 7 || segment.endMs - line.startMs > 4000) {
      line = { startMs: segment.startMs, endMs: segment.endMs, text: segment.text, words: 1 };
      lines.push(line);
    } else {
      line.text += ` ${segment.text}`;
      line.endMs = segment.endMs;
      line.words += 1;
    }
  }
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i + 1].startMs - lines[i].endMs <= 800) lines[i].endMs = lines[i + 1].startMs;
  }
  return lines;
}

function showCaption() {
  if (!current) return;
  const ms = (current.video?.currentTime ?? 0) * 1000;
  const line = current.lines?.find((l) => l.startMs <= ms && ms < l.endMs + 300);
  caption.textContent = line ? line.text : "";
  caption.classList.toggle("showing", Boolean(line));
}

// ---- selection ----

function viewerVideo() {
  return document.querySelector("#viewer video");
}

// The viewer may put its <video> in place just after it announces the selection.
async function findVideo() {
  for (let tries = 0; tries < 30; tries++) {
    const video = viewerVideo();
    if (video) return video;
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
  return null;
}

async function attachVideo(state) {
  const video = await findVideo();
  state.video = video;
  if (!video) return;
  const onTime = () => {
    if (current !== state) return;
    drawTimeline();
    showCaption();
  };
  video.addEventListener("timeupdate", onTime);
  video.addEventListener("seeked", onTime);
  await new Promise((resolve) => {
    const ready = () => {
      state.duration = Number.isFinite(video.duration) ? video.duration : 0;
      resolve();
    };
    if (video.readyState >= 1) ready();
    else {
      video.addEventListener("loadedmetadata", ready, { once: true });
      video.addEventListener("error", () => resolve(), { once: true });
    }
  });
}

async function select(detail) {
  if (!section) return;
  if (detail?.kind !== "recording" || !detail.name) return deselect();
  if (current?.name === detail.name && current.video && current.video === viewerVideo()) return;
  const state = { name: detail.name, video: null, duration: 0, edits: emptyEdits(), lines: [] };
  current = state;
  section.hidden = true;
  const [edits] = await Promise.all([showRecording(detail.name).catch(() => null), attachVideo(state)]);
  if (current !== state) return;
  state.edits = edits ?? emptyEdits();
  state.lines = captionLines(state.edits.transcript);
  if (!(state.duration > 0)) {
    exportStatus.textContent = "";
    return;
  }
  section.hidden = false;
  exportStatus.textContent = "";
  drawTimeline();
  showCaption();
}

function deselect() {
  current = null;
  hideRecording();
  if (section) section.hidden = true;
  caption.textContent = "";
}

window.addEventListener("studio:select", (event) => select(event.detail));
window.addEventListener("studio:deselect", deselect);

// ---- export ----

function say(text) {
  exportStatus.textContent = text;
}

class Cancelled extends Error {}

function waitFor(target, name) {
  return new Promise((resolve, reject) => {
    const done = () => {
      target.removeEventListener("error", failed);
      resolve();
    };
    const failed = () => {
      target.removeEventListener(name, done);
      reject(new Error("the recording cannot be read"));
    };
    target.addEventListener(name, done, { once: true });
    target.addEventListener("error", failed, { once: true });
  });
}

// The recording's frames come from a <video> of the editor's own, seeked frame by frame: the viewer's stays
// where the person left it.
async function openFrames(name) {
  const video = document.createElement("video");
  video.crossOrigin = "anonymous";
  video.muted = true;
  video.preload = "auto";
  const loaded = waitFor(video, "loadeddata");
  video.src = videoUrl(name);
  await loaded;
  return video;
}

async function decodeAudio(name) {
  const response = await fetch(videoUrl(name));
  if (!response.ok) throw new Error(`${name} cannot be read (${response.status})`);
  const bytes = await response.arrayBuffer();
  const context = new OfflineAudioContext(CHANNELS, SAMPLE_RATE, SAMPLE_RATE);
  return context.decodeAudioData(bytes);
}

// The clip's sound as interleaved stereo at 48 kHz: the recording's own from `start`, with the voice-over
// take added where it was recorded. Null when neither has sound.
async function mixSound(name, edits, start, end) {
  let source = null;
  try {
    source = await decodeAudio(name);
  } catch (error) {
    console.info("the recording has no sound that can be read:", error);
  }
  const voices = [];
  for (const take of voicesOf(edits)) {
    try {
      voices.push({ take, buffer: await decodeAudio(take.file) });
    } catch (error) {
      throw new Error(`the voice-over cannot be read (${errorText(error)})`);
    }
  }
  if (!source && voices.length === 0) return null;
  const frames = Math.round((end - start) * SAMPLE_RATE);
  const out = new Float32Array(frames * CHANNELS);
  const add = (buffer, offset, gain = 1) => {
    // offset: the clip's frame at which the buffer's first frame is heard (may be negative).
    for (let c = 0; c < CHANNELS; c++) {
      const data = buffer.getChannelData(Math.min(c, buffer.numberOfChannels - 1));
      const from = Math.max(0, -offset);
      const to = Math.min(data.length, frames - offset);
      for (let i = from; i < to; i++) out[(i + offset) * CHANNELS + c] += data[i] * gain;
    }
  };
  if (source) add(source, -Math.round(start * SAMPLE_RATE));
  for (const { take, buffer } of voices) {
    const heardAt = (take.atMs - take.leadMs) / 1000;
    add(buffer, Math.round((heardAt - start) * SAMPLE_RATE), take.volume);
  }
  // Level my voice: the whole mix brought to a normal speech loudness, measured first.
  if (edits.voice_level) level(out, CHANNELS, SAMPLE_RATE);
  for (let i = 0; i < out.length; i++) out[i] = Math.max(-1, Math.min(1, out[i]));
  return out;
}

function packetList(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return [];
  const view = new DataView(buffer);
  const packets = [];
  for (let at = 0; at + 4 <= view.byteLength; ) {
    const length = view.getUint32(at, true);
    packets.push(new Uint8Array(buffer, at + 4, length));
    at += 4 + length;
  }
  return packets;
}

async function encodeSound(pcm, check) {
  const sessionId = `export-audio-${Date.now()}`;
  const priming = await invoke("audio_encoder_open", {
    sessionId,
    sampleRate: SAMPLE_RATE,
    numberOfChannels: CHANNELS,
    bitrate: AUDIO_BITRATE,
  });
  try {
    const packets = [];
    const step = 1024 * 32 * CHANNELS;
    for (let at = 0; at < pcm.length; at += step) {
      check();
      const chunk = pcm.slice(at, at + step);
      packets.push(...packetList(await invokeRaw("audio_encoder_push", chunk.buffer, { "x-session-id": sessionId })));
    }
    packets.push(...packetList(await invoke("audio_encoder_flush", { sessionId })));
    const config = new Uint8Array(await invoke("audio_encoder_magic_cookie", { sessionId }));
    return { packets, config, priming: Number(priming) || 0, frames: pcm.length / CHANNELS };
  } finally {
    invoke("audio_encoder_close", { sessionId }).catch(() => {});
  }
}

function parsePacket(buffer) {
  const view = new DataView(buffer);
  const dataLength = view.getUint32(16, true);
  const configLength = view.getUint32(20, true);
  return {
    key: view.getUint32(24, true) === 1,
    config: configLength ? new Uint8Array(buffer, 28, configLength) : null,
    data: new Uint8Array(buffer, 28 + configLength, dataLength),
  };
}

// Frames are read from several videos at once: a seek decodes from the key frame before its time, which costs
// far more than drawing the frame, and each video seeks on threads of its own while the others are read.
const FRAME_READERS = 4;

// The middle of each output frame's time picks the source frame shown then.
function frameTime(i, start, end) {
  return Math.min(start + (i + 0.5) / FRAME_RATE, Math.max(start, end - 0.001));
}

function seekTo(video, time) {
  if (video.currentTime === time) return Promise.resolve();
  const seeked = waitFor(video, "seeked");
  video.currentTime = time;
  return seeked;
}

async function encodePictures(name, start, end, check, progress) {
  const count = Math.max(1, Math.round((end - start) * FRAME_RATE));
  const videos = [];
  const seeks = [];
  try {
    const readers = Math.min(FRAME_READERS, count);
    for (let k = 0; k < readers; k++) videos.push(await openFrames(name));
    const width = videos[0].videoWidth & ~1;
    const height = videos[0].videoHeight & ~1;
    if (width < 2 || height < 2) throw new Error("the recording has no picture");
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const bitrate = Math.min(50_000_000, Math.max(1_000_000, Math.round(width * height * FRAME_RATE * 0.15)));
    const sessionId = `export-video-${Date.now()}`;
    await invoke("video_encoder_open", { sessionId, config: { width, height, bitrate, frameRate: FRAME_RATE } });
    try {
      const samples = [];
      let config = null;
      // Two push bodies, used in turn: one is being sent while the next frame is read into the other.
      const bodies = [0, 1].map(() => new Uint8Array(24 + width * height * 4));
      let pushing = null; // the push of the frame before
      const settle = async () => {
        if (!pushing) return;
        const packet = parsePacket(await pushing.answer);
        if (packet.config && !config) config = packet.config.slice();
        samples.push({ data: packet.data, key: packet.key });
        progress(samples.length / count);
        pushing = null;
      };
      // Video k shows frames k, k + readers, ...; each seeks to its next frame as soon as it has been read.
      for (let k = 0; k < videos.length; k++) seeks[k] = seekTo(videos[k], frameTime(k, start, end));
      for (let i = 0; i < count; i++) {
        check();
        const k = i % videos.length;
        await seeks[k];
        context.drawImage(videos[k], 0, 0, width, height);
        const pixels = context.getImageData(0, 0, width, height).data;
        if (i + videos.length < count) seeks[k] = seekTo(videos[k], frameTime(i + videos.length, start, end));
        const body = bodies[i % 2];
        const header = new DataView(body.buffer, 0, 24);
        header.setFloat64(0, i / FRAME_RATE, true);
        header.setFloat64(8, 1 / FRAME_RATE, true);
        header.setUint32(16, i === 0 ? 1 : 0, true);
        header.setUint32(20, 0, true);
        body.set(pixels, 24);
        await settle();
        check();
        pushing = { answer: invokeRaw("video_encoder_push", body, { "x-session-id": sessionId }) };
        // Settled in turn; a failure that comes while the export stops for another reason is not reported twice.
        pushing.answer.catch(() => {});
      }
      await settle();
      await invoke("video_encoder_flush", { sessionId });
      if (!config) throw new Error("the encoder gave no decoder configuration");
      return { width, height, samples, config, count };
    } finally {
      invoke("video_encoder_close", { sessionId }).catch(() => {});
    }
  } finally {
    // A seek still under way when the export stops ends with its video.
    await Promise.allSettled(seeks);
    for (const video of videos) {
      video.removeAttribute("src");
      video.load();
    }
  }
}

// ---- MP4 file ----

function bytes(...parts) {
  let length = 0;
  for (const part of parts) length += part.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function u8(...values) {
  return Uint8Array.from(values);
}
function u16(...values) {
  const out = new Uint8Array(values.length * 2);
  values.forEach((v, i) => new DataView(out.buffer).setUint16(i * 2, v));
  return out;
}
function u32(...values) {
  const out = new Uint8Array(values.length * 4);
  values.forEach((v, i) => new DataView(out.buffer).setUint32(i * 4, v >>> 0));
  return out;
}
function ascii(text) {
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}
function box(type, ...parts) {
  const body = bytes(...parts);
  return bytes(u32(body.length + 8), ascii(type), body);
}
function fullBox(type, version, flags, ...parts) {
  return box(type, u8(version, (flags >> 16) & 255, (flags >> 8) & 255, flags & 255), ...parts);
}

const MATRIX = u32(0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000);

function runs(values) {
  const out = [];
  for (const value of values) {
    if (out.length && out[out.length - 1][1] === value) out[out.length - 1][0] += 1;
    else out.push([1, value]);
  }
  return out;
}

function sampleTable(entry, durations, sizes, chunkOffset, syncSamples) {
  const stts = runs(durations);
  const tables = [
    fullBox("stsd", 0, 0, u32(1), entry),
    fullBox("stts", 0, 0, u32(stts.length), ...stts.map(([n, d]) => u32(n, d))),
  ];
  if (syncSamples) tables.push(fullBox("stss", 0, 0, u32(syncSamples.length), u32(...syncSamples)));
  tables.push(
    fullBox("stsc", 0, 0, u32(1), u32(1, sizes.length, 1)),
    fullBox("stsz", 0, 0, u32(0, sizes.length), u32(...sizes)),
    fullBox("stco", 0, 0, u32(1), u32(chunkOffset)),
  );
  return box("stbl", ...tables);
}

function trackBox({ id, kind, timescale, mediaDuration, movieDuration, width, height, edit, stbl }) {
  const video = kind === "vide";
  const tkhd = fullBox(
    "tkhd",
    0,
    3,
    u32(0, 0, id, 0, movieDuration, 0, 0),
    u16(0, 0, video ? 0 : 0x0100, 0),
    MATRIX,
    u32((width ?? 0) << 16, (height ?? 0) << 16),
  );
  const mdhd = fullBox("mdhd", 0, 0, u32(0, 0, timescale, mediaDuration), u16(0x55c4, 0));
  const hdlr = fullBox("hdlr", 0, 0, u32(0), ascii(kind), u32(0, 0, 0), ascii(video ? "VideoHandler\0" : "SoundHandler\0"));
  const header = video ? fullBox("vmhd", 0, 1, u16(0, 0, 0, 0)) : fullBox("smhd", 0, 0, u16(0, 0));
  const dinf = box("dinf", fullBox("dref", 0, 0, u32(1), fullBox("url ", 0, 1)));
  const parts = [tkhd];
  if (edit) parts.push(box("edts", fullBox("elst", 0, 0, u32(1), u32(edit.duration, edit.mediaTime), u16(1, 0))));
  parts.push(box("mdia", mdhd, hdlr, box("minf", header, dinf, stbl)));
  return box("trak", ...parts);
}

function descriptor(tag, ...parts) {
  const body = bytes(...parts);
  const n = body.length;
  return bytes(u8(tag, 0x80 | ((n >> 21) & 127), 0x80 | ((n >> 14) & 127), 0x80 | ((n >> 7) & 127), n & 127), body);
}

function buildMp4(pictures, sound) {
  const VIDEO_SCALE = 90000;
  const frameTicks = VIDEO_SCALE / FRAME_RATE;
  const videoDuration = pictures.count * frameTicks;
  const movieDuration = Math.round((pictures.count / FRAME_RATE) * 1000);
  const ftyp = box("ftyp", ascii("isom"), u32(0x200), ascii("isomiso2avc1mp41"));
  const videoBytes = pictures.samples.reduce((n, s) => n + s.data.length, 0);
  const soundBytes = sound ? sound.packets.reduce((n, p) => n + p.length, 0) : 0;
  const mdatStart = ftyp.length + 8;

  const avc1 = box(
    "avc1",
    u8(0, 0, 0, 0, 0, 0),
    u16(1, 0, 0),
    u32(0, 0, 0),
    u16(pictures.width, pictures.height),
    u32(0x00480000, 0x00480000, 0),
    u16(1),
    new Uint8Array(32),
    u16(0x0018, 0xffff),
    box("avcC", pictures.config),
  );
  const sync = [];
  pictures.samples.forEach((s, i) => s.key && sync.push(i + 1));
  const traks = [
    trackBox({
      id: 1,
      kind: "vide",
      timescale: VIDEO_SCALE,
      mediaDuration: videoDuration,
      movieDuration,
      width: pictures.width,
      height: pictures.height,
      stbl: sampleTable(
        avc1,
        pictures.samples.map(() => frameTicks),
        pictures.samples.map((s) => s.data.length),
        mdatStart,
        sync,
      ),
    }),
  ];
  if (sound) {
    const esds = fullBox(
      "esds",
      0,
      0,
      descriptor(
        3,
        u16(2),
        u8(0),
        descriptor(4, u8(0x40, 0x15, 0, 0, 0), u32(AUDIO_BITRATE, AUDIO_BITRATE), descriptor(5, sound.config)),
        descriptor(6, u8(2)),
      ),
    );
    const mp4a = box(
      "mp4a",
      u8(0, 0, 0, 0, 0, 0),
      u16(1),
      u32(0, 0),
      u16(CHANNELS, 16, 0, 0),
      u32(SAMPLE_RATE << 16),
      esds,
    );
    traks.push(
      trackBox({
        id: 2,
        kind: "soun",
        timescale: SAMPLE_RATE,
        mediaDuration: sound.packets.length * 1024,
        movieDuration: Math.round((sound.frames / SAMPLE_RATE) * 1000),
        // The encoder's priming frames are not heard.
        edit: { duration: Math.round((sound.frames / SAMPLE_RATE) * 1000), mediaTime: sound.priming },
        stbl: sampleTable(
          mp4a,
          sound.packets.map(() => 1024),
          sound.packets.map((p) => p.length),
          mdatStart + videoBytes,
          null,
        ),
      }),
    );
  }
  const mvhd = fullBox(
    "mvhd",
    0,
    0,
    u32(0, 0, 1000, movieDuration, 0x00010000),
    u16(0x0100, 0),
    u32(0, 0),
    MATRIX,
    u32(0, 0, 0, 0, 0, 0, traks.length + 1),
  );
  const moov = box("moov", mvhd, ...traks);
  const mdatHeader = bytes(u32(8 + videoBytes + soundBytes), ascii("mdat"));
  return new Blob([ftyp, mdatHeader, ...pictures.samples.map((s) => s.data), ...(sound?.packets ?? []), moov]);
}

function exportName(name) {
  const stem = name.replace(/\.[^.]+$/, "");
  return `${stem}-edited.mp4`;
}

let holding = false; // whether the export holds the studio open

function setExporting(active) {
  exportButton.disabled = active;
  exportCancel.disabled = !active;
  exportProgress.hidden = !active;
  startField.disabled = endField.disabled = active;
  // The studio stays open while it renders; its close asks first.
  if (active !== holding) {
    holding = active;
    if (active) holdOpen();
    else releaseOpen();
  }
}

async function runExport() {
  if (!current || exporting) return;
  const state = current;
  const job = { cancelled: false };
  exporting = job;
  const check = () => {
    if (job.cancelled) throw new Cancelled();
  };
  setExporting(true);
  exportProgress.value = 0;
  say("Exporting…");
  try {
    await saving;
    const { start, end } = trimOf(state);
    if (end - start < MIN_LENGTH - 1e-9) throw new Error("the clip is empty");
    const pictures = await encodePictures(state.name, start, end, check, (done) => {
      exportProgress.value = done * 0.9;
      say(`Exporting… ${Math.round(done * 90)} %`);
    });
    check();
    say("Exporting the sound…");
    const pcm = await mixSound(state.name, state.edits, start, end);
    check();
    const sound = pcm ? await encodeSound(pcm, check) : null;
    check();
    const file = buildMp4(pictures, sound);
    const body = await file.arrayBuffer();
    check();
    exportProgress.value = 1;
    // The file is written only now, whole: a failed or cancelled export leaves nothing behind.
    const save = () =>
      invokeRaw("download_save", body, {
        "x-filename": encodeURIComponent(exportName(state.name)),
        "x-announce": "recording",
      });
    let path;
    try {
      path = await save();
    } catch (error) {
      if (error?.kind !== "folder") throw error;
      // The export folder is gone: the clip goes where the person chooses, as the studio's Export does.
      if ((await chooseExportFolder(errorText(error))) === null) {
        say(`Nothing was exported: the export folder ${errorText(error)} is missing. Export again to choose a folder.`);
        return;
      }
      path = await save();
    }
    say(`Exported to ${path}`);
  } catch (error) {
    if (error instanceof Cancelled) say("The export was cancelled.");
    else say(`The clip could not be exported: ${errorText(error)}`);
  } finally {
    exporting = null;
    setExporting(false);
  }
}

exportButton.addEventListener("click", runExport);
exportCancel.addEventListener("click", () => {
  if (exporting) exporting.cancelled = true;
});

listen("publish://close-requested", () => {
  if (exporting) say("The clip is still being exported: cancel the export to close the studio.");
});
