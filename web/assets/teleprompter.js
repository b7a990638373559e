import { invoke, showWindow } from "./shell.js";

// The presenter's script, scrolled at a steady speed while they record. The script stays in this page's own
// storage; the application keeps the window's place per display.
const SCRIPT_KEY = "kestrovia.teleprompter.script";
const script = document.getElementById("script");
const editor = document.getElementById("editor");
const play = document.getElementById("play");
const edit = document.getElementById("edit");
const speed = document.getElementById("speed");

let playing = false;
let last = null;
let offset = 0;

function load() {
  try {
    return localStorage.getItem(SCRIPT_KEY) ?? "";
  } catch {
    return "";
  }
}

function show(text) {
  script.textContent = text || "Press Edit to write your script.";
}

function step(time) {
  if (!playing) return;
  if (last !== null) {
    offset += ((time - last) / 1000) * Number(speed.value);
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
document.getElementById("close").addEventListener("click", () => {
  invoke("teleprompter_close").catch((error) => console.error("teleprompter: could not close:", error));
});

show(load());
showWindow();
