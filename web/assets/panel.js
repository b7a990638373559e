import {
  closeWindow,
  errorText,
  followDrawn,
  formatElapsed,
  invoke,
  listen,
  openCapture,
  rememberCapture,
  roundedBoxes,
  shell,
  showWindow,
} from "./shell.js";

// The recording controls: pause, resume and stop, and the recorded time. The time comes from the
// recording's status and runs on here between two reports while the recording is not paused.
const time = document.getElementById("time");
const dot = document.getElementById("dot");
const pauseButton = document.getElementById("pause");
const stopButton = document.getElementById("stop");

let state = "idle";
let elapsed = 0;
let reportedAt = performance.now();
let stopping = false;

function show(status) {
  if (!status) return;
  state = status.state;
  elapsed = status.elapsedMs ?? 0;
  reportedAt = performance.now();
  pauseButton.textContent = state === "paused" ? "Resume" : "Pause";
  pauseButton.disabled = !(state === "recording" || state === "paused") || stopping;
  dot.classList.toggle("paused", state === "paused");
  render();
}

function render() {
  const running = state === "recording" ? performance.now() - reportedAt : 0;
  time.textContent = state === "saving" ? "Saving…" : formatElapsed(elapsed + running);
}

async function togglePause() {
  pauseButton.disabled = true;
  try {
    show(await invoke(state === "paused" ? "recording_resume" : "recording_pause"));
  } catch (error) {
    console.error("pause or resume failed:", errorText(error));
    pauseButton.disabled = false;
  }
}

async function stop() {
  if (stopping) return;
  stopping = true;
  stopButton.disabled = true;
  pauseButton.disabled = true;
  time.textContent = "Saving…";
  try {
    const result = await invoke("recording_stop");
    rememberCapture(result.name, "recording");
    await openCapture(result.name);
    closeWindow();
  } catch (error) {
    time.textContent = "Not saved";
    time.title = errorText(error);
    stopping = false;
    stopButton.disabled = false;
  }
}

pauseButton.addEventListener("click", togglePause);
stopButton.addEventListener("click", stop);
listen("recording://state", (status) => {
  show(status);
  // Stopped elsewhere (the home window, the recording ended by itself): the controls have nothing left to do.
  if (status?.state === "idle" && !stopping) closeWindow();
});
listen("recording://stop-requested", stop);
// The bar itself moves the window.
document.getElementById("bar").addEventListener("mousedown", (event) => {
  if (event.button === 0 && event.target === event.currentTarget) shell("window.start_drag").catch(() => {});
});

followDrawn(() => roundedBoxes(document.getElementById("bar")));
setInterval(render, 250);
invoke("recording_status").then(show, () => {});
showWindow();
