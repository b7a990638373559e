// The recording's frames for the export, decoded in this page. The application reads the recording's packets in
// decoding order (edit_export_packets: a few bytes a frame where decoded pixels are megabytes) and WebCodecs'
// decoder turns them into frames the compositor draws straight from. Frames are asked for in time order; a time
// before the frame last given, or far past what is decoded, starts again from the key frame before it.
// The frame shown at a time is the last one starting at or before it (the first, before the first), as the
// application's own reading of the recording has it.
import { invokeRaw } from "./shell.js";

const SLACK_US = 500;
const AHEAD_US = 2e6;
// Packets handed to the decoder and not yet taken by it: enough to keep it busy, few frames held.
const QUEUE = 3;

function parseBatch(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const packets = [];
  for (let at = 0; at + 13 <= bytes.length; ) {
    const us = view.getFloat64(at, true);
    const key = bytes[at + 8] === 1;
    const size = view.getUint32(at + 9, true);
    at += 13;
    if (at + size > bytes.length) throw new Error("the recording's packets came cut short");
    packets.push({ us, key, data: bytes.subarray(at, at + size) });
    at += size;
  }
  return packets;
}

function configOf(video) {
  const config = { codec: video.codec, codedWidth: video.codedWidth, codedHeight: video.codedHeight };
  if (video.description) config.description = Uint8Array.from(atob(video.description), (c) => c.charCodeAt(0));
  return config;
}

// A reader of the export's frames through WebCodecs, or null where this page cannot decode the recording (no
// decoder, or none for its codec): the caller then asks the application for decoded frames.
export async function decodedFrames(sessionId, video) {
  if (!video || typeof VideoDecoder !== "function") return null;
  const config = configOf(video);
  try {
    const { supported } = await VideoDecoder.isConfigSupported(config);
    if (!supported) return null;
  } catch {
    return null;
  }
  const fetchBatch = (seekMs) => {
    const headers = { "x-session-id": sessionId };
    if (seekMs !== undefined) headers["x-seek-ms"] = String(seekMs);
    return invokeRaw("edit_export_packets", new Uint8Array(0), headers).then(parseBatch);
  };
  return new DecodedFrames(fetchBatch, config);
}

export class DecodedFrames {
  constructor(fetchBatch, config) {
    this.fetchBatch = fetchBatch;
    this.config = config;
    this.frames = []; // decoded and not yet shown, in time order
    this.current = null; // the frame last given
    this.signalled = false;
    this.wake = null;
    this.error = null;
    this.started = false;
    this.decoder = new VideoDecoder({
      output: (frame) => {
        if (this.closed) frame.close();
        else this.frames.push(frame);
        this.notify();
      },
      error: (error) => {
        this.error = error;
        this.notify();
      },
    });
    this.decoder.addEventListener("dequeue", () => this.notify());
    this.generation = 0;
  }

  notify() {
    this.signalled = true;
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  // Until the decoder has something to say: a frame, a packet taken, the end or an error.
  event() {
    if (this.signalled) {
      this.signalled = false;
      return Promise.resolve();
    }
    return new Promise((resolve) => (this.wake = resolve)).then(() => (this.signalled = false));
  }

  // Starts again from the key frame at or before `seekMs`.
  restart(seekMs) {
    this.generation++;
    if (this.decoder.state === "configured") this.decoder.reset();
    this.decoder.configure(this.config);
    for (const frame of this.frames) frame.close();
    this.frames = [];
    this.current?.frame.close();
    this.current = null;
    this.packets = [];
    this.next = 0;
    this.ended = false;
    this.flush = null;
    this.flushed = false;
    this.waitingKey = true;
    this.batch = this.fetchBatch(seekMs);
    this.batch.catch(() => {});
  }

  // Hands the decoder its next packet, asks for more packets, or at the end lets it give out what it holds.
  async feed() {
    if (this.next >= this.packets.length && !this.ended) {
      const packets = await this.batch;
      this.packets = packets;
      this.next = 0;
      if (packets.length === 0) this.ended = true;
      else {
        this.batch = this.fetchBatch();
        this.batch.catch(() => {});
      }
      return;
    }
    if (this.next < this.packets.length) {
      if (this.decoder.decodeQueueSize >= QUEUE) return this.event();
      const packet = this.packets[this.next++];
      if (this.waitingKey && !packet.key) return; // a decoder starts on a key frame
      this.waitingKey = false;
      this.decoder.decode(new EncodedVideoChunk({ type: packet.key ? "key" : "delta", timestamp: packet.us, data: packet.data }));
      return;
    }
    if (!this.flush) {
      // A flush a restart overtook is rejected: that is no failure.
      const generation = this.generation;
      this.flush = this.decoder.flush().then(
        () => generation === this.generation && (this.flushed = true),
        (error) => generation === this.generation && (this.error ??= error),
      );
      this.flush.then(() => this.notify());
    }
    return this.event();
  }

  // The frame shown at `ms` of the recording; it stays the reader's (and open) until the next call.
  async frameAt(ms) {
    const us = Math.max(0, ms) * 1000;
    const last = this.frames.length ? this.frames[this.frames.length - 1].timestamp : this.current?.us ?? 0;
    if (!this.started || (this.current && us < this.current.us - SLACK_US) || us > last + AHEAD_US) {
      this.started = true;
      this.restart(Math.max(0, ms));
    }
    for (;;) {
      if (this.error) throw new Error(`the recording's picture could not be decoded (${this.error.message ?? this.error})`);
      while (this.frames.length && (this.frames[0].timestamp <= us + SLACK_US || !this.current)) {
        this.current?.frame.close();
        const frame = this.frames.shift();
        this.current = { frame, us: frame.timestamp };
      }
      if (this.frames.length || this.flushed) break;
      await this.feed();
    }
    if (!this.current) throw new Error("the recording has no frame at that time");
    return this.current.frame;
  }

  close() {
    this.closed = true;
    for (const frame of this.frames) frame.close();
    this.frames = [];
    this.current?.frame.close();
    this.current = null;
    if (this.decoder.state !== "closed") this.decoder.close();
    this.notify();
  }
}
