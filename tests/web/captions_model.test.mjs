// Transcripts and captions without a page: subtitle times through trim, cuts and speeds; SRT and WebVTT read in
// with the cues past the video's end counted; corrections at a time on the timeline; the files' words as the
// renderer reads them; the arguments' refusals; voice-over takes named and replaced; the stored row without words.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as model from "../../web/assets/edit-model.js";
import * as cap from "../../web/assets/captions-model.js";

const T = cap.T;
const MEDIA = { duration_ms: 20000, width: 1280, height: 720, telemetry: false, audio: true };

function doc(change = {}) {
  return { ...model.withMedia(model.emptyDoc(), MEDIA), name: null, ...change };
}

function transcriptOf(captions, source = "Demo.mp4") {
  return new Map([[source, { v: 1, source, language: "en_US", origin: "speech", captions }]]);
}

const words = (start, end, text) => ({ start_ms: start, end_ms: end, text, words: [{ start_ms: start, end_ms: end, text }] });

test("a subtitle's time follows the trim, the cuts and the speeds", () => {
  const at = [500, 2000, 3000, 6000, 9000, 12000];
  const t = transcriptOf(at.map((s) => words(s, s + 400, `at ${s}`)));
  // One footage clip c1 over the whole recording unless a case cuts it.
  const cases = [
    { name: "as recorded", change: {}, want: at.map((s) => [s, s + 400]) },
    {
      name: "trim start 2 s, project speed 2: (t - 2000) / 2",
      change: { trim: { start_ms: 2000, end_ms: 20000 }, project_speed: 2 },
      want: at.filter((s) => s >= 2000).map((s) => [(s - 2000) / 2, (s + 400 - 2000) / 2]),
    },
    {
      name: "trim end cuts the last cues",
      change: { trim: { start_ms: 0, end_ms: 6200 } },
      want: [[500, 900], [2000, 2400], [3000, 3400], [6000, 6200]],
    },
    {
      name: "a clip removed with ripple pulls the later cues back",
      change: {
        lanes: [{ id: "L1", name: "Video 1", clips: [
          { id: "c1", kind: "footage", start_ms: 0, end_ms: 4000, source_ms: 0, speed: 1 },
          { id: "c3", kind: "footage", start_ms: 4000, end_ms: 16000, source_ms: 8000, speed: 1 },
        ] }],
      },
      want: [[500, 900], [2000, 2400], [3000, 3400], [5000, 5400], [8000, 8400]],
    },
    {
      name: "a clip at speed 2 halves its stretch",
      change: {
        lanes: [{ id: "L1", name: "Video 1", clips: [{ id: "c1", kind: "footage", start_ms: 0, end_ms: 10000, source_ms: 0, speed: 2 }] }],
      },
      want: at.map((s) => [s / 2, (s + 400) / 2]),
    },
  ];
  for (const c of cases) {
    const cues = cap.subtitleCues(doc(c.change), t, "Demo.mp4");
    assert.deepEqual(cues.map((q) => [q.start_ms, q.end_ms]), c.want, c.name);
  }
  // Within 1 ms where the division is not whole.
  const odd = cap.subtitleCues(doc({ trim: { start_ms: 2000, end_ms: 20000 }, project_speed: 3 }), transcriptOf([words(3001, 3500, "x")]), "Demo.mp4");
  assert.ok(Math.abs(odd[0].start_ms - (3001 - 2000) / 3) <= 1);
});

test("srt, vtt and txt are written with their own clocks", () => {
  const cues = [
    { start_ms: 1500, end_ms: 3250, text: "Hello there" },
    { start_ms: 3723004, end_ms: 3724000, text: "Later" },
  ];
  assert.equal(
    cap.formatSubtitles("srt", cues),
    "1\n00:00:01,500 --> 00:00:03,250\nHello there\n\n2\n01:02:03,004 --> 01:02:04,000\nLater\n",
  );
  assert.equal(
    cap.formatSubtitles("vtt", cues),
    "WEBVTT\n\n00:00:01.500 --> 00:00:03.250\nHello there\n\n01:02:03.004 --> 01:02:04.000\nLater\n",
  );
  assert.equal(cap.formatSubtitles("txt", cues), "Hello there\nLater\n");
  // What is written reads back the same.
  assert.deepEqual(cap.parseSubtitles("srt", cap.formatSubtitles("srt", cues)), cues);
  assert.deepEqual(cap.parseSubtitles("vtt", cap.formatSubtitles("vtt", cues)), cues);
});

test("subtitles read in: srt and vtt with their markup, the cues past the video's end counted", () => {
  const srt = "\uFEFF1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i>\r\nworld\r\n\r\n2\r\n00:00:19,000 --> 00:00:25,000\r\nLast\r\n\r\n3\r\n00:00:30,000 --> 00:00:31,000\r\nGone\r\n";
  const cues = cap.parseSubtitles("srt", srt);
  assert.deepEqual(cues.map((c) => c.text), ["Hello world", "Last", "Gone"]);
  const made = cap.fromCues(cues, "Demo.mp4", 20000);
  assert.equal(made.captions, 2);
  assert.equal(made.past_end, 1);
  assert.equal(made.transcript.captions[1].end_ms, 20000, "a cue running past the end stops there");
  assert.equal(made.transcript.origin, "import");

  const vtt = "WEBVTT - a title\n\nNOTE a note\nover lines\n\nSTYLE\n::cue { color: red }\n\nintro\n00:01.000 --> 00:02.000 align:start\n<v Ann>Hi &amp; bye\n\n01:00:00.000 --> 01:00:01.000\nLate";
  assert.deepEqual(cap.parseSubtitles("vtt", vtt), [
    { start_ms: 1000, end_ms: 2000, text: "Hi & bye" },
    { start_ms: 3600000, end_ms: 3601000, text: "Late" },
  ]);
  assert.equal(cap.fromCues(cap.parseSubtitles("vtt", vtt).slice(1), "Demo.mp4", 20000).captions, 0);
  for (const [format, text] of [["vtt", "00:01.000 --> 00:02.000\nno header"], ["srt", "just words"], ["srt", "1\n00:00:05,000 --> 00:00:04,000\nbackwards"]]) {
    assert.equal(cap.parseSubtitles(format, text), null, text);
  }
});

test("a correction changes the caption on screen at its time; empty text clears it; the recogniser's timing stays", () => {
  const t = transcriptOf([
    { start_ms: 1000, end_ms: 2000, text: "the whether is", words: [
      { start_ms: 1000, end_ms: 1300, text: "the" }, { start_ms: 1300, end_ms: 1700, text: "whether" }, { start_ms: 1700, end_ms: 2000, text: "is" },
    ] },
    words(5000, 6000, "nice"),
  ]);
  const d = doc({ trim: { start_ms: 500, end_ms: 20000 } });
  const same = cap.correct(d, t, 1500, "the weather is", "Demo.mp4");
  assert.deepEqual(same.transcript.captions[0].words.map((w) => [w.start_ms, w.text]), [[1000, "the"], [1300, "weather"], [1700, "is"]]);
  assert.equal(same.transcript.captions[0].corrected, true);
  const spread = cap.correct(d, t, 2000, "a b", "Demo.mp4");
  assert.deepEqual(spread.transcript.captions[0].words.map((w) => [w.start_ms, w.end_ms, w.text]), [[1000, 1500, "a"], [1500, 2000, "b"]]);
  const cleared = cap.correct(d, t, 5500, "  ", "Demo.mp4");
  assert.deepEqual(cleared.transcript.captions.map((c) => c.text), ["the whether is"]);
  assert.equal(cap.correct(d, t, 3000, "x", "Demo.mp4"), null, "no caption at 3 s");
  assert.equal(t.get("Demo.mp4").captions[0].text, "the whether is", "the transcript given is not changed");
  // The words as the renderer reads them: the recording's own time, with their caption.
  assert.deepEqual(cap.wordsOf(same.transcript ? new Map([["Demo.mp4", same.transcript]]) : t, "Demo.mp4")[1], {
    startMs: 1300, endMs: 1700, text: "weather", caption: 0,
  });
});

test("the recogniser's words make captions of a few words, held until the next", () => {
  const raw = ["the", "weather", "is", "nice", "today", "and", "we", "will", "go"].map((text, i) => ({ startMs: 1000 + i * 300, endMs: 1250 + i * 300, text }));
  raw.push({ startMs: 9000, endMs: 9400, text: "park" }, { startMs: 9500, endMs: 9500, text: " " });
  const t = cap.fromWords(raw, "Demo.mp4", "en_US");
  assert.deepEqual(t.captions.map((c) => [c.start_ms, c.end_ms, c.text]), [
    [1000, 3100, "the weather is nice today and we"],
    [3100, 3650, "will go"],
    [9000, 9400, "park"],
  ]);
  assert.deepEqual(cap.readTranscript(JSON.stringify(t), "Demo.mp4"), t);
  assert.equal(cap.readTranscript("{not json", "Demo.mp4"), null);
  assert.equal(cap.transcriptName("Recording_2026-12-16_07.44.32.123.mp4"), "Recording_2026-12-16_07.44.32.123.transcript.json");
});

test("transcribe_recording, export_subtitles and the voice-over rows refuse with their sentences", () => {
  const cases = [
    [cap.checkTranscribe, {}, T.nameOne],
    [cap.checkTranscribe, { import: { format: "srt", text: "x" }, transcribe: "missing" }, T.importAlone],
    [cap.checkTranscribe, { import: { format: "ass", text: "x" } }, T.importShape],
    [cap.checkTranscribe, { import: { format: "srt", text: "" } }, T.importShape],
    [cap.checkTranscribe, { captions: { on: true }, replace: true }, T.replace],
    [cap.checkTranscribe, { import: { format: "srt", text: "x" }, replace: false }, T.replace],
    [cap.checkTranscribe, { transcribe: "some" }, T.transcribe],
    [cap.checkTranscribe, { captions: { on: true }, language: "en-US" }, T.language],
    [cap.checkTranscribe, { captions: { lines: 3 } }, T.captions],
    [cap.checkTranscribe, { captions: { text_color: "red" } }, T.captions],
    [cap.checkTranscribe, { delete_transcript: false }, T.deleteShape],
    [cap.checkTranscribe, { delete_transcript: true, corrections: [{ at_ms: 1, text: "" }] }, T.deleteShape],
    [cap.checkTranscribe, { corrections: [] }, T.corrections],
    [cap.checkTranscribe, { corrections: [{ at_ms: -1, text: "x" }] }, T.corrections],
    [cap.checkTranscribe, { corrections: [{ at_ms: 1, text: "x".repeat(501) }] }, T.corrections],
    [cap.checkTranscribe, { transcribe: "missing", corrections: [{ at_ms: 1, text: "x" }] }, T.correctLater],
    [cap.checkTranscribe, { delete_transcript: true, captions: { on: false } }, null],
    [cap.checkTranscribe, { transcribe: "all", language: "en-US" }, null],
    [cap.checkSubtitles, {}, null],
    [cap.checkSubtitles, { format: "ass" }, T.subtitleFormat],
    [cap.checkSubtitles, { to: "clipboard" }, T.clipboardText],
    [cap.checkSubtitles, { to: "clipboard", format: "txt", save_to: "/home/a" }, T.clipboardNoCopy],
    [cap.checkVoiceStart, { at_ms: 1.5 }, T.voiceArgs],
    [cap.checkVoiceStart, { count_in: "yes" }, T.voiceArgs],
    [cap.checkVoiceStart, { at_ms: 2000, hear_video: true, replaces_id: "s4" }, null],
    [cap.checkVoiceStop, { discard: 1 }, T.discard],
  ];
  for (const [check, args, sentence] of cases) assert.equal(check(args), sentence, JSON.stringify(args));
});

test("the captions' switch and style are one undo step; the words are never stored in the row", () => {
  const base = doc({ transcript: [{ startMs: 1, endMs: 2, text: "hi", caption: 0 }] });
  const out = model.apply(base, "transcribe_recording", { captions: { on: true, look: "outline", text_color: "#AABBCC" } });
  assert.equal(out.undoable, true);
  assert.deepEqual([out.doc.captions.on, out.doc.captions.look, out.doc.captions.text_color], [true, "outline", "#aabbcc"]);
  assert.equal(model.apply(base, "transcribe_recording", { captions: { lines: 3 } }).refusal, T.captions);
  const row = model.record({ edits: base, history: model.emptyHistory() }, out.doc, true);
  const stored = JSON.parse(model.rowBody(row));
  assert.equal("transcript" in stored.edits, false);
  assert.equal("transcript" in stored.history.undo[0], false);
  const back = model.undo(row).row.edits;
  assert.equal(back.captions.on, false);
  assert.deepEqual(back.transcript, base.transcript, "undo leaves the words as they are now");
});

test("kept takes are named Voice-over N, and a replacing take keeps the name it replaces", () => {
  let d = doc();
  const first = cap.withTake(d, { file: "a.audio-1", at_ms: 2000, duration_ms: 1500, lead_ms: 120 });
  assert.deepEqual(
    [first.sound.name, first.sound.start_ms, first.sound.end_ms, first.sound.volume, first.sound.voice_over, first.sound.lead_ms],
    ["Voice-over 1", 2000, 3500, 1, true, 120],
  );
  d = first.doc;
  const second = cap.withTake(d, { file: "a.audio-2", at_ms: 19000, duration_ms: 5000 });
  assert.equal(second.sound.name, "Voice-over 2");
  assert.equal(second.sound.end_ms, 20000, "a take stops at the recording's end");
  const replaced = cap.withTake(second.doc, { file: "a.audio-3", at_ms: 1000, duration_ms: 500, replaces_id: first.sound.id });
  assert.deepEqual(replaced.doc.sounds.map((s) => s.name), ["Voice-over 1", "Voice-over 2"]);
  assert.equal(replaced.doc.sounds[0].file, "a.audio-3");
  assert.notEqual(replaced.sound.id, first.sound.id);
  assert.equal(cap.withTake(replaced.doc, { file: "b", at_ms: 0, duration_ms: 10 }).sound.name, "Voice-over 3");
});

test("every sentence of these rows is one the application passes on to the assistant, and none names the Mac", async () => {
  const { readFile } = await import("node:fs/promises");
  const table = await readFile(new URL("../../src/ai_bridge/failure_sentences.cpp", import.meta.url), "utf8");
  const known = new Set([...table.matchAll(/R"~\((.*?)\)~"/g)].map((m) => m[1]));
  for (const [key, sentence] of Object.entries(T)) {
    assert.ok(known.has(sentence), `${key}: ${sentence}`);
    assert.doesNotMatch(sentence, /\bMac\b|macOS|System Settings|Finder/, key);
  }
});
