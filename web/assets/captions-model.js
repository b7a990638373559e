// A recording's transcripts and captions without a page: one transcript a footage source (the video a footage clip
// shows), kept as a file of its own beside the recording, and the captions the studio shows, the assistants read and
// the subtitles carry. No DOM; the files are read and written by transcripts.js.
//
// A transcript (the file's JSON, version 1):
//   {v: 1, source (the video's file name), language (the recogniser's, or null for imported subtitles),
//    origin "speech" | "import", captions [{start_ms, end_ms, text, words [{start_ms, end_ms, text}],
//    corrected (true once the person or an assistant typed its words)}]}
// Times are the source video's own ms. A caption is a few words held on screen together; its words time the
// highlight of the word being said.
//
// Functions:
//   transcriptName(source)           the transcript's file name: "{stem}.transcript.json"
//   fromWords(words, source, lang)   a transcript from the recogniser's words ({startMs, endMs, text})
//   fromCues(cues, source, endMs)    {transcript, captions, past_end} from parsed subtitles, cues starting past the
//                                    video's end left out
//   readTranscript(text, source)     a file's text as a transcript, or null when it is not one
//   parseSubtitles(format, text)     "srt" | "vtt" text as cues [{start_ms, end_ms, text}], or null
//   timelineCaptions(doc, bySource)  the captions as the studio shows them, on the timeline: [{start_ms, end_ms,
//                                    text, source, index}] in time order
//   correct(doc, bySource, at, text) {changed: Map source -> transcript} or null when no caption shows at `at`
//   subtitleCues(doc, bySource)      the exported cues: inside the trim, from its start, at the project's speed
//   formatSubtitles(format, cues)    the text of an srt, vtt or txt file
//   wordsOf(bySource, source)        the words of a source's transcript as the renderer reads them: {startMs,
//                                    endMs, text, caption} in source time
//   checkTranscribe(args)            the sentence refusing transcribe_recording's arguments, or null
//   checkSubtitles(args)             the sentence refusing export_subtitles's arguments, or null
//   checkVoiceStart(args), checkVoiceStop(args)

export const TRANSCRIPT_VERSION = 1;
export const CAPTIONS_CAP = 500;

export const T = {
  nameOne: "Name at least one of transcribe, import, captions, corrections or delete_transcript.",
  importShape: "import is {format: srt or vtt, text: the whole file up to 100,000 characters, clip: a footage clip's id}.",
  importAlone: "import is not combined with transcribe, corrections or delete_transcript.",
  replace: "replace is true, and goes with import.",
  unreadable: "That text has no subtitles Kestrovia can read. Give the whole text of an SRT or WebVTT file.",
  allPastEnd: "Every caption in that text starts after the clip's video ends. Times count from the start of the original video.",
  notFootage: "That clip is not footage in this recording. describe_recording's timeline lists each clip's id and kind.",
  hasTranscript:
    "That clip already has a transcript. Ask the person, then call again with replace: true to replace it, corrections included.",
  transcribe: "transcribe is missing (the clips with no transcript yet) or all (every clip again, replacing corrections).",
  language: "language is an id such as en-US, and goes with transcribe.",
  captions:
    "captions.size is s, m or l; position bottom or top; look plate, outline or plain; lines 1 or 2; highlight off, box or word; colours #rrggbb; on true or false.",
  corrections:
    "corrections are 1 to 50 {at_ms, text}: at_ms a time in the recording when the caption is on screen, text up to 500 characters.",
  correctLater: "Correct captions in a later call, at the times this call's answer gives.",
  deleteShape: "delete_transcript is true, and is not combined with transcribe or corrections.",
  noLanguages: "No speech model is installed on this computer, so no language can be recognised and nothing can be transcribed.",
  unknownLanguage:
    "That language is not one this computer recognises speech in. Leave language out to use the computer's own.",
  format: "This video's format cannot be transcribed. Re-import it as MP4 or MOV.",
  busy: "The studio is already transcribing. Wait for it to finish, then try again.",
  cancelled: "The person cancelled the transcription.",
  stopped: "Transcription stopped. Try again; if it keeps stopping, the person should restart Kestrovia.",
  notSaved: "The transcript could not be saved or moved to the Trash. Check that the captures folder is available.",
  noFootage: "This recording has no footage to transcribe.",
  noTranscript:
    "This recording has no transcript yet. Transcribe it first with transcribe: missing, or give subtitles with import.",
  allTranscribed: "Every clip already has a transcript. transcribe: all makes them again, replacing corrections.",
  noCaption: "There is no caption at that time. transcribe_recording's answer lists each caption's start_ms and end_ms.",
  // export_subtitles
  needTranscript: "This recording has no transcript yet. transcribe_recording makes one.",
  subtitleFormat: "format is srt, vtt or txt, and to is file or clipboard.",
  clipboardText: "The clipboard takes the plain text: use format txt with to clipboard.",
  clipboardNoCopy: "save_to takes a file; the clipboard has no file to copy.",
  clipboardFailed: "The clipboard did not take the text. Try again.",
  subtitlesNotSaved: "The subtitles could not be saved. The person can check the export folder in Kestrovia's Settings.",
  // voice-overs
  micNotAllowed:
    "Kestrovia is not allowed to use the microphone. Ask the person to allow it: the studio's Record voice-over bar asks, or they allow Kestrovia in the system's privacy settings for the microphone.",
  screenRecording: "A screen recording is running. A voice-over is recorded once it has stopped.",
  noMicrophone: "No microphone is connected. Ask the person to connect one to record a voice-over.",
  voiceArgs: "at_ms is a time in ms from 0; count_in and hear_video are true or false; replaces_id is a sound's id.",
  discard: "discard is true or false.",
  voiceNotShowing: "The studio is not showing that recording, so no voice-over is being recorded in it.",
  voiceBusy: "A voice-over is already being recorded in this recording. stop_voice_over ends it.",
  voicePastEnd:
    "at_ms is at or past the end of the project. A voice-over starts before its end; describe_recording gives its length.",
  replacesId:
    "replaces_id is a voice-over sound of this recording. describe_recording lists its sounds; a voice-over is marked voice_over.",
  exporting: "The studio is exporting this recording. Try again when the export has finished.",
  micFailed: "The microphone could not be started. Ask the person whether another app is using it.",
  stoppedBefore: "The person stopped the voice-over before it began.",
  noTake:
    "No voice-over is being recorded in this recording. A take stopped by the person or by the project's end is already kept; describe_recording lists it.",
  voiceNotSaved: "The voice-over could not be saved.",
};

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const has = (o, k) => isObject(o) && Object.hasOwn(o, k);
const isColor = (v) => typeof v === "string" && /^#[0-9a-fA-F]{6}$/.test(v);
const chars = (s) => [...s].length;

// ---- transcripts ----

export function transcriptName(source) {
  const stem = String(source).replace(/\.[^.]+$/, "");
  return `${stem}.transcript.json`;
}

// Words to captions: a caption holds up to seven words and four seconds, and a pause of more than 0.8 s starts a
// new one; a caption stays on screen until the next when that comes within 0.8 s.
export function groupWords(words) {
  const captions = [];
  let caption = null;
  for (const word of words) {
    const gap = caption ? word.start_ms - caption.end_ms : Infinity;
    if (!caption || gap > 800 || caption.words.length >= 7 || word.end_ms - caption.start_ms > 4000) {
      caption = { start_ms: word.start_ms, end_ms: word.end_ms, text: word.text, words: [word] };
      captions.push(caption);
    } else {
      caption.text += ` ${word.text}`;
      caption.end_ms = Math.max(caption.end_ms, word.end_ms);
      caption.words.push(word);
    }
  }
  for (let i = 0; i + 1 < captions.length; i++) {
    if (captions[i + 1].start_ms - captions[i].end_ms <= 800) captions[i].end_ms = captions[i + 1].start_ms;
  }
  return captions;
}

function cleanWord(w) {
  if (!isObject(w)) return null;
  const start = Number(w.startMs ?? w.start_ms);
  const end = Number(w.endMs ?? w.end_ms);
  const text = typeof w.text === "string" ? w.text.trim() : "";
  if (!Number.isFinite(start) || !Number.isFinite(end) || !text) return null;
  const s = Math.max(0, Math.round(start));
  return { start_ms: s, end_ms: Math.max(s + 1, Math.round(end)), text };
}

export function fromWords(words, source, language = null) {
  const clean = (Array.isArray(words) ? words : []).map(cleanWord).filter(Boolean);
  clean.sort((a, b) => a.start_ms - b.start_ms);
  return { v: TRANSCRIPT_VERSION, source, language, origin: "speech", captions: groupWords(clean) };
}

// The words of a caption whose text was typed: spread evenly over its time, so that the highlight walks along.
function spreadWords(start, end, text) {
  const parts = text.split(/\s+/).filter(Boolean);
  if (parts.length === 0) return [];
  const step = (end - start) / parts.length;
  return parts.map((part, i) => {
    const s = Math.round(start + i * step);
    return { start_ms: s, end_ms: Math.max(s + 1, Math.round(start + (i + 1) * step)), text: part };
  });
}

export function fromCues(cues, source, videoEndMs) {
  const kept = [];
  let pastEnd = 0;
  for (const cue of cues) {
    if (videoEndMs > 0 && cue.start_ms >= videoEndMs) {
      pastEnd += 1;
      continue;
    }
    const end = videoEndMs > 0 ? Math.min(cue.end_ms, videoEndMs) : cue.end_ms;
    kept.push({ start_ms: cue.start_ms, end_ms: Math.max(cue.start_ms + 1, end), text: cue.text, words: spreadWords(cue.start_ms, end, cue.text) });
  }
  kept.sort((a, b) => a.start_ms - b.start_ms);
  return {
    transcript: { v: TRANSCRIPT_VERSION, source, language: null, origin: "import", captions: kept },
    captions: kept.length,
    past_end: pastEnd,
  };
}

export function readTranscript(text, source) {
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(file) || !Array.isArray(file.captions)) return null;
  const captions = [];
  for (const c of file.captions) {
    if (!isObject(c) || !Number.isFinite(c.start_ms) || !Number.isFinite(c.end_ms) || typeof c.text !== "string") continue;
    const words = Array.isArray(c.words) ? c.words.map(cleanWord).filter(Boolean) : spreadWords(c.start_ms, c.end_ms, c.text);
    captions.push({ start_ms: c.start_ms, end_ms: Math.max(c.start_ms + 1, c.end_ms), text: c.text, words, ...(c.corrected ? { corrected: true } : {}) });
  }
  captions.sort((a, b) => a.start_ms - b.start_ms);
  return {
    v: TRANSCRIPT_VERSION,
    source: typeof file.source === "string" ? file.source : source,
    language: typeof file.language === "string" ? file.language : null,
    origin: file.origin === "import" ? "import" : "speech",
    captions,
  };
}

export function wordsOf(bySource, source) {
  const transcript = bySource?.get?.(source);
  if (!transcript) return [];
  const out = [];
  transcript.captions.forEach((caption, index) => {
    for (const w of caption.words) out.push({ startMs: w.start_ms, endMs: w.end_ms, text: w.text, caption: index });
  });
  return out;
}

// ---- subtitles in ----

// "01:02:03,456", "02:03.456" or "1:02:03.4" as ms; NaN when it is none of these.
function cueTime(text) {
  const m = /^(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$/.exec(text.trim());
  if (!m) return NaN;
  const [h, min, s] = [Number(m[1] ?? 0), Number(m[2]), Number(m[3])];
  if (min >= 60 || s >= 60) return NaN;
  const frac = m[4] ? Number(m[4].padEnd(3, "0")) : 0;
  return ((h * 60 + min) * 60 + s) * 1000 + frac;
}

// Markup a caption's words may carry: <i>, <b>, <v Speaker>, <c.class>, timestamps, {\an8} and the like.
function plainText(lines) {
  return lines
    .join(" ")
    .replace(/<[^>]*>/g, "")
    .replace(/\{\\[^}]*\}/g, "")
    .replace(/&amp;/g, "&")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&nbsp;/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function parseSubtitles(format, text) {
  if (typeof text !== "string") return null;
  const body = text.replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n");
  if (format === "vtt" && !/^WEBVTT(?:[ \t].*)?(?:\n|$)/.test(body)) return null;
  const blocks = body.split(/\n[ \t]*\n+/);
  const cues = [];
  for (const block of blocks) {
    const lines = block.split("\n").filter((line, i) => i > 0 || line.trim() !== "");
    if (format === "vtt" && /^(WEBVTT|NOTE|STYLE|REGION)(\s|$)/.test(lines[0] ?? "")) continue;
    const at = lines.findIndex((line) => line.includes("-->"));
    if (at < 0 || at > 1) continue;
    const [from, rest] = lines[at].split("-->");
    const start = cueTime(from);
    const end = cueTime((rest ?? "").trim().split(/\s+/)[0] ?? "");
    if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start) continue;
    const words = plainText(lines.slice(at + 1));
    if (!words) continue;
    cues.push({ start_ms: start, end_ms: end, text: words });
  }
  return cues.length ? cues : null;
}

// ---- the timeline ----

function footageClips(doc) {
  return (doc?.lanes?.[0]?.clips ?? []).filter((c) => c.kind === "footage");
}

// The video a footage clip shows: its own file, else the recording.
export function clipSource(clip, recording) {
  return typeof clip?.file === "string" && clip.file ? clip.file : recording;
}

// Each caption where the first lane's footage clips show its stretch of the source, cut to the clip.
export function timelineCaptions(doc, bySource, recording = doc?.name) {
  const out = [];
  for (const clip of footageClips(doc)) {
    const source = clipSource(clip, recording);
    const transcript = bySource?.get?.(source);
    if (!transcript) continue;
    const speed = Number(clip.speed) || 1;
    const from = clip.source_ms;
    const to = clip.source_ms + (clip.end_ms - clip.start_ms) * speed;
    transcript.captions.forEach((caption, index) => {
      const s = Math.max(caption.start_ms, from);
      const e = Math.min(caption.end_ms, to);
      if (e <= s || !caption.text) return;
      out.push({
        start_ms: Math.round(clip.start_ms + (s - from) / speed),
        end_ms: Math.round(clip.start_ms + (e - from) / speed),
        text: caption.text,
        source,
        index,
      });
    });
  }
  out.sort((a, b) => a.start_ms - b.start_ms || a.end_ms - b.end_ms);
  return out;
}

// The caption on screen at `at` takes `text`; empty text clears it. A caption is on screen from its start to its
// end, both included.
export function correct(doc, bySource, at, text, recording = doc?.name) {
  const shown = timelineCaptions(doc, bySource, recording).find((c) => at >= c.start_ms && at <= c.end_ms);
  if (!shown) return null;
  const transcript = structuredClone(bySource.get(shown.source));
  const caption = transcript.captions[shown.index];
  const words = text.trim();
  if (!words) {
    transcript.captions.splice(shown.index, 1);
  } else {
    caption.text = words;
    const parts = words.split(/\s+/);
    // Retyped word for word keeps the recogniser's timing; other words are spread over the caption.
    caption.words =
      parts.length === caption.words.length
        ? caption.words.map((w, i) => ({ ...w, text: parts[i] }))
        : spreadWords(caption.start_ms, caption.end_ms, words);
    caption.corrected = true;
  }
  return { source: shown.source, transcript };
}

// ---- subtitles out ----

export function subtitleCues(doc, bySource, recording = doc?.name) {
  const speed = Number(doc?.project_speed) || 1;
  const duration = doc?.media?.duration_ms || Infinity;
  const start = Math.max(0, doc?.trim?.start_ms ?? 0);
  const end = doc?.trim?.end_ms ?? duration;
  const out = [];
  for (const c of timelineCaptions(doc, bySource, recording)) {
    const s = Math.max(c.start_ms, start);
    const e = Math.min(c.end_ms, end);
    if (e <= s) continue;
    out.push({ start_ms: Math.round((s - start) / speed), end_ms: Math.round((e - start) / speed), text: c.text });
  }
  return out;
}

function clock(ms, separator, hours = true) {
  const t = Math.max(0, Math.round(ms));
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.floor(t / 3600000);
  const m = Math.floor((t % 3600000) / 60000);
  const s = Math.floor((t % 60000) / 1000);
  const rest = `${two(m)}:${two(s)}${separator}${String(t % 1000).padStart(3, "0")}`;
  return hours ? `${two(h)}:${rest}` : rest;
}

export function formatSubtitles(format, cues) {
  if (format === "txt") return cues.map((c) => c.text).join("\n") + (cues.length ? "\n" : "");
  if (format === "vtt") {
    const blocks = cues.map((c) => `${clock(c.start_ms, ".")} --> ${clock(c.end_ms, ".")}\n${c.text}`);
    return `WEBVTT\n\n${blocks.join("\n\n")}${blocks.length ? "\n" : ""}`;
  }
  return cues.map((c, i) => `${i + 1}\n${clock(c.start_ms, ",")} --> ${clock(c.end_ms, ",")}\n${c.text}\n`).join("\n");
}

// ---- arguments ----

const CAPTION_KEYS = {
  on: (v) => typeof v === "boolean",
  size: (v) => ["s", "m", "l"].includes(v),
  position: (v) => ["bottom", "top"].includes(v),
  look: (v) => ["plate", "outline", "plain"].includes(v),
  lines: (v) => v === 1 || v === 2,
  highlight: (v) => ["off", "box", "word"].includes(v),
  highlight_color: isColor,
  text_color: isColor,
};

export function checkCaptions(captions) {
  if (!isObject(captions)) return T.captions;
  for (const [key, value] of Object.entries(captions)) {
    if (!CAPTION_KEYS[key] || !CAPTION_KEYS[key](value)) return T.captions;
  }
  return null;
}

// The captions' style after `given`: colours in lower case.
export function styledCaptions(current, given) {
  const out = { ...current };
  for (const [key, value] of Object.entries(given)) out[key] = typeof value === "string" && value.startsWith("#") ? value.toLowerCase() : value;
  return out;
}

const TRANSCRIBE_KEYS = ["id", "transcribe", "language", "captions", "corrections", "delete_transcript", "import", "replace"];

export function checkTranscribe(args) {
  const a = isObject(args) ? args : {};
  if (!["transcribe", "import", "captions", "corrections", "delete_transcript"].some((k) => has(a, k))) return T.nameOne;
  if (Object.keys(a).some((k) => !TRANSCRIBE_KEYS.includes(k))) return T.nameOne;
  if (has(a, "import")) {
    if (["transcribe", "corrections", "delete_transcript"].some((k) => has(a, k))) return T.importAlone;
    const imp = a.import;
    if (
      !isObject(imp) ||
      Object.keys(imp).some((k) => !["format", "text", "clip"].includes(k)) ||
      !["srt", "vtt"].includes(imp.format) ||
      typeof imp.text !== "string" ||
      chars(imp.text) < 1 ||
      chars(imp.text) > 100000 ||
      (has(imp, "clip") && typeof imp.clip !== "string")
    ) {
      return T.importShape;
    }
  }
  if (has(a, "replace") && (a.replace !== true || !has(a, "import"))) return T.replace;
  if (has(a, "transcribe") && !["missing", "all"].includes(a.transcribe)) return T.transcribe;
  if (has(a, "language") && (!has(a, "transcribe") || typeof a.language !== "string" || !/^[A-Za-z0-9_-]{1,35}$/.test(a.language))) {
    return T.language;
  }
  if (has(a, "captions")) {
    const refused = checkCaptions(a.captions);
    if (refused) return refused;
  }
  if (has(a, "delete_transcript") && (a.delete_transcript !== true || has(a, "transcribe") || has(a, "corrections"))) {
    return T.deleteShape;
  }
  if (has(a, "corrections")) {
    const list = a.corrections;
    const fine =
      Array.isArray(list) &&
      list.length >= 1 &&
      list.length <= 50 &&
      list.every(
        (c) =>
          isObject(c) &&
          Object.keys(c).every((k) => k === "at_ms" || k === "text") &&
          typeof c.at_ms === "number" &&
          Number.isFinite(c.at_ms) &&
          c.at_ms >= 0 &&
          typeof c.text === "string" &&
          chars(c.text) <= 500,
      );
    if (!fine) return T.corrections;
    if (has(a, "transcribe")) return T.correctLater;
  }
  return null;
}

export function checkSubtitles(args) {
  const a = isObject(args) ? args : {};
  const format = a.format ?? "srt";
  const to = a.to ?? "file";
  if (!["srt", "vtt", "txt"].includes(format) || !["file", "clipboard"].includes(to)) return T.subtitleFormat;
  if (has(a, "save_to") && typeof a.save_to !== "string") return T.subtitleFormat;
  if (to === "clipboard" && format !== "txt") return T.clipboardText;
  if (to === "clipboard" && has(a, "save_to")) return T.clipboardNoCopy;
  return null;
}

export function checkVoiceStart(args) {
  const a = isObject(args) ? args : {};
  if (has(a, "at_ms") && !(Number.isInteger(a.at_ms) && a.at_ms >= 0)) return T.voiceArgs;
  for (const key of ["count_in", "hear_video"]) if (has(a, key) && typeof a[key] !== "boolean") return T.voiceArgs;
  if (has(a, "replaces_id") && typeof a.replaces_id !== "string") return T.voiceArgs;
  return null;
}

export function checkVoiceStop(args) {
  const a = isObject(args) ? args : {};
  if (has(a, "discard") && typeof a.discard !== "boolean") return T.discard;
  return null;
}

// ---- voice-overs ----

// The name of the next take: "Voice-over N", one more than the highest number in use.
export function nextVoiceName(sounds) {
  let top = 0;
  for (const s of sounds ?? []) {
    const m = /^Voice-over (\d+)$/.exec(s?.name ?? "");
    if (s?.voice_over && m) top = Math.max(top, Number(m[1]));
  }
  return `Voice-over ${top + 1}`;
}

// The document with a kept take laid on it: a new sound "Voice-over N" at full volume, or in the place (and with the
// name) of the take it replaces.
export function withTake(doc, take) {
  const next = structuredClone(doc);
  const id = `s${next.next}`;
  next.next += 1;
  const replaced = take.replaces_id ? next.sounds.findIndex((s) => s.id === take.replaces_id && s.voice_over) : -1;
  const sound = {
    id,
    name: replaced >= 0 ? next.sounds[replaced].name : nextVoiceName(next.sounds),
    file: take.file,
    start_ms: take.at_ms,
    end_ms: take.at_ms + Math.max(1, Math.round(take.duration_ms)),
    source_ms: 0,
    volume: 1,
    muted: false,
    fade_in_ms: 0,
    fade_out_ms: 0,
    voice_over: true,
    sync_ms: 0,
    lead_ms: Math.max(0, Math.round(take.lead_ms ?? 0)),
  };
  const duration = next.media?.duration_ms || 0;
  if (duration > 0) sound.end_ms = Math.min(sound.end_ms, duration);
  if (replaced >= 0) next.sounds.splice(replaced, 1, sound);
  else next.sounds.push(sound);
  return { doc: next, sound };
}
