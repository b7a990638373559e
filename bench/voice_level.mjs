// Level my voice on a raw sound file (interleaved 32-bit float, stereo, 48 kHz), run by Node: the file read,
// its loudness measured and the gain applied by the studio's own module, the levelled sound written back out.
// Prints the loudness measured, the gain and the module's own milliseconds (reading and writing included), as JSON.
import { readFileSync, writeFileSync } from "node:fs";
import { level } from "../web/assets/voice-level.js";

const started = performance.now();
const bytes = readFileSync(process.argv[2]);
const pcm = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const { lufs, gain } = level(pcm, 2, 48000);
writeFileSync(process.argv[3], pcm);
const ms = performance.now() - started;
process.stdout.write(JSON.stringify({ lufs, gain, ms }) + "\n");
