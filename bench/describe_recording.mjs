// The describe step of the worker page on a telemetry file, run by Node: the file's bytes read and decoded as the
// page reads media_read's answer, then parsed and described by the edit model. Prints the clicks described and
// the model's own milliseconds (reading included), as JSON.
import { readFileSync } from "node:fs";
import * as model from "../web/assets/edit-model.js";

const started = performance.now();
const text = new TextDecoder().decode(readFileSync(process.argv[2]));
const telemetry = model.parseTelemetry(text);
const durationMs = Number(process.argv[3]) || 0;
const answer = model.describe(model.emptyDoc({ duration_ms: durationMs }), telemetry, {
  id: "bench.mp4",
  durationMs,
  width: 2880,
  height: 1800,
});
const ms = performance.now() - started;
process.stdout.write(JSON.stringify({ clicks: answer.clicks.length + answer.moreClicks, ms }) + "\n");
