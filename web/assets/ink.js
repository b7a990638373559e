import { invoke, listen, query, reportDrawn, showWindow } from "./shell.js";

// A drawing layer over one display. The mouse passes through it until drawing mode is armed; then it
// draws with the armed tool inside the part of the display that shows the recorded surface, and reports
// each finished shape so that the recording keeps it.
const canvas = document.getElementById("ink");
const context = canvas.getContext("2d");
const params = query();
const number = (key) => {
  const value = params.get(key);
  return value === null || value.trim() === "" ? NaN : Number(value);
};
const surface = (() => {
  const [sx, sy, sw, sh] = ["sx", "sy", "sw", "sh"].map(number);
  if ([sx, sy, sw, sh].every(Number.isFinite) && sw > 0 && sh > 0) return { x: sx, y: sy, w: sw, h: sh };
  return null;
})();
const area = () => surface ?? { x: 0, y: 0, w: window.innerWidth, h: window.innerHeight };

let pen = null; // {tool, color, thickness} while armed
let current = null; // the shape being drawn
const shapes = [];

function resize() {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(window.innerWidth * ratio);
  canvas.height = Math.round(window.innerHeight * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  redraw();
}

function lineWidth(thickness) {
  const a = area();
  return Math.max(2, thickness * Math.min(a.w, a.h));
}

function drawShape(shape) {
  const points = shape.points;
  if (points.length === 0) return;
  context.strokeStyle = shape.color;
  context.lineWidth = lineWidth(shape.thickness);
  context.lineCap = "round";
  context.lineJoin = "round";
  context.beginPath();
  if (shape.tool === "pen") {
    context.moveTo(points[0][0], points[0][1]);
    for (const [x, y] of points.slice(1)) context.lineTo(x, y);
    if (points.length === 1) context.lineTo(points[0][0] + 0.01, points[0][1]);
  } else {
    const [a, b] = [points[0], points[points.length - 1]];
    const left = Math.min(a[0], b[0]);
    const top = Math.min(a[1], b[1]);
    const width = Math.abs(a[0] - b[0]);
    const height = Math.abs(a[1] - b[1]);
    if (shape.tool === "rect") {
      context.rect(left, top, width, height);
    } else {
      context.ellipse(left + width / 2, top + height / 2, width / 2, height / 2, 0, 0, Math.PI * 2);
    }
  }
  context.stroke();
}

function redraw() {
  context.clearRect(0, 0, window.innerWidth, window.innerHeight);
  const a = area();
  context.save();
  context.beginPath();
  context.rect(a.x, a.y, a.w, a.h);
  context.clip();
  for (const shape of shapes) drawShape(shape);
  if (current) drawShape(current);
  context.restore();
  reportDrawn([...shapes, ...(current ? [current] : [])].flatMap(shapeBoxes));
}

// The boxes a shape's ink covers, within the drawing area: one for each short stretch of its line, so that a
// long diagonal (a pen's path thinned to its two ends, an ellipse's side) does not claim the rectangle around
// it, which shows black where no compositor blends the layer.
function shapeBoxes(shape) {
  const points = shape.points;
  if (points.length === 0) return [];
  let path = points;
  if (shape.tool !== "pen") {
    const [a, b] = [points[0], points[points.length - 1]];
    if (shape.tool === "rect") {
      path = [a, [b[0], a[1]], b, [a[0], b[1]], a];
    } else {
      const [cx, cy, rx, ry] = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, Math.abs(a[0] - b[0]) / 2, Math.abs(a[1] - b[1]) / 2];
      path = Array.from({ length: 49 }, (_, i) => [cx + rx * Math.cos((i * Math.PI) / 24), cy + ry * Math.sin((i * Math.PI) / 24)]);
    }
  }
  const margin = lineWidth(shape.thickness) / 2 + 2;
  // A stretch is at most about two line widths long.
  const reach = Math.max(8, margin * 4);
  const a = area();
  const boxes = [];
  const emit = (xs, ys) => {
    const left = Math.max(a.x, Math.min(...xs) - margin);
    const top = Math.max(a.y, Math.min(...ys) - margin);
    const right = Math.min(a.x + a.w, Math.max(...xs) + margin);
    const bottom = Math.min(a.y + a.h, Math.max(...ys) + margin);
    if (right > left && bottom > top) boxes.push({ x: left, y: top, width: right - left, height: bottom - top });
  };
  if (path.length === 1) {
    emit([path[0][0]], [path[0][1]]);
    return boxes;
  }
  // Consecutive points gathered until their stretch is long enough; a long segment cut into pieces.
  let xs = [path[0][0]];
  let ys = [path[0][1]];
  let length = 0;
  for (let i = 1; i < path.length; i++) {
    const [x0, y0] = path[i - 1];
    const [x1, y1] = path[i];
    const pieces = Math.max(1, Math.ceil(Math.hypot(x1 - x0, y1 - y0) / reach));
    for (let j = 1; j <= pieces; j++) {
      const x = x0 + ((x1 - x0) * j) / pieces;
      const y = y0 + ((y1 - y0) * j) / pieces;
      length += Math.hypot(x - xs[xs.length - 1], y - ys[ys.length - 1]);
      xs.push(x);
      ys.push(y);
      if (length >= reach) {
        emit(xs, ys);
        xs = [x];
        ys = [y];
        length = 0;
      }
    }
  }
  if (xs.length > 1) emit(xs, ys);
  return boxes;
}

// Keeps the pen's path within half a point of its shape (Ramer-Douglas-Peucker).
function thin(points, tolerance = 0.5) {
  if (points.length < 3) return points.slice();
  const keep = new Array(points.length).fill(false);
  keep[0] = keep[points.length - 1] = true;
  const stack = [[0, points.length - 1]];
  while (stack.length > 0) {
    const [first, last] = stack.pop();
    const [ax, ay] = points[first];
    const [bx, by] = points[last];
    const length = Math.hypot(bx - ax, by - ay);
    let worst = -1;
    let index = -1;
    for (let i = first + 1; i < last; i++) {
      const [px, py] = points[i];
      const d = length === 0 ? Math.hypot(px - ax, py - ay) : Math.abs((bx - ax) * (ay - py) - (ax - px) * (by - ay)) / length;
      if (d > worst) {
        worst = d;
        index = i;
      }
    }
    if (worst > tolerance) {
      keep[index] = true;
      stack.push([first, index], [index, last]);
    }
  }
  return points.filter((_, i) => keep[i]);
}

canvas.addEventListener("pointerdown", (event) => {
  if (!pen || event.button !== 0) return;
  canvas.setPointerCapture(event.pointerId);
  current = { ...pen, points: [[event.clientX, event.clientY]] };
  invoke("ink_stroke_begin").catch((error) => console.warn("ink: the shape's start was not noted:", error));
});

canvas.addEventListener("pointermove", (event) => {
  if (!current) return;
  const point = [event.clientX, event.clientY];
  if (current.tool === "pen") {
    current.points.push(point);
  } else {
    current.points = [current.points[0], point];
  }
  redraw();
});

function finish(event) {
  if (!current) return;
  const shape = current;
  current = null;
  if (shape.tool !== "pen") {
    const end = [event.clientX, event.clientY];
    shape.points = [shape.points[0], end];
    if (Math.hypot(end[0] - shape.points[0][0], end[1] - shape.points[0][1]) < 2) {
      redraw();
      return;
    }
  } else {
    shape.points = thin(shape.points).slice(0, 4000);
  }
  shapes.push(shape);
  redraw();
  const stroke = { tool: shape.tool, points: shape.points, color: shape.color, thickness: shape.thickness };
  invoke("ink_stroke", { stroke }).catch((error) => console.warn("ink: the shape was not kept:", error));
}

canvas.addEventListener("pointerup", finish);
canvas.addEventListener("pointercancel", finish);

listen("ink://armed", (payload) => {
  if (!payload || typeof payload !== "object") return;
  pen = { tool: payload.tool, color: payload.color, thickness: Number(payload.thickness) || 0.006 };
  document.body.classList.add("armed");
});

listen("ink://disarmed", () => {
  pen = null;
  current = null;
  shapes.length = 0;
  document.body.classList.remove("armed");
  redraw();
});

window.addEventListener("resize", resize);
resize();
showWindow();
