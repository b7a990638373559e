// The edited recording's picture: one definition of how a frame at output time t looks, used by the studio's
// stage, its stills and the exports.
//
// A frame is built in this order: the output time to a source time (timeline and speed), the zoom window on the
// screen picture, the pointer, ripples, marks and texts over the picture (they zoom with it), the card (padding,
// rounded corners, shadow, frame) on the canvas and its backdrop, then the watermark over the whole.
//
// `layout(doc, track, size, t)` is that geometry alone, without a DOM or WebGL, so that it can be checked
// anywhere: where the canvas, the card, the zoom window, the pointer, ripples, marks and the watermark land.
// `createCompositor(canvas)` draws it with WebGL2 (blurs and shadows are shaders); `createCompositor` answers
// null where WebGL2 is missing, and the caller shows the plain video.
//
// `pointerTrack(text)` reads a telemetry file's moves and clicks as fractions of the picture.
import { backdrop } from "./backdrops.js";

// ---- telemetry ----

// The pointer's places and clicks, in time order, as fractions of the picture; null when the file cannot be read.
export function pointerTrack(text) {
  let file;
  try {
    file = typeof text === "string" ? JSON.parse(text) : text;
  } catch {
    return null;
  }
  if (!file || typeof file !== "object" || !Array.isArray(file.events)) return null;
  const view = Array.isArray(file.viewports) ? file.viewports[0] : null;
  const width = Number(view?.innerWidth) || 0;
  const height = Number(view?.innerHeight) || 0;
  const frac = (v, size) => (size > 0 && Number.isFinite(Number(v)) ? Number(v) / size : 0);
  const moves = [];
  const clicks = [];
  for (const event of file.events) {
    const t = Number(event?.t);
    if (!Number.isFinite(t)) continue;
    if (event.kind === "move" || event.kind === "click") {
      const place = { t_ms: t, x: frac(event.x, width), y: frac(event.y, height) };
      moves.push(place);
      if (event.kind === "click") clicks.push(place);
    }
  }
  moves.sort((a, b) => a.t_ms - b.t_ms);
  clicks.sort((a, b) => a.t_ms - b.t_ms);
  return { moves, clicks, width, height };
}

// ---- geometry ----

const ASPECTS = { "16:9": 16 / 9, "9:16": 9 / 16, "1:1": 1, "4:3": 4 / 3, "3:4": 3 / 4 };

// The canvas's size for a recording of width × height: its own size, or its shape at the same width.
export function canvasSize(doc, width, height) {
  const aspect = ASPECTS[doc?.canvas?.shape];
  if (!aspect) return { width, height };
  return { width, height: Math.max(2, Math.round(width / aspect / 2) * 2) };
}

// The recording's time at output time t: the first lane's footage clip under t at its speed, then the project's
// speed. Past the last clip, the recording's own time.
export function sourceTime(doc, t) {
  const at = t * (Number(doc?.project_speed) || 1);
  const clip = doc?.lanes?.[0]?.clips?.find((c) => c.kind === "footage" && at >= c.start_ms && at < c.end_ms);
  return Math.max(0, clip ? clip.source_ms + (at - clip.start_ms) * (clip.speed || 1) : at);
}

// Slow at both ends, as the zooms ease in and out.
export function ease(p) {
  const x = Math.min(1, Math.max(0, p));
  return x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2;
}

// How far in the zoom under t is (0 none, 1 all the way) and the zoom itself.
export function zoomAt(doc, t) {
  if (!doc?.zoom?.on) return { amount: 0, zoom: null };
  for (const zoom of doc.zoom.zooms ?? []) {
    if (t < zoom.start_ms || t >= zoom.end_ms) continue;
    const into = t - zoom.start_ms;
    const left = zoom.end_ms - t;
    let amount = 1;
    if (zoom.ease_in_ms > 0 && into < zoom.ease_in_ms) amount = ease(into / zoom.ease_in_ms);
    else if (zoom.ease_out_ms > 0 && left < zoom.ease_out_ms) amount = ease(left / zoom.ease_out_ms);
    return { amount, zoom };
  }
  return { amount: 0, zoom: null };
}

// The part of the picture shown at t, in fractions: {x, y, width, height}, kept inside the picture.
export function zoomWindow(doc, t) {
  const { amount, zoom } = zoomAt(doc, t);
  if (!zoom) return { x: 0, y: 0, width: 1, height: 1, scale: 1 };
  const scale = 1 + (zoom.scale - 1) * amount;
  const size = 1 / scale;
  const place = (centre) => Math.min(1 - size, Math.max(0, centre - size / 2));
  return { x: place(zoom.x), y: place(zoom.y), width: size, height: size, scale };
}

// Where the pointer is at t (fractions of the picture) and whether it shows; null without a track.
export function pointerAt(doc, track, t) {
  const moves = track?.moves;
  if (!moves?.length || doc?.cursor?.visible === false) return null;
  let lo = 0;
  let hi = moves.length - 1;
  if (t < moves[0].t_ms) return { x: moves[0].x, y: moves[0].y, shown: false, since_ms: 0 };
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (moves[mid].t_ms <= t) lo = mid;
    else hi = mid - 1;
  }
  const a = moves[lo];
  const b = moves[lo + 1];
  let x = a.x;
  let y = a.y;
  // Moves are written while the pointer moves: across a long gap it stood still.
  if (b && b.t_ms > a.t_ms && b.t_ms - a.t_ms <= MOVE_GAP_MS) {
    const p = (t - a.t_ms) / (b.t_ms - a.t_ms);
    x = a.x + (b.x - a.x) * p;
    y = a.y + (b.y - a.y) * p;
  }
  // Idle since the last move that changed the place.
  let last = lo;
  while (last > 0 && moves[last - 1].x === moves[last].x && moves[last - 1].y === moves[last].y) last -= 1;
  const since = t - moves[last].t_ms;
  const cursor = doc.cursor ?? {};
  const shown = !(cursor.hide_when_idle && since >= (cursor.idle_delay_ms ?? 1500));
  return { x, y, shown, since_ms: since };
}

const MOVE_GAP_MS = 250;

function hexColor(text, fallback = [0, 0, 0]) {
  const m = /^#([0-9a-f]{6})$/i.exec(text ?? "");
  if (!m) return fallback;
  const n = parseInt(m[1], 16);
  return [(n >> 16) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

// The backdrop the style shows: {kind "color" | "gradient" | "image", color, gradient, file, dim}.
export function backdropOf(doc) {
  const style = doc?.style ?? {};
  if (style.image?.file) return { kind: "image", file: style.image.file, dim: style.dim ?? 0, custom: true };
  if (style.backdrop_color) return { kind: "color", color: style.backdrop_color };
  if (style.gradient) return { kind: "gradient", gradient: style.gradient };
  const known = backdrop(style.backdrop);
  if (known?.kind === "color") return { kind: "color", color: known.color };
  if (known?.kind === "gradient") return { kind: "gradient", gradient: known.gradient };
  if (known?.kind === "wallpaper") return { kind: "image", file: `wallpapers/${known.download}`, dim: style.dim ?? 0 };
  return { kind: "color", color: "#000000" };
}

const WATERMARK_MARGIN = 0.03;

// Everything the frame at the recording's time t needs, in output pixels (sourceTime gives t for an output
// time). size: {width, height} of the recording's picture.
export function layout(doc, track, size, t) {
  const source = t;
  const out = canvasSize(doc, size.width, size.height);
  const styled = Boolean(doc?.styling);
  const scaleOut = out.width / Math.max(1, size.width);
  const padding = styled ? Math.max(0, Number(doc.style?.padding) || 0) * scaleOut : 0;
  const roomW = Math.max(1, out.width - 2 * padding);
  const roomH = Math.max(1, out.height - 2 * padding);
  const aspect = size.width / Math.max(1, size.height);
  const fill = doc?.canvas?.fit === "fill" && !styled;
  let w = roomW;
  let h = roomW / aspect;
  if (fill ? h < roomH : h > roomH) {
    h = roomH;
    w = roomH * aspect;
  }
  const card = { x: (out.width - w) / 2, y: (out.height - h) / 2, width: w, height: h };
  if (fill) {
    const focus = doc.canvas.focus ?? { x: 0.5, y: 0.5 };
    card.x = Math.min(0, Math.max(out.width - w, out.width / 2 - focus.x * w));
    card.y = Math.min(0, Math.max(out.height - h, out.height / 2 - focus.y * h));
  }
  const view = zoomWindow(doc, source);
  const crop = doc?.screen_crop ?? { x: 0, y: 0, width: 1, height: 1 };
  // A place on the picture (fractions) to output pixels, through the zoom window.
  const toOut = (fx, fy) => ({
    x: card.x + ((fx - view.x) / view.width) * card.width,
    y: card.y + ((fy - view.y) / view.height) * card.height,
  });
  const short = Math.min(card.width, card.height) * view.scale;
  const radius = styled ? Math.max(0, Number(doc.style?.radius) || 0) * scaleOut : 0;

  let pointer = null;
  const at = pointerAt(doc, track, source);
  if (at && doc?.media?.telemetry !== false) {
    const cursor = doc.cursor ?? {};
    const p = toOut(at.x, at.y);
    pointer = {
      ...p,
      shown: at.shown,
      style: cursor.style ?? "mac",
      size: (cursor.size ?? 0.04) * short,
      color: cursor.color ?? "#000000",
      opacity: cursor.opacity ?? 1,
      shadow: cursor.shadow !== false,
      highlight: cursor.highlight
        ? { color: cursor.highlight_color, size: (cursor.highlight_size ?? 0.05) * short, style: cursor.highlight_style }
        : null,
    };
  }

  const ripples = [];
  if (doc?.ripples && track?.clicks) {
    const rs = doc.ripple_style ?? {};
    const duration = rs.duration_ms ?? 600;
    for (const click of track.clicks) {
      if (click.t_ms > source) break;
      const age = source - click.t_ms;
      if (age >= duration) continue;
      const p = toOut(click.x, click.y);
      ripples.push({ ...p, progress: age / duration, radius: (rs.size ?? 0.06) * short, color: rs.color ?? "#ffffff" });
    }
  }

  const inTime = (item) => source >= (item.start_ms ?? 0) && source < (item.end_ms ?? Infinity);
  const placed = (item) => {
    const a = toOut(item.x ?? 0, item.y ?? 0);
    const b = toOut((item.x ?? 0) + (item.width ?? 0), (item.y ?? 0) + (item.height ?? 0));
    return { ...item, px: a.x, py: a.y, pwidth: b.x - a.x, pheight: b.y - a.y };
  };
  const marks = (doc?.marks ?? []).filter(inTime).map(placed);
  const texts = (doc?.texts ?? []).filter(inTime).map(placed);

  let watermark = null;
  const wm = doc?.watermark;
  if (wm?.on && (wm.text || wm.logo)) {
    const margin = WATERMARK_MARGIN * Math.min(out.width, out.height);
    const fontPx = (wm.size ?? 24) * scaleOut;
    const corner = wm.position ?? "bottom-right";
    let x = wm.x !== undefined ? wm.x * out.width : out.width / 2;
    let y = wm.y !== undefined ? wm.y * out.height : out.height / 2;
    let alignX = "center";
    let alignY = "middle";
    if (wm.x === undefined) {
      if (corner.endsWith("left")) [x, alignX] = [margin, "left"];
      if (corner.endsWith("right")) [x, alignX] = [out.width - margin, "right"];
      if (corner.startsWith("top")) [y, alignY] = [margin, "top"];
      if (corner.startsWith("bottom")) [y, alignY] = [out.height - margin, "bottom"];
    }
    watermark = { x, y, alignX, alignY, fontPx, text: wm.text, font: wm.font, color: wm.color, opacity: (wm.opacity ?? 60) / 100 };
  }

  const shadow = styled && doc.style?.shadow !== "none" ? shadowOf(doc, scaleOut) : null;
  return {
    t,
    source_ms: source,
    width: out.width,
    height: out.height,
    styled,
    backdrop: styled ? backdropOf(doc) : { kind: "color", color: "#000000" },
    card,
    radius,
    shadow,
    frame: styled ? doc.canvas?.border ?? "none" : "none",
    crop,
    view,
    pointer,
    ripples,
    marks,
    texts,
    watermark,
  };
}

function shadowOf(doc, scale) {
  const c = doc.canvas ?? {};
  const angle = ((c.shadow_angle ?? 90) * Math.PI) / 180;
  const distance = (c.shadow_distance ?? 12) * scale;
  return {
    color: c.shadow_color ?? "#000000",
    opacity: c.shadow_opacity ?? 0.35,
    blur: (c.shadow_blur ?? 40) * scale,
    dx: Math.cos(angle) * distance,
    dy: Math.sin(angle) * distance,
  };
}

// ---- drawing ----

const VERTEX = `#version 300 es
in vec2 corner;
uniform vec4 box; // x, y, width, height in output pixels
uniform vec2 size;
out vec2 local;
out vec2 pixel;
void main() {
  pixel = box.xy + corner * box.zw;
  local = corner;
  vec2 clip = pixel / size * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
}`;

const BACKDROP = `#version 300 es
precision highp float;
in vec2 local;
in vec2 pixel;
uniform vec2 size;
uniform int kind; // 0 colour, 1 gradient, 2 picture
uniform vec3 color;
uniform float angle;
uniform int stops;
uniform vec3 stopColor[5];
uniform float stopAt[5];
uniform int lights;
uniform vec3 lightColor[5];
uniform vec4 light[5]; // x, y, size, stretch as fractions
uniform sampler2D picture;
uniform vec2 pictureSize;
uniform float dim;
out vec4 outColor;
void main() {
  vec3 c = color;
  if (kind == 1) {
    vec2 d = vec2(sin(angle), -cos(angle));
    vec2 p = pixel - size * 0.5;
    float reach = abs(size.x * d.x) * 0.5 + abs(size.y * d.y) * 0.5;
    float f = clamp(dot(p, d) / (2.0 * reach) + 0.5, 0.0, 1.0);
    c = stopColor[0];
    for (int i = 1; i < 5; i++) {
      if (i >= stops) break;
      float a = stopAt[i - 1];
      float b = stopAt[i];
      c = mix(c, stopColor[i], clamp((f - a) / max(b - a, 1e-4), 0.0, 1.0));
    }
    for (int i = 0; i < 5; i++) {
      if (i >= lights) break;
      vec2 q = (local - light[i].xy) / vec2(light[i].z * light[i].w, light[i].z);
      c = mix(c, lightColor[i], exp(-dot(q, q) * 2.0) * 0.85);
    }
  } else if (kind == 2) {
    float cover = max(size.x / pictureSize.x, size.y / pictureSize.y);
    vec2 uv = ((pixel - size * 0.5) / cover + pictureSize * 0.5) / pictureSize;
    c = texture(picture, uv).rgb * (1.0 - dim);
  }
  outColor = vec4(c, 1.0);
}`;

// A rounded rectangle: its picture (zoom window and crop), a shadow of it (blurred by its distance field), or
// its frame.
const CARD = `#version 300 es
precision highp float;
in vec2 local;
in vec2 pixel;
uniform int mode; // 0 picture, 1 shadow, 2 frame, 3 overlay (no rounding)
uniform vec4 rect; // the card in output pixels
uniform float radius;
uniform float blur;
uniform vec4 tint;
uniform vec4 view; // the zoom window in fractions of the crop
uniform vec4 crop;
uniform float frameWidth;
uniform sampler2D picture;
out vec4 outColor;
float rounded(vec2 p, vec2 half_, float r) {
  vec2 q = abs(p) - half_ + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}
void main() {
  vec2 half_ = rect.zw * 0.5;
  float d = rounded(pixel - rect.xy - half_, half_, radius);
  if (mode == 0) {
    vec2 f = (pixel - rect.xy) / rect.zw;
    vec2 uv = crop.xy + (view.xy + f * view.zw) * crop.zw;
    float a = clamp(0.5 - d, 0.0, 1.0);
    outColor = vec4(texture(picture, uv).rgb * a, a);
  } else if (mode == 1) {
    float a = tint.a * (1.0 - smoothstep(-blur * 0.5, blur * 0.5 + 0.5, d));
    outColor = vec4(tint.rgb * a, a);
  } else if (mode == 2) {
    float a = tint.a * clamp(0.5 - d, 0.0, 1.0) * clamp(d + frameWidth + 0.5, 0.0, 1.0);
    outColor = vec4(tint.rgb * a, a);
  } else {
    vec4 c = texture(picture, local);
    outColor = c;
  }
}`;

const FRAMES = {
  hairline: { width: 1, color: "#ffffff", alpha: 0.35 },
  glass: { width: 6, color: "#ffffff", alpha: 0.25 },
  gradient: { width: 4, color: "#b388ff", alpha: 0.9 },
  accent: { width: 3, color: "#0a84ff", alpha: 1 },
  dark: { width: 4, color: "#1c1c1e", alpha: 1 },
  paper: { width: 10, color: "#f4f1ea", alpha: 1 },
  neon: { width: 3, color: "#39ff14", alpha: 1 },
  offset: { width: 2, color: "#ffffff", alpha: 0.8 },
};

function program(gl, fragment) {
  const make = (type, text) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
    return shader;
  };
  const p = gl.createProgram();
  gl.attachShader(p, make(gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(p, make(gl.FRAGMENT_SHADER, fragment));
  gl.bindAttribLocation(p, 0, "corner");
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
  const cache = new Map();
  const at = (name) => {
    if (!cache.has(name)) cache.set(name, gl.getUniformLocation(p, name));
    return cache.get(name);
  };
  return { p, at };
}

function texture(gl) {
  const t = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return t;
}

// A renderer on `canvas`, or null where WebGL2 is missing. draw(source, doc, track, t) draws the frame of
// output time t from `source` (a <video>, ImageBitmap, VideoFrame or canvas holding the recording's frame);
// setImage(file, image) hands it a backdrop picture once loaded (loadImage does that through the media scheme).
export function createCompositor(canvas) {
  const gl = canvas.getContext("webgl2", { premultipliedAlpha: true, preserveDrawingBuffer: true, antialias: false });
  if (!gl) return null;
  const back = program(gl, BACKDROP);
  const card = program(gl, CARD);
  const quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  const frameTexture = texture(gl);
  const overlayTexture = texture(gl);
  const images = new Map(); // file -> {texture, width, height} or "loading" / "failed"
  const overlay = typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(2, 2) : document.createElement("canvas");
  const paint = overlay.getContext("2d");

  const drawBox = (prog, x, y, w, h, width, height) => {
    gl.useProgram(prog.p);
    gl.uniform4f(prog.at("box"), x, y, w, h);
    gl.uniform2f(prog.at("size"), width, height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  };

  function setImage(file, image) {
    const t = texture(gl);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    images.set(file, { texture: t, width: image.width || image.naturalWidth, height: image.height || image.naturalHeight });
  }

  function loadImage(file, onState = () => {}) {
    if (images.has(file)) return;
    images.set(file, "loading");
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.onload = () => {
      setImage(file, img);
      onState("ready");
    };
    img.onerror = () => {
      images.set(file, "failed");
      onState("failed");
    };
    img.src = "media://localhost/" + file.split("/").map(encodeURIComponent).join("/");
  }

  function drawBackdrop(L, onImage) {
    const b = L.backdrop;
    gl.useProgram(back.p);
    gl.uniform3fv(back.at("color"), hexColor(b.color));
    gl.uniform1i(back.at("kind"), 0);
    if (b.kind === "gradient") {
      const g = b.gradient;
      gl.uniform1i(back.at("kind"), 1);
      gl.uniform1f(back.at("angle"), ((g.angle ?? 135) * Math.PI) / 180);
      const stops = (g.stops ?? []).slice(0, 5);
      gl.uniform1i(back.at("stops"), stops.length);
      gl.uniform3fv(back.at("stopColor"), new Float32Array(stops.flatMap((s) => hexColor(s.color)).concat(Array(15).fill(0)).slice(0, 15)));
      gl.uniform1fv(back.at("stopAt"), new Float32Array(stops.map((s) => s.position / 100).concat([1, 1, 1, 1, 1]).slice(0, 5)));
      const lights = (g.lights ?? []).slice(0, 5);
      gl.uniform1i(back.at("lights"), lights.length);
      gl.uniform3fv(back.at("lightColor"), new Float32Array(lights.flatMap((l) => hexColor(l.color)).concat(Array(15).fill(0)).slice(0, 15)));
      gl.uniform4fv(
        back.at("light"),
        new Float32Array(lights.flatMap((l) => [l.x / 100, l.y / 100, l.size / 100, l.stretch ?? 1]).concat(Array(20).fill(0)).slice(0, 20)),
      );
    } else if (b.kind === "image") {
      const image = images.get(b.file);
      if (!image) loadImage(b.file, onImage);
      if (image && typeof image === "object") {
        gl.uniform1i(back.at("kind"), 2);
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, image.texture);
        gl.uniform1i(back.at("picture"), 1);
        gl.uniform2f(back.at("pictureSize"), image.width, image.height);
        gl.uniform1f(back.at("dim"), (b.dim ?? 0) / 100);
        gl.activeTexture(gl.TEXTURE0);
      } else {
        gl.uniform3fv(back.at("color"), [0.1, 0.1, 0.12]);
      }
    }
    drawBox(back, 0, 0, L.width, L.height, L.width, L.height);
  }

  function cardUniforms(L, mode) {
    gl.useProgram(card.p);
    gl.uniform1i(card.at("mode"), mode);
    gl.uniform4f(card.at("rect"), L.card.x, L.card.y, L.card.width, L.card.height);
    gl.uniform1f(card.at("radius"), Math.min(L.radius, L.card.width / 2, L.card.height / 2));
  }

  function drawOverlay(L) {
    if (overlay.width !== canvas.width || overlay.height !== canvas.height) {
      overlay.width = canvas.width;
      overlay.height = canvas.height;
    }
    paint.setTransform(1, 0, 0, 1, 0, 0);
    paint.clearRect(0, 0, overlay.width, overlay.height);
    // Drawn in the frame's pixels, on a canvas of the drawing's own size.
    paint.setTransform(overlay.width / L.width, 0, 0, overlay.height / L.height, 0, 0);
    paint.save();
    roundedPath(paint, L.card, L.radius);
    paint.clip();
    for (const mark of L.marks) drawMark(paint, mark);
    for (const text of L.texts) drawText(paint, text, L);
    for (const ripple of L.ripples) drawRipple(paint, ripple);
    if (L.pointer?.shown) drawPointer(paint, L.pointer);
    paint.restore();
    if (L.watermark) drawWatermark(paint, L.watermark);
    gl.bindTexture(gl.TEXTURE_2D, overlayTexture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, overlay);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.useProgram(card.p);
    gl.uniform1i(card.at("mode"), 3);
    gl.uniform1i(card.at("picture"), 0);
    drawBox(card, 0, 0, L.width, L.height, L.width, L.height);
  }

  // Draws the frame; answers the layout it drew. `scale` below 1 draws it smaller than the frame's own size (the
  // stage draws at the size it is shown at); everything is placed in the frame's pixels all the same.
  function draw(source, doc, track, t, { width, height, onImage, scale = 1 } = {}) {
    const w = width ?? source.videoWidth ?? source.displayWidth ?? source.width;
    const h = height ?? source.videoHeight ?? source.displayHeight ?? source.height;
    const L = layout(doc, track, { width: w, height: h }, t);
    const k = Math.min(1, Math.max(0.05, Number(scale) || 1));
    const drawnW = Math.max(1, Math.round(L.width * k));
    const drawnH = Math.max(1, Math.round(L.height * k));
    if (canvas.width !== drawnW || canvas.height !== drawnH) {
      canvas.width = drawnW;
      canvas.height = drawnH;
    }
    gl.viewport(0, 0, drawnW, drawnH);
    gl.disable(gl.BLEND);
    drawBackdrop(L, onImage);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    if (L.shadow) {
      cardUniforms(L, 1);
      const s = L.shadow;
      const c = hexColor(s.color);
      gl.uniform4f(card.at("tint"), c[0], c[1], c[2], s.opacity);
      gl.uniform1f(card.at("blur"), s.blur);
      gl.uniform4f(card.at("rect"), L.card.x + s.dx, L.card.y + s.dy, L.card.width, L.card.height);
      const m = s.blur + 2;
      drawBox(card, L.card.x + s.dx - m, L.card.y + s.dy - m, L.card.width + 2 * m, L.card.height + 2 * m, L.width, L.height);
    }
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, frameTexture);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    cardUniforms(L, 0);
    gl.uniform1i(card.at("picture"), 0);
    gl.uniform4f(card.at("view"), L.view.x, L.view.y, L.view.width, L.view.height);
    gl.uniform4f(card.at("crop"), L.crop.x, L.crop.y, L.crop.width, L.crop.height);
    drawBox(card, L.card.x, L.card.y, L.card.width, L.card.height, L.width, L.height);
    const frame = FRAMES[L.frame];
    if (frame) {
      cardUniforms(L, 2);
      const c = hexColor(frame.color);
      gl.uniform4f(card.at("tint"), c[0], c[1], c[2], frame.alpha);
      gl.uniform1f(card.at("frameWidth"), frame.width);
      drawBox(card, L.card.x, L.card.y, L.card.width, L.card.height, L.width, L.height);
    }
    drawOverlay(L);
    return L;
  }

  return { draw, setImage, loadImage, canvas, gl };
}

// ---- the overlay's pieces (2D) ----

function roundedPath(ctx, r, radius) {
  ctx.beginPath();
  if (ctx.roundRect) ctx.roundRect(r.x, r.y, r.width, r.height, Math.min(radius, r.width / 2, r.height / 2));
  else ctx.rect(r.x, r.y, r.width, r.height);
}

function drawMark(ctx, m) {
  ctx.save();
  ctx.strokeStyle = ctx.fillStyle = m.color ?? "#ff3b30";
  ctx.lineWidth = m.stroke ?? m.line_width ?? 4;
  ctx.globalAlpha = m.opacity ?? 1;
  const { px: x, py: y, pwidth: w, pheight: h } = m;
  switch (m.kind) {
    case "ellipse":
      ctx.beginPath();
      ctx.ellipse(x + w / 2, y + h / 2, Math.abs(w / 2), Math.abs(h / 2), 0, 0, Math.PI * 2);
      ctx.stroke();
      break;
    case "arrow":
    case "line": {
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x + w, y + h);
      ctx.stroke();
      if (m.kind === "arrow") {
        const a = Math.atan2(h, w);
        const head = ctx.lineWidth * 4;
        ctx.beginPath();
        ctx.moveTo(x + w, y + h);
        ctx.lineTo(x + w - head * Math.cos(a - 0.5), y + h - head * Math.sin(a - 0.5));
        ctx.lineTo(x + w - head * Math.cos(a + 0.5), y + h - head * Math.sin(a + 0.5));
        ctx.closePath();
        ctx.fill();
      }
      break;
    }
    case "highlight":
      ctx.globalAlpha = 0.35;
      ctx.fillRect(x, y, w, h);
      break;
    default:
      ctx.strokeRect(x, y, w, h);
  }
  ctx.restore();
}

function drawText(ctx, t, L) {
  ctx.save();
  const px = (t.size ?? 0.05) * Math.min(L.card.width, L.card.height) * L.view.scale;
  ctx.font = `${Math.max(6, px)}px sans-serif`;
  ctx.fillStyle = t.color ?? "#ffffff";
  ctx.textBaseline = "top";
  ctx.fillText(t.text ?? "", t.px, t.py);
  ctx.restore();
}

function drawRipple(ctx, r) {
  ctx.save();
  ctx.strokeStyle = r.color;
  ctx.globalAlpha = 1 - r.progress;
  ctx.lineWidth = Math.max(1, r.radius * 0.12);
  ctx.beginPath();
  ctx.arc(r.x, r.y, Math.max(0.5, r.radius * r.progress), 0, Math.PI * 2);
  ctx.stroke();
  ctx.restore();
}

// The pointer's hot spot is at (p.x, p.y).
function drawPointer(ctx, p) {
  ctx.save();
  ctx.globalAlpha = p.opacity;
  if (p.highlight) {
    ctx.fillStyle = ctx.strokeStyle = p.highlight.color ?? "#ffd60a";
    ctx.beginPath();
    ctx.arc(p.x, p.y, p.highlight.size, 0, Math.PI * 2);
    if (p.highlight.style === "ring") {
      ctx.lineWidth = Math.max(2, p.highlight.size * 0.15);
      ctx.stroke();
    } else {
      ctx.globalAlpha = p.opacity * 0.4;
      ctx.fill();
      ctx.globalAlpha = p.opacity;
    }
  }
  if (p.shadow) {
    ctx.shadowColor = "rgba(0,0,0,0.35)";
    ctx.shadowBlur = p.size * 0.15;
    ctx.shadowOffsetY = p.size * 0.05;
  }
  const s = p.size;
  ctx.fillStyle = p.color;
  ctx.strokeStyle = "#ffffff";
  ctx.lineWidth = Math.max(1, s * 0.06);
  ctx.beginPath();
  switch (p.style) {
    case "dot":
    case "highlight":
      ctx.arc(p.x, p.y, s * 0.3, 0, Math.PI * 2);
      break;
    case "crosshair":
      ctx.strokeStyle = p.color;
      ctx.moveTo(p.x - s / 2, p.y);
      ctx.lineTo(p.x + s / 2, p.y);
      ctx.moveTo(p.x, p.y - s / 2);
      ctx.lineTo(p.x, p.y + s / 2);
      ctx.stroke();
      ctx.restore();
      return;
    case "hand":
      ctx.roundRect?.(p.x - s * 0.15, p.y, s * 0.3, s * 0.55, s * 0.15);
      ctx.roundRect?.(p.x - s * 0.3, p.y + s * 0.35, s * 0.6, s * 0.55, s * 0.2);
      break;
    default: {
      // An arrow: mac, arrow and rounded differ in their outline's roundness.
      ctx.lineJoin = p.style === "rounded" ? "round" : "miter";
      ctx.moveTo(p.x, p.y);
      ctx.lineTo(p.x, p.y + s);
      ctx.lineTo(p.x + s * 0.28, p.y + s * 0.74);
      ctx.lineTo(p.x + s * 0.46, p.y + s * 1.0);
      ctx.lineTo(p.x + s * 0.58, p.y + s * 0.94);
      ctx.lineTo(p.x + s * 0.42, p.y + s * 0.7);
      ctx.lineTo(p.x + s * 0.72, p.y + s * 0.7);
      ctx.closePath();
    }
  }
  ctx.stroke();
  ctx.fill();
  ctx.restore();
}

function drawWatermark(ctx, w) {
  if (!w.text) return;
  ctx.save();
  const family = { serif: "serif", mono: "monospace", rounded: "sans-serif", sans: "sans-serif" }[w.font] ?? "sans-serif";
  ctx.font = `${w.fontPx}px ${family}`;
  ctx.globalAlpha = w.opacity;
  ctx.fillStyle = w.color ?? "#ffffff";
  ctx.textAlign = w.alignX;
  ctx.textBaseline = w.alignY;
  ctx.fillText(w.text, w.x, w.y);
  ctx.restore();
}
