// The hidden assistant worker: takes the assistants' jobs from the core one at a time, carries each out with
// the application's own commands and answers it. The core asks the person before a new assistant's first job
// reaches this page, and checks every answer before the assistant sees it.
import { invoke, invokeRaw, isCancelledStart, listen, captureName } from "./shell.js";
import {
  JobFailure,
  LIBRARY_TOOLS,
  MISSING,
  STUDIO_UNAVAILABLE,
  assistantStartedRecording,
  findItem,
  libraryTool,
} from "./agent-library.js";
import { noteCaptures } from "./thumbs.js";
import { PUBLISH_TOOLS, publishTool } from "./agent-publish.js";
import { EDIT_TOOLS, editTool, exportRecording, saveFrame } from "./agent-edit.js";
import { CAPTION_TOOLS, captionTool } from "./agent-captions.js";
import { PICTURE_TOOLS, pictureTool, styleLook, styledCopy } from "./agent-picture.js";

const FOLDER_UNAVAILABLE = "The captures folder is unavailable. Ask the person to choose it again in Kestrovia → Settings → Capture.";
const NO_PICTURE =
  "The desktop gave Kestrovia no picture of that window: it may be minimised or on another workspace. Ask the person " +
  "to bring it to the front, or capture a window whose onScreen is true.";
const NO_RECORDING = "There is no recording with that id.";
const NOT_RUNNING = "That recording is not running.";
const COUNTDOWN_CANCELLED = "The person cancelled the recording during its countdown.";
const SAVE_TOO_SLOW = "The recording did not finish saving in time.";
const PREVIEW_EDGE = 1024;
const ACCENT_KEY = "kestrovia_follow_system_accent";
// The teleprompter keeps its script, speed (lines a minute) and text size (points) in the pages' own storage.
const TELEPROMPTER_KEYS = {
  script: "kestrovia.teleprompter.script",
  speed: "kestrovia.teleprompter.speed",
  size: "kestrovia.teleprompter.size",
};
const TELEPROMPTER_SPEED = { min: 60, max: 240, initial: 60 };
const TELEPROMPTER_SIZE = { min: 24, max: 72, initial: 24 };

function shownNameOf(name) {
  return name.replace(/\.[^.]+$/, "");
}

function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

function pixels(points, scale) {
  return Math.max(1, Math.round(points * (scale || 1)));
}

async function storeValue(key) {
  const values = await invoke("store_get", { keys: [key] });
  return values?.[key];
}

function storeSet(values) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify(values)));
}

// Settings' "Use system accent colour" is on unless the person turned it off.
async function followsSystemAccent() {
  return (await storeValue(ACCENT_KEY)) !== false;
}

async function status() {
  const [state, permissions, accent] = await Promise.all([
    invoke("ai_status"),
    invoke("permissions_status").catch(() => null),
    followsSystemAccent().catch(() => true),
  ]);
  const screenRecording = permissions ? permissions.screen === "granted" : true;
  const microphone = permissions ? permissions.microphone === "granted" : false;
  const problems = [];
  if (!screenRecording) {
    problems.push("Kestrovia may not record the screen. Ask the person to allow it in Kestrovia's Permissions window.");
  }
  if (!microphone) {
    problems.push(
      "Kestrovia may not use the microphone. Ask the person to allow it in Kestrovia's Permissions window, or to connect one.",
    );
  }
  return {
    version: state.version,
    enabled: state.enabled,
    screenRecording,
    microphone,
    problems,
    follow_system_accent: accent,
    include_own_windows: false,
  };
}

async function setAccent(args) {
  if (typeof args.follow_system !== "boolean") throw new JobFailure("invalid");
  try {
    await storeSet({ [ACCENT_KEY]: args.follow_system });
    return { follow_system: await followsSystemAccent() };
  } catch {
    throw new JobFailure("failed");
  }
}

function storedNumber(key, { min, max, initial }) {
  const value = Number(localStorage.getItem(key));
  return Number.isInteger(value) && value >= min && value <= max ? value : initial;
}

// The teleprompter's script, speed and size, changed where named; its window opened or closed as `open` says.
// The open teleprompter follows the pages' storage, so it shows the change at once.
async function setTeleprompter(args) {
  const { script, speed, text_size: size, open } = args;
  const fits = (value, { min, max }) => value === undefined || (Number.isInteger(value) && value >= min && value <= max);
  if (
    (script !== undefined && (typeof script !== "string" || [...script].length > 100000)) ||
    !fits(speed, TELEPROMPTER_SPEED) ||
    !fits(size, TELEPROMPTER_SIZE) ||
    (open !== undefined && typeof open !== "boolean")
  ) {
    throw new JobFailure("invalid");
  }
  try {
    if (script !== undefined) localStorage.setItem(TELEPROMPTER_KEYS.script, script);
    if (speed !== undefined) localStorage.setItem(TELEPROMPTER_KEYS.speed, String(speed));
    if (size !== undefined) localStorage.setItem(TELEPROMPTER_KEYS.size, String(size));
    if (open === true) await invoke("teleprompter_open");
    if (open === false) await invoke("teleprompter_close");
    return {
      open: (await invoke("window_is_open", { kind: "teleprompter" })) === true,
      speed: storedNumber(TELEPROMPTER_KEYS.speed, TELEPROMPTER_SPEED),
      text_size: storedNumber(TELEPROMPTER_KEYS.size, TELEPROMPTER_SIZE),
      script_length: [...(localStorage.getItem(TELEPROMPTER_KEYS.script) ?? "")].length,
    };
  } catch {
    throw new JobFailure("failed");
  }
}

async function listTargets() {
  const targets = await invoke("capture_targets");
  const displays = [];
  const windows = [];
  for (const t of targets) {
    const f = t.frame;
    if (t.kind === "display") {
      displays.push({
        id: t.id,
        name: t.title,
        width: pixels(f.width, t.scale),
        height: pixels(f.height, t.scale),
        main: displays.length === 0,
        x: Math.round(f.x),
        y: Math.round(f.y),
        pointWidth: Math.round(f.width),
        pointHeight: Math.round(f.height),
      });
    } else if (t.kind === "window") {
      windows.push({
        id: t.id,
        app: t.appName ?? "",
        title: t.title,
        width: Math.round(f.width),
        height: Math.round(f.height),
        x: Math.round(f.x),
        y: Math.round(f.y),
        onScreen: t.onScreen,
      });
    }
  }
  return { displays, windows };
}

function targetRef(target) {
  if (!target || typeof target !== "object") throw new JobFailure("invalid");
  if (target.kind === "area") {
    const { x, y, width, height } = target;
    if (![x, y, width, height].every(Number.isFinite)) throw new JobFailure("invalid");
    return { kind: "display", id: target.id, region: { x, y, width, height } };
  }
  return { kind: target.kind, id: target.id };
}

// Why a capture of `target` failed, where the target says it: gone from the screen, or a window the desktop
// shows nowhere. Nothing when the target is there and shown.
async function targetFailure(target) {
  const targets = await invoke("capture_targets").catch(() => null);
  if (!Array.isArray(targets)) return null;
  const listed = targets.find((t) => t.kind === target.kind && t.id === target.id);
  if (!listed) return new JobFailure("not_found");
  if (listed.kind === "window" && listed.onScreen === false) return new JobFailure("not_found", NO_PICTURE);
  return null;
}

async function captureScreenshot(job) {
  const style = job.args.style;
  if (style !== undefined && (style === null || typeof style !== "object" || Array.isArray(style))) throw new JobFailure("invalid");
  const name = captureName("Screenshot", "png");
  const look = style === undefined ? null : styleLook(style, shownNameOf(name));
  if (await invoke("ai_capture_busy", { kind: "screenshot" })) throw new JobFailure("busy");
  const target = targetRef(job.args.target);
  const folder = await invoke("media_dir").catch(() => {
    throw new JobFailure("failed", FOLDER_UNAVAILABLE);
  });
  let saved;
  try {
    saved = await invoke("capture_screenshot", { target, name });
  } catch (error) {
    throw (await targetFailure(target)) ?? new JobFailure("not_found");
  }
  noteCaptures([saved.name]);
  const file = { path: joinPath(folder, saved.name), width: saved.width, height: saved.height, styled: false };
  if (typeof job.args.save_to === "string") {
    // The core resolved and checked the folder before the job came here; it makes the copy beside no other file.
    try {
      file.savedTo = await invoke("ai_save_copy", { id: job.id, name: saved.name, fileName: saved.name });
    } catch {
      throw new JobFailure("failed");
    }
  }
  const result = { id: saved.name, files: [file] };
  if (style !== undefined) {
    // The second, presentable file: the capture on the style's backdrop, as the screenshot editor draws it.
    const styled = await styledCopy(saved.name, look);
    const second = { path: joinPath(folder, styled.name), width: styled.width, height: styled.height, styled: true };
    if (typeof job.args.save_to === "string") {
      try {
        second.savedTo = await invoke("ai_save_copy", { id: job.id, name: styled.name, fileName: styled.name });
      } catch {
        throw new JobFailure("failed");
      }
    }
    result.files.push(second);
  }
  let picture = null;
  if (job.args.preview !== false) {
    picture = await invoke("capture_preview", { target, maxEdge: PREVIEW_EDGE }).catch(() => null);
  }
  return { result, picture };
}

// The recording `id` names while it runs or is paused; otherwise the refusal that says what the id is: a
// recording that has stopped (saved, being saved, or kept in the library) or none at all.
async function runningRecording(id) {
  const status = await invoke("recording_status").catch(() => null);
  if (status?.id === id && (status.state === "recording" || status.state === "paused")) return status;
  if (status?.id === id) throw new JobFailure("invalid", NOT_RUNNING);
  const stopped = await findItem(id).then(
    (item) => /\.(mp4|mov|m4v|webm)$/i.test(item.name),
    (error) => error instanceof JobFailure && error.message === MISSING && !/\.(png|jpe?g|gif|webp)$/i.test(id),
  );
  throw stopped ? new JobFailure("invalid", NOT_RUNNING) : new JobFailure("not_found", NO_RECORDING);
}

function stopFailure(error) {
  const text = String(error?.message ?? "");
  if (/nothing is recording/.test(text)) return new JobFailure("invalid", NOT_RUNNING);
  if (/too long to finish saving/.test(text)) return new JobFailure("failed", SAVE_TOO_SLOW);
  return new JobFailure("failed");
}

async function startRecording(job) {
  if (await invoke("ai_capture_busy", { kind: "recording" })) throw new JobFailure("busy");
  const id = captureName("Recording", "mp4").replace(/\.mp4$/, "");
  const target = targetRef(job.args.target);
  await invoke("ai_recording_owner", { id, camera: false });
  assistantStartedRecording(id);
  try {
    await invoke("recording_start", { request: { id, target } });
  } catch (error) {
    await invoke("ai_recording_owner", { id: null });
    if (isCancelledStart(error)) throw new JobFailure("failed", COUNTDOWN_CANCELLED);
    throw (await targetFailure(target)) ?? new JobFailure("failed");
  }
  return { result: { id, state: "recording", camera: false } };
}

async function stopRecording(id) {
  let done;
  try {
    done = await invoke("recording_stop");
  } catch (error) {
    throw stopFailure(error);
  }
  await invoke("ai_recording_owner", { id: null });
  noteCaptures([done.name]);
  return done;
}

async function recording(job) {
  if (job.tool === "start_recording") return startRecording(job);
  const id = job.args.id;
  const status = await runningRecording(id);
  switch (job.tool) {
    case "pause_recording":
      if (status.state !== "paused") await invoke("recording_pause");
      return { result: { state: "paused" } };
    case "resume_recording":
      if (status.state !== "recording") await invoke("recording_resume");
      return { result: { state: "recording" } };
    case "stop_recording": {
      const done = await stopRecording(id);
      const folder = await invoke("media_dir");
      return {
        result: {
          id: done.id,
          path: joinPath(folder, done.name),
          durationMs: done.durationMs,
          width: done.geometry?.frameWidth ?? 0,
          height: done.geometry?.frameHeight ?? 0,
        },
      };
    }
    default:
      throw new JobFailure("failed");
  }
}

async function run(job) {
  if (EDIT_TOOLS.has(job.tool)) return { result: await editTool(job) };
  if (CAPTION_TOOLS.has(job.tool)) return { result: await captionTool(job) };
  if (job.tool === "export_recording" && job.args?.still_at_ms !== undefined) return { result: await saveFrame(job.args) };
  if (job.tool === "export_recording") return { result: await exportRecording(job) };
  if (PICTURE_TOOLS.has(job.tool)) return pictureTool(job);
  if (LIBRARY_TOOLS.has(job.tool)) return { result: await libraryTool(job) };
  if (PUBLISH_TOOLS.has(job.tool)) return { result: await publishTool(job) };
  switch (job.tool) {
    case "kestrovia_status":
      return { result: await status() };
    case "list_targets":
      return { result: await listTargets() };
    case "set_accent":
      return { result: await setAccent(job.args ?? {}) };
    case "set_teleprompter":
      return { result: await setTeleprompter(job.args ?? {}) };
    case "capture_screenshot":
      return captureScreenshot(job);
    case "start_recording":
    case "pause_recording":
    case "resume_recording":
    case "stop_recording":
      return recording(job);
    default:
      throw new JobFailure("failed");
  }
}

// The reply body: the metadata's length (4 bytes, little-endian), the metadata, then the picture's bytes.
function replyBody(metadata, picture) {
  const text = new TextEncoder().encode(JSON.stringify(metadata));
  const image = picture ? new Uint8Array(picture) : new Uint8Array(0);
  const body = new Uint8Array(4 + text.length + image.length);
  new DataView(body.buffer).setUint32(0, text.length, true);
  body.set(text, 4);
  body.set(image, 4 + text.length);
  return body;
}

async function answer(job) {
  let metadata;
  let picture = null;
  try {
    const done = await run(job);
    metadata = { result: done.result };
    picture = done.picture ?? null;
  } catch (error) {
    const failure = error instanceof JobFailure ? error : new JobFailure("failed");
    metadata = { error: { code: failure.code, message: failure.message } };
  }
  try {
    await invokeRaw("ai_job_reply", replyBody(metadata, picture), { "x-ai-id": job.id });
  } catch (error) {
    console.error("the assistant job could not be answered:", error);
  }
}

let draining = false;
let again = false;

// Takes jobs until none waits; a new "ai://job" while jobs are being worked on only asks for another round.
async function drain() {
  if (draining) {
    again = true;
    return;
  }
  draining = true;
  try {
    do {
      again = false;
      for (;;) {
        const job = await invoke("ai_next_job").catch((error) => {
          console.error("no assistant job could be taken:", error);
          return null;
        });
        if (!job) break;
        await answer(job);
      }
    } while (again);
  } finally {
    draining = false;
  }
}

listen("ai://job", () => drain());
drain();
