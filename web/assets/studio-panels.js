// The studio's panels beside the viewer: every part of a recording's edit document shown and changed with
// controls of its own, grouped in collapsible panels. Each change is carried out by the edit model as the
// assistants' tool of the same name carries it out (studio-doc.js edit): the same limits, the same sentences
// when it is refused, and one step of the one undo history that Ctrl+Z, the Undo button and undo_edit share.
import { captureNames, element, errorText, invoke, listen, nameCapture } from "./shell.js";
import { backdrop, listBackdrops } from "./backdrops.js";
import { S, autoZooms } from "./edit-model.js";
import { soundLength } from "./edit-store.js";
import { clicksOf, edit, onDocument, press } from "./studio-doc.js";
import { armStage, disarm } from "./studio-stage.js";
import { DRAWN_KINDS } from "./stage-marks.js";
import * as F from "./panel-fields.js";

const aside = document.getElementById("studio-panels");

// ---- elements ----

let serial = 0;
const uid = (hint) => `panel-${hint.replace(/[^A-Za-z0-9_-]+/g, "-")}-${++serial}`;

// ---- state ----

let shownName = null; // the recording's file name
let doc = null; // its document as last shown
let libraryName = null; // the name the library gives it
const updaters = []; // (doc) => void, for the controls built once per recording

const status = element("p", { class: "panels-status", role: "status", "aria-live": "polite" });

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

function playheadMs() {
  const video = document.querySelector("#viewer video");
  return video && Number.isFinite(video.currentTime) ? Math.round(video.currentTime * 1000) : 0;
}

function seek(msValue) {
  const video = document.querySelector("#viewer video");
  if (video) video.currentTime = msValue / 1000;
}

// One change through the model; a refusal is said in the panels' status line and the controls go back to what
// the document holds.
async function run(call, ctx) {
  if (!call) {
    refresh();
    return null;
  }
  const [tool, args] = call;
  let out;
  try {
    out = await edit(tool, args, ctx);
  } catch (error) {
    out = { refusal: `The change could not be kept: ${errorText(error)}` };
  }
  if (out.refusal !== undefined) {
    if (out.refusal && out.refusal !== S.nothing) say(out.refusal, true);
    refresh();
  } else {
    say("");
  }
  return out;
}

function refresh() {
  if (doc) for (const update of updaters) update(doc);
}

// ---- one field's control ----

// A control for `field`; `context()` is what its value is read from (the document, or a list's item) and
// `registry` where its updater goes. Answers the row.
function control(field, context, registry, hint) {
  const id = uid(hint ?? field.key);
  const label = element("label", { for: id }, field.label);
  const commit = (value) => run(field.write(value, context()));
  let input;
  let shown;
  let update;
  let busy = false;
  let typing = false;
  const row = element("div", { class: `panel-field panel-${field.type}` });
  if (field.type === "number") {
    const range = F.controlRange(field, context());
    const withSlider = range.min !== undefined && range.max !== undefined;
    input = element("input", {
      type: "number",
      id,
      step: String(range.step),
      min: range.min === undefined ? undefined : String(range.min),
      max: range.max === undefined ? undefined : String(range.max),
    });
    const slider = withSlider
      ? element("input", {
          type: "range",
          min: String(range.min),
          max: String(range.max),
          step: String(range.step),
          tabIndex: -1,
          "aria-hidden": "true",
        })
      : null;
    const unit = field.unit ? element("span", { class: "panel-unit" }, field.unit) : null;
    // What is typed stays until it is taken (Enter, or leaving the field); then the document's value shows.
    input.addEventListener("input", () => {
      typing = true;
    });
    input.addEventListener("change", () => {
      typing = false;
      const value = F.fromControl(field, input.value, context());
      if (value === null) return refresh();
      return commit(value);
    });
    slider?.addEventListener("input", () => {
      busy = true;
      input.value = slider.value;
    });
    slider?.addEventListener("change", () => {
      busy = false;
      const value = F.fromControl(field, slider.value, context());
      if (value !== null) commit(value);
    });
    row.append(label, element("div", { class: "panel-number" }, slider, input, unit));
    update = (ctx) => {
      const range = F.controlRange(field, ctx);
      if (range.min !== undefined) input.min = String(range.min);
      if (range.max !== undefined) input.max = String(range.max);
      const value = F.toControl(field, field.read(ctx));
      if (!typing) input.value = value;
      if (slider && !busy) {
        if (range.min !== undefined) slider.min = String(range.min);
        if (range.max !== undefined) slider.max = String(range.max);
        slider.value = value;
      }
      const enabled = field.enabled ? field.enabled(ctx) !== false : true;
      input.disabled = !enabled;
      if (slider) slider.disabled = !enabled;
    };
  } else if (field.type === "choice") {
    input = element("select", { id }, ...field.options.map(([value, text]) => element("option", { value: String(value) }, text)));
    input.addEventListener("change", () => commit(input.value));
    row.append(label, input);
    update = (ctx) => {
      input.value = String(field.read(ctx));
      input.disabled = field.enabled ? field.enabled(ctx) === false : false;
    };
  } else if (field.type === "switch") {
    input = element("input", { type: "checkbox", id, role: "switch" });
    input.addEventListener("change", () => commit(input.checked));
    row.append(input, label);
    update = (ctx) => {
      input.checked = field.read(ctx) === true;
      input.disabled = field.enabled ? field.enabled(ctx) === false : false;
    };
  } else if (field.type === "color") {
    input = element("input", { type: "color", id });
    shown = element("span", { class: "panel-value" });
    input.addEventListener("change", () => commit(input.value));
    const none = field.none ? element("input", { type: "checkbox", "aria-label": `${field.label}: none` }) : null;
    none?.addEventListener("change", () => commit(none.checked ? "none" : input.value));
    row.append(label, element("div", { class: "panel-number" }, input, shown, none ? element("label", {}, none, " None") : null));
    update = (ctx) => {
      const value = field.read(ctx);
      const isColor = typeof value === "string" && /^#[0-9a-f]{6}$/i.test(value);
      if (isColor) input.value = value.toLowerCase();
      shown.textContent = isColor ? value.toLowerCase() : value === "none" ? "None" : value ? "Plate" : "";
      if (none) none.checked = value === "none";
      input.disabled = field.enabled ? field.enabled(ctx) === false : false;
    };
  } else {
    input = element("input", { type: "text", id, maxLength: field.maxLength ?? 500, autocomplete: "off", spellcheck: false });
    input.addEventListener("input", () => {
      typing = true;
    });
    input.addEventListener("change", () => {
      typing = false;
      commit(input.value);
    });
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") input.blur();
      if (event.key === "Escape") {
        typing = false;
        refresh();
      }
    });
    row.append(label, input);
    update = (ctx) => {
      if (!typing) input.value = field.read(ctx) ?? "";
      input.disabled = field.enabled ? field.enabled(ctx) === false : false;
    };
  }
  input.dataset.key = hint ?? field.key;
  registry.push(() => update(context()));
  return row;
}

function statics(fields) {
  const rows = [];
  for (const field of fields) {
    const list = [];
    rows.push(control(field, () => doc, list));
    updaters.push(() => list.forEach((u) => u()));
  }
  return rows;
}

function button(text, onclick, props = {}) {
  return element("button", { type: "button", onclick, ...props }, text);
}

function section(title, open = false) {
  const body = element("div", { class: "panel-body" });
  const details = element("details", { class: "panel", open }, element("summary", {}, title), body);
  return { details, body };
}

// A list of items that is built again when its items come or go, and updated in place otherwise; the control
// that had the keyboard keeps it.
function list(itemsOf, keyOf, makeRow) {
  const container = element("div", { class: "panel-list" });
  let signature = null;
  let rows = [];
  updaters.push((d) => {
    const items = itemsOf(d);
    const sig = items.map(keyOf).join("|");
    if (sig !== signature) {
      signature = sig;
      const focused = container.contains(document.activeElement) ? document.activeElement.dataset.key : null;
      rows = items.map((item, index) => makeRow(item, index));
      container.replaceChildren(...rows.map((r) => r.node));
      if (focused) container.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus();
    }
    items.forEach((item, index) => rows[index]?.update(item, d));
  });
  return container;
}

// A row of a list: its fields read from the current item of that id.
function itemRow(title, fields, find, actions, more = []) {
  const registry = [];
  const context = () => find(doc) ?? {};
  const heading = element("div", { class: "panel-item-head" }, element("span", { class: "panel-item-title" }), ...actions);
  const node = element("div", { class: "panel-item", role: "group" }, heading);
  for (const field of fields) node.append(control(field, context, registry, `${title.key}:${field.key}`));
  if (more.length) {
    const extra = element("details", { class: "panel-more" }, element("summary", {}, "More"));
    for (const field of more) extra.append(control(field, context, registry, `${title.key}:${field.key}`));
    node.append(extra);
  }
  node.setAttribute("aria-label", title.text(context()));
  return {
    node,
    update() {
      const item = context();
      heading.firstChild.textContent = title.text(item);
      node.setAttribute("aria-label", title.text(item));
      registry.forEach((u) => u());
    },
  };
}

const duration = () => doc?.media.duration_ms || 0;

// The editor of a gradient of one's own: its angle, then a row for each stop (colour and position) and each light
// (colour, place, size and stretch), each with its Remove, and Add Stop and Add Light while there is room.
// `fillOf()` is the fill it is read from (the style, or a clip), `set(gradient)` the call that sets it; its
// updater goes to `registry`.
function gradientEditor(fillOf, set, registry, hint) {
  const showing = () => F.gradientOf(fillOf() ?? {});
  const fixed = [];
  let items = [];
  const angle = control(F.gradientAngleField(set), showing, fixed, `${hint}:gradient.angle`);
  const rows = element("div", { class: "panel-list" });
  const change = (make) => {
    const next = make(showing());
    return next ? run(set(next)) : null;
  };
  const addStop = button("Add Stop", () => change(F.withStop), { "data-key": `${hint}:gradient.add-stop` });
  const addLight = button("Add Light", () => change(F.withLight), { "data-key": `${hint}:gradient.add-light` });
  const node = element(
    "div",
    { class: "panel-group", role: "group", "aria-label": "Gradient" },
    angle,
    rows,
    element("div", { class: "panel-actions" }, addStop, addLight),
  );
  const row = (title, fields, remove, key) => {
    const head = element("div", { class: "panel-item-head" }, element("span", { class: "panel-item-title" }, title), remove);
    const item = element("div", { class: "panel-item", role: "group", "aria-label": title }, head);
    for (const field of fields) item.append(control(field, showing, items, `${hint}:${key}:${field.key}`));
    return item;
  };
  let shape = null;
  registry.push(() => {
    const g = showing();
    const lights = g.lights ?? [];
    const now = `${g.stops.length}/${lights.length}`;
    if (now !== shape) {
      shape = now;
      const focused = rows.contains(document.activeElement) ? document.activeElement.dataset.key : null;
      items = [];
      const stops = g.stops.map((_, i) =>
        row(
          `Stop ${i + 1}`,
          F.stopFields(i, set),
          button("Remove", () => change((x) => F.withoutStop(x, i)), {
            "aria-label": `Remove stop ${i + 1}`,
            disabled: g.stops.length <= F.MIN_STOPS,
          }),
          `stop${i}`,
        ),
      );
      const glows = lights.map((_, i) =>
        row(
          `Light ${i + 1}`,
          F.lightFields(i, set),
          button("Remove", () => change((x) => F.withoutLight(x, i)), { "aria-label": `Remove light ${i + 1}` }),
          `light${i}`,
        ),
      );
      rows.replaceChildren(...stops, ...glows);
      if (focused) rows.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus();
    }
    addStop.disabled = g.stops.length >= F.MAX_STOPS;
    addLight.disabled = lights.length >= F.MAX_LIGHTS;
    for (const update of [...fixed, ...items]) update();
  });
  return node;
}

// ---- Project: name, undo and redo ----

function projectPanel() {
  const { details, body } = section("Project", true);
  const nameField = {
    key: "name",
    label: "Name",
    type: "text",
    maxLength: 120,
    read: (d) => d.name ?? libraryName ?? "",
    write: (value) => ["edit_recording", { name: value }],
  };
  const registry = [];
  const row = control(nameField, () => doc, registry);
  const input = row.querySelector("input");
  updaters.push(() => {
    input.placeholder = shownName ?? "";
  });
  // The name belongs to the library: kept there once the model took it, as a rename is.
  input.addEventListener("change", async () => {
    const wanted = input.value.trim();
    const name = shownName;
    if (!wanted || !name) return;
    try {
      await nameCapture(name, wanted);
    } catch (error) {
      say(`The name could not be kept: ${errorText(error)}`, true);
    }
  });
  updaters.push(() => registry.forEach((u) => u()));
  body.append(row);
  return details;
}

// ---- Style: the switch, the backdrop and the card ----

function swatch(b) {
  const fill = b.kind === "color" ? b.color : `linear-gradient(${b.gradient.angle}deg, ${b.gradient.stops.map((s) => `${s.color} ${s.position}%`).join(", ")})`;
  const node = button("", () => run(["edit_recording", { style: { backdrop: b.id } }]), {
    class: "panel-swatch",
    title: b.name,
    "aria-label": b.name,
    "aria-pressed": "false",
    style: { background: fill },
  });
  node.dataset.key = `backdrop:${b.id}`;
  return node;
}

function stylePanel() {
  const { details, body } = section("Style", true);
  const [stylingField, ...cardFields] = F.STYLE_FIELDS;
  body.append(...statics([stylingField]));

  const all = listBackdrops();
  const colours = all.filter((b) => b.kind === "color").map((b) => ({ ...b, ...backdrop(b.id) }));
  const gradients = all.filter((b) => b.kind === "gradient").map((b) => ({ ...b, ...backdrop(b.id) }));
  const wallpapers = all.filter((b) => b.kind === "wallpaper");
  const colourRow = element("div", { class: "panel-swatches", role: "group", "aria-label": "Colours" }, ...colours.map(swatch));
  const gradientRow = element("div", { class: "panel-swatches", role: "group", "aria-label": "Gradients" }, ...gradients.map(swatch));
  const wallpaperId = uid("wallpaper");
  const wallpaper = element(
    "select",
    { id: wallpaperId },
    element("option", { value: "" }, "Choose a wallpaper…"),
    ...wallpapers.map((b) => element("option", { value: b.id }, b.name)),
  );
  wallpaper.addEventListener("change", () => wallpaper.value && run(["edit_recording", { style: { backdrop: wallpaper.value } }]));
  const ownId = uid("own-colour");
  const own = element("input", { type: "color", id: ownId });
  own.addEventListener("change", () => run(["edit_recording", { style: { backdrop_color: own.value } }]));
  const picture = button("Picture…", async () => {
    try {
      const [file] = await invoke("file_pick", { kind: "image" });
      if (file) run(["edit_recording", { style: { image: { file: file.path } } }]);
    } catch (error) {
      say(`The picture could not be opened: ${errorText(error)}`, true);
    }
  });
  const backdropName = element("p", { class: "panel-note" });

  // A gradient of one's own, started from the gradient that shows.
  const gradientUpdates = [];
  const gradient = gradientEditor(() => doc?.style, F.styleGradient, gradientUpdates, "style");
  updaters.push(() => gradientUpdates.forEach((update) => update()));

  body.append(
    element("div", { class: "panel-label" }, "Colours"),
    colourRow,
    element("div", { class: "panel-label" }, "Gradients"),
    gradientRow,
    element("div", { class: "panel-field panel-choice" }, element("label", { for: wallpaperId }, "Wallpaper"), wallpaper),
    element("div", { class: "panel-field panel-color" }, element("label", { for: ownId }, "Own colour"), element("div", { class: "panel-number" }, own, picture)),
    element("div", { class: "panel-label" }, "Your gradient"),
    gradient,
    backdropName,
    ...statics(cardFields),
  );
  updaters.push((d) => {
    const id = d.style.backdrop;
    for (const node of body.querySelectorAll(".panel-swatch")) {
      node.setAttribute("aria-pressed", String(node.dataset.key === `backdrop:${id}`));
    }
    wallpaper.value = backdrop(id)?.kind === "wallpaper" ? id : "";
    if (d.style.backdrop_color) own.value = d.style.backdrop_color;
    const b = backdrop(id);
    backdropName.textContent =
      id !== "custom"
        ? `Backdrop: ${b?.name ?? id}`
        : d.style.image
          ? "Backdrop: your picture"
          : d.style.gradient
            ? "Backdrop: your gradient"
            : `Backdrop: ${d.style.backdrop_color ?? "your colour"}`;
  });
  return details;
}

// ---- Canvas and watermark ----

function canvasPanel() {
  const { details, body } = section("Canvas");
  body.append(...statics(F.CANVAS_FIELDS));
  return details;
}

function watermarkPanel() {
  const { details, body } = section("Watermark");
  body.append(...statics(F.WATERMARK_FIELDS));
  const logo = button("Logo…", async () => {
    try {
      const [file] = await invoke("file_pick", { kind: "image" });
      if (file) run(["edit_recording", { watermark: { logo: { file: file.path } } }]);
    } catch (error) {
      say(`The logo could not be opened: ${errorText(error)}`, true);
    }
  });
  const noLogo = button("Remove Logo", () => run(["edit_recording", { watermark: { logo: null } }]));
  body.append(element("div", { class: "panel-actions" }, logo, noLogo));
  updaters.push((d) => {
    noLogo.disabled = d.watermark.logo === null;
  });
  return details;
}

// ---- Zoom ----

function zoomPanel() {
  const { details, body } = section("Zoom");
  const onId = uid("zooms-on");
  const on = element("input", { type: "checkbox", role: "switch", id: onId });
  on.addEventListener("change", () => {
    if (!on.checked) return run(["edit_recording", { zoom: "off" }]);
    return run(F.zoomsOn(doc) ?? ["edit_recording", { zoom: "auto" }]);
  });
  const auto = button("Zoom on Clicks", () => run(["edit_recording", { zoom: "auto" }]));
  const add = button("Add Zoom at Playhead", () => {
    const call = F.zoomAt(doc, playheadMs());
    if (!call) return say("There is no room for a zoom at the playhead: move it clear of the other zooms.", true);
    return run(call);
  });
  body.append(
    element("div", { class: "panel-field panel-switch" }, on, element("label", { for: onId }, "Zooms")),
    element("div", { class: "panel-actions" }, add, auto),
  );
  updaters.push((d) => {
    on.checked = d.zoom.on;
    auto.disabled = clicksOf().length === 0;
    auto.title = clicksOf().length ? "Make a zoom on each click, in place of these" : "This recording has no clicks to zoom on.";
  });
  let made = [];
  body.append(
    list(
      (d) => {
        made = autoZooms(clicksOf(), d.media.duration_ms);
        return d.zoom.zooms.map((z, i) => ({ ...z, id: `z${i + 1}` }));
      },
      (z) => z.id,
      (z) => {
        const id = z.id;
        const find = (d) => {
          const index = Number(id.slice(1)) - 1;
          const zoom = d.zoom.zooms[index];
          return zoom ? { ...zoom, id, auto: F.automaticZooms(d, made)[index] } : null;
        };
        return itemRow(
          { key: id, text: (item) => `Zoom ${id.slice(1)} · ${F.formatTime(item.start_ms)}${item.auto ? " · from clicks" : ""}` },
          F.zoomFields(id, duration()),
          find,
          [
            button("Go to", () => seek(find(doc)?.start_ms ?? 0)),
            button("Remove", () => run(["edit_timeline", { zooms: [{ id, remove: true }] }]), { "aria-label": `Remove zoom ${id.slice(1)}` }),
          ],
        );
      },
    ),
  );
  return details;
}

// ---- Shade ----

const SIDES = ["top", "right", "bottom", "left"];

function shadePanel() {
  const { details, body } = section("Shade");
  const add = button("Add Shade at Playhead", () => {
    const call = F.shadeAt(doc, playheadMs());
    if (!call) return say("There is no room for a shade at the playhead: move it clear of the other shades.", true);
    return run(call);
  });
  body.append(element("div", { class: "panel-actions" }, add));
  body.append(
    list(
      (d) => d.shades,
      (s) => s.id,
      (s) => {
        const id = s.id;
        const find = (d) => d.shades.find((x) => x.id === id) ?? null;
        const row = itemRow(
          { key: id, text: (item) => `Shade · ${F.formatTime(item.start_ms)}–${F.formatTime(item.end_ms)}` },
          F.shadeFields(id, duration()),
          find,
          [button("Remove", () => run(["edit_timeline", { shades: [{ id, remove: true }] }]), { "aria-label": "Remove this shade" })],
        );
        const boxes = SIDES.map((side) => {
          const box = element("input", { type: "checkbox" });
          box.dataset.key = `${id}:side:${side}`;
          box.addEventListener("change", () => {
            const now = new Set(find(doc)?.sides ?? []);
            if (box.checked) now.add(side);
            else now.delete(side);
            run(["edit_timeline", { shades: [{ id, sides: SIDES.filter((x) => now.has(x)) }] }]);
          });
          return element("label", {}, box, ` ${side[0].toUpperCase()}${side.slice(1)}`);
        });
        row.node.append(element("div", { class: "panel-field panel-sides", role: "group", "aria-label": "Sides" }, element("span", {}, "From"), ...boxes));
        const update = row.update;
        row.update = () => {
          update();
          const sides = find(doc)?.sides ?? [];
          boxes.forEach((label, i) => {
            label.firstChild.checked = sides.includes(SIDES[i]);
          });
        };
        return row;
      },
    ),
  );
  return details;
}

// ---- Cursor and ripples ----

function cursorPanel() {
  const { details, body } = section("Cursor");
  const note = element("p", { class: "panel-note" });
  const fields = element("div", { class: "panel-group" }, ...statics(F.CURSOR_FIELDS));
  body.append(note, fields, ...statics(F.RIPPLE_FIELDS));
  updaters.push((d) => {
    const editable = d.media.telemetry === true;
    note.textContent = editable ? "" : S.pointerInPicture;
    note.hidden = editable;
    for (const input of fields.querySelectorAll("input, select")) if (!editable) input.disabled = true;
  });
  return details;
}

// ---- Crop ----

function cropPanel() {
  const { details, body } = section("Crop");
  const onId = uid("crop-on");
  const on = element("input", { type: "checkbox", role: "switch", id: onId });
  on.addEventListener("change", () =>
    run(["edit_recording", { screen_crop: on.checked ? { x: 0.1, y: 0.1, width: 0.8, height: 0.8 } : null }]),
  );
  const shapes = ["16:9", "9:16", "1:1", "4:3", "3:4"].map((shape) =>
    button(shape, () => run(["edit_recording", { screen_crop_shape: shape }]), { "aria-label": `Crop to ${shape}` }),
  );
  body.append(
    element("div", { class: "panel-field panel-switch" }, on, element("label", { for: onId }, "Crop the recording")),
    ...statics(F.SCREEN_CROP_FIELDS),
    element("div", { class: "panel-label" }, "Shape"),
    element("div", { class: "panel-actions" }, ...shapes),
  );
  updaters.push((d) => {
    on.checked = d.screen_crop !== null;
  });
  return details;
}

// ---- Sound ----

async function addSound() {
  let file;
  try {
    [file] = await invoke("file_pick", { kind: "audio" });
  } catch (error) {
    return say(`The sound could not be opened: ${errorText(error)}`, true);
  }
  if (!file) return null;
  say(`Reading ${file.name}…`);
  // The sound lasts as long as its file does.
  const length = await soundLength(file.path);
  if (!(length > 0)) return say(S.audioFile, true);
  return run(["edit_recording", { sound: { file: file.path, start_ms: playheadMs() } }], { soundDurationMs: length });
}

function soundPanel() {
  const { details, body } = section("Sound");
  body.append(...statics(F.SOUND_FIELDS), element("div", { class: "panel-actions" }, button("Add Sound…", addSound)));
  body.append(
    list(
      (d) => d.sounds,
      (s) => `${s.id}:${s.voice_over === true}`,
      (s) => {
        const id = s.id;
        const find = (d) => d.sounds.find((x) => x.id === id) ?? null;
        return itemRow(
          { key: id, text: (item) => `${item.name ?? "Sound"} · ${F.formatTime(item.start_ms)}–${F.formatTime(item.end_ms)}` },
          F.soundFields(id, duration(), s.voice_over === true),
          find,
          [
            button("Split", () => run(["edit_timeline", { sounds: [{ id, split_at_ms: playheadMs() }] }]), { title: "Split at the playhead" }),
            button("Remove", () => run(["edit_timeline", { sounds: [{ id, remove: true }] }]), { "aria-label": "Remove this sound" }),
          ],
        );
      },
    ),
  );
  return details;
}

// ---- Annotate: marks, texts and pictures ----

function annotatePanel() {
  const { details, body } = section("Annotate");
  const kindId = uid("annotate-kind");
  const kind = element("select", { id: kindId }, ...F.MARK_KINDS.map(([value, text]) => element("option", { value }, text)));
  const add = button("Add at Playhead", async () => {
    let file;
    if (kind.value === "picture") {
      try {
        [file] = await invoke("file_pick", { kind: "image" });
      } catch (error) {
        return say(`The picture could not be opened: ${errorText(error)}`, true);
      }
      if (!file) return null;
    }
    const call = F.annotationAt(doc, kind.value, playheadMs(), file?.path);
    if (!call) return say(S.markTimes, true);
    return run(call);
  });
  // A kind chosen, or Draw pressed, arms the stage: the next drag on the picture draws the mark there.
  const hint = (k) => {
    const name = F.MARK_KINDS.find(([value]) => value === k)[1].toLowerCase();
    if (k === "pen") return "Draw the pen's path on the picture.";
    return k === "text" || k === "step" ? `Click on the picture to place the ${name}.` : `Drag on the picture to draw the ${name}.`;
  };
  const arm = () => {
    if (!DRAWN_KINDS.includes(kind.value)) {
      disarm();
      return;
    }
    const armedKind = kind.value;
    const ended = () => {
      if (status.textContent.startsWith(hint(armedKind))) say("");
      draw.setAttribute("aria-pressed", "false");
    };
    if (armStage(armedKind, (call) => run(call), ended)) {
      say(`${hint(armedKind)} Esc cancels.`);
      draw.setAttribute("aria-pressed", "true");
    }
  };
  const draw = button("Draw", arm, { title: "Draw on the picture", "aria-pressed": "false" });
  const drawable = () => {
    draw.disabled = !DRAWN_KINDS.includes(kind.value);
  };
  updaters.push(drawable);
  kind.addEventListener("change", () => {
    drawable();
    arm();
  });
  body.append(element("div", { class: "panel-field panel-choice" }, element("label", { for: kindId }, "Add"), kind), element("div", { class: "panel-actions" }, add, draw));
  const names = Object.fromEntries(F.MARK_KINDS.map(([value, text]) => [value, text.replace("…", "")]));
  body.append(
    list(
      (d) => [
        ...d.marks.map((m) => ({ item: m, kind: m.kind })),
        ...d.texts.map((t) => ({ item: t, kind: "text" })),
        ...d.pictures.map((p) => ({ item: p, kind: "picture" })),
      ],
      (entry) => entry.item.id,
      ({ item, kind: itemKind }) => {
        const id = item.id;
        const find = (d) => [...d.marks, ...d.texts, ...d.pictures].find((x) => x.id === id) ?? null;
        const { main, more } = F.annotationFields(item, itemKind, duration());
        return itemRow(
          { key: id, text: (it) => `${names[itemKind]}${itemKind === "text" && it.text ? ` “${it.text.slice(0, 24)}”` : ""} · ${F.formatTime(it.start_ms)}` },
          main,
          find,
          [
            button("Go to", () => seek(find(doc)?.start_ms ?? 0)),
            button("Remove", () => run(["annotate_recording", { remove: [id] }]), { "aria-label": `Remove ${names[itemKind]}` }),
          ],
          more,
        );
      },
    ),
  );
  return details;
}

// ---- Timeline: lanes, clips, transitions and speeds ----

function timelinePanel() {
  const { details, body } = section("Timeline");
  body.append(...statics([F.PROJECT_SPEED]));
  body.append(element("div", { class: "panel-actions" }, button("Add Lane", () => run(["edit_timeline", { lanes: [{ add: true }] }]))));
  body.append(
    list(
      (d) => d.lanes,
      (lane) => `${lane.id}:${lane.clips.map((c) => c.id).join(",")}`,
      (lane, index) => {
        const laneId = lane.id;
        const head = element(
          "div",
          { class: "panel-item-head" },
          element("span", { class: "panel-item-title" }, lane.name),
          button("Up", () => run(["edit_timeline", { lanes: [{ id: laneId, move: "up" }] }]), { "aria-label": `Move ${lane.name} up`, disabled: index === 0 }),
          button("Down", () => run(["edit_timeline", { lanes: [{ id: laneId, move: "down" }] }]), { "aria-label": `Move ${lane.name} down`, disabled: index === doc.lanes.length - 1 }),
          button("Remove", () => run(["edit_timeline", { lanes: [{ id: laneId, remove: true }] }]), { "aria-label": `Remove ${lane.name}`, disabled: doc.lanes.length < 2 }),
        );
        const colourClip = button("Add Colour Clip at Playhead", () =>
          run(["edit_timeline", { color_clips: [{ lane_id: laneId, at_ms: playheadMs(), color: "#101418" }] }]),
        );
        const rows = lane.clips.map((clip) => {
          const id = clip.id;
          const find = (d) => {
            for (const l of d.lanes) for (const c of l.clips) if (c.id === id) return c;
            return null;
          };
          const row = itemRow(
            {
              key: id,
              text: (c) => `${c.kind === "color" ? c.name || "Colour clip" : "Footage"} · ${F.formatTime(c.start_ms)}–${F.formatTime(c.end_ms)}`,
            },
            F.clipFields(clip, duration()),
            find,
            [
              button("Split", () => run(["edit_timeline", { clips: [{ id, split_at_ms: playheadMs() }] }]), { title: "Split at the playhead" }),
              button("Remove", () => run(["edit_timeline", { clips: [{ id, remove: "remove" }] }]), { title: "Remove, leaving its gap" }),
              button("Ripple", () => run(["edit_timeline", { clips: [{ id, remove: "ripple" }] }]), { title: "Remove and close the gap" }),
            ],
          );
          // A fill of its own beyond a colour or a backdrop: a gradient, or a picture.
          const own = [];
          const picture = button("Picture…", async () => {
            let file;
            try {
              [file] = await invoke("file_pick", { kind: "image" });
            } catch (error) {
              return say(`The picture could not be opened: ${errorText(error)}`, true);
            }
            if (!file) return null;
            const image = { file: file.path };
            return run(clip.kind === "color" ? ["edit_timeline", { clips: [{ id, image }] }] : ["edit_recording", { clip_id: id, style: { image } }]);
          });
          row.node.append(
            element(
              "details",
              { class: "panel-more" },
              element("summary", {}, clip.kind === "color" ? "Gradient or picture" : "Own gradient or picture"),
              gradientEditor(() => find(doc), F.clipGradient(clip), own, id),
              element("div", { class: "panel-actions" }, picture),
            ),
          );
          const update = row.update;
          row.update = () => {
            update();
            own.forEach((u) => u());
          };
          return row;
        });
        const node = element("div", { class: "panel-lane", role: "group", "aria-label": lane.name }, head, ...rows.map((r) => r.node), element("div", { class: "panel-actions" }, colourClip));
        return { node, update: () => rows.forEach((r) => r.update()) };
      },
    ),
  );
  return details;
}

// ---- Captions and camera ----

function captionsPanel() {
  const { details, body } = section("Captions");
  const note = element("p", { class: "panel-note" });
  body.append(note, ...statics(F.CAPTION_FIELDS));
  updaters.push((d) => {
    note.textContent = d.transcript.length ? "" : "Transcribe the recording to have captions to show.";
    note.hidden = d.transcript.length > 0;
  });
  return details;
}

function cameraPanel() {
  const { details, body } = section("Camera");
  body.append(element("p", { class: "panel-note" }, S.noCamera));
  return details;
}

// ---- the whole ----

const pressed = (answer) => say(answer.refusal ?? "", Boolean(answer.refusal));
const undoButton = button("Undo", () => press("undo").then(pressed), { title: "Undo (Ctrl+Z)" });
const redoButton = button("Redo", () => press("redo").then(pressed), { title: "Redo (Ctrl+Shift+Z)" });

function build() {
  updaters.length = 0;
  aside.replaceChildren(
    element("div", { class: "panels-head" }, element("h2", { class: "grow" }, "Edit"), undoButton, redoButton),
    status,
    element(
      "div",
      { class: "panels-scroll" },
      projectPanel(),
      stylePanel(),
      canvasPanel(),
      zoomPanel(),
      shadePanel(),
      cursorPanel(),
      cropPanel(),
      soundPanel(),
      annotatePanel(),
      timelinePanel(),
      captionsPanel(),
      watermarkPanel(),
      cameraPanel(),
    ),
  );
}

async function readName() {
  const name = shownName;
  const names = await captureNames().catch(() => null);
  if (name !== shownName) return;
  libraryName = typeof names?.[name] === "string" && names[name] ? names[name] : null;
  refresh();
}

if (aside) {
  build();
  listen("names://changed", () => shownName && readName());
  onDocument((next, name) => {
    const showing = Boolean(next && name);
    if (name !== shownName) {
      say("");
      libraryName = null;
      if (showing) setTimeout(readName);
    }
    shownName = showing ? name : null;
    doc = next;
    aside.hidden = !showing;
    document.body.classList.toggle("editing", showing);
    if (showing) refresh();
  });
}
