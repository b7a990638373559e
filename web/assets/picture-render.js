// Draws a screenshot as the editor presents it: the backdrop with its texture, grain, light and shade, the
// shapes, the window frame with its shadow and the picture with its corners, border and edge, the marks and
// texts on their sides of the picture (behind it, behind its subject, above it) and the watermark. One canvas of
// the page's own, at a scale of the editor's pixel size; the editor's view and every export draw with it.
import { backdrop } from "./backdrops.js";
import { CROP_SHAPES, SHADOWS, WM_PLACES, geometry } from "./picture-model.js";
import { assetUrl, canvasBytes, loadImage } from "./thumbs.js";
import { invoke, mediaUrl } from "./shell.js";

// Everything a drawing needs that must be loaded first: the picture, the wallpaper, the placed pictures, the
// logo and the subject's mask (when something sits behind it or its outline shows).
export async function loadSources(name, doc, look, { subjectMask = null } = {}) {
  const sources = { picture: await loadImage(mediaUrl(name)), wallpaper: null, pictures: new Map(), logo: null, mask: null };
  const jobs = [];
  const b = look.backdrop;
  const known = b.on && b.fill !== "custom" ? backdrop(b.fill) : null;
  if (known?.kind === "wallpaper") {
    // A wallpaper not on this computer yet is fetched first, as list_backdrops fetches it.
    const url = "media://localhost/wallpapers/" + encodeURIComponent(known.download);
    jobs.push(
      loadImage(url)
        .catch(() => invoke("wallpaper_fetch", { file: known.download }).then(() => loadImage(url)))
        .then(
          (img) => (sources.wallpaper = img),
          () => (sources.wallpaper = null),
        ),
    );
  }
  for (const item of doc.items) {
    if (item.kind !== "picture" || sources.pictures.has(item.file)) continue;
    sources.pictures.set(item.file, null);
    jobs.push(
      loadImage(assetUrl(item.file)).then(
        (img) => sources.pictures.set(item.file, img),
        () => sources.pictures.set(item.file, null),
      ),
    );
  }
  if (look.watermark.on && look.watermark.logo?.file) {
    jobs.push(loadImage(assetUrl(look.watermark.logo.file)).then((img) => (sources.logo = img), () => {}));
  }
  const needsMask = doc.items.some((i) => i.placement === "behind_subject") || doc.subject_outline?.on;
  if (needsMask && subjectMask) {
    jobs.push(
      subjectMask().then((path) => (path ? loadImage(assetUrl(path)).then((img) => (sources.mask = img)) : null)).catch(() => null),
    );
  }
  await Promise.all(jobs);
  return sources;
}

function roundRect(ctx, x, y, w, h, r) {
  const radius = Math.max(0, Math.min(r, Math.abs(w) / 2, Math.abs(h) / 2));
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, radius);
}

function hexToRgba(hex, alpha) {
  const n = parseInt((hex ?? "#000000").slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

function linearAcross(ctx, angle, w, h, x = 0, y = 0) {
  const a = ((angle - 90) * Math.PI) / 180;
  const cx = x + w / 2;
  const cy = y + h / 2;
  const r = (Math.abs(w * Math.cos(a)) + Math.abs(h * Math.sin(a))) / 2;
  return ctx.createLinearGradient(cx - Math.cos(a) * r, cy - Math.sin(a) * r, cx + Math.cos(a) * r, cy + Math.sin(a) * r);
}

function drawCover(ctx, img, W, H) {
  const s = Math.max(W / img.naturalWidth, H / img.naturalHeight);
  const w = img.naturalWidth * s;
  const h = img.naturalHeight * s;
  ctx.drawImage(img, (W - w) / 2, (H - h) / 2, w, h);
}

let grainTile = null;

function grain() {
  if (grainTile) return grainTile;
  const tile = document.createElement("canvas");
  tile.width = tile.height = 128;
  const c = tile.getContext("2d");
  const data = c.createImageData(128, 128);
  let seed = 7;
  for (let i = 0; i < data.data.length; i += 4) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const v = seed & 255;
    data.data[i] = data.data[i + 1] = data.data[i + 2] = v;
    data.data[i + 3] = 255;
  }
  c.putImageData(data, 0, 0);
  grainTile = tile;
  return tile;
}

function drawBackdrop(ctx, look, g, sources) {
  const b = look.backdrop;
  const W = g.width;
  const H = g.height;
  ctx.save();
  roundRect(ctx, 0, 0, W, H, (look.layout.backdrop_radius ?? 0) * g.scale);
  ctx.clip();
  const known = b.fill === "custom" ? null : backdrop(b.fill);
  const gradient = b.fill === "custom" ? b.gradient : known?.kind === "gradient" ? known.gradient : null;
  if (b.fill === "custom" && b.color) {
    ctx.fillStyle = b.color;
    ctx.fillRect(0, 0, W, H);
  } else if (gradient) {
    const fill = linearAcross(ctx, gradient.angle ?? 135, W, H);
    for (const s of gradient.stops) fill.addColorStop(Math.min(1, Math.max(0, s.position / 100)), s.color);
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, W, H);
    for (const l of gradient.lights ?? []) {
      const r = (l.size / 100) * Math.max(W, H);
      ctx.save();
      ctx.translate((l.x / 100) * W, (l.y / 100) * H);
      ctx.scale(l.stretch ?? 1, 1);
      const light = ctx.createRadialGradient(0, 0, 0, 0, 0, r);
      light.addColorStop(0, hexToRgba(l.color, 0.9));
      light.addColorStop(1, hexToRgba(l.color, 0));
      ctx.fillStyle = light;
      ctx.fillRect(-r, -r, 2 * r, 2 * r);
      ctx.restore();
    }
  } else if (known?.kind === "color") {
    ctx.fillStyle = known.color;
    ctx.fillRect(0, 0, W, H);
  } else if (sources.wallpaper) {
    drawCover(ctx, sources.wallpaper, W, H);
    if (b.dim > 0) {
      ctx.fillStyle = `rgba(0,0,0,${b.dim / 100})`;
      ctx.fillRect(0, 0, W, H);
    }
  } else {
    ctx.fillStyle = "#1c1c1e";
    ctx.fillRect(0, 0, W, H);
  }
  if (b.texture !== "none" && b.texture_opacity > 0) {
    const step = Math.max(4, 24 * (b.texture_size / 100) * Math.max(1, Math.min(W, H) / 1200));
    ctx.globalAlpha = b.texture_opacity / 100;
    ctx.fillStyle = "#ffffff";
    ctx.strokeStyle = "#ffffff";
    ctx.lineWidth = Math.max(1, step / 24);
    ctx.beginPath();
    if (b.texture === "dots") {
      for (let y = step / 2; y < H; y += step) for (let x = step / 2; x < W; x += step) ctx.rect(x - ctx.lineWidth, y - ctx.lineWidth, 2 * ctx.lineWidth, 2 * ctx.lineWidth);
      ctx.fill();
    } else {
      for (let y = step; y < H; y += step) {
        ctx.moveTo(0, y);
        ctx.lineTo(W, y);
      }
      if (b.texture === "grid") {
        for (let x = step; x < W; x += step) {
          ctx.moveTo(x, 0);
          ctx.lineTo(x, H);
        }
      }
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  }
  if (b.grain > 0) {
    ctx.globalAlpha = b.grain / 100 / 2;
    ctx.globalCompositeOperation = "overlay";
    ctx.fillStyle = ctx.createPattern(grain(), "repeat");
    ctx.fillRect(0, 0, W, H);
    ctx.globalCompositeOperation = "source-over";
    ctx.globalAlpha = 1;
  }
  if (b.light !== "none") drawLight(ctx, b.light, W, H);
  ctx.restore();
}

function drawLight(ctx, light, W, H) {
  ctx.save();
  ctx.globalCompositeOperation = "soft-light";
  if (light === "sunset") {
    const fill = ctx.createLinearGradient(0, 0, W, H);
    fill.addColorStop(0, "rgba(255,170,80,0.7)");
    fill.addColorStop(1, "rgba(120,40,140,0.5)");
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, W, H);
  } else if (light === "window") {
    ctx.fillStyle = "rgba(255,255,240,0.55)";
    ctx.transform(1, 0, -0.5, 1, 0, 0);
    const pane = W / 8;
    for (let k = 0; k < 4; k++) ctx.fillRect(W * 0.2 + k * pane * 1.3, 0, pane, H);
  } else {
    ctx.fillStyle = "rgba(0,20,0,0.45)";
    for (let k = 0; k < 14; k++) {
      const x = ((k * 7919) % 97) / 97;
      const y = ((k * 104729) % 89) / 89;
      ctx.beginPath();
      ctx.ellipse(x * W, y * H, W * 0.08, H * 0.03, (k * Math.PI) / 7, 0, 2 * Math.PI);
      ctx.fill();
    }
  }
  ctx.restore();
}

function drawShade(ctx, shade, W, H) {
  for (const side of shade.sides) {
    const vertical = side === "top" || side === "bottom";
    const reach = (shade.reach / 100) * (vertical ? H : W);
    let fill;
    if (side === "left") fill = ctx.createLinearGradient(0, 0, reach, 0);
    if (side === "right") fill = ctx.createLinearGradient(W, 0, W - reach, 0);
    if (side === "top") fill = ctx.createLinearGradient(0, 0, 0, reach);
    if (side === "bottom") fill = ctx.createLinearGradient(0, H, 0, H - reach);
    fill.addColorStop(0, hexToRgba(shade.color, shade.strength / 100));
    fill.addColorStop(1, hexToRgba(shade.color, 0));
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, W, H);
  }
}

function drawShape(ctx, shape, g) {
  const W = g.width;
  const H = g.height;
  const size = shape.size * W;
  ctx.save();
  ctx.globalAlpha = shape.opacity ?? 1;
  if (shape.blur > 0) ctx.filter = `blur(${shape.blur * g.scale}px)`;
  ctx.translate(shape.x * W, shape.y * H);
  ctx.rotate(((shape.rotation ?? 0) * Math.PI) / 180);
  ctx.scale(shape.scale ?? 1, shape.scale ?? 1);
  const r = size / 2;
  const path = new Path2D();
  const polygon = (n, inner = 0, turn = -Math.PI / 2) => {
    const points = inner ? 2 * n : n;
    for (let k = 0; k < points; k++) {
      const a = turn + (k * 2 * Math.PI) / points;
      const rr = inner && k % 2 ? r * inner : r;
      if (k === 0) path.moveTo(Math.cos(a) * rr, Math.sin(a) * rr);
      else path.lineTo(Math.cos(a) * rr, Math.sin(a) * rr);
    }
    path.closePath();
  };
  const t = shape.type;
  if (t === "circle" || t.startsWith("blob") || t === "cloud" || t === "splash" || t === "halftone-sphere") path.ellipse(0, 0, r, r * (t.startsWith("blob") ? 0.8 : 1), 0, 0, 2 * Math.PI);
  else if (t === "square") path.rect(-r, -r, size, size);
  else if (t === "rounded-square") path.roundRect(-r, -r, size, size, r * 0.3);
  else if (t === "triangle") polygon(3);
  else if (t === "pentagon") polygon(5);
  else if (t === "hexagon") polygon(6);
  else if (t === "octagon") polygon(8);
  else if (t === "diamond") polygon(4);
  else if (t === "star-4-point" || t === "sparkle") polygon(4, 0.35);
  else if (t === "star-5-point") polygon(5, 0.45);
  else if (t === "star-6-point") polygon(6, 0.5);
  else if (t === "burst") polygon(12, 0.7);
  else if (t === "flower") polygon(8, 0.6);
  else if (t === "trapezoid") {
    path.moveTo(-r * 0.6, -r * 0.6);
    path.lineTo(r * 0.6, -r * 0.6);
    path.lineTo(r, r * 0.6);
    path.lineTo(-r, r * 0.6);
    path.closePath();
  } else if (t === "parallelogram") {
    path.moveTo(-r * 0.6, -r * 0.5);
    path.lineTo(r, -r * 0.5);
    path.lineTo(r * 0.6, r * 0.5);
    path.lineTo(-r, r * 0.5);
    path.closePath();
  } else if (t === "heart" || t === "droplet") {
    path.moveTo(0, r * 0.9);
    path.bezierCurveTo(-r * 1.4, -r * 0.1, -r * 0.6, -r * 1.1, 0, -r * 0.4);
    path.bezierCurveTo(r * 0.6, -r * 1.1, r * 1.4, -r * 0.1, 0, r * 0.9);
  } else if (t === "half-moon") {
    path.arc(0, 0, r, Math.PI / 2, (3 * Math.PI) / 2);
    path.closePath();
  } else if (t === "ring" || t === "concentric-circles") {
    for (let k = 1; k <= (t === "ring" ? 1 : 4); k++) {
      path.moveTo((r * k) / (t === "ring" ? 1 : 4), 0);
      path.arc(0, 0, (r * k) / (t === "ring" ? 1 : 4), 0, 2 * Math.PI);
    }
  } else if (t === "line" || t === "dashed-line") {
    path.moveTo(-r, 0);
    path.lineTo(r, 0);
    if (t === "dashed-line") ctx.setLineDash([size / 16, size / 20]);
  } else if (t === "wave" || t === "wave-line" || t === "squiggle" || t === "zigzag" || t === "dot-wave") {
    path.moveTo(-r, 0);
    for (let k = 1; k <= 32; k++) {
      const x = -r + (k * size) / 32;
      const y = t === "zigzag" ? (k % 2 ? -r * 0.15 : r * 0.15) : Math.sin((k / 32) * Math.PI * 4) * r * 0.15;
      path.lineTo(x, y);
    }
  } else if (t === "arc") {
    path.arc(0, r * 0.5, r, Math.PI * 1.15, Math.PI * 1.85);
  } else if (t === "spiral") {
    for (let k = 0; k <= 120; k++) {
      const a = k * 0.2;
      const rr = (r * k) / 120;
      if (k === 0) path.moveTo(0, 0);
      else path.lineTo(Math.cos(a) * rr, Math.sin(a) * rr);
    }
  } else {
    // The pattern shapes: a grid of dots across their box.
    const n = 6;
    for (let i = 0; i < n; i++) {
      for (let j = 0; j < n; j++) {
        const x = -r + ((i + 0.5) * size) / n;
        const y = -r + ((j + 0.5) * size) / n;
        path.moveTo(x + size / (4 * n), y);
        path.arc(x, y, size / (4 * n), 0, 2 * Math.PI);
      }
    }
  }
  if (shape.fill && shape.fill !== "none") {
    if (typeof shape.fill === "string") ctx.fillStyle = shape.fill;
    else {
      const f = shape.fill;
      const fill = f.type === "radial" ? ctx.createRadialGradient(0, 0, 0, 0, 0, r) : linearAcross(ctx, f.angle ?? 90, size, size, -r, -r);
      for (const s of f.stops) fill.addColorStop(s.offset, s.color);
      ctx.fillStyle = fill;
    }
    ctx.fill(path);
  }
  if (shape.stroke && shape.stroke !== "none" && shape.stroke_width > 0) {
    ctx.strokeStyle = shape.stroke;
    ctx.lineWidth = (shape.stroke_width * g.scale) / (shape.scale ?? 1);
    ctx.lineCap = "round";
    ctx.stroke(path);
  }
  ctx.restore();
}

function windowFrame(ctx, look, g, picture) {
  const m = look.mockup;
  const win = g.window;
  const r = (look.layout.radius ?? 0) * (picture.width / g.crop.width);
  const dark = m.frame.endsWith("dark") || m.frame === "phone" || m.frame === "tablet";
  if (m.frame === "none" && g.bar === 0) return;
  ctx.save();
  roundRect(ctx, win.x, win.y, win.width, win.height, Math.max(r, g.bezel));
  ctx.fillStyle = m.frame === "mac-outline" ? "rgba(255,255,255,0.08)" : dark ? "#1f1f22" : "#f2f2f4";
  ctx.fill();
  if (m.frame === "mac-outline") {
    ctx.strokeStyle = "rgba(255,255,255,0.6)";
    ctx.lineWidth = Math.max(1, g.bar / 28);
    ctx.stroke();
  }
  if (g.bar > 0) {
    const titleBar = m.address_bar ? g.bar / 2 : g.bar;
    const mid = win.y + titleBar / 2;
    if (m.frame.startsWith("mac")) {
      ["#ff5f57", "#febc2e", "#28c840"].forEach((color, k) => {
        ctx.beginPath();
        ctx.arc(win.x + titleBar * (0.6 + k * 0.55), mid, titleBar * 0.17, 0, 2 * Math.PI);
        ctx.fillStyle = color;
        ctx.fill();
      });
    } else if (m.frame.startsWith("windows")) {
      ctx.strokeStyle = dark ? "#dddddd" : "#333333";
      ctx.lineWidth = Math.max(1, titleBar / 24);
      const s = titleBar * 0.18;
      for (let k = 0; k < 3; k++) {
        const cx = win.x + win.width - titleBar * (0.8 + k * 1.2);
        ctx.strokeRect(cx - s, mid - s, 2 * s, 2 * s);
      }
    }
    ctx.fillStyle = dark ? "#e6e6e6" : "#222222";
    ctx.font = `${Math.round(titleBar * 0.42)}px sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    if (m.show_title && m.title) ctx.fillText(m.title, win.x + win.width / 2, mid, win.width * 0.6);
    if (m.address_bar) {
      const h = titleBar * 0.66;
      const y = win.y + titleBar + (titleBar - h) / 2;
      roundRect(ctx, win.x + win.width * 0.15, y, win.width * 0.7, h, h / 2);
      ctx.fillStyle = dark ? "#2f2f33" : "#ffffff";
      ctx.fill();
      ctx.fillStyle = dark ? "#cfcfcf" : "#444444";
      ctx.font = `${Math.round(h * 0.5)}px sans-serif`;
      ctx.fillText(m.url || "", win.x + win.width / 2, y + h / 2, win.width * 0.66);
    }
  }
  ctx.restore();
}

// The picture's pixels (its crop) into its box, with its corners.
function drawPicture(ctx, look, g, sources, clip = true) {
  const p = g.picture;
  const c = g.crop;
  const r = (look.layout.radius ?? 0) * (p.width / c.width);
  ctx.save();
  if (clip && look.backdrop.on) {
    const top = g.bar > 0 || g.bezel > 0 ? 0 : r;
    ctx.beginPath();
    ctx.roundRect(p.x, p.y, p.width, p.height, g.bezel > 0 ? r : [top, top, r, r]);
    ctx.clip();
  }
  ctx.drawImage(sources.picture, c.x, c.y, c.width, c.height, p.x, p.y, p.width, p.height);
  ctx.restore();
}

function edgeAndBorder(ctx, look, g) {
  const l = look.layout;
  const p = g.window;
  const k = g.picture.width / g.crop.width;
  const r = (l.radius ?? 0) * k;
  ctx.save();
  if (l.border_width > 0) {
    ctx.strokeStyle = l.border_color;
    ctx.lineWidth = l.border_width * k;
    roundRect(ctx, p.x - ctx.lineWidth / 2, p.y - ctx.lineWidth / 2, p.width + ctx.lineWidth, p.height + ctx.lineWidth, r + ctx.lineWidth / 2);
    ctx.stroke();
  }
  const edges = {
    hairline: ["rgba(255,255,255,0.35)", 1],
    glass: ["rgba(255,255,255,0.5)", 6],
    accent: ["#0a84ff", 4],
    dark: ["rgba(0,0,0,0.6)", 4],
    paper: ["#f7f3ea", 10],
    neon: ["#39ff14", 3],
  };
  if (l.edge === "gradient") {
    const fill = ctx.createLinearGradient(p.x, p.y, p.x + p.width, p.y + p.height);
    fill.addColorStop(0, "#ff6ec7");
    fill.addColorStop(1, "#7c5cff");
    ctx.strokeStyle = fill;
    ctx.lineWidth = 5 * k;
    roundRect(ctx, p.x, p.y, p.width, p.height, r);
    ctx.stroke();
  } else if (l.edge === "offset") {
    ctx.globalCompositeOperation = "destination-over";
    ctx.fillStyle = "rgba(0,0,0,0.85)";
    roundRect(ctx, p.x + 14 * k, p.y + 14 * k, p.width, p.height, r);
    ctx.fill();
  } else if (edges[l.edge]) {
    const [color, width] = edges[l.edge];
    if (l.edge === "neon") {
      ctx.shadowColor = color;
      ctx.shadowBlur = 18 * k;
    }
    ctx.strokeStyle = color;
    ctx.lineWidth = width * k;
    roundRect(ctx, p.x, p.y, p.width, p.height, r);
    ctx.stroke();
  }
  ctx.restore();
}

function toCanvas(g, fx, fy) {
  return { x: g.picture.x + fx * g.picture.width, y: g.picture.y + fy * g.picture.height };
}

function lineDash(ctx, variant, w) {
  if (variant === "dashed") ctx.setLineDash([w * 3, w * 2]);
  else if (variant === "dotted") ctx.setLineDash([w * 0.1, w * 2]);
  else ctx.setLineDash([]);
}

function arrowHead(ctx, from, to, size, variant) {
  const a = Math.atan2(to.y - from.y, to.x - from.x);
  const spread = variant === "chevron" || variant === "open" ? 0.6 : 0.45;
  const left = { x: to.x - size * Math.cos(a - spread), y: to.y - size * Math.sin(a - spread) };
  const right = { x: to.x - size * Math.cos(a + spread), y: to.y - size * Math.sin(a + spread) };
  ctx.beginPath();
  ctx.moveTo(left.x, left.y);
  ctx.lineTo(to.x, to.y);
  ctx.lineTo(right.x, right.y);
  if (variant === "open" || variant === "chevron") {
    ctx.setLineDash([]);
    ctx.stroke();
  } else {
    ctx.closePath();
    ctx.fill();
  }
}

function drawMark(ctx, item, g, sources) {
  const k = g.picture.width / g.crop.width;
  const short = Math.min(g.crop.width, g.crop.height) * k;
  const a = toCanvas(g, item.x, item.y);
  const b = toCanvas(g, item.x + item.width, item.y + item.height);
  const box = { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
  const style = item.style ?? {};
  const color = item.color ?? "#ff3b30";
  const line = (item.thickness ?? 0.006) * short;
  ctx.save();
  ctx.globalAlpha = style.opacity ?? 1;
  if (style.rotation) {
    ctx.translate(box.x + box.w / 2, box.y + box.h / 2);
    ctx.rotate((style.rotation * Math.PI) / 180);
    ctx.translate(-(box.x + box.w / 2), -(box.y + box.h / 2));
  }
  if (style.shadow_color || style.shadow_opacity) {
    ctx.shadowColor = hexToRgba(style.shadow_color ?? "#000000", style.shadow_opacity ?? 0.4);
    ctx.shadowBlur = (style.shadow_blur ?? 1) * line * 4;
    ctx.shadowOffsetX = (style.shadow_offset_x ?? 0) * line * 2;
    ctx.shadowOffsetY = (style.shadow_offset_y ?? 1) * line * 2;
  }
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = line;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const radius = (style.radius ?? 0) * line * 4;
  const fillInside = () => {
    if (!style.fill) return;
    ctx.save();
    ctx.globalAlpha *= style.fill_opacity ?? 1;
    ctx.fillStyle = style.fill;
    ctx.fill();
    ctx.restore();
  };
  switch (item.kind) {
    case "arrow": {
      const variant = item.arrow?.variant ?? "line";
      lineDash(ctx, variant, line);
      const bend = item.arrow?.bend ?? 0;
      const mid = { x: (a.x + b.x) / 2 - bend * (b.y - a.y), y: (a.y + b.y) / 2 + bend * (b.x - a.x) };
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      if (variant === "elbow") ctx.lineTo(b.x, a.y);
      else if (bend || variant === "curve" || variant === "bent") ctx.quadraticCurveTo(mid.x, mid.y, b.x, b.y);
      ctx.lineTo(b.x, b.y);
      if (variant === "block" || variant === "marker") ctx.lineWidth = line * 2;
      ctx.stroke();
      const from = variant === "elbow" ? { x: b.x, y: a.y } : bend ? mid : a;
      if (variant !== "none") arrowHead(ctx, from, b, line * 4.5, variant);
      if (variant === "double") arrowHead(ctx, bend ? mid : b, a, line * 4.5, variant);
      break;
    }
    case "box":
    case "ellipse":
      ctx.beginPath();
      if (item.kind === "box") ctx.roundRect(box.x, box.y, box.w, box.h, Math.min(radius, box.w / 2, box.h / 2));
      else ctx.ellipse(box.x + box.w / 2, box.y + box.h / 2, box.w / 2, box.h / 2, 0, 0, 2 * Math.PI);
      fillInside();
      if (style.border_style && style.border_style !== "solid") lineDash(ctx, style.border_style === "dashed" ? "dashed" : "dotted", line);
      ctx.stroke();
      break;
    case "blur": {
      const blur = item.blur ?? { mode: "blur", shape: "rectangle", strength: 0.04 };
      ctx.beginPath();
      if (blur.shape === "ellipse") ctx.ellipse(box.x + box.w / 2, box.y + box.h / 2, box.w / 2, box.h / 2, 0, 0, 2 * Math.PI);
      else ctx.rect(box.x, box.y, box.w, box.h);
      ctx.clip();
      ctx.shadowColor = "transparent";
      if (blur.mode === "solid") {
        ctx.fillStyle = style.fill ?? "#111111";
        ctx.fillRect(box.x, box.y, box.w, box.h);
      } else {
        const src = { x: g.crop.x + ((box.x - g.picture.x) / k), y: g.crop.y + ((box.y - g.picture.y) / k), w: box.w / k, h: box.h / k };
        if (blur.mode === "pixelate") {
          const cell = Math.max(2, blur.strength * short);
          const tw = Math.max(1, Math.round(box.w / cell));
          const th = Math.max(1, Math.round(box.h / cell));
          const small = document.createElement("canvas");
          small.width = tw;
          small.height = th;
          small.getContext("2d").drawImage(sources.picture, src.x, src.y, src.w, src.h, 0, 0, tw, th);
          ctx.imageSmoothingEnabled = false;
          ctx.drawImage(small, box.x, box.y, box.w, box.h);
        } else {
          ctx.filter = `blur(${Math.max(1, blur.strength * short)}px)`;
          const m = blur.strength * short * 2;
          ctx.drawImage(sources.picture, src.x - m / k, src.y - m / k, src.w + (2 * m) / k, src.h + (2 * m) / k, box.x - m, box.y - m, box.w + 2 * m, box.h + 2 * m);
        }
      }
      break;
    }
    case "highlight":
      ctx.globalAlpha *= 0.4;
      ctx.globalCompositeOperation = "multiply";
      ctx.fillRect(box.x, box.y, box.w, box.h);
      break;
    case "spotlight": {
      const p = g.picture;
      ctx.beginPath();
      ctx.rect(p.x, p.y, p.width, p.height);
      ctx.ellipse(box.x + box.w / 2, box.y + box.h / 2, box.w / 2, box.h / 2, 0, 0, 2 * Math.PI);
      ctx.globalAlpha *= 0.55;
      ctx.fill("evenodd");
      break;
    }
    case "step": {
      const r = Math.min(box.w, box.h) / 2;
      ctx.beginPath();
      ctx.arc(box.x + box.w / 2, box.y + box.h / 2, r, 0, 2 * Math.PI);
      ctx.fill();
      ctx.shadowColor = "transparent";
      ctx.fillStyle = "#ffffff";
      ctx.font = `bold ${Math.round(r * 1.1)}px sans-serif`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(String(item.number ?? 1), box.x + box.w / 2, box.y + box.h / 2 + r * 0.05);
      break;
    }
    case "pen":
      ctx.beginPath();
      (item.points ?? []).forEach((pt, i) => {
        const c = toCanvas(g, pt.x, pt.y);
        if (i === 0) ctx.moveTo(c.x, c.y);
        else ctx.lineTo(c.x, c.y);
      });
      ctx.stroke();
      break;
    case "magnify": {
      const r = Math.min(box.w, box.h) / 2;
      const cx = box.x + box.w / 2;
      const cy = box.y + box.h / 2;
      const zoom = item.zoom ?? 2;
      ctx.save();
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.clip();
      const sw = (2 * r) / k / zoom;
      const sx = g.crop.x + (cx - g.picture.x) / k - sw / 2;
      const sy = g.crop.y + (cy - g.picture.y) / k - sw / 2;
      ctx.drawImage(sources.picture, sx, sy, sw, sw, cx - r, cy - r, 2 * r, 2 * r);
      ctx.restore();
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.stroke();
      break;
    }
    case "picture": {
      const img = sources.pictures.get(item.file);
      if (img) {
        ctx.beginPath();
        ctx.roundRect(box.x, box.y, box.w, box.h, Math.min(radius, box.w / 2, box.h / 2));
        ctx.save();
        ctx.clip();
        ctx.drawImage(img, box.x, box.y, box.w, box.h);
        ctx.restore();
        if (style.border_width > 0) {
          ctx.strokeStyle = style.border_color ?? "#ffffff";
          ctx.lineWidth = style.border_width * short;
          ctx.stroke();
        }
      }
      break;
    }
    default:
      break;
  }
  ctx.restore();
}

const FONT = "-apple-system, 'Inter', 'Helvetica Neue', Arial, sans-serif";

function drawText(ctx, item, g) {
  const k = g.picture.width / g.crop.width;
  const size = item.font_size * k;
  const at = toCanvas(g, item.x, item.y);
  const runs = item.runs ?? [{ text: item.text, bold: item.preset === "outline" || item.preset === "badge" || item.preset === "flyer", italic: false }];
  const weight = (r) => `${r.italic ? "italic " : ""}${r.bold ? "800" : item.preset === "plain" ? "600" : "700"} ${size}px ${FONT}`;
  ctx.save();
  const widths = runs.map((r) => {
    ctx.font = weight(r);
    return ctx.measureText(r.text).width;
  });
  const textW = widths.reduce((s, w) => s + w, 0);
  const stretch = item.stretch ?? 1;
  const lineH = size * 1.2 * stretch;
  const padX = (item.padding_x ?? 0) * k;
  const padY = (item.padding_y ?? 0) * k;
  const boxW = Math.max(textW, (item.box_width ?? 0) * k) + 2 * padX;
  const boxH = lineH + 2 * padY;
  let cx = at.x;
  let cy = at.y;
  if (item.preset === "callout") cy = at.y - (item.margin ?? 24) * k - boxH / 2;
  ctx.translate(cx, cy);
  if (item.rotation) ctx.rotate((item.rotation * Math.PI) / 180);
  let shadow = item.shadow ?? null;
  if (typeof shadow === "string") {
    const [color, opacity, blur, offset_x, offset_y] = SHADOWS[shadow] ?? SHADOWS.none;
    shadow = { color, opacity, blur: blur / 3, offset_x: offset_x / 3, offset_y: offset_y / 3 };
  }
  if (shadow) {
    ctx.shadowColor = hexToRgba(shadow.color, shadow.opacity);
    ctx.shadowBlur = shadow.blur * k;
    ctx.shadowOffsetX = shadow.offset_x * k;
    ctx.shadowOffsetY = shadow.offset_y * k;
  }
  if (item.preset !== "plain" && item.preset !== "outline" && item.background) {
    ctx.fillStyle = item.background;
    ctx.beginPath();
    ctx.roundRect(-boxW / 2, -boxH / 2, boxW, boxH, Math.min((item.corner ?? 0) * k, boxH / 2));
    if (item.preset === "callout") {
      const tip = (item.margin ?? 24) * k;
      ctx.moveTo(-tip * 0.5, boxH / 2 - 1);
      ctx.lineTo(0, boxH / 2 + tip);
      ctx.lineTo(tip * 0.5, boxH / 2 - 1);
    }
    ctx.fill();
    if (item.preset === "coupon") {
      ctx.setLineDash([size * 0.2, size * 0.15]);
      ctx.strokeStyle = item.color;
      ctx.lineWidth = Math.max(1, size * 0.05);
      ctx.beginPath();
      ctx.roundRect(-boxW / 2 + padX / 3, -boxH / 2 + padY / 3, boxW - (2 * padX) / 3, boxH - (2 * padY) / 3, (item.corner ?? 0) * k);
      ctx.stroke();
      ctx.setLineDash([]);
    }
    ctx.shadowColor = "transparent";
  }
  ctx.scale(1, stretch);
  ctx.textBaseline = "middle";
  let x = -textW / 2;
  runs.forEach((r, i) => {
    ctx.font = weight(r);
    if (item.preset === "outline" && item.stroke_width > 0) {
      ctx.lineJoin = "round";
      ctx.strokeStyle = item.stroke_color ?? "#111111";
      ctx.lineWidth = item.stroke_width * k * 2;
      ctx.strokeText(r.text, x, 0);
      ctx.shadowColor = "transparent";
    }
    const fill = item.preset === "outline" ? (item.fill ?? item.color) : item.color;
    if (fill !== "none") {
      ctx.fillStyle = fill;
      ctx.fillText(r.text, x, 0);
    }
    x += widths[i];
  });
  ctx.restore();
}

function drawItem(ctx, item, g, sources) {
  if (item.kind === "text") drawText(ctx, item, g);
  else drawMark(ctx, item, g, sources);
}

// The picture's subject over what sits behind it, with its outline.
function drawSubject(ctx, doc, g, sources) {
  if (!sources.mask) return;
  const p = g.picture;
  const c = g.crop;
  const layer = document.createElement("canvas");
  layer.width = Math.max(1, Math.ceil(p.width));
  layer.height = Math.max(1, Math.ceil(p.height));
  const l = layer.getContext("2d");
  const mw = sources.mask.naturalWidth / Math.max(1, doc.width);
  const mh = sources.mask.naturalHeight / Math.max(1, doc.height);
  const outline = doc.subject_outline?.on ? doc.subject_outline : null;
  if (outline) {
    // The outline: the mask grown by its width, in its colour, under the subject.
    const w = outline.width * g.scale;
    const ring = document.createElement("canvas");
    ring.width = layer.width;
    ring.height = layer.height;
    const r = ring.getContext("2d");
    for (let a = 0; a < 16; a++) {
      const dx = Math.cos((a * Math.PI) / 8) * w;
      const dy = Math.sin((a * Math.PI) / 8) * w;
      r.drawImage(sources.mask, c.x * mw, c.y * mh, c.width * mw, c.height * mh, dx, dy, layer.width, layer.height);
    }
    r.globalCompositeOperation = "source-in";
    r.fillStyle = outline.color;
    r.fillRect(0, 0, ring.width, ring.height);
    ctx.drawImage(ring, p.x, p.y);
  }
  l.drawImage(sources.picture, c.x, c.y, c.width, c.height, 0, 0, layer.width, layer.height);
  l.globalCompositeOperation = "destination-in";
  l.drawImage(sources.mask, c.x * mw, c.y * mh, c.width * mw, c.height * mh, 0, 0, layer.width, layer.height);
  ctx.drawImage(layer, p.x, p.y);
}

function drawWatermark(ctx, look, g, sources) {
  const wm = look.watermark;
  if (!wm.on || (!wm.text && !sources.logo)) return;
  const [fx, fy] = wm.position ? WM_PLACES[wm.position] : [wm.x, wm.y];
  const x = fx * g.width;
  const y = fy * g.height;
  ctx.save();
  ctx.globalAlpha = wm.opacity / 100;
  if (sources.logo) {
    const w = wm.logo_size * g.width;
    const h = (w * sources.logo.naturalHeight) / sources.logo.naturalWidth;
    ctx.drawImage(sources.logo, x - w / 2, y - h / 2, w, h);
  } else {
    const family = { sans: "sans-serif", serif: "serif", mono: "monospace", rounded: "sans-serif" }[wm.font];
    ctx.font = `600 ${wm.size * g.scale * Math.max(1, g.width / g.scale / 1600)}px ${family}`;
    ctx.fillStyle = wm.color;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(wm.text, x, y);
  }
  ctx.restore();
}

// Draws the finished screenshot onto `canvas` (resized to it) and answers where everything sits.
export function draw(canvas, doc, look, sources, scale = 1) {
  const g = geometry(doc, look, scale);
  canvas.width = g.width;
  canvas.height = g.height;
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, g.width, g.height);
  const on = look.backdrop.on;
  const side = (name) => doc.items.filter((i) => (i.placement ?? "above") === name);
  if (on) drawBackdrop(ctx, look, g, sources);
  for (const shape of doc.shapes) if (shape.placement === "behind") drawShape(ctx, shape, g);
  for (const item of side("behind")) drawItem(ctx, item, g, sources);

  ctx.save();
  if (on && look.layout.tilt) {
    const cx = g.window.x + g.window.width / 2;
    const cy = g.window.y + g.window.height / 2;
    const a = ((look.layout.tilt_angle ?? -8) * Math.PI) / 180;
    ctx.translate(cx, cy);
    ctx.transform(Math.cos(a), Math.sin(a) * 0.5, -Math.sin(a) * 0.3, 1, 0, 0);
    ctx.translate(-cx, -cy);
  }
  const m = look.mockup;
  if (on && m.shadow !== "none" && m.shadow_opacity > 0) {
    const k = g.picture.width / g.crop.width;
    const r = (look.layout.radius ?? 0) * k;
    ctx.save();
    ctx.shadowColor = hexToRgba(m.shadow_color, m.shadow_opacity);
    ctx.shadowBlur = m.shadow_blur * k;
    ctx.shadowOffsetX = m.shadow_offset_x * k;
    ctx.shadowOffsetY = m.shadow_offset_y * k;
    const s = (m.shadow_spread ?? 0) * k;
    ctx.fillStyle = "#000000";
    roundRect(ctx, g.window.x - s, g.window.y - s, g.window.width + 2 * s, g.window.height + 2 * s, r + s);
    ctx.fill();
    ctx.restore();
  }
  if (on) windowFrame(ctx, look, g, g.picture);
  drawPicture(ctx, look, g, sources);
  if (on) edgeAndBorder(ctx, look, g);
  if (on && m.glass) {
    ctx.save();
    const p = g.window;
    const shine = ctx.createLinearGradient(p.x, p.y, p.x + p.width, p.y + p.height);
    shine.addColorStop(0, "rgba(255,255,255,0)");
    shine.addColorStop(0.45, "rgba(255,255,255,0.18)");
    shine.addColorStop(0.55, "rgba(255,255,255,0)");
    ctx.fillStyle = shine;
    roundRect(ctx, p.x, p.y, p.width, p.height, (look.layout.radius ?? 0) * (g.picture.width / g.crop.width));
    ctx.fill();
    ctx.restore();
  }
  ctx.restore();

  const behindSubject = side("behind_subject");
  for (const item of behindSubject) drawItem(ctx, item, g, sources);
  if (behindSubject.length || doc.subject_outline?.on) drawSubject(ctx, doc, g, sources);
  for (const item of side("above")) drawItem(ctx, item, g, sources);
  for (const shape of doc.shapes) if (shape.placement === "above") drawShape(ctx, shape, g);
  if (look.backdrop.shade.on) drawShade(ctx, look.backdrop.shade, g.width, g.height);
  drawWatermark(ctx, look, g, sources);
  return g;
}

export const QUALITY = { high: 0.92, balanced: 0.8, small: 0.6 };
export const MIME = { png: "image/png", jpeg: "image/jpeg", webp: "image/webp" };

// Whether this WebKit makes WebP files: a canvas asked for one answers a PNG when it cannot.
export async function canMakeWebp() {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 2;
  try {
    const bytes = await canvasBytes(canvas, "image/webp", 0.8);
    return bytes.length > 12 && String.fromCharCode(...bytes.slice(8, 12)) === "WEBP";
  } catch {
    return false;
  }
}

// The finished screenshot as a file's bytes.
export async function renderBytes(doc, look, sources, { scale = 1, format = "png", quality = "high" } = {}) {
  const canvas = document.createElement("canvas");
  const g = draw(canvas, doc, look, sources, scale);
  const bytes = await canvasBytes(canvas, MIME[format], format === "png" ? undefined : QUALITY[quality]);
  canvas.width = canvas.height = 1;
  return { bytes, width: g.width, height: g.height };
}

export { CROP_SHAPES };
