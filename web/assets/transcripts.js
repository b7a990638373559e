// A recording's transcripts as files in the captures folder, one a footage source ("{stem}.transcript.json"),
// read, written whole (the file is swapped in only once written) and moved to the Trash; and the recogniser run
// on a source, one transcription at a time per recording whichever page asks.
import { invoke, invokeRaw } from "./shell.js";
import { fromWords, readTranscript, transcriptName } from "./captions-model.js";

// The sources a document's footage clips show: the recording itself unless a clip names its own file.
export function sourcesOf(doc, recording) {
  const out = [];
  for (const clip of doc?.lanes?.[0]?.clips ?? []) {
    if (clip.kind !== "footage") continue;
    const source = typeof clip.file === "string" && clip.file ? clip.file : recording;
    if (!out.includes(source)) out.push(source);
  }
  return out;
}

// Map source -> transcript of the sources that have one. A file that cannot be read counts as none.
export async function readTranscripts(sources) {
  const found = new Map();
  await Promise.all(
    sources.map(async (source) => {
      try {
        const bytes = await invoke("media_read", { name: transcriptName(source) });
        if (!bytes || bytes.byteLength === 0) return;
        const transcript = readTranscript(new TextDecoder().decode(bytes), source);
        if (transcript) found.set(source, transcript);
      } catch (error) {
        console.warn(`the transcript of ${source} could not be read:`, error);
      }
    }),
  );
  return found;
}

export async function writeTranscript(transcript) {
  const name = transcriptName(transcript.source);
  const body = new TextEncoder().encode(JSON.stringify(transcript));
  await invokeRaw("media_write", body, { "x-name": name, "x-mode": "create" });
  await invokeRaw("media_write", new Uint8Array(0), { "x-name": name, "x-mode": "commit" });
}

// The transcripts of these sources to the Trash; how many went.
export async function trashTranscripts(sources) {
  const moved = await invoke("media_trash", { names: sources.map(transcriptName) });
  return Number(moved) || 0;
}

// One job id a recording: the studio and the assistants never transcribe the same recording twice at once.
export function transcribeJob(recording) {
  let h = 0x811c9dc5;
  for (const c of new TextEncoder().encode(recording)) h = Math.imul(h ^ c, 0x01000193) >>> 0;
  return `captions-${h.toString(16).padStart(8, "0")}`;
}

// The recogniser's languages: {defaultLanguage, languages [{id}]}, or none.
export async function speechSupport() {
  try {
    return await invoke("transcribe_support");
  } catch {
    return { defaultLanguage: null, languages: [] };
  }
}

// The language id the recogniser knows for `asked` ("en-US" finds "en_US"), else null.
export function knownLanguage(support, asked) {
  const key = (id) => String(id).replace(/_/g, "-").toLowerCase();
  const ids = (support?.languages ?? []).map((l) => l.id);
  return ids.find((id) => key(id) === key(asked)) ?? ids.find((id) => key(id).split("-")[0] === key(asked)) ?? null;
}

// Transcribes one source into a transcript; progress(doneMs, totalMs) while it runs. Fails with the command's error.
export async function transcribeSource(recording, source, language, { listen, progress } = {}) {
  const job = transcribeJob(recording);
  const stop = listen?.("transcribe://progress", (p) => {
    if (p?.job === job) progress?.(p.doneMs, p.totalMs);
  });
  try {
    const words = await invoke("transcribe_start", { job, file: source, language });
    return fromWords(words, source, language);
  } finally {
    stop?.();
  }
}
