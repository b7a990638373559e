// Level my voice: the loudness of a mixed sound measured as broadcasters do (K-weighted, in 400 ms blocks every
// 100 ms, gated at -70 LUFS and then 10 LU under the ungated mean) and one gain that brings it to a normal speech
// loudness without its peaks going over -1 dBFS. No DOM; the studio's export runs it on its interleaved mix.
//
//   measure(pcm, channels, rate)  {lufs (-Infinity for silence), peak (linear)} of interleaved float samples
//   levelGain(measured, target)   the gain that brings `measured` to `target` LUFS, held under the ceiling
//   level(pcm, channels, rate)    measures and applies the gain in place; answers {lufs, gain}

export const TARGET_LUFS = -16;
export const CEILING_DB = -1;
const BLOCK_MS = 400;
const STEP_MS = 100;

// The two filters of the K weighting (a high shelf for the head, then a high pass), for any sample rate.
function kWeighting(rate) {
  let K = Math.tan((Math.PI * 1681.974450955533) / rate);
  const Vh = 10 ** (3.999843853973347 / 20);
  const Vb = Vh ** 0.4996667741545416;
  let Q = 0.7071752369554196;
  let a0 = 1 + K / Q + K * K;
  const shelf = {
    b: [(Vh + (Vb * K) / Q + K * K) / a0, (2 * (K * K - Vh)) / a0, (Vh - (Vb * K) / Q + K * K) / a0],
    a: [(2 * (K * K - 1)) / a0, (1 - K / Q + K * K) / a0],
  };
  K = Math.tan((Math.PI * 38.13547087602444) / rate);
  Q = 0.5003270373238773;
  a0 = 1 + K / Q + K * K;
  const pass = { b: [1, -2, 1], a: [(2 * (K * K - 1)) / a0, (1 - K / Q + K * K) / a0] };
  return [shelf, pass];
}

export function measure(pcm, channels, rate) {
  const frames = Math.floor(pcm.length / channels);
  const step = Math.max(1, Math.round((rate * STEP_MS) / 1000));
  const steps = Math.floor(frames / step);
  // The weighted energy of each 100 ms step, all channels summed (each channel weighs 1).
  const energy = new Float64Array(steps);
  const [shelf, pass] = kWeighting(rate);
  let peak = 0;
  for (let c = 0; c < channels; c++) {
    // Both filters in one pass, direct form I, state in locals.
    let x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    const [sb0, sb1, sb2] = shelf.b;
    const [sa1, sa2] = shelf.a;
    const [pa1, pa2] = pass.a;
    let at = c;
    for (let s = 0; s < steps; s++) {
      let sum = 0;
      for (let i = 0; i < step; i++, at += channels) {
        const x = pcm[at];
        const ax = x < 0 ? -x : x;
        if (ax > peak) peak = ax;
        const y = sb0 * x + sb1 * x1 + sb2 * x2 - sa1 * y1 - sa2 * y2;
        x2 = x1;
        x1 = x;
        const z = y - 2 * y1 + y2 - pa1 * z1 - pa2 * z2;
        y2 = y1;
        y1 = y;
        z2 = z1;
        z1 = z;
        sum += z * z;
      }
      energy[s] += sum;
    }
    // The rest after the last whole step still counts for the peak.
    for (let i = steps * step * channels + c; i < pcm.length; i += channels) peak = Math.max(peak, Math.abs(pcm[i]));
  }
  const perBlock = BLOCK_MS / STEP_MS;
  const blockFrames = step * perBlock;
  const blocks = [];
  let running = 0;
  for (let s = 0; s < steps; s++) {
    running += energy[s];
    if (s >= perBlock) running -= energy[s - perBlock];
    if (s >= perBlock - 1) blocks.push(Math.max(0, running) / blockFrames);
  }
  const loudness = (mean) => -0.691 + 10 * Math.log10(mean);
  const gated = (floor) => {
    let sum = 0;
    let n = 0;
    for (const z of blocks) {
      if (z > 0 && loudness(z) > floor) {
        sum += z;
        n += 1;
      }
    }
    return n ? sum / n : 0;
  };
  const absolute = gated(-70);
  if (!(absolute > 0)) return { lufs: -Infinity, peak };
  const relative = gated(loudness(absolute) - 10);
  return { lufs: relative > 0 ? loudness(relative) : loudness(absolute), peak };
}

export function levelGain({ lufs, peak }, target = TARGET_LUFS, ceilingDb = CEILING_DB) {
  if (!Number.isFinite(lufs)) return 1;
  const wanted = 10 ** ((target - lufs) / 20);
  const ceiling = 10 ** (ceilingDb / 20);
  return peak > 0 ? Math.min(wanted, ceiling / peak) : wanted;
}

export function level(pcm, channels, rate, target = TARGET_LUFS) {
  const measured = measure(pcm, channels, rate);
  const gain = levelGain(measured, target);
  if (gain !== 1) for (let i = 0; i < pcm.length; i++) pcm[i] *= gain;
  return { lufs: measured.lufs, gain };
}
