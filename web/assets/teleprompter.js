import { invoke, showWindow } from "./shell.js";

// The presenter's script, scrolled at a steady speed while they record. The script, the speed (lines a minute)
// and the text size (points) stay in the pages' own storage, where the assistant worker may change them too;
// the application keeps the window's place per display.
const SCRIPT_KEY = "kestrovia.teleprompter.script";
const SPEED_KEY = "kestrovia.teleprompter.speed";
const SIZE_KEY = "kestrovia.teleprompter.size";
const SPEED = { min: 60, max: 240, initial: 60 };
const SIZE = { min: 24, max: 72, initial: 24 };
const script = document.getElementById("script");
const editor = document.getElementById("editor");
const play = document.getElementById("play");
const edit = document.getElementById("edit");
const speed = document.getElementById("speed");

let playing = false;
let last = null;
let offset = 0;

function load(key = SCRIPT_KEY) {
  try {
    return localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function stored(key, { min, max, initial }) {
  const value = Number(load(key));
  return Number.isInteger(value) && value >= min && value <= max ? value : initial;
}

function applySettings() {
  speed.value = String(stored(SPEED_KEY, SPEED));
  script.style.fontSize = `${stored(SIZE_KEY, SIZE)}pt`;
}

// Pixels a second for the speed in lines a minute at the script's line height.
function pixelsPerSecond() {
  const line = parseFloat(getComputedStyle(script).lineHeight) || 32;
  return (Number(speed.value) * line) / 60;
}

function show(text) {
  script.textContent = text || "Press Edit to write your script.";
}

function step(time) {
  if (!playing) return;
  if (last !== null) {
    offset += ((time - last) / 1000) * pixelsPerSecond();
    script.scrollTop = offset;
    if (script.scrollTop + script.clientHeight >= script.scrollHeight) setPlaying(false);
  }
  last = time;
  requestAnimationFrame(step);
}

function setPlaying(on) {
  playing = on;
  last = null;
  play.textContent = on ? "Pause" : "Play";
  if (on) {
    offset = script.scrollTop;
    requestAnimationFrame(step);
  }
}

play.addEventListener("click", () => setPlaying(!playing));
edit.addEventListener("click", () => {
  const editing = document.body.classList.toggle("editing");
  edit.textContent = editing ? "Done" : "Edit";
  if (editing) {
    setPlaying(false);
    editor.value = load();
    editor.focus();
  } else {
    try {
      localStorage.setItem(SCRIPT_KEY, editor.value);
    } catch (error) {
      console.warn("teleprompter: the script was not kept:", error);
    }
    show(editor.value);
  }
});
speed.addEventListener("change", () => {
  try {
    localStorage.setItem(SPEED_KEY, speed.value);
  } catch (error) {
    console.warn("teleprompter: the speed was not kept:", error);
  }
});
// A change made in another window: a script the person is typing here and has not saved stays theirs.
window.addEventListener("storage", (event) => {
  if (event.key === SCRIPT_KEY && !document.body.classList.contains("editing")) show(load());
  if (event.key === SPEED_KEY || event.key === SIZE_KEY) applySettings();
});
document.getElementById("close").addEventListener("click", () => {
  invoke("teleprompter_close").catch((error) => console.error("teleprompter: could not close:", error));
});

applySettings();
show(load());
showWindow();
