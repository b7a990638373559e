// The export's frames decoded in the page: the frame given for a time is the last one starting at or before it,
// through a decoder that reorders (B-frames) and holds frames back, after jumps back and far ahead, and at both
// ends; no frame is left open.
import { test } from "node:test";
import assert from "node:assert/strict";

globalThis.window = {};
const { DecodedFrames } = await import("../../web/assets/export-frames.js");

const FRAME_US = 40000; // 25 fps
const COUNT = 120; // 4.8 s
const KEY_EVERY = 25;

// Presentation times in decoding order: each key frame, then groups of a P frame before its two B frames.
function decodingOrder() {
  const packets = [];
  for (let key = 0; key < COUNT; key += KEY_EVERY) {
    packets.push({ us: key * FRAME_US, key: true });
    const end = Math.min(COUNT, key + KEY_EVERY);
    for (let p = key + 3; p - 2 < end; p += 3) {
      if (p < end) packets.push({ us: p * FRAME_US, key: false });
      for (const b of [p - 2, p - 1]) if (b < end) packets.push({ us: b * FRAME_US, key: false });
    }
  }
  return packets.map((p) => ({ ...p, data: new Uint8Array([1]) }));
}
const PACKETS = decodingOrder();

let open = 0;
const seeks = [];

// Batches of five packets from the key frame at or before a seek, as the application reads them.
function fetcher() {
  let at = 0;
  return async (seekMs) => {
    if (seekMs !== undefined) {
      seeks.push(seekMs);
      const wanted = seekMs * 1000;
      at = 0;
      PACKETS.forEach((p, i) => p.key && p.us <= wanted && (at = i));
    }
    const batch = PACKETS.slice(at, at + 5);
    at += batch.length;
    return batch;
  };
}

// A decoder that gives frames out in time order, later than their packets and some at a time, as a real
// one may; a key frame must come first after configure.
class FakeDecoder extends EventTarget {
  constructor({ output, error }) {
    super();
    this.output = output;
    this.error = error;
    this.state = "unconfigured";
    this.decodeQueueSize = 0;
    this.held = [];
  }
  configure() {
    this.state = "configured";
    this.needKey = true;
  }
  decode(chunk) {
    if (this.needKey && chunk.type !== "key") throw new Error("a key frame must come first");
    this.needKey = false;
    this.decodeQueueSize++;
    setTimeout(() => {
      if (this.state !== "configured") return;
      this.decodeQueueSize--;
      this.dispatchEvent(new Event("dequeue"));
      this.held.push(chunk.timestamp);
      this.held.sort((a, b) => a - b);
      while (this.held.length > 3) this.emit(this.held.shift());
    }, 0);
  }
  emit(timestamp) {
    open++;
    let closed = false;
    this.output({ timestamp, close: () => !closed && ((closed = true), open--) });
  }
  async flush() {
    await new Promise((resolve) => setTimeout(resolve, 1));
    if (this.state !== "configured") throw new DOMException("reset", "AbortError");
    for (const t of this.held.splice(0)) this.emit(t);
    this.needKey = true;
  }
  reset() {
    this.held = [];
    this.decodeQueueSize = 0;
    this.state = "unconfigured";
  }
  close() {
    this.state = "closed";
  }
}
globalThis.VideoDecoder = FakeDecoder;
globalThis.EncodedVideoChunk = class {
  constructor({ type, timestamp }) {
    this.type = type;
    this.timestamp = timestamp;
  }
};

// The frame a time shows: the last starting at or before it, the first before the first.
const expected = (ms) => Math.max(0, Math.min(COUNT - 1, Math.floor((ms * 1000 + 500) / FRAME_US))) * FRAME_US;

test("frames for times in order, back, far ahead and past both ends", async () => {
  seeks.length = 0;
  const frames = new DecodedFrames(fetcher(), {});
  const times = [0, 13.3, 40, 39.99, 79.6, 80, 500, 1000, 1001, 1040, 200, 199.5, 4000, 4780, 4800, 9000, 120, 0];
  for (const ms of times) {
    const frame = await frames.frameAt(ms);
    assert.equal(frame.timestamp, expected(ms), `at ${ms} ms`);
  }
  // Started once, again for each jump back (200 after 1040, 120 after 9000, 0 after 120) and far ahead (4000,
  // 9000).
  assert.deepEqual(seeks, [0, 200, 4000, 9000, 120, 0]);
  frames.close();
  assert.equal(open, 0, "every frame is closed");
});

test("a run of every frame in order reads the recording once and holds few frames", async () => {
  seeks.length = 0;
  const frames = new DecodedFrames(fetcher(), {});
  let most = 0;
  for (let i = 0; i < COUNT; i++) {
    const frame = await frames.frameAt((i * FRAME_US) / 1000);
    assert.equal(frame.timestamp, i * FRAME_US);
    most = Math.max(most, open);
  }
  assert.deepEqual(seeks, [0]);
  assert.ok(most <= 6, `${most} frames open at once`);
  frames.close();
  assert.equal(open, 0);
});
