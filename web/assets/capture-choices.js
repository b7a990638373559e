// The choices a person makes before a capture: what to capture, which microphone and camera, the system
// sound and the pointer. The home and the recorder windows show the same controls; both keep them in the
// store under `kestrovia_capture_prefs`, which the camera bubble, the scrolling capture and live ink read too,
// so the value is always written whole with the members of the others kept.
import {
  captureName,
  errorText,
  failureText,
  invoke,
  invokeRaw,
  isCancelledStart,
  listen,
  openCapture,
  openWindow,
} from "./shell.js";

export const PREFS_KEY = "kestrovia_capture_prefs";
const METER_EVERY_MS = 100;

function storeSet(values) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify(values)));
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

function option(value, text) {
  return element("option", { value, textContent: text });
}

function describeTarget(target) {
  if (target.kind === "display") {
    return `${target.title || "Display " + target.id} (${Math.round(target.frame.width)} × ${Math.round(target.frame.height)})`;
  }
  return target.appName ? `${target.appName} — ${target.title || "Untitled"}` : target.title || "Untitled window";
}

// The sound and pointer choices as last stored, for a recording started away from the choices (a shortcut,
// the menu-bar panel).
export async function storedRecordingOptions() {
  const answer = await invoke("store_get", { keys: [PREFS_KEY] }).catch(() => null);
  const prefs = answer && typeof answer[PREFS_KEY] === "object" && answer[PREFS_KEY] ? answer[PREFS_KEY] : {};
  const mic = prefs.microphone && typeof prefs.microphone === "object" ? prefs.microphone : {};
  return {
    microphone: mic.on === true,
    microphoneId: mic.on === true && typeof mic.deviceId === "string" ? mic.deviceId : null,
    systemAudio: prefs.systemAudio === true,
    showsCursor: prefs.showsCursor !== false,
  };
}

// The frame that holds every display, in global points: the outline lies over all of it, as a window may
// straddle two displays.
async function screenFrame() {
  const targets = await invoke("capture_targets");
  const frames = (Array.isArray(targets) ? targets : []).filter((t) => t.kind === "display").map((t) => t.frame);
  if (frames.length === 0) return null;
  const x = Math.min(...frames.map((f) => f.x));
  const y = Math.min(...frames.map((f) => f.y));
  const right = Math.max(...frames.map((f) => f.x + f.width));
  const bottom = Math.max(...frames.map((f) => f.y + f.height));
  return { x, y, width: right - x, height: bottom - y };
}

// The outline around a recorded window. With `start` (a recording id) the outline starts that recording
// itself, for a page that goes away before the countdown.
export async function openOutline(windowId, { start = null, includeOwnWindows = false } = {}) {
  const f = await screenFrame();
  let q = `target=${windowId}`;
  if (f) q += `&x=${f.x}&y=${f.y}&w=${f.width}&h=${f.height}`;
  if (start) q += `&start=${encodeURIComponent(start)}`;
  if (includeOwnWindows) q += "&own=1";
  await openWindow("outline", q);
}

// The area is dragged out on the display in a window of its own, which then takes the screenshot or starts
// the recording itself.
export async function openAreaPicker(display, flow, say) {
  const f = display.frame;
  try {
    await openWindow("region", `x=${f.x}&y=${f.y}&w=${f.width}&h=${f.height}&display=${display.id}&flow=${flow}&focus=1`);
  } catch (error) {
    say(failureText("The area picker could not open", error), true);
  }
}

// A picker over every display: the window clicked in one is captured as `capture` says (a screenshot or a
// recording), by the picker itself. The display under the pointer takes the keyboard, for Escape.
export async function openWindowPicker(capture, say) {
  try {
    const targets = await invoke("capture_targets");
    const displays = targets.filter((t) => t.kind === "display");
    if (displays.length === 0) return say("No displays found.", true);
    const focusDisplayId = await invoke("capture_pointer_display").catch(() => null);
    await invoke("picker_open", {
      displays: displays.map((d) => ({ id: d.id, x: d.frame.x, y: d.frame.y, width: d.frame.width, height: d.frame.height })),
      captureKind: capture,
      focusDisplayId: typeof focusDisplayId === "number" ? focusDisplayId : displays[0].id,
    });
  } catch (error) {
    say(failureText("The window picker could not open", error), true);
  }
}

// Starts a recording and tells the person through `say` how it goes. Answers the recording's status, or null
// when it did not start; a countdown the person called off is no failure. A window's recording gets the
// outline around the window.
export async function startRecording(target, options, say) {
  say("Recording starts after the countdown. Press Escape to cancel.");
  let state;
  try {
    state = await invoke("recording_start", {
      request: { id: captureName("Recording"), target: { kind: target.kind, id: target.id }, ...options },
    });
  } catch (error) {
    if (isCancelledStart(error)) say("The recording was cancelled.");
    else say(failureText("The recording did not start", error), true);
    return null;
  }
  say("Recording…");
  if (target.kind === "window") {
    openOutline(target.id).catch((error) => console.warn("the outline did not open:", errorText(error)));
  }
  return state;
}

// Stops the running recording, saves it and opens it in the studio. Answers the saved recording, or null.
export async function stopRecording(say) {
  say("Saving the recording…");
  try {
    const result = await invoke("recording_stop");
    say(`Saved ${result.name}.`);
    await openCapture(result.name);
    return result;
  } catch (error) {
    say(failureText("The recording could not be saved", error), true);
    return null;
  }
}

// Builds the controls into `container` and keeps them in step with the store and the system's devices.
// `recordingOnly` leaves out the screenshot-or-recording choice (the recorder only records).
export function mountCaptureChoices(container, { recordingOnly = false, onChange = () => {}, onMessage = () => {} } = {}) {
  const prefs = {
    kind: recordingOnly ? "recording" : "screenshot",
    mode: "display",
    microphone: { on: false, deviceId: null },
    systemAudio: false,
    camera: { on: false, deviceId: null },
    showsCursor: true,
  };
  let stored = {};
  let targets = [];
  let devices = { microphones: [], cameras: [] };
  let meterTimer = null;
  let meterOn = false;

  const kindButtons = ["screenshot", "recording"].map((kind) =>
    element("button", {
      type: "button",
      textContent: kind === "screenshot" ? "Screenshot" : "Recording",
      dataset: { kind },
      "aria-pressed": "false",
    }),
  );
  const modeButtons = [
    ["display", "Display"],
    ["window", "Window"],
    ["area", "Area"],
  ].map(([mode, text]) => element("button", { type: "button", textContent: text, dataset: { mode }, "aria-pressed": "false" }));
  const targetLabel = element("label", { className: "muted", htmlFor: "capture-target", textContent: "Display" });
  const targetSelect = element("select", { id: "capture-target", className: "grow" });
  const micSelect = element("select", { id: "capture-microphone", className: "grow" });
  const meter = element("meter", { id: "capture-meter", min: 0, max: 1, low: 0.6, high: 0.85, optimum: 0.3, value: 0 });
  const volume = element("input", { id: "capture-volume", type: "range", min: 0, max: 1, step: 0.01, title: "Input volume" });
  const systemAudio = element("input", { id: "capture-system-audio", type: "checkbox" });
  const cameraSelect = element("select", { id: "capture-camera", className: "grow" });
  const pointer = element("input", { id: "capture-pointer", type: "checkbox", checked: true });

  const kindRow = element("div", { className: "segmented", role: "group", "aria-label": "Screenshot or recording" }, kindButtons);
  const modeRow = element("div", { className: "segmented", role: "group", "aria-label": "What to capture" }, modeButtons);
  // In window mode the window can also be pointed at on the screen.
  const pickButton = element("button", { type: "button", id: "capture-pick", textContent: "Pick…", hidden: true });
  const targetRow = element("div", { className: "row" }, [targetLabel, targetSelect, pickButton]);
  const micRow = element("div", { className: "row", dataset: { recording: "" } }, [
    element("label", { className: "muted", htmlFor: "capture-microphone", textContent: "Microphone" }),
    micSelect,
  ]);
  const meterRow = element("div", { className: "row meter-row", dataset: { recording: "" }, hidden: true }, [
    element("span", { className: "muted", textContent: "Level" }),
    meter,
    volume,
  ]);
  const cameraRow = element("div", { className: "row", dataset: { recording: "" } }, [
    element("label", { className: "muted", htmlFor: "capture-camera", textContent: "Camera" }),
    cameraSelect,
  ]);
  const soundRow = element("div", { className: "row checks", dataset: { recording: "" } }, [
    element("label", {}, [systemAudio, " Record the system sound"]),
    element("label", {}, [pointer, " Show the pointer"]),
  ]);
  const countdownNote = element("p", {
    className: "muted note",
    dataset: { recording: "" },
    textContent: "Recording starts after a three-second countdown; Escape cancels it.",
  });
  if (!recordingOnly) container.append(kindRow);
  container.append(modeRow, targetRow, soundRow, micRow, meterRow, cameraRow, countdownNote);

  // ---- the store ----

  async function loadPrefs() {
    try {
      const answer = await invoke("store_get", { keys: [PREFS_KEY] });
      const value = answer && answer[PREFS_KEY];
      stored = value && typeof value === "object" && !Array.isArray(value) ? value : {};
    } catch (error) {
      stored = {};
      onMessage(`The capture choices could not be read: ${errorText(error)}`, true);
    }
    if (!recordingOnly && (stored.kind === "screenshot" || stored.kind === "recording")) prefs.kind = stored.kind;
    if (["display", "window", "area"].includes(stored.mode)) prefs.mode = stored.mode;
    const mic = stored.microphone;
    if (mic && typeof mic === "object") {
      prefs.microphone = { on: mic.on === true, deviceId: typeof mic.deviceId === "string" ? mic.deviceId : null };
    }
    prefs.systemAudio = stored.systemAudio === true;
    const cam = stored.camera;
    if (cam && typeof cam === "object") {
      prefs.camera = { on: cam.on === true, deviceId: typeof cam.deviceId === "string" ? cam.deviceId : null };
    }
    prefs.showsCursor = stored.showsCursor !== false;
    if (typeof stored.displayId === "number") prefs.displayId = stored.displayId;
  }

  async function savePrefs() {
    stored = { ...stored, ...prefs, microphone: { ...prefs.microphone }, camera: { ...prefs.camera } };
    try {
      await storeSet({ [PREFS_KEY]: stored });
    } catch (error) {
      onMessage(`The capture choices could not be saved: ${errorText(error)}`, true);
    }
  }

  // ---- targets ----

  const targetKind = () => (prefs.mode === "window" ? "window" : "display");
  let saidNoTargets = false;

  function fillTargets() {
    const kind = targetKind();
    const list = targets.filter((t) => t.kind === kind && (kind === "display" || t.onScreen));
    const keep = targetSelect.value;
    targetLabel.textContent = kind === "window" ? "Window" : "Display";
    targetSelect.replaceChildren(...list.map((t) => option(String(t.id), describeTarget(t))));
    if (list.some((t) => String(t.id) === keep)) targetSelect.value = keep;
    else if (kind === "display" && list.some((t) => t.id === prefs.displayId)) targetSelect.value = String(prefs.displayId);
    targetSelect.disabled = list.length === 0;
    if (list.length === 0) {
      onMessage(kind === "window" ? "No windows to capture." : "No displays found.");
      saidNoTargets = true;
    } else if (saidNoTargets) {
      // A window that has opened since, or a display plugged in: the line no longer holds.
      onMessage("");
      saidNoTargets = false;
    }
  }

  async function loadTargets() {
    try {
      targets = await invoke("capture_targets");
      fillTargets();
      onChange();
    } catch (error) {
      onMessage(`The screens and windows could not be listed: ${errorText(error)}`, true);
    }
  }

  // ---- devices and the meter ----

  function fillDevices() {
    micSelect.replaceChildren(
      option("", "No microphone"),
      ...devices.microphones.map((d) => option(d.id, d.isDefault ? `${d.name} (default)` : d.name)),
    );
    cameraSelect.replaceChildren(option("", "No camera"), ...devices.cameras.map((d) => option(d.id, d.name)));
    const mic = prefs.microphone;
    const knownMic = devices.microphones.find((d) => d.id === mic.deviceId) ?? devices.microphones[0];
    micSelect.value = mic.on && knownMic ? knownMic.id : "";
    const cam = prefs.camera;
    const knownCam = devices.cameras.find((d) => d.id === cam.deviceId) ?? devices.cameras[0];
    cameraSelect.value = cam.on && knownCam ? knownCam.id : "";
  }

  async function loadDevices() {
    try {
      const answer = await invoke("capture_devices");
      devices = {
        microphones: Array.isArray(answer?.microphones) ? answer.microphones : [],
        cameras: Array.isArray(answer?.cameras) ? answer.cameras : [],
      };
    } catch (error) {
      onMessage(`The microphones and cameras could not be listed: ${errorText(error)}`, true);
    }
    fillDevices();
    followMeter();
  }

  async function stopMeter() {
    clearInterval(meterTimer);
    meterTimer = null;
    if (!meterOn) return;
    meterOn = false;
    await invoke("mic_meter_stop").catch(() => {});
  }

  async function startMeter() {
    await stopMeter();
    const deviceId = micSelect.value;
    if (!deviceId) return;
    try {
      await invoke("mic_meter_start", { deviceId });
      meterOn = true;
    } catch (error) {
      onMessage(`The microphone could not be opened: ${errorText(error)}`, true);
      return;
    }
    invoke("mic_input_volume", { deviceId }).then(
      (value) => {
        volume.hidden = typeof value !== "number";
        if (typeof value === "number") volume.value = String(value);
      },
      () => (volume.hidden = true),
    );
    meterTimer = setInterval(async () => {
      const level = await invoke("mic_meter_level").catch(() => null);
      meter.value = level && typeof level.level === "number" ? Math.sqrt(level.level) : 0;
    }, METER_EVERY_MS);
  }

  // The meter runs while a microphone is chosen and the window is in front: it holds the microphone open.
  function followMeter() {
    const wanted = prefs.kind === "recording" && micSelect.value !== "" && document.hasFocus() && !document.hidden;
    meterRow.hidden = !(prefs.kind === "recording" && micSelect.value !== "");
    if (wanted && !meterOn && !meterTimer) startMeter();
    else if (!wanted) stopMeter();
  }

  // ---- showing the choices ----

  function render() {
    for (const b of kindButtons) b.setAttribute("aria-pressed", String(b.dataset.kind === prefs.kind));
    for (const b of modeButtons) b.setAttribute("aria-pressed", String(b.dataset.mode === prefs.mode));
    pickButton.hidden = prefs.mode !== "window";
    for (const node of container.querySelectorAll("[data-recording]")) {
      if (node !== meterRow) node.hidden = prefs.kind !== "recording";
    }
    systemAudio.checked = prefs.systemAudio;
    pointer.checked = prefs.showsCursor;
    followMeter();
  }

  function changed() {
    render();
    savePrefs();
    onChange();
  }

  for (const b of kindButtons) {
    b.addEventListener("click", () => {
      prefs.kind = b.dataset.kind;
      changed();
    });
  }
  for (const b of modeButtons) {
    b.addEventListener("click", () => {
      prefs.mode = b.dataset.mode;
      onMessage("");
      fillTargets();
      changed();
      // Windows open and close while this window keeps the keyboard (one that takes no focus, one opened by
      // another program): the list is read again as the person turns to it.
      if (prefs.mode === "window") loadTargets();
    });
  }
  pickButton.addEventListener("click", () => openWindowPicker(prefs.kind, onMessage));
  targetSelect.addEventListener("change", () => {
    if (targetKind() === "display") prefs.displayId = Number(targetSelect.value);
    changed();
  });
  // The window list is read again whenever the person goes to choose from it.
  targetSelect.addEventListener("focus", () => {
    if (targetKind() === "window") loadTargets();
  });
  targetSelect.addEventListener("mousedown", () => {
    if (targetKind() === "window") loadTargets();
  });
  micSelect.addEventListener("change", () => {
    prefs.microphone = { on: micSelect.value !== "", deviceId: micSelect.value || prefs.microphone.deviceId };
    stopMeter().then(changed);
  });
  volume.addEventListener("change", () => {
    invoke("mic_input_volume_set", { deviceId: micSelect.value || null, volume: Number(volume.value) }).catch((error) =>
      onMessage(`The microphone volume could not be set: ${errorText(error)}`, true),
    );
  });
  cameraSelect.addEventListener("change", () => {
    prefs.camera = { on: cameraSelect.value !== "", deviceId: cameraSelect.value || prefs.camera.deviceId };
    changed();
  });
  systemAudio.addEventListener("change", () => {
    prefs.systemAudio = systemAudio.checked;
    changed();
  });
  pointer.addEventListener("change", () => {
    prefs.showsCursor = pointer.checked;
    changed();
  });

  window.addEventListener("focus", () => {
    loadTargets();
    loadDevices();
  });
  window.addEventListener("blur", followMeter);
  document.addEventListener("visibilitychange", followMeter);
  window.addEventListener("pagehide", stopMeter);
  listen("store://changed", (changes) => {
    if (!changes || typeof changes !== "object" || !(PREFS_KEY in changes)) return;
    // Another window changed the choices: show them, without writing them back.
    loadPrefs().then(() => {
      fillDevices();
      fillTargets();
      render();
    });
  });

  const ready = loadPrefs().then(() => {
    render();
    return Promise.all([loadTargets(), loadDevices()]);
  });

  return {
    ready,
    prefs,
    refreshTargets: loadTargets,
    stopMeter,
    get kind() {
      return prefs.kind;
    },
    get mode() {
      return prefs.mode;
    },
    // The chosen display or window, as the capture list gave it.
    target() {
      const id = Number(targetSelect.value);
      return targets.find((t) => t.id === id && t.kind === targetKind()) ?? null;
    },
    // What `recording_start` takes besides its id and target.
    recordingOptions() {
      const microphoneId = micSelect.value;
      return {
        microphone: microphoneId !== "",
        microphoneId: microphoneId || null,
        systemAudio: prefs.systemAudio,
        showsCursor: prefs.showsCursor,
      };
    },
  };
}
