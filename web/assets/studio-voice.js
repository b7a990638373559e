// The studio's Record voice-over bar: the person's microphone recorded while the recording plays, counted in with
// 3, 2, 1 when asked, with the recording's own sound heard or kept out of the microphone. Each kept take is a sound
// "Voice-over N" on the timeline at full volume, one step the person can undo; a take can take the place of an
// earlier one (keeping its name), and each take's Sync moves it against the picture in 10 ms steps. The assistants'
// start_voice_over and stop_voice_over press the same bar over the pages' channel:
//   {type: "voice", what: "start" | "stop", name, args, ask}   the worker asks
//   {type: "voiced", ask, result} | {type: "voiced", ask, refusal, code}   the studio answers
import { element, errorText, invoke, listen } from "./shell.js";
import { commit, currentDocument, onDocument } from "./studio-doc.js";
import { channel } from "./edit-store.js";
import { isExporting } from "./studio-edit.js";
import { T, withTake } from "./captions-model.js";

const SETTINGS_KEY = "kestrovia.voice-over";
const SYNC_STEP_MS = 10;
const section = document.getElementById("studio-edit");

function settings() {
  try {
    const stored = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "{}");
    return { count_in: stored.count_in !== false, hear_video: stored.hear_video === true };
  } catch {
    return { count_in: true, hear_video: false };
  }
}

const recordButton = element("button", { type: "button" }, "Record Voice-over");
const stopButton = element("button", { type: "button", disabled: true }, "Stop");
const countIn = element("input", { type: "checkbox", id: "voice-count-in", checked: settings().count_in });
const hearVideo = element("input", { type: "checkbox", id: "voice-hear-video", checked: settings().hear_video });
const meterLevel = element("span", { class: "edit-meter-level" });
const meter = element("span", { class: "edit-meter", title: "Microphone level" }, meterLevel);
const status = element("span", { class: "muted", role: "status" });
const bar = element(
  "div",
  { class: "edit-row edit-tools voice-bar" },
  recordButton,
  stopButton,
  element("label", {}, countIn, " Count in"),
  element("label", {}, hearVideo, " Hear the video"),
  meter,
  status,
);
const takesList = element("ul", { class: "voice-takes" });
section?.append(bar, takesList);

for (const box of [countIn, hearVideo]) {
  box.addEventListener("change", () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ count_in: countIn.checked, hear_video: hearVideo.checked }));
  });
}

let shown = null; // { name, doc }
let take = null; // the take under way: { name, file, at_ms, replaces_id, phase "count" | "opening" | "recording", ... }

function video() {
  return document.querySelector("#viewer video");
}

function projectEnd(doc) {
  const end = doc?.trim?.end_ms ?? doc?.media?.duration_ms ?? 0;
  return end > 0 ? end : (video()?.duration ?? 0) * 1000;
}

function voiceFileName(name) {
  const stem = name.replace(/\.[^.]+$/, "").replace(/\.\.+/g, ".").replace(/\.$/, "") || "voice";
  return `${stem}.audio-${Date.now()}`;
}

class Refused extends Error {
  constructor(sentence, code = "invalid") {
    super(sentence);
    this.code = code;
  }
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function meterTick() {
  if (take?.phase !== "recording") return;
  try {
    const { level } = await invoke("mic_meter_level");
    meterLevel.style.width = `${Math.min(100, Math.sqrt(Math.max(0, level)) * 100)}%`;
  } catch {
    meterLevel.style.width = "0";
  }
}

// The microphone's refusal in the bar's words.
function startFailure(error) {
  const text = errorText(error);
  if (/no microphone/i.test(text)) return new Refused(T.noMicrophone, "not_found");
  if (/already recording/i.test(text)) return new Refused(T.voiceBusy, "busy");
  if (error?.kind === "permission") return new Refused(T.micNotAllowed, "permission");
  return new Refused(T.micFailed, "failed");
}

// Presses Record: answers once the microphone records, or refuses with the sentence why not.
async function start({ at_ms, count_in, hear_video, replaces_id } = {}) {
  if (!shown?.doc) throw new Refused(T.voiceNotShowing);
  if (take) throw new Refused(T.voiceBusy, "busy");
  if (isExporting()) throw new Refused(T.exporting, "busy");
  const running = await invoke("recording_status").catch(() => null);
  if (running?.state === "recording" || running?.state === "paused") throw new Refused(T.screenRecording, "busy");
  const doc = shown.doc;
  const player = video();
  const at = Math.round(at_ms ?? (player?.currentTime ?? 0) * 1000);
  const end = projectEnd(doc);
  if (end > 0 && at >= end) throw new Refused(T.voicePastEnd);
  if (replaces_id !== undefined && !doc.sounds.some((s) => s.id === replaces_id && s.voice_over)) {
    throw new Refused(T.replacesId, "not_found");
  }
  const options = { count_in: count_in ?? countIn.checked, hear_video: hear_video ?? hearVideo.checked };
  const state = { name: shown.name, file: voiceFileName(shown.name), at_ms: at, replaces_id, phase: "count", ...options };
  take = state;
  recordButton.disabled = true;
  stopButton.disabled = false;
  try {
    if (player) {
      player.pause();
      player.currentTime = at / 1000;
    }
    if (options.count_in) {
      for (const n of [3, 2, 1]) {
        if (take !== state) throw new Refused(T.stoppedBefore, "failed");
        status.textContent = `${n}…`;
        await wait(1000);
      }
    }
    if (take !== state) throw new Refused(T.stoppedBefore, "failed");
    state.phase = "opening";
    status.textContent = "Opening the microphone…";
    invoke("mic_meter_start").catch(() => {});
    try {
      await invoke("voice_over_start", { filename: state.file });
    } catch (error) {
      throw startFailure(error);
    }
    if (take !== state) {
      // Stopped while the microphone opened: nothing is kept.
      await invoke("voice_over_stop", { keep: false }).catch(() => {});
      throw new Refused(T.stoppedBefore, "failed");
    }
    state.phase = "recording";
    state.meterTimer = setInterval(meterTick, 100);
    if (player) {
      // Off, the recording's own sound stays out of the microphone.
      state.wasMuted = player.muted;
      player.muted = !options.hear_video;
      player.play().catch(() => {});
    }
    status.textContent = "Recording the voice-over… Press Stop or Esc to keep it.";
    const answer = { at_ms: at, count_in: options.count_in, hear_video: options.hear_video };
    if (replaces_id !== undefined) answer.replaces_id = replaces_id;
    return answer;
  } catch (error) {
    if (take === state) take = null;
    invoke("mic_meter_stop").catch(() => {});
    recordButton.disabled = false;
    stopButton.disabled = true;
    status.textContent = error instanceof Refused ? error.message : `The voice-over could not start: ${errorText(error)}`;
    throw error instanceof Refused ? error : new Refused(T.micFailed, "failed");
  }
}

// Presses Stop (keep) or discards: the kept take's sound, or nothing.
async function stop(keep = true) {
  const state = take;
  if (!state) throw new Refused(T.noTake);
  take = null;
  clearInterval(state.meterTimer);
  meterLevel.style.width = "0";
  recordButton.disabled = false;
  stopButton.disabled = true;
  invoke("mic_meter_stop").catch(() => {});
  const player = video();
  if (player) {
    player.pause();
    if (state.wasMuted !== undefined) player.muted = state.wasMuted;
  }
  if (state.phase !== "recording") {
    status.textContent = "The voice-over was stopped before it began.";
    return { kept: false };
  }
  let result;
  try {
    result = await invoke("voice_over_stop", { keep });
  } catch (error) {
    status.textContent = `The voice-over could not be saved: ${errorText(error)}`;
    throw new Refused(T.voiceNotSaved, "failed");
  }
  if (!keep || !result) {
    status.textContent = "The take was thrown away.";
    return { kept: false };
  }
  let sound = null;
  await commit((doc) => {
    const made = withTake(doc, {
      file: state.file,
      at_ms: state.at_ms,
      duration_ms: result.durationMs ?? 0,
      lead_ms: result.leadMs ?? 0,
      replaces_id: state.replaces_id,
    });
    sound = made.sound;
    return made.doc;
  });
  if (!sound) throw new Refused(T.voiceNotSaved, "failed");
  selected = sound.id;
  status.textContent = `${sound.name} kept: ${((sound.end_ms - sound.start_ms) / 1000).toFixed(1)} s.`;
  showTakes();
  return { kept: true, sound: { id: sound.id, name: sound.name, start_ms: sound.start_ms, end_ms: sound.end_ms } };
}

// ---- the takes ----

let selected = null;

function showTakes() {
  const takes = (shown?.doc?.sounds ?? []).filter((s) => s.voice_over);
  takesList.replaceChildren(
    ...takes.map((sound) => {
      const sync = element("input", {
        type: "range",
        min: "-500",
        max: "500",
        step: String(SYNC_STEP_MS),
        value: String(sound.sync_ms ?? 0),
        "aria-label": `Sync of ${sound.name}`,
      });
      const syncText = element("span", { class: "muted" }, `${sound.sync_ms ?? 0} ms`);
      sync.addEventListener("input", () => (syncText.textContent = `${sync.value} ms`));
      sync.addEventListener("change", () => {
        const value = Math.round(Number(sync.value) / SYNC_STEP_MS) * SYNC_STEP_MS;
        commit((doc) => ({
          ...doc,
          sounds: doc.sounds.map((s) => (s.id === sound.id ? { ...s, sync_ms: Math.max(value, -s.source_ms) } : s)),
        })).catch((error) => (status.textContent = `The sync could not be kept: ${errorText(error)}`));
      });
      const replace = element("button", { type: "button" }, "Replace");
      replace.addEventListener("click", () => {
        start({ at_ms: sound.start_ms, replaces_id: sound.id }).catch(() => {});
      });
      const remove = element("button", { type: "button" }, "Remove");
      remove.addEventListener("click", () => {
        // Its file stays: Undo brings the take back.
        commit((doc) => ({ ...doc, sounds: doc.sounds.filter((s) => s.id !== sound.id) })).catch(() => {});
      });
      const seconds = (ms) => (ms / 1000).toFixed(1);
      return element(
        "li",
        { class: sound.id === selected ? "selected" : "" },
        element("span", {}, `${sound.name} (${seconds(sound.start_ms)} s – ${seconds(sound.end_ms)} s)`),
        element("label", {}, " Sync ", sync),
        syncText,
        replace,
        remove,
      );
    }),
  );
}

onDocument((doc, name) => {
  if (take && name !== take.name) stop(false).catch(() => {});
  shown = doc ? { name, doc } : null;
  showTakes();
});

recordButton.addEventListener("click", () => start().catch(() => {}));
stopButton.addEventListener("click", () => stop(true).catch(() => {}));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && take) {
    event.preventDefault();
    stop(true).catch(() => {});
  }
});

// The take ends by itself at the project's end, and when the microphone goes away.
function checkEnd() {
  if (take?.phase !== "recording") return;
  const player = video();
  const end = projectEnd(shown?.doc);
  if (player && (player.ended || (end > 0 && player.currentTime * 1000 >= end))) stop(true).catch(() => {});
}
document.addEventListener("timeupdate", checkEnd, true);
document.addEventListener("ended", checkEnd, true);
listen("voice-over://ended", () => {
  if (take?.phase !== "recording") return;
  status.textContent = "The microphone went away: the voice-over was kept up to there.";
  stop(true).catch(() => {});
});

// ---- the assistants ----

const pages = channel();
// The worker asks again until it hears an answer: each question is taken once.
const heard = new Set();
if (pages) {
  pages.addEventListener("message", (event) => {
    const message = event.data;
    if (message?.type !== "voice" || heard.has(message.ask)) return;
    heard.add(message.ask);
    const reply = (answer) => pages.postMessage({ type: "voiced", ask: message.ask, ...answer });
    const doc = currentDocument();
    if (!doc || shown?.name !== message.name) {
      // Opened a moment ago: the studio may still be loading the recording.
      if (message.what === "stop") return reply({ refusal: T.voiceNotShowing, code: "invalid" });
    }
    const run = message.what === "start" ? startWhenShown(message) : stop(message.args?.discard !== true);
    run.then(
      (result) => reply({ result }),
      (error) => reply(error instanceof Refused ? { refusal: error.message, code: error.code } : { refusal: "", code: "failed" }),
    );
  });
}

// The worker opens the recording first; the studio answers once it shows it.
async function startWhenShown(message) {
  for (let tries = 0; tries < 100 && (shown?.name !== message.name || !shown?.doc || !video()); tries++) await wait(100);
  if (shown?.name !== message.name) throw new Refused(T.voiceNotShowing);
  const player = video();
  if (player && player.readyState < 1) {
    await new Promise((resolve) => {
      player.addEventListener("loadedmetadata", resolve, { once: true });
      setTimeout(resolve, 5000);
    });
  }
  const { at_ms, count_in, hear_video, replaces_id } = message.args ?? {};
  return start({ at_ms, count_in, hear_video, replaces_id });
}
