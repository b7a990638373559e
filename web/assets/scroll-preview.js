import { closeWindow, followDrawn, invoke, listen, roundedBoxes, setHeading, showWindow } from "./shell.js";

// The growing picture of a scrolling capture: a small copy of it, fetched piece by piece. The answer of
// scroll_preview starts with six little-endian u32 (preview width, first row sent, committed rows, pending
// rows, picture height, picture width), then the committed rows from `first` and the pending rows.
setHeading("Preview");
const canvas = document.getElementById("picture");
const size = document.getElementById("size");
const view = document.querySelector("main");
const context = canvas.getContext("2d");

let width = 0;
let committed = new Uint8ClampedArray(0); // rows the page holds, width x 4 bytes each
let pending = new Uint8ClampedArray(0);
let asking = false;
let lastAsked = 0;
let wanted = false;
const kGap = 300;

// The preview's rows are sampled further apart than its columns once a picture may grow tall, so the canvas is
// shown in the shape of the picture itself, not in that of its rows; the newest rows stay in view.
function draw(pictureWidth, pictureHeight) {
  const rows = (committed.length + pending.length) / (width * 4);
  if (!width || !rows) return;
  canvas.width = width;
  canvas.height = rows;
  const image = context.createImageData(width, rows);
  image.data.set(committed, 0);
  image.data.set(pending, committed.length);
  context.putImageData(image, 0, 0);
  if (pictureWidth > 0 && pictureHeight > 0) canvas.style.aspectRatio = `${pictureWidth} / ${pictureHeight}`;
  size.textContent = `${pictureWidth} × ${pictureHeight}`;
  view.scrollTop = view.scrollHeight;
}

async function ask() {
  if (asking) {
    wanted = true;
    return;
  }
  const wait = lastAsked + kGap - Date.now();
  if (wait > 0) {
    wanted = true;
    setTimeout(() => {
      if (wanted && !asking) ask();
    }, wait);
    return;
  }
  asking = true;
  wanted = false;
  lastAsked = Date.now();
  try {
    const held = width ? committed.length / (width * 4) : 0;
    const buffer = await invoke("scroll_preview", { from: held });
    if (buffer && buffer.byteLength >= 24) {
      const head = new DataView(buffer, 0, 24);
      const [w, first, total, pendingRows, height, sourceWidth] = [0, 4, 8, 12, 16, 20].map((at) =>
        head.getUint32(at, true),
      );
      if (w !== width) committed = new Uint8ClampedArray(0);
      width = w;
      const rowBytes = w * 4;
      const body = new Uint8ClampedArray(buffer, 24);
      const next = new Uint8ClampedArray(total * rowBytes);
      next.set(committed.subarray(0, Math.min(first, total) * rowBytes), 0);
      next.set(body.subarray(0, (total - first) * rowBytes), first * rowBytes);
      committed = next;
      pending = body.slice((total - first) * rowBytes, (total - first + pendingRows) * rowBytes);
      draw(sourceWidth, height);
    }
  } catch (error) {
    console.warn("preview not read:", error);
  } finally {
    asking = false;
    if (wanted) ask();
  }
}

listen("scroll://progress", (progress) => {
  if (progress && progress.error == null) ask();
});
listen("scroll://ended", () => closeWindow());

followDrawn(() => roundedBoxes(view));
showWindow();
