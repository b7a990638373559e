// The export of an edited recording: every frame drawn by the compositor, as the studio's stage shows it, and
// written by the application as it comes.
//
// The page decodes the recording's picture itself from the packets the application reads (export-frames.js),
// or where it cannot, the application reads the frames in order for it (edit_export_frame); either way decoded
// on from the frame before, never a seek per frame. The page draws each one with the compositor at the canvas's
// own size and hands the drawn pixels back (edit_export_push), and the application scales them to the asked
// height, encodes them (H.264 and AAC in MP4, VP9 and Opus in WebM, or a GIF with a palette of its own for each
// frame) and writes the file as it goes, with the edit's sound mixed beside it from the plan below (measured first
// and brought to a normal loudness when Level my voice is on). The next frame is read while the one before is
// written, and nothing of the file is held in the page.
// What is exported is planned by export-plan.js.
import { invoke, invokeRaw } from "./shell.js";
import { canvasSize, createCompositor, framePlanes } from "./compositor.js";
import { exportFileName, frameSourceTimes, soundPlan } from "./export-plan.js";
import { decodedFrames } from "./export-frames.js";
import { trackOf } from "./stills.js";

export { FORMATS, HEIGHTS, SENTENCES, keptSpan } from "./export-plan.js";

export class ExportStopped extends Error {
  constructor(reason) {
    super(reason);
    this.reason = reason; // "cancelled", "panel", "busy"
  }
}

const ASK_KEY = "kestrovia_export_ask";

// Whether the person asked to choose where each export goes.
export async function askEachTime() {
  try {
    const values = await invoke("store_get", { keys: [ASK_KEY] });
    return values?.[ASK_KEY] === true;
  } catch {
    return false;
  }
}

export function setAskEachTime(ask) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify({ [ASK_KEY]: ask === true })));
}

// Draws the backdrop once and waits for its picture when it has one, so the first frame has it.
async function backdropReady(compositor, image, doc, track, atMs, size) {
  let settle = null;
  const loaded = new Promise((resolve) => (settle = resolve));
  const L = compositor.draw(image, doc, track, atMs, { ...size, onImage: (state) => settle(state) });
  if (L.backdrop.kind === "image" && (await loaded) === "failed") throw new Error("the backdrop picture could not be read");
}

// Exports `name` as `doc` edits it. job: {cancelled} (set to stop), onProgress(fraction). Answers
// {path, bytes, width, height, durationMs}; throws ExportStopped when cancelled, refused as busy, or the save
// panel was closed, and an Error with the reason for any failure.
export async function exportEdit({ name, doc, format = "mp4", height = 0, saveAs = false, job = {}, onProgress }) {
  const sessionId = `export-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
  let info;
  try {
    info = await invoke("edit_export_open", { sessionId, name });
  } catch (error) {
    if (error?.kind === "busy") throw new ExportStopped("busy");
    throw error;
  }
  let finished = false;
  let decoded = null;
  let reading = null;
  const pushes = [];
  let compositor = null;
  const check = () => {
    if (job.cancelled) throw new ExportStopped("cancelled");
  };
  try {
    const track = await trackOf(name);
    check();
    const canvas = document.createElement("canvas");
    compositor = createCompositor(canvas);
    if (!compositor) throw new Error("this computer cannot draw the edited picture (no WebGL2)");
    const size = canvasSize(doc, info.width, info.height);
    const fps = info.frameRate;
    const times = frameSourceTimes(doc, fps);
    const started = await invoke("edit_export_start", {
      sessionId,
      options: {
        name,
        format,
        height,
        canvasWidth: size.width,
        canvasHeight: size.height,
        durationMs: (times.length * 1000) / fps,
        fileName: exportFileName(name, format),
        saveAs,
        sound: format === "gif" ? [] : soundPlan(doc),
        levelVoice: doc.voice_level === true,
      },
    });
    if (started === null) throw new ExportStopped("panel");
    const gl = compositor.gl;
    const none = new Uint8Array(0);
    // The page decodes the recording itself where it can; else the application hands it decoded frames.
    decoded = await decodedFrames(sessionId, info.video);
    const frameOf = decoded
      ? (i) => decoded.frameAt(times[i])
      : (i) =>
          invokeRaw("edit_export_frame", none, { "x-session-id": sessionId, "x-source-ms": String(times[i]) }).then(
            (bytes) => new ImageData(new Uint8ClampedArray(bytes), info.width, info.height),
          );
    const frameSize = { width: info.width, height: info.height };
    reading = frameOf(0);
    // Decoded frames are drawn from their planes (framePlanes), but for black edges, measured on a whole frame.
    const planar = Boolean(decoded) && !doc?.canvas?.black_edges;
    let planes = null;
    let pixels = null;
    let told = -1;
    for (let i = 0; i < times.length; i++) {
      check();
      const frame = await reading;
      // A decoded frame is the reader's until the next is asked for: read on once its planes are copied out (or
      // where it is drawn whole, once it is drawn).
      const image = planar ? (planes = await framePlanes(frame, planes)) : frame;
      if (i + 1 < times.length && (!decoded || image !== frame)) reading = frameOf(i + 1);
      if (i === 0) await backdropReady(compositor, image, doc, track, times[0], frameSize);
      const L = compositor.draw(image, doc, track, times[i], { ...frameSize, forNV12: format !== "gif" });
      if (decoded && image === frame && i + 1 < times.length) reading = frameOf(i + 1);
      reading.catch(() => {});
      // A video takes the picture as the encoder does, in under half the bytes; a GIF takes its colours.
      const nv12 = format === "gif" ? null : compositor.readNV12(pixels);
      let headers = { "x-session-id": sessionId, "x-layout": "nv12" };
      if (nv12) pixels = nv12;
      else {
        if (pixels?.length !== L.width * L.height * 4) pixels = new Uint8Array(L.width * L.height * 4);
        gl.readPixels(0, 0, L.width, L.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
        // Rows come bottom first from the drawing buffer; the application turns them over.
        headers = { "x-session-id": sessionId, "x-rows": "bottom-up" };
      }
      // Four frames on their way at once: a frame's bytes take longer to reach the application than the page
      // takes to draw the next. The application takes them in turn and encodes them while the page draws on.
      if (pushes.length >= 4) await pushes.shift();
      check();
      const push = invokeRaw("edit_export_push", pixels, { ...headers, "x-frame": String(i) });
      push.catch(() => {});
      pushes.push(push);
      // Told at each whole percent: every message and repaint of the studio's progress costs the drawing time.
      const percent = Math.floor(((i + 1) * 100) / times.length);
      if (percent !== told) onProgress?.((i + 1) / times.length);
      told = percent;
    }
    await Promise.all(pushes);
    check();
    const saved = await invoke("edit_export_finish", { sessionId });
    finished = true;
    return saved;
  } finally {
    if (!finished) {
      // Nothing of a stopped export stays: its partial file goes once the requests under way have ended.
      await Promise.allSettled([reading, ...pushes]);
      await invoke("edit_export_cancel", { sessionId }).catch(() => {});
    }
    decoded?.close();
    // The export's drawing context and its frame-sized textures go now rather than whenever the canvas is
    // collected: a next export would otherwise hold two.
    compositor?.gl.getExtension("WEBGL_lose_context")?.loseContext();
  }
}
