import {
  captureName,
  closeWindow,
  errorText,
  invoke,
  listen,
  openWindow,
  query,
  rememberCapture,
  roundedBoxes,
  setHeading,
  showWindow,
  followDrawn,
} from "./shell.js";

// The controls of a scrolling capture. Opened with the target in its query (kind, id, and for an area x, y,
// width and height in points, with maxHeight when the picture is to be shorter), it starts the capture and
// opens the preview; Done saves the picture, Cancel throws it away, Escape ends it as Done does.
setHeading("Scrolling capture");
const status = document.getElementById("status");
const auto = document.getElementById("auto");
const done = document.getElementById("done");
const cancel = document.getElementById("cancel");

const params = query();
const number = (key) => {
  const value = params.get(key);
  return value === null || value.trim() === "" ? null : Number(value);
};
const area = ["x", "y", "width", "height"].every((key) => Number.isFinite(number(key)))
  ? { x: number("x"), y: number("y"), width: number("width"), height: number("height") }
  : null;
let ending = false;
// What Auto-Scroll scrolls: the area asked for, else the whole window or display once the capture runs.
let scrollArea = area;

// The bar is one line: a failure takes the status's place, in full in its tooltip.
function showError(error) {
  status.textContent = errorText(error);
  status.title = errorText(error);
  status.classList.add("failed");
}

const statusText = {
  started: "Scroll to capture",
  added: "",
  unchanged: "",
  lost: "Scroll back a little",
  full: "As tall as it can be",
  end: "End of the page",
};

listen("scroll://progress", (progress) => {
  if (!progress) return;
  if (progress.error) {
    showError(progress.error);
    return;
  }
  const text = statusText[progress.status] ?? "";
  status.textContent = text || `${progress.height} px`;
  status.title = `${progress.height} of at most ${progress.limit} rows`;
  auto.checked = Boolean(progress.auto);
});

async function finish(save) {
  if (ending) return;
  ending = true;
  done.disabled = cancel.disabled = auto.disabled = true;
  const name = save ? captureName("Scrolling", "png") : null;
  try {
    const saved = await invoke("scroll_stop", { name });
    if (saved && saved.name) rememberCapture(saved.name, "screenshot");
    closeWindow();
  } catch (error) {
    showError(error);
    cancel.disabled = false;
    cancel.textContent = "Close";
    cancel.onclick = () => closeWindow();
  }
}

done.addEventListener("click", () => finish(true));
cancel.addEventListener("click", () => finish(false));
listen("scroll://escape", () => finish(true));
auto.addEventListener("change", () => {
  invoke("scroll_auto", { on: auto.checked, area: scrollArea }).catch((error) => {
    auto.checked = false;
    showError(error);
  });
});

// A window's or a display's frame in points, from the list of capture targets; null when it is not listed.
async function targetFrame(kind, id) {
  try {
    const targets = await invoke("capture_targets");
    const frame = targets.find((t) => t.kind === kind && t.id === id)?.frame;
    const keys = ["x", "y", "width", "height"];
    if (!frame || !keys.every((key) => Number.isFinite(frame[key]))) return null;
    return { x: frame.x, y: frame.y, width: frame.width, height: frame.height };
  } catch (error) {
    console.warn("no frame for Auto-Scroll:", error);
    return null;
  }
}

async function start() {
  const kind = params.get("kind");
  const id = number("id");
  if (!kind || !Number.isFinite(id)) return;
  const target = { kind, id, includeOwnWindows: false };
  if (kind === "display" && area) target.region = area;
  const maxHeight = number("maxHeight");
  try {
    await invoke("scroll_start", { target, maxHeight: Number.isFinite(maxHeight) ? maxHeight : null });
    if (!scrollArea) scrollArea = await targetFrame(kind, id);
    auto.disabled = scrollArea === null || ending;
    openWindow("scrollPreview").catch((error) => console.warn("no preview:", error));
  } catch (error) {
    showError(error);
    done.disabled = true;
    cancel.textContent = "Close";
    cancel.onclick = () => closeWindow();
    ending = true;
  }
}

followDrawn(() => roundedBoxes(document.querySelector(".bar")));
start();
showWindow();
