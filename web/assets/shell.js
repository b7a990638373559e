// What every page shares: the command channel to the core, its events and the window's own operations.
// The window host puts the channel (`window.__kestrovia`) into the page before any script of the page runs.
const channel = window.__kestrovia;

function unavailable() {
  return Promise.reject({ kind: "unsupported", message: "this page is not shown by the application" });
}

export function invoke(command, args = {}) {
  return channel ? channel.invoke(command, args) : unavailable();
}

// A call whose body is raw bytes (a Uint8Array or an ArrayBuffer), such as the store's JSON writes.
export function invokeRaw(command, body, headers = {}) {
  return channel ? channel.invokeRaw(command, body, headers) : unavailable();
}

// One of the host's own operations ("window.show", "dialog.open", ...).
export function shell(operation, args = {}) {
  return channel ? channel.shell(operation, args) : unavailable();
}

// Calls `handler` with the payload of every event `name` sent to this window; answers the way to stop.
export function listen(name, handler) {
  return channel ? channel.listen(name, handler) : () => {};
}

// Windows are built hidden: each page brings its own window on screen once it has loaded,
// so nothing flashes up empty.
export function showWindow() {
  return shell("window.show").catch((error) => console.error("window.show failed:", error));
}

// Shows the window once `loading` settles, or after `wait` ms if it is slow: a command that takes long must not
// keep the window from the person who asked for it (what it fills in arrives when it answers).
export function showWhenLoaded(loading, wait = 1000) {
  const settled = Promise.resolve(loading).catch(() => {});
  return Promise.race([settled, new Promise((resolve) => setTimeout(resolve, wait))]).then(showWindow);
}

// What a window that floats over other applications draws, as boxes in its own coordinates: where no
// compositing manager blends its clear parts, the window host shows only these and the desktop shows
// through the rest. `boxes` is a list of {x, y, width, height} or of elements (hidden ones count for nothing).
export function reportDrawn(boxes) {
  if (!channel || typeof channel.drawn !== "function") return;
  const out = [];
  for (const item of boxes) {
    const box = item instanceof Element ? item.getBoundingClientRect() : item;
    if (!box || !(box.width > 0) || !(box.height > 0)) continue;
    out.push([box.x ?? box.left, box.y ?? box.top, box.width, box.height]);
  }
  const text = JSON.stringify(out);
  if (text === reportDrawn.last) return;
  reportDrawn.last = text;
  channel.drawn(out);
}

// A round element (a disc) as boxes, one for each band of its height, so its corners stay clear.
export function discBoxes(element, bands = 24) {
  const r = element.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return [];
  const out = [];
  for (let i = 0; i < bands; i++) {
    const top = r.top + (r.height * i) / bands;
    const bottom = r.top + (r.height * (i + 1)) / bands;
    // The band is as wide as the disc at the band's edge nearer the middle.
    const dy = Math.min(Math.abs(top - (r.top + r.height / 2)), Math.abs(bottom - (r.top + r.height / 2)));
    const half = (r.width / 2) * Math.sqrt(Math.max(0, 1 - (dy / (r.height / 2)) ** 2));
    out.push({ x: r.left + r.width / 2 - half, y: top, width: 2 * half, height: bottom - top });
  }
  return out;
}

// A box with rounded corners (its own border radius) as boxes: the straight middle whole, and the rows of
// its rounded top and bottom each as wide as the corners' curve allows there, so the corners stay clear.
export function roundedBoxes(element) {
  const r = element.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return [];
  const radius = Math.min(parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0, r.width / 2, r.height / 2);
  const rows = Math.ceil(radius);
  if (rows <= 0) return [r];
  const out = [{ x: r.left, y: r.top + rows, width: r.width, height: r.height - 2 * rows }];
  for (let i = 0; i < rows; i++) {
    // How far in the curve lies at the row's edge nearer the middle.
    const dy = radius - Math.min(radius, i + 1);
    const inset = radius - Math.sqrt(Math.max(0, radius * radius - dy * dy));
    const band = { x: r.left + inset, width: r.width - 2 * inset, height: 1 };
    out.push({ ...band, y: r.top + i }, { ...band, y: r.bottom - i - 1 });
  }
  return out;
}

// An element's frame only: its four edges, `width` wide.
export function edgeBoxes(element, width = 2) {
  const r = element.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return [];
  const w = width;
  return [
    { x: r.left - w / 2, y: r.top - w / 2, width: r.width + w, height: w },
    { x: r.left - w / 2, y: r.bottom - w / 2, width: r.width + w, height: w },
    { x: r.left - w / 2, y: r.top, width: w, height: r.height },
    { x: r.right - w / 2, y: r.top, width: w, height: r.height },
  ];
}

// A frame drawn inside an element's box: its four edges, `width` wide; none while the element is hidden.
export function innerEdgeBoxes(element, width) {
  if (element.hidden) return [];
  const r = element.getBoundingClientRect();
  return [
    { x: r.left, y: r.top, width: r.width, height: width },
    { x: r.left, y: r.bottom - width, width: r.width, height: width },
    { x: r.left, y: r.top, width, height: r.height },
    { x: r.right - width, y: r.top, width, height: r.height },
  ];
}

// Reports what `boxesOf()` answers whenever the page's layout may have changed, once a frame at most.
export function followDrawn(boxesOf) {
  let queued = false;
  const report = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      reportDrawn(boxesOf());
    });
  };
  new MutationObserver(report).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
  new ResizeObserver(report).observe(document.body);
  window.addEventListener("resize", report);
  report();
  return report;
}

export function closeWindow() {
  return invoke("window_close_self").catch((error) => console.error("closing the window failed:", error));
}

export function openWindow(kind, query = null) {
  return invoke("window_open", { kind, query });
}

export function setHeading(text) {
  const heading = document.querySelector("h1");
  if (heading) heading.textContent = text;
}

export function query() {
  return new URLSearchParams(window.location.search);
}

// The text to show for a failed call: a command's error object, a refusal text or a script error.
// The export folder is gone or cannot be written (`missing`, the folder the error names): the person says where to
// save instead, and that folder is the export folder from then on. The folder chosen, or null when they did not.
export async function chooseExportFolder(missing) {
  const path = await shell("dialog.open", {
    directory: true,
    title: `The export folder ${missing} is missing or cannot be written. Choose where to save`,
  });
  if (typeof path !== "string") return null;
  await invoke("export_folder_use", { path });
  try {
    await invokeRaw("store_set", new TextEncoder().encode(JSON.stringify({ kestrovia_export_folder: path })));
  } catch (error) {
    console.warn("the export folder was not kept for the next start:", errorText(error));
  }
  return path;
}

export function errorText(error) {
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

// A failure as a person reads it: what failed, and what to do about it where there is something to do. A
// command's bare path or system text alone says neither.
export function failureText(what, error) {
  const kind = error && typeof error === "object" ? error.kind : undefined;
  const message = errorText(error).trim();
  switch (kind) {
    case "folder":
      return `${what}: the captures folder ${message} is missing or cannot be written. Choose another folder in Settings.`;
    case "permission":
      return `${what}: ${message}. Allow it in Permissions and try again.`;
    case "service":
    case "network":
      return `${what}: ${message}. Try again in a moment.`;
    default:
      return message ? `${what}: ${message}` : `${what}.`;
  }
}

// A recording start that the person called off during its countdown: not a failure.
export function isCancelledStart(error) {
  return /cancelled before it started/.test(errorText(error));
}

// Key combinations as the pages receive them use the symbols of another desktop; here they read as the names
// printed on the keys.
const KEY_WORDS = { "⌃": "Ctrl+", "⌥": "Alt+", "⇧": "Shift+", "⌘": "Super+" };
const KEY_SYMBOLS = {
  "⇥": "Tab",
  "↩": "Enter",
  "⎋": "Esc",
  "⌫": "Backspace",
  "⌦": "Delete",
  "↑": "Up",
  "↓": "Down",
  "←": "Left",
  "→": "Right",
  "↖": "Home",
  "↘": "End",
  "⇞": "Page Up",
  "⇟": "Page Down",
};

export function keyWords(text) {
  return String(text)
    .replace(/[⌃⌥⇧⌘]/g, (glyph) => KEY_WORDS[glyph])
    .replace(/[⇥↩⎋⌫⌦↑↓←→↖↘⇞⇟]/g, (glyph) => KEY_SYMBOLS[glyph]);
}

// The glyph pieces of a combination (modifiers first, then the key) as one text: "Ctrl+Alt+Super+S".
export function keysText(pieces) {
  return Array.isArray(pieces) ? keyWords(pieces.join("")) : "";
}

const CAPTURE_FILE = /\.(png|jpe?g|gif|webp|mp4|mov|m4v|webm)$/i;

// A paused recording's pieces ("{id}.part2.mp4") become one file when it stops: they are not captures yet.
const RECORDING_PIECE = /\.part\d+\.mp4$/i;

// The newest captures of the captures folder, as the library lists them: pictures and videos only (not the
// telemetry or edits beside a recording), and not the recording still being made ("{id}.mp4" is written
// as it goes, and its pieces after each pause).
// Each entry's `shown` is the name the library shows: the one the person or an assistant gave it, else its file
// name.
export async function libraryCaptures(limit = 12) {
  const [entries, status, names] = await Promise.all([
    invoke("media_list"),
    invoke("recording_status").catch(() => null),
    captureNames(),
  ]);
  const running = status && status.state !== "idle" && typeof status.id === "string" ? `${status.id}.` : null;
  return (Array.isArray(entries) ? entries : [])
    .filter((entry) => entry && typeof entry.name === "string" && CAPTURE_FILE.test(entry.name))
    .filter((entry) => !RECORDING_PIECE.test(entry.name) && !(running && entry.name.startsWith(running)))
    .sort((a, b) => (b.modifiedMs ?? 0) - (a.modifiedMs ?? 0))
    .slice(0, limit)
    .map((entry) => ({ ...entry, shown: shownName(entry.name, names) }));
}

// The names given to captures, by file name; none when they cannot be read (the file names show instead).
export async function captureNames() {
  try {
    const names = await invoke("names_get");
    return names && typeof names === "object" ? names : {};
  } catch {
    return {};
  }
}

export function shownName(fileName, names) {
  const given = names?.[fileName];
  return typeof given === "string" && given ? given : fileName;
}

// Gives a capture a name, or with null its file name again; answers the name kept.
export function nameCapture(fileName, name) {
  return invoke("name_set", { id: fileName, name });
}

// A capture of the captures folder, streamed by the media scheme.
export function mediaUrl(name) {
  return "media://localhost/" + encodeURIComponent(name);
}

// The same capture for a <video>: the desktop's media player loads only http addresses, and the window host
// answers this one from the captures folder as the media scheme does.
export function videoUrl(name) {
  return "http://media.localhost/" + encodeURIComponent(name);
}

// An element with its properties, children and listeners: "class" its class name, "style" an object of styles,
// "on…" a listener, an attribute where the element has no such property; null and undefined are left out.
export function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "class") node.className = value;
    else if (key === "style" && typeof value === "object") Object.assign(node.style, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key in node && !key.includes("-")) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

export function isVideo(name) {
  return /\.(mp4|mov|m4v|webm)$/i.test(name);
}

// A file name for a new capture: the media folder takes letters, digits, ".", "_" and "-".
export function captureName(prefix, extension) {
  const now = new Date();
  const two = (n) => String(n).padStart(2, "0");
  const stamp =
    `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}_` +
    `${two(now.getHours())}.${two(now.getMinutes())}.${two(now.getSeconds())}`;
  const extra = String(now.getMilliseconds()).padStart(3, "0");
  return extension ? `${prefix}_${stamp}.${extra}.${extension}` : `${prefix}_${stamp}.${extra}`;
}

export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, "0");
  const hours = Math.floor(total / 3600);
  const rest = `${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
  return hours > 0 ? `${hours}:${rest}` : rest;
}

// Runs `task` (a listing, a refresh) one run at a time: a call while it runs asks for one more run after it,
// however many calls come meanwhile, so no change is missed and none pile up. The promise answered settles
// once a run that started after the call has ended; a run that fails is logged and does not stop later ones.
export function oneRunAtATime(task) {
  let running = null;
  let next = null;
  const start = () => {
    running = Promise.resolve()
      .then(task)
      .catch((error) => console.warn("a refresh failed:", errorText(error)))
      .finally(() => {
        running = null;
      });
    return running;
  };
  return () => {
    if (!running) return start();
    next ??= running.then(() => {
      next = null;
      return start();
    });
    return next;
  };
}

// The captures this copy of the application made lately, newest first, kept by the pages themselves.
const RECENTS_KEY = "kestrovia.recents";
const RECENTS_MAX = 12;

export function recentCaptures() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENTS_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((item) => item && typeof item.name === "string") : [];
  } catch {
    return [];
  }
}

export function rememberCapture(name, kind) {
  const list = recentCaptures().filter((item) => item.name !== name);
  list.unshift({ name, kind, at: Date.now() });
  try {
    localStorage.setItem(RECENTS_KEY, JSON.stringify(list.slice(0, RECENTS_MAX)));
  } catch (error) {
    console.warn("recent captures not kept:", error);
  }
}

// The studio hears on this channel which capture to show when it is open already: opening it again only
// brings it forward.
export const STUDIO_CHANNEL = "kestrovia-studio";

export async function openCapture(name) {
  await openWindow("studio", "name=" + encodeURIComponent(name));
  const channel = new BroadcastChannel(STUDIO_CHANNEL);
  channel.postMessage({ show: name });
  channel.close();
}
