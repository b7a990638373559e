// The stage's frames from a playing video, with and without the engine's requestVideoFrameCallback: a video that
// plays is followed on animation frames until that callback is heard, each new time drawn once; a settled video
// (loaded, seeked, paused) is drawn again; nothing is drawn once the following stops.
import { test } from "node:test";
import assert from "node:assert/strict";
import { followFrames } from "../../web/assets/video-frames.js";

// Animation frames run when the test says so.
let frameCallbacks = new Map();
let nextFrame = 1;
globalThis.requestAnimationFrame = (callback) => {
  frameCallbacks.set(nextFrame, callback);
  return nextFrame++;
};
globalThis.cancelAnimationFrame = (id) => frameCallbacks.delete(id);
function animationFrame() {
  const due = [...frameCallbacks.values()];
  frameCallbacks = new Map();
  for (const callback of due) callback(0);
}

class FakeVideo extends EventTarget {
  constructor({ callbacks }) {
    super();
    this.paused = true;
    this.ended = false;
    this.readyState = 0;
    this.currentTime = 0;
    this.videoCallbacks = [];
    if (callbacks) this.requestVideoFrameCallback = (callback) => this.videoCallbacks.push(callback);
  }
  emit(name) {
    this.dispatchEvent(new Event(name));
  }
  presented(mediaTime) {
    const due = this.videoCallbacks;
    this.videoCallbacks = [];
    for (const callback of due) callback(0, { mediaTime });
  }
}

test("a playing video is drawn on animation frames when the engine never calls back", () => {
  const video = new FakeVideo({ callbacks: true });
  const drawn = [];
  const stop = followFrames(video, (ms) => drawn.push(Math.round(ms)));
  assert.deepEqual(drawn, [], "nothing to draw before the first frame");
  video.readyState = 4;
  video.emit("loadeddata");
  assert.deepEqual(drawn, [0]);

  video.paused = false;
  video.emit("play");
  for (const t of [0.016, 0.016, 0.033, 0.05]) {
    video.currentTime = t;
    animationFrame();
  }
  assert.deepEqual(drawn, [0, 16, 33, 50], "each new time once");

  video.paused = true;
  video.currentTime = 0.06;
  video.emit("pause");
  animationFrame();
  assert.deepEqual(drawn, [0, 16, 33, 50, 60], "the frame it stopped on, and no more animation frames");

  video.currentTime = 2;
  video.emit("seeked");
  assert.deepEqual(drawn.at(-1), 2000);
  stop();
  video.currentTime = 3;
  video.emit("seeked");
  video.presented(3);
  assert.equal(drawn.at(-1), 2000, "nothing once stopped");
});

test("once the engine calls back while playing, its frames are drawn and animation frames draw nothing", () => {
  const video = new FakeVideo({ callbacks: true });
  video.readyState = 4;
  video.paused = false;
  const drawn = [];
  followFrames(video, (ms) => drawn.push(Math.round(ms)));
  video.currentTime = 0.01;
  animationFrame();
  video.presented(0.0167);
  video.currentTime = 0.02;
  animationFrame();
  video.presented(0.0333);
  assert.deepEqual(drawn, [0, 10, 17, 33]);
});

test("a video without the callback at all is followed on animation frames", () => {
  const video = new FakeVideo({ callbacks: false });
  video.readyState = 4;
  const drawn = [];
  followFrames(video, (ms) => drawn.push(Math.round(ms)));
  video.paused = false;
  video.emit("playing");
  video.currentTime = 0.5;
  animationFrame();
  video.ended = true;
  video.emit("ended");
  animationFrame();
  assert.deepEqual(drawn, [0, 500, 500]);
});
