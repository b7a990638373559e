// The screenshot editor, the studio's mode for a picture: the strip of open frames, the picture drawn as it will
// be exported, the Annotate tools dragged out on it, the Shapes, Backdrop, Layout, Mockup and Brand controls of
// the look every frame shares, Crop, Undo and Redo, and Save, Copy and Export all. Every change goes through the
// same edit model as an assistant's (picture-model.js) and is kept at once; the assistants' changes arrive over
// the pages' channel and show here.
import { STUDIO_CHANNEL, captureNames, element, failureText, invoke, invokeRaw, nameCapture, shownName } from "./shell.js";
import { listBackdrops } from "./backdrops.js";
import * as model from "./picture-model.js";
import { canMakeWebp, draw, loadSources, renderBytes } from "./picture-render.js";
import { assetUrl, loadImage } from "./thumbs.js";
import {
  channel,
  loadFrames,
  loadLook,
  loadPicture,
  loadSaveChoices,
  loadShown,
  saveFrames,
  saveLook,
  savePicture,
  saveSaveChoices,
  saveShown,
  subjectMask,
  zipFiles,
} from "./picture-store.js";

const section = document.getElementById("picture-editor");
const viewer = document.getElementById("viewer");
const pages = channel();

function choice(label, options, onChange, id) {
  const select = element("select", { id });
  for (const [value, text] of options) select.append(element("option", { value }, text));
  select.addEventListener("change", () => onChange(select.value));
  return { select, node: element("label", {}, `${label} `, select) };
}

function slider(label, min, max, step, onChange, id) {
  const input = element("input", { type: "range", min: String(min), max: String(max), step: String(step), id });
  input.addEventListener("change", () => onChange(Number(input.value)));
  return { input, node: element("label", {}, `${label} `, input) };
}

function button(text, onClick, id) {
  const b = element("button", { type: "button", id }, text);
  b.addEventListener("click", onClick);
  return b;
}

// ---- what is shown ----

let name = null;
let doc = null;
let look = null;
let history = model.emptyHistory();
let sources = null;
let geometry = null;
let subject = null;
const canvas = element("canvas", { id: "picture-canvas", class: "picture-canvas" });
const strip = element("div", { class: "picture-frames", role: "tablist", "aria-label": "Frames" });
const status = element("p", { class: "status", role: "status" });

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

async function redraw(reload = false) {
  if (!name || !doc) return;
  const drawing = name;
  if (reload || !sources) {
    const loaded = await loadSources(name, doc, look, { subjectMask: () => subjectMask(name) });
    // Another capture chosen meanwhile: these are not its pictures.
    if (drawing !== name) return;
    sources = loaded;
  }
  // The view draws at a size that fits the window; the export draws at the picture's own.
  const full = model.geometry(doc, look, 1);
  const scale = Math.min(1, 1600 / Math.max(full.width, full.height));
  geometry = draw(canvas, doc, look, sources, scale);
  showCanvas();
  syncControls();
}

// The edited picture takes the place of the studio's own picture of the capture, which stays in the viewer
// hidden (the studio reads the capture's size from it); a capture the studio could not show keeps its message.
function showCanvas() {
  if (viewer.contains(canvas)) return;
  const pictures = [...viewer.children].filter((child) => child instanceof HTMLImageElement);
  if (pictures.length === 0 || pictures.length !== viewer.children.length) return;
  for (const picture of pictures) picture.hidden = true;
  viewer.append(canvas);
}

function leave() {
  name = null;
  doc = null;
  sources = null;
  geometry = null;
  canvas.remove();
  // The column is a recording's edit panels' when the editor was not showing: theirs to keep.
  if (section && !section.hidden) {
    section.hidden = true;
    document.body.classList.remove("editing");
  }
}

async function load(captureName) {
  name = captureName;
  sources = null;
  const [picture, shared] = await Promise.all([loadPicture(captureName), loadLook()]);
  if (name !== captureName) return;
  doc = picture.doc;
  history = picture.history;
  look = shared;
  subject = null;
  await redraw(true);
}

// One change made here, as an assistant's call would make it; kept before it shows.
async function change(tool, args, extra = {}) {
  if (!doc) return null;
  const needsSubject = JSON.stringify(args).includes("behind_subject");
  if (needsSubject && subject === null) subject = (await subjectMask(name).catch(() => null)) !== null;
  const out = model.apply({ doc, look }, tool, args, { subject: subject === true, ...extra });
  if (out.refusal !== undefined) {
    say(out.refusal || "That change could not be made.", true);
    return null;
  }
  const before = { doc, look };
  history = model.record(history, before, out.undoable);
  const lookChanged = JSON.stringify(out.state.look) !== JSON.stringify(look);
  doc = out.state.doc;
  look = out.state.look;
  try {
    await savePicture(name, doc, history);
    if (lookChanged) {
      await saveLook(look);
      pages?.postMessage({ type: "look" });
    }
    pages?.postMessage({ type: "changed", name });
  } catch (error) {
    say(failureText("The change could not be kept", error), true);
  }
  say("");
  await redraw(lookChanged || tool === "annotate_screenshot");
  return out.result;
}

async function press(what) {
  if (!doc) return;
  const out = (what === "undo" ? model.undo : model.redo)(history, { doc, look });
  if (out.refusal) {
    say(out.refusal, true);
    return;
  }
  history = out.history;
  doc = out.state.doc;
  look = out.state.look;
  await savePicture(name, doc, history);
  await saveLook(look);
  pages?.postMessage({ type: "changed", name });
  pages?.postMessage({ type: "look" });
  await redraw(true);
}

// ---- frames ----

async function renderStrip() {
  const [frames, names, shown] = await Promise.all([loadFrames(), captureNames(), loadShown()]);
  strip.replaceChildren(
    ...frames.frames.map((f, index) => {
      const label = f.id ? shownName(f.id, names) : f.frame.replace(/^picture:/, "");
      const open = element("button", { type: "button", role: "tab", class: "picture-frame", "aria-selected": String(f.frame === (shown.name ?? frames.active)) }, label);
      open.dataset.frame = f.frame;
      open.addEventListener("click", () => f.id && showFrame(f.id));
      const left = button("‹", () => moveFrame(f.frame, index - 1));
      left.setAttribute("aria-label", `Move ${label} left`);
      const close = button("×", () => closeFrame(f.frame));
      close.setAttribute("aria-label", `Close ${label}`);
      return element("span", { class: "picture-frame-tab" }, left, open, close);
    }),
  );
}

function showFrame(captureName) {
  const requests = new BroadcastChannel(STUDIO_CHANNEL);
  requests.postMessage({ show: captureName });
  requests.close();
}

async function moveFrame(frame, to) {
  const state = await loadFrames();
  const at = state.frames.findIndex((f) => f.frame === frame);
  if (at < 0 || to < 0 || to >= state.frames.length) return;
  const [moved] = state.frames.splice(at, 1);
  state.frames.splice(to, 0, moved);
  await saveFrames(state);
  pages?.postMessage({ type: "frames" });
  renderStrip();
}

async function closeFrame(frame) {
  const state = await loadFrames();
  state.frames = state.frames.filter((f) => f.frame !== frame);
  if (state.active === frame) state.active = state.frames[0]?.frame ?? null;
  await saveFrames(state);
  pages?.postMessage({ type: "frames" });
  await renderStrip();
  const next = state.frames.find((f) => f.frame === state.active);
  if (next?.id && next.id !== name) showFrame(next.id);
}

async function duplicateFrame() {
  if (!name) return;
  const names = await captureNames();
  const dot = name.lastIndexOf(".");
  const [base, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  let to = `${base.slice(0, 180)}-copy${extension}`;
  for (let n = 2; (await invoke("media_stat", { name: to })) !== null; n += 1) to = `${base.slice(0, 180)}-copy-${n}${extension}`;
  try {
    await invoke("media_copy", { from: name, to });
    await savePicture(to, model.duplicateDoc(doc), model.emptyHistory());
    const label = `${names?.[name] || name.replace(/\.[^.]+$/, "")} copy`;
    await nameCapture(to, [...label].slice(0, 120).join(""));
    const state = await loadFrames();
    const at = state.frames.findIndex((f) => f.frame === name);
    state.frames.splice(at + 1, 0, { frame: to, id: to });
    state.active = to;
    await saveFrames(state);
    showFrame(to);
  } catch (error) {
    say(failureText(`${name} could not be duplicated`, error), true);
  }
}

// ---- the tools on the canvas ----

let tool = "arrow";
let drag = null;

function fractionAt(event) {
  const box = canvas.getBoundingClientRect();
  const x = ((event.clientX - box.left) / box.width) * canvas.width;
  const y = ((event.clientY - box.top) / box.height) * canvas.height;
  const p = geometry.picture;
  const clamp = (v) => Math.round(Math.min(1.5, Math.max(-0.5, v)) * 10000) / 10000;
  return { x: clamp((x - p.x) / p.width), y: clamp((y - p.y) / p.height) };
}

canvas.addEventListener("pointerdown", (event) => {
  if (!geometry) return;
  canvas.setPointerCapture(event.pointerId);
  const at = fractionAt(event);
  drag = { from: at, points: [at] };
});
canvas.addEventListener("pointermove", (event) => {
  if (drag && tool === "pen") drag.points.push(fractionAt(event));
});
canvas.addEventListener("pointerup", async (event) => {
  if (!drag) return;
  const to = fractionAt(event);
  const from = drag.from;
  const points = drag.points;
  drag = null;
  const box = { x: Math.min(from.x, to.x), y: Math.min(from.y, to.y), width: Math.abs(to.x - from.x), height: Math.abs(to.y - from.y) };
  const small = box.width < 0.01 && box.height < 0.01;
  let add;
  const [kind, variant] = tool.split(":");
  if (kind === "text") {
    const words = textField.value.trim() || "Text";
    add = { kind: "text", text: words, x: to.x, y: to.y, preset: variant };
    if (variant === "outline") add.look = lookField.value;
  } else if (kind === "step") add = { kind: "step", x: to.x, y: to.y };
  else if (kind === "pen") {
    if (points.length < 2) return;
    add = { kind: "pen", points: points.slice(0, 500).map((p) => ({ x: Math.max(-0.5, p.x), y: Math.max(-0.5, p.y) })) };
  } else if (kind === "arrow") {
    if (small) return;
    add = { kind, x: from.x, y: from.y, width: to.x - from.x, height: to.y - from.y, arrow: { variant: variant ?? "line" } };
  } else if (kind === "shape") {
    const box2 = canvas.getBoundingClientRect();
    await change("decorate_screenshot", {
      add: [{ type: variant, x: (event.clientX - box2.left) / box2.width, y: (event.clientY - box2.top) / box2.height, placement: placementField.value === "above" ? "above" : "behind" }],
    });
    return;
  } else {
    if (small) return;
    add = { kind, ...box };
    if (kind === "blur") add.blur = { mode: variant ?? "blur" };
  }
  if (placementField.value !== "above" && !["blur", "magnify"].includes(kind)) add.placement = placementField.value;
  if (colorField.value && !["blur", "text"].includes(kind)) add.color = colorField.value;
  await change("annotate_screenshot", { add: [add] });
});

const tools = [
  ["arrow:line", "Arrow"], ["arrow:curve", "Curved arrow"], ["arrow:double", "Double arrow"], ["arrow:dashed", "Dashed arrow"],
  ["arrow:elbow", "Elbow arrow"], ["arrow:hand", "Hand-drawn arrow"], ["box", "Box"], ["ellipse", "Ellipse"], ["blur:blur", "Blur"],
  ["blur:pixelate", "Pixelate"], ["blur:solid", "Plate"], ["highlight", "Highlight"], ["spotlight", "Spotlight"], ["step", "Step"],
  ["pen", "Pen"], ["magnify", "Magnify"], ...model.PRESETS.map((p) => [`text:${p}`, `Text: ${p}`]),
  ...model.SHAPE_TYPES.map((t) => [`shape:${t}`, `Shape: ${t}`]),
];
const toolField = choice("Tool", tools, (value) => (tool = value), "picture-tool");
const textField = element("input", { id: "picture-text", placeholder: "Text", value: "Text" });
const lookField = choice("Look", model.LOOKS.map((l) => [l, l]), () => {}, "picture-look").select;
const placementField = choice("Place", [["above", "Above"], ["behind", "Behind"], ["behind_subject", "Behind subject"]], () => {}, "picture-placement").select;
const colorField = element("input", { type: "color", id: "picture-color", value: "#ff3b30" });

// ---- the items on the picture: choose some, then remove, duplicate, arrange, align or distribute them ----

const itemsField = element("select", { id: "picture-items", multiple: true, size: 4, "aria-label": "Marks, texts and shapes" });

function chosen() {
  return [...itemsField.selectedOptions].map((o) => o.value);
}

function fillItems() {
  const keep = new Set(chosen());
  const label = (i) => (i.kind === "text" ? `Text “${i.text.slice(0, 24)}”` : i.kind === "step" ? `Step ${i.number}` : i.kind);
  itemsField.replaceChildren(
    ...doc.items.map((i) => element("option", { value: i.id, selected: keep.has(i.id) }, `${label(i)} (${i.placement ?? "above"})`)),
    ...doc.shapes.map((s) => element("option", { value: s.id, selected: keep.has(s.id) }, `Shape ${s.type} (${s.placement})`)),
  );
}

function splitChosen() {
  const ids = chosen();
  const shapes = new Set(doc.shapes.map((s) => s.id));
  return { items: ids.filter((id) => !shapes.has(id)), shapes: ids.filter((id) => shapes.has(id)) };
}

async function onChosen(forItems, forShapes) {
  const { items, shapes } = splitChosen();
  if (items.length && forItems) await change("annotate_screenshot", forItems(items));
  if (shapes.length && forShapes) await change("decorate_screenshot", forShapes(shapes));
}

const edgeChoice = choice("Align", [["", "—"], ...["left", "centre", "right", "top", "middle", "bottom"].map((e) => [e, e])], (edge) => {
  const { items } = splitChosen();
  if (edge && items.length) change("annotate_screenshot", { align: { ids: items, edge } });
  edgeChoice.select.value = "";
}, "picture-align");
const axisChoice = choice("Distribute", [["", "—"], ["horizontal", "Across"], ["vertical", "Down"]], (axis) => {
  const { items } = splitChosen();
  if (axis && items.length >= 3) change("annotate_screenshot", { distribute: { ids: items, axis } });
  axisChoice.select.value = "";
}, "picture-distribute");
const itemButtons = [
  button("Remove", () => onChosen((ids) => ({ remove: ids }), (ids) => ({ remove: ids })), "picture-remove"),
  button("Duplicate", () => onChosen((ids) => ({ duplicate: ids }), (ids) => ({ duplicate: ids })), "picture-duplicate-item"),
  ...["front", "forward", "backward", "back"].map((to) =>
    button(`${to[0].toUpperCase()}${to.slice(1)}`, () =>
      onChosen(
        (ids) => ({ arrange: ids.map((id) => ({ id, to })) }),
        to === "forward" || to === "backward" ? (ids) => ({ layer: ids.map((id) => ({ id, move: to })) }) : null,
      ),
    ),
  ),
];

const pictureButton = button("Add Picture…", async () => {
  try {
    const [record] = await invoke("file_pick", { kind: "image" });
    if (!record || !doc) return;
    const img = await loadImage(assetUrl(record.path));
    const aspect = img.naturalWidth / Math.max(1, img.naturalHeight);
    await change(
      "annotate_screenshot",
      { add: [{ kind: "picture", picture: { picked: { path: record.path, name: record.name } }, x: 0.33, y: 0.33 }] },
      { aspectOf: () => aspect },
    );
  } catch (error) {
    say(failureText("The picture could not be added", error), true);
  }
}, "picture-add");

// ---- the look's controls ----

const fillField = choice(
  "Backdrop",
  [["none", "None"], ...listBackdrops().map((b) => [b.id, b.name])],
  (value) => change("edit_screenshot", { backdrop: value === "none" ? { on: false } : { fill: value } }),
  "picture-backdrop",
);
const dimField = slider("Dim", 0, 80, 1, (v) => change("edit_screenshot", { backdrop: { dim: v } }), "picture-dim");
const textureField = choice("Texture", model.TEXTURES.map((t) => [t, t]), (v) => change("edit_screenshot", { backdrop: { texture: v, texture_opacity: 20 } }), "picture-texture");
const grainField = slider("Grain", 0, 40, 1, (v) => change("edit_screenshot", { backdrop: { grain: v } }), "picture-grain");
const lightField = choice("Light", model.LIGHTS.map((l) => [l, l]), (v) => change("edit_screenshot", { backdrop: { light: v } }), "picture-light");
const shadeField = element("input", { type: "checkbox", id: "picture-shade" });
shadeField.addEventListener("change", () => change("edit_screenshot", { backdrop: { shade: shadeField.checked ? {} : false } }));
const paddingField = slider("Padding", 0, 320, 4, (v) => change("edit_screenshot", { layout: { padding: v } }), "picture-padding");
const shapeField = choice("Shape", model.SHAPES.map((s) => [s, s]), (v) => change("edit_screenshot", { layout: { shape: v } }), "picture-shape");
const fitField = choice("Fit", [["fit", "Fit"], ["fill", "Fill"]], (v) => change("edit_screenshot", { layout: { fit: v } }), "picture-fit");
const sizeField = slider("Size", 30, 120, 1, (v) => change("edit_screenshot", { layout: { size: v } }), "picture-size");
const radiusField = slider("Radius", 0, 128, 1, (v) => change("edit_screenshot", { layout: { radius: v } }), "picture-radius");
const borderField = slider("Border", 0, 20, 1, (v) => change("edit_screenshot", { layout: { border_width: v } }), "picture-border");
const edgeField = choice("Edge", model.EDGES.map((e) => [e, e]), (v) => change("edit_screenshot", { layout: { edge: v } }), "picture-edge");
const tiltField = element("input", { type: "checkbox", id: "picture-tilt" });
tiltField.addEventListener("change", () => change("edit_screenshot", { layout: { tilt: tiltField.checked } }));
const frameField = choice("Frame", model.FRAMES.map((f) => [f, f]), (v) => change("edit_screenshot", { mockup: { frame: v } }), "picture-frame");
const titleField = element("input", { id: "picture-title", placeholder: "Title" });
titleField.addEventListener("change", () => change("edit_screenshot", { mockup: { title: titleField.value.slice(0, 200) } }));
const urlField = element("input", { id: "picture-url", placeholder: "Address" });
urlField.addEventListener("change", () => change("edit_screenshot", { mockup: { url: urlField.value.slice(0, 2000), address_bar: urlField.value !== "" } }));
const shadowField = choice("Shadow", Object.keys(model.SHADOWS).map((s) => [s, s]), (v) => change("edit_screenshot", { mockup: { shadow: v } }), "picture-shadow");
const glassField = element("input", { type: "checkbox", id: "picture-glass" });
glassField.addEventListener("change", () => change("edit_screenshot", { mockup: { glass: glassField.checked } }));
const watermarkField = element("input", { id: "picture-watermark", placeholder: "Watermark" });
watermarkField.addEventListener("change", () =>
  change("edit_screenshot", { watermark: { text: watermarkField.value.slice(0, 100), on: watermarkField.value !== "" } }),
);
const cropField = choice(
  "Crop",
  [["", "Whole picture"], ...Object.keys(model.CROP_SHAPES).map((s) => [s, s])],
  (v) => change("edit_screenshot", v ? { crop: null, crop_shape: v } : { crop: null }),
  "picture-crop",
);
const outlineField = element("input", { type: "checkbox", id: "picture-outline" });
outlineField.addEventListener("change", () => change("edit_screenshot", { subject_outline: { on: outlineField.checked } }));

function syncControls() {
  fillItems();
  const b = look.backdrop;
  fillField.select.value = b.on ? (b.fill === "custom" ? "none" : b.fill) : "none";
  dimField.input.value = String(b.dim);
  textureField.select.value = b.texture;
  grainField.input.value = String(b.grain);
  lightField.select.value = b.light;
  shadeField.checked = b.shade.on;
  const l = look.layout;
  paddingField.input.value = String(l.padding.left);
  shapeField.select.value = l.shape;
  fitField.select.value = l.fit;
  sizeField.input.value = String(l.size);
  radiusField.input.value = String(l.radius);
  borderField.input.value = String(l.border_width);
  edgeField.select.value = l.edge;
  tiltField.checked = l.tilt;
  frameField.select.value = look.mockup.frame;
  titleField.value = look.mockup.title;
  urlField.value = look.mockup.url;
  shadowField.select.value = look.mockup.shadow;
  glassField.checked = look.mockup.glass;
  watermarkField.value = look.watermark.text;
  cropField.select.value = model.cropShapeOf(doc.crop) ?? "";
  outlineField.checked = doc.subject_outline?.on === true;
}

// ---- Save, Copy and Export all ----

const formatField = choice("Format", [["png", "PNG"], ["jpeg", "JPEG"], ["webp", "WebP"]], (v) => remember({ format: v }), "picture-format");
const scaleField = choice("Scale", [["1", "1×"], ["0.75", "0.75×"], ["0.5", "0.5×"], ["0.25", "0.25×"]], (v) => remember({ scale: Number(v) }), "picture-scale");
const qualityField = choice("Quality", [["high", "High"], ["balanced", "Balanced"], ["small", "Small"]], (v) => remember({ quality: v }), "picture-quality");

async function remember(part) {
  await saveSaveChoices({ ...(await loadSaveChoices()), ...part });
}

async function syncSaveChoices() {
  const c = await loadSaveChoices();
  formatField.select.value = c.format;
  scaleField.select.value = String(c.scale);
  qualityField.select.value = c.quality;
}

async function choices() {
  const c = await loadSaveChoices();
  if (c.format === "webp" && !(await canMakeWebp())) throw new Error("this computer's WebKit can't make WebP files: use PNG or JPEG");
  return c;
}

async function rendered(captureName, c) {
  look ??= await loadLook();
  const picture = await loadPicture(captureName);
  const src = await loadSources(captureName, picture.doc, look, { subjectMask: () => subjectMask(captureName) });
  return renderBytes(picture.doc, look, src, c);
}

const saveButton = button("Save", async () => {
  try {
    const c = await choices();
    const out = await rendered(name, c);
    const extension = c.format === "jpeg" ? "jpg" : c.format;
    const path = await invokeRaw("download_save", out.bytes, {
      "x-filename": encodeURIComponent(`${name.replace(/\.[^.]+$/, "")}-edited.${extension}`),
      "x-announce": "screenshot",
    });
    say(path ? `Saved to ${path}` : "Nothing was saved.");
  } catch (error) {
    say(failureText(`${name} could not be saved`, error), true);
  }
}, "picture-save");

const copyButton = button("Copy", async () => {
  try {
    const c = await loadSaveChoices();
    const out = await rendered(name, { scale: c.scale, format: "png" });
    await invokeRaw("clipboard_copy_png", out.bytes, { "x-filename": encodeURIComponent(`${name.replace(/\.[^.]+$/, "")}.png`) });
    say("The screenshot is on the clipboard as a PNG.");
  } catch (error) {
    say(failureText(`${name} could not be copied`, error), true);
  }
}, "picture-copy");

const allButton = button("Export All", async () => {
  try {
    const c = await choices();
    const [frames, names, shown] = await Promise.all([loadFrames(), captureNames(), loadShown()]);
    const extension = c.format === "jpeg" ? "jpg" : c.format;
    const files = [];
    for (const [k, f] of frames.frames.filter((f) => f.id).entries()) {
      say(`Exporting frame ${k + 1}…`);
      const out = await rendered(f.id, c);
      files.push({ name: `${String(k + 1).padStart(2, "0")} ${shownName(f.id, names).replace(/\.[^.]+$/, "").replace(/[/\\]/g, "-")}.${extension}`, bytes: out.bytes });
    }
    if (files.length === 0) return say("There are no frames to export.", true);
    const path = await invokeRaw("download_save", zipFiles(files), { "x-filename": encodeURIComponent("Screenshots.zip"), "x-announce": "screenshots" });
    say(path ? `Exported ${files.length} frames to ${path}` : "Nothing was exported.");
  } catch (error) {
    say(failureText("The frames could not be exported", error), true);
  }
}, "picture-export-all");

const undoButton = button("Undo", () => press("undo"), "picture-undo");
const redoButton = button("Redo", () => press("redo"), "picture-redo");
const resetButton = button("Reset", () => change("edit_screenshot", { reset_style: true }), "picture-reset");

section?.append(
  strip,
  element("div", { class: "picture-row" }, button("Duplicate Frame", duplicateFrame, "picture-duplicate"), undoButton, redoButton, resetButton, saveButton, copyButton, allButton),
  element("div", { class: "picture-row" }, toolField.node, textField, element("label", {}, "Look ", lookField), element("label", {}, "Place ", placementField), colorField, pictureButton),
  element("div", { class: "picture-row" }, itemsField, ...itemButtons, edgeChoice.node, axisChoice.node),
  element("div", { class: "picture-row" }, fillField.node, dimField.node, textureField.node, grainField.node, lightField.node, element("label", {}, shadeField, " Shade")),
  element("div", { class: "picture-row" }, paddingField.node, shapeField.node, fitField.node, sizeField.node, radiusField.node, borderField.node, edgeField.node, element("label", {}, tiltField, " Tilt")),
  element("div", { class: "picture-row" }, frameField.node, titleField, urlField, shadowField.node, element("label", {}, glassField, " Glass"), watermarkField),
  element("div", { class: "picture-row" }, cropField.node, element("label", {}, outlineField, " Subject outline"), formatField.node, scaleField.node, qualityField.node),
  status,
);

document.addEventListener("keydown", (event) => {
  if (section?.hidden || !(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "z") return;
  if (event.target instanceof HTMLInputElement && event.target.type !== "checkbox" && event.target.type !== "range") return;
  event.preventDefault();
  press(event.shiftKey ? "redo" : "undo");
});

// ---- following the studio's selection and the other pages ----

window.addEventListener("studio:select", async (event) => {
  const { name: selected, kind } = event.detail;
  if (kind !== "screenshot") {
    leave();
    await saveShown(null);
    return;
  }
  // The editor's column stands where a recording's edit panels do.
  if (section) section.hidden = false;
  document.body.classList.add("editing");
  // A picture chosen here that is no frame yet goes in front of them.
  const state = await loadFrames();
  if (!state.frames.some((f) => f.frame === selected)) {
    state.frames.unshift({ frame: selected, id: selected });
    await saveFrames({ frames: state.frames, active: selected });
    pages?.postMessage({ type: "frames" });
  }
  await saveShown(selected);
  try {
    await load(selected);
  } catch (error) {
    say(failureText(`${selected} could not be opened in the editor`, error), true);
  }
  renderStrip();
  syncSaveChoices();
});

window.addEventListener("studio:deselect", async () => {
  leave();
  await saveShown(null);
});

window.addEventListener("pagehide", () => {
  saveShown(null);
});

if (pages) {
  pages.onmessage = async (event) => {
    const message = event.data;
    if (!name) return;
    if (message?.type === "changed" && message.name === name) {
      const picture = await loadPicture(name);
      doc = picture.doc;
      history = picture.history;
      redraw(true);
    } else if (message?.type === "look") {
      look = await loadLook();
      redraw(true);
    } else if (message?.type === "frames") {
      renderStrip();
    }
  };
}

