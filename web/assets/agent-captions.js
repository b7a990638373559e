// The assistant worker's caption and voice-over tools: transcribing a recording's footage, correcting, deleting
// and importing its transcripts (files beside the recording, as the studio's Captions panel keeps them) and styling
// its captions (one undo step); saving its subtitles; and recording a voice-over, which the studio's own Record
// voice-over bar does for it. Every refusal comes before anything is changed.
import { invoke, invokeRaw, listen, openCapture, shell } from "./shell.js";
import { JobFailure } from "./agent-library.js";
import { open, recordingOf } from "./agent-edit.js";
import * as model from "./edit-model.js";
import {
  CAPTIONS_CAP,
  T,
  checkSubtitles,
  checkTranscribe,
  checkVoiceStart,
  checkVoiceStop,
  correct,
  formatSubtitles,
  fromCues,
  parseSubtitles,
  subtitleCues,
  timelineCaptions,
  wordsOf,
} from "./captions-model.js";
import {
  knownLanguage,
  readTranscripts,
  sourcesOf,
  speechSupport,
  transcribeSource,
  trashTranscripts,
  writeTranscript,
} from "./transcripts.js";
import { channel, saveRow } from "./edit-store.js";

export const CAPTION_TOOLS = new Set(["transcribe_recording", "export_subtitles", "start_voice_over", "stop_voice_over"]);

// A start waits for the count-in and for the microphone to open; a stop for the take's file.
const VOICE_WAIT_MS = 30000;
const VOICE_ASK_AGAIN_MS = 250;

const pages = channel();
const asks = new Map();
let asked = 0;
if (pages) {
  pages.addEventListener("message", (event) => {
    const message = event.data;
    if (message?.type === "voiced") asks.get(message.ask)?.(message);
  });
}

function refuse(sentence, code = "invalid") {
  if (sentence !== null) throw new JobFailure(code, sentence);
}

function captionsAnswer(doc, transcripts, name) {
  const all = timelineCaptions(doc, transcripts, name);
  return {
    captions: all.slice(0, CAPTIONS_CAP).map((c) => ({ start_ms: c.start_ms, end_ms: c.end_ms, text: c.text })),
    more_captions: Math.max(0, all.length - CAPTIONS_CAP),
  };
}

// Why the recogniser failed, in the row's words.
function transcriptionFailure(error) {
  const text = String(error?.message ?? "");
  if (error?.kind === "cancelled") return new JobFailure("failed", T.cancelled);
  if (/is already running/.test(text)) return new JobFailure("busy", T.busy);
  if (/format cannot be transcribed/.test(text)) return new JobFailure("invalid", T.format);
  if (/cannot be recognised/.test(text)) return new JobFailure("invalid", T.unknownLanguage);
  return new JobFailure("failed", T.stopped);
}

// The footage clip an import names, and the source it shows.
function importSource(doc, name, clipId) {
  if (clipId === undefined) return name;
  for (const lane of doc.lanes) {
    const clip = lane.clips.find((c) => c.id === clipId);
    if (clip?.kind === "footage") return typeof clip.file === "string" && clip.file ? clip.file : name;
  }
  throw new JobFailure("invalid", T.notFootage);
}

async function transcribeRecording(job) {
  const args = job.args ?? {};
  const item = await recordingOf(args.id);
  const name = item.name;
  refuse(checkTranscribe(args));
  const { row, media, telemetry, transcripts: found } = await open(name);
  // The studio shows the recording: a first showing makes its click zooms, before this step.
  const base = model.firstOpen(row.edits, media, telemetry?.clicks ?? []);
  const sources = sourcesOf(base, name);
  const transcripts = new Map(found);
  const writes = new Map(); // source -> transcript to write
  const trash = []; // sources whose file goes to the Trash
  const applied = [];
  const answer = { id: args.id };

  // Everything is checked before any file or step is kept.
  let style = null;
  if (args.captions !== undefined) {
    const out = model.apply(base, "transcribe_recording", { captions: args.captions });
    if (out.refusal !== undefined && out.refusal !== model.S.nothing) refuse(out.refusal, out.code);
    if (out.doc) style = out;
  }
  let todo = [];
  let language = null;
  if (args.transcribe !== undefined) {
    refuse(sources.length === 0 ? T.noFootage : null);
    todo = args.transcribe === "all" ? sources : sources.filter((s) => !transcripts.has(s));
    refuse(todo.length === 0 ? T.allTranscribed : null);
    const support = await speechSupport();
    refuse((support?.languages ?? []).length === 0 ? T.noLanguages : null);
    const asked = args.language ?? [...transcripts.values()].find((t) => t.language)?.language ?? support.defaultLanguage;
    language = asked ? knownLanguage(support, asked) : null;
    if (!language && args.language === undefined) language = support.languages[0].id;
    refuse(language ? null : T.unknownLanguage);
  }
  if (args.corrections !== undefined) {
    refuse(transcripts.size === 0 ? T.noTranscript : null);
    const working = new Map(transcripts);
    for (const c of args.corrections) {
      const changed = correct(base, working, c.at_ms, c.text, name);
      refuse(changed ? null : T.noCaption);
      working.set(changed.source, changed.transcript);
      writes.set(changed.source, changed.transcript);
    }
    for (const [source, transcript] of writes) transcripts.set(source, transcript);
    applied.push("corrections");
  }
  if (args.delete_transcript === true) {
    refuse(transcripts.size === 0 ? T.noTranscript : null);
    trash.push(...transcripts.keys());
    applied.push("delete_transcript");
  }
  if (args.import !== undefined) {
    const source = importSource(base, name, args.import.clip);
    const cues = parseSubtitles(args.import.format, args.import.text);
    refuse(cues ? null : T.unreadable);
    const videoEnd = source === name ? base.media.duration_ms : 0;
    const made = fromCues(cues, source, videoEnd);
    refuse(made.captions === 0 ? T.allPastEnd : null);
    refuse(transcripts.has(source) && args.replace !== true ? T.hasTranscript : null);
    if (transcripts.has(source)) trash.push(source);
    writes.set(source, made.transcript);
    answer.imported = { captions: made.captions, past_end: made.past_end };
    applied.push("import");
  }

  // The recogniser, one source after another; the assistant hears its progress.
  let transcribed = 0;
  for (const source of todo) {
    let made;
    try {
      made = await transcribeSource(name, source, language, {
        listen,
        progress: (done, total) => {
          const share = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
          invoke("ai_job_progress", { id: job.id, text: `Transcribing ${share}%` }).catch(() => {});
        },
      });
    } catch (error) {
      throw transcriptionFailure(error);
    }
    writes.set(source, made);
    transcribed += 1;
  }
  if (todo.length) {
    applied.push("transcribe");
    answer.language = language;
  }

  try {
    if (trash.length) await trashTranscripts(trash);
    for (const source of trash) if (!writes.has(source)) transcripts.delete(source);
    for (const [source, transcript] of writes) {
      await writeTranscript(transcript);
      transcripts.set(source, transcript);
    }
  } catch (error) {
    console.error(`the transcripts of ${name} could not be kept:`, error);
    throw new JobFailure("failed", T.notSaved);
  }

  let edits = { ...base, transcript: wordsOf(transcripts, name) };
  if (style) {
    edits = { ...style.doc, transcript: edits.transcript };
    applied.push("captions");
  }
  const next = model.record({ edits: row.edits, history: row.history }, edits, Boolean(style));
  try {
    await saveRow(name, next);
  } catch (error) {
    console.error(`the edits of ${name} could not be kept:`, error);
    throw new JobFailure("failed");
  }
  pages?.postMessage({ type: "changed", name, edits: next.edits });
  openCapture(name).catch((error) => console.warn(`the studio did not open ${name}:`, error));
  if (answer.language === undefined && transcripts.size) {
    const lang = [...transcripts.values()].find((t) => t.language)?.language;
    if (lang) answer.language = lang;
  }
  return { ...answer, applied, transcribed, ...captionsAnswer(edits, transcripts, name) };
}

async function exportSubtitles(job) {
  const args = job.args ?? {};
  const item = await recordingOf(args.id);
  refuse(checkSubtitles(args));
  const format = args.format ?? "srt";
  const to = args.to ?? "file";
  const { row, media, transcripts } = await open(item.name);
  refuse(transcripts.size === 0 ? T.needTranscript : null);
  const doc = model.withMedia(row.edits, media);
  const cues = subtitleCues(doc, transcripts, item.name);
  const text = formatSubtitles(format, cues);
  if (to === "clipboard") {
    try {
      await shell("clipboard.write_text", { text });
    } catch {
      throw new JobFailure("failed", T.clipboardFailed);
    }
    return { id: args.id, to, captions: cues.length };
  }
  const body = new TextEncoder().encode(text);
  const fileName = `${item.name.replace(/\.[^.]+$/, "")}.${format}`;
  let path;
  try {
    path = await invokeRaw("download_save", body, { "x-filename": encodeURIComponent(fileName), "x-announce": "subtitles" });
  } catch (error) {
    console.error(`the subtitles of ${item.name} could not be saved:`, error);
    throw new JobFailure("failed", T.subtitlesNotSaved);
  }
  const answer = { id: args.id, to, captions: cues.length, path, bytes: body.length };
  if (typeof args.save_to === "string") {
    try {
      answer.savedTo = await invoke("ai_save_copy", { id: job.id, name: path, fileName, exported: true });
    } catch (error) {
      console.error("the copy of the subtitles could not be saved:", error);
      throw new JobFailure("failed", T.subtitlesNotSaved);
    }
  }
  return answer;
}

// The studio's Record voice-over bar, asked over the pages' channel; null when no studio answers. A studio window
// opened a moment ago hears nothing until its page has loaded, so the question is asked again until it answers
// (the studio takes each question once).
function askStudio(what, name, args) {
  if (!pages) return Promise.resolve(null);
  const ask = `voice-${Date.now()}-${++asked}`;
  const message = { type: "voice", what, name, args, ask };
  return new Promise((resolve) => {
    const again = setInterval(() => pages.postMessage(message), VOICE_ASK_AGAIN_MS);
    const timer = setTimeout(() => {
      clearInterval(again);
      asks.delete(ask);
      resolve(null);
    }, VOICE_WAIT_MS);
    asks.set(ask, (answer) => {
      clearInterval(again);
      clearTimeout(timer);
      asks.delete(ask);
      resolve(answer);
    });
    pages.postMessage(message);
  });
}

async function startVoiceOver(job) {
  const args = job.args ?? {};
  const item = await recordingOf(args.id);
  refuse(checkVoiceStart(args));
  const permissions = await invoke("permissions_status").catch(() => null);
  refuse(["denied", "restricted"].includes(permissions?.microphone) ? T.micNotAllowed : null, "permission");
  const status = await invoke("recording_status").catch(() => null);
  refuse(status?.state === "recording" || status?.state === "paused" ? T.screenRecording : null, "busy");
  const { row, media } = await open(item.name);
  const doc = model.withMedia(row.edits, media);
  const end = doc.media.duration_ms;
  refuse(args.at_ms !== undefined && end > 0 && args.at_ms >= end ? T.voicePastEnd : null);
  if (args.replaces_id !== undefined) {
    refuse(doc.sounds.some((s) => s.id === args.replaces_id && s.voice_over) ? null : T.replacesId, "not_found");
  }
  try {
    await openCapture(item.name);
  } catch {
    throw new JobFailure("failed", T.voiceNotShowing);
  }
  const answer = await askStudio("start", item.name, args);
  if (!answer) throw new JobFailure("failed", T.voiceNotShowing);
  if (answer.refusal !== undefined) throw new JobFailure(answer.code ?? "invalid", answer.refusal);
  return { id: args.id, ...answer.result };
}

async function stopVoiceOver(job) {
  const args = job.args ?? {};
  const item = await recordingOf(args.id);
  refuse(checkVoiceStop(args));
  const studioOpen = await invoke("window_is_open", { kind: "studio" }).catch(() => false);
  const answer = studioOpen === true ? await askStudio("stop", item.name, args) : null;
  if (!answer) throw new JobFailure("invalid", T.voiceNotShowing);
  if (answer.refusal !== undefined) throw new JobFailure(answer.code ?? "invalid", answer.refusal);
  return { id: args.id, ...answer.result };
}

export async function captionTool(job) {
  switch (job.tool) {
    case "transcribe_recording":
      return transcribeRecording(job);
    case "export_subtitles":
      return exportSubtitles(job);
    case "start_voice_over":
      return startVoiceOver(job);
    case "stop_voice_over":
      return stopVoiceOver(job);
    default:
      throw new JobFailure("failed");
  }
}
