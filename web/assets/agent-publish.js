// The assistant worker's publishing tools: the connected accounts as the studio's Publish form offers them, the
// checks of a publish an assistant asks for, and the state of a publish as the studio's uploads show it. An
// account is named to assistants by a handle of the application's own, never by the platform's id.
import { invoke, openCapture } from "./shell.js";
import { TARGETS, stateLine } from "./publish-text.js";
import { EDITOR_UNAVAILABLE, JobFailure, STUDIO_UNAVAILABLE, findItem, kindOf } from "./agent-library.js";
import { channel } from "./edit-store.js";
import { HEIGHTS, SENTENCES } from "./export-plan.js";
import { open as openRecording } from "./agent-edit.js";
import { firstOpen } from "./edit-model.js";
import { stillPng } from "./stills.js";

const ACCOUNTS_KEY = "kestrovia_publish_accounts";
// The YouTube lists wait this long at most: a channel whose lists do not come is listed without them.
const LIST_WAIT_MS = 15000;

const NO_ACCOUNT = "No publishing account is connected. The person connects one in Kestrovia → Settings → Publishing.";
const NO_HANDLE =
  "No connected account has that handle. list_publish_accounts gives the handles; the person connects or reconnects accounts in Kestrovia → Settings → Publishing.";
const RECONNECT = "That account needs reconnecting. The person reconnects it in Kestrovia → Settings → Publishing.";
const FORMAT = "format is mp4 or webm.";
const FACEBOOK_MP4 = "Choose MP4 for Facebook.";
const DETAIL_KEYS =
  "details takes only the keys list_publish_accounts gives for that account's fields, each with a text value.";
const DETAIL_CHOICE = "That detail takes one of the choices list_publish_accounts gives for it.";
const PUBLISH_AT =
  "publish_at is an ISO 8601 time with its offset, given with visibility scheduled (YouTube) or when later (Facebook), and only then.";
const PUBLISH_AT_TIME = "publish_at is an ISO 8601 time with its offset.";
const THUMBNAIL =
  "The thumbnail is set with thumbnail_at_ms (a frame's time in ms, 0 or more) or thumbnail_image (a picture file), not both, for an account that takes one; leave both out for YouTube's own pick.";
const NO_PHOTOS = "That account cannot take a photo. list_publish_accounts marks the accounts that do.";
const CAPTION = "caption is text of at most 2,000 characters.";
const TITLE_MAX = "Titles can be up to 100 characters.";
const FACEBOOK_TITLE_MAX = "Use a title of 255 characters or fewer.";
const NO_PUBLISH =
  "No publish has that handle. publish_recording and publish_screenshot answer one; give the recording's or screenshot's id with it to find a publish the person cleared from the uploads list.";
const NO_CATEGORY = "No category has that name. list_publish_accounts lists the categories by name.";
const TWO_CATEGORIES =
  "More than one category has that name. Leave category out; the person can choose it in the publish sheet.";
const NO_PLAYLIST = "No playlist has that name. list_publish_accounts lists the playlists by name.";
const TWO_PLAYLISTS =
  "More than one playlist has that name. Leave playlist out; the person can choose it in the publish sheet.";
const PLAYLISTS_NOT_ALLOWED =
  "Kestrovia is not allowed to read this channel's playlists yet. Leave playlist out; the person allows playlists in the publish sheet first.";
const NO_CATEGORIES = "Kestrovia could not read YouTube's video categories. Try again.";
const NO_PLAYLISTS = "Kestrovia could not read the channel's playlists. Try again.";
const THUMB_KIND = "Thumbnails must be JPEG or PNG images.";
const THUMB_SIZE = "Thumbnails can be up to 2 MB. Choose a smaller image.";
const THUMB_WIDTH = "Thumbnails must be at least 640 pixels wide.";
const THUMB_UNREADABLE = "That image could not be read. Choose a JPEG or PNG.";
const SCHEDULE_SOON = "Schedule at least 15 minutes ahead.";
const SCHEDULE_LATE = "Facebook schedules up to 29 days ahead.";
const FORM_BUSY = "The studio's Export dialog is already open. The person finishes or cancels it first, then try again.";
const SHEET_BUSY =
  "The screenshot editor's publish sheet is already open. The person finishes or cancels it first, then try again.";
const REFUSED = "Kestrovia refused the publish when the person pressed Publish. The studio is showing the person why.";
const ISO_WITH_OFFSET = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

// What the studio's Publish form takes for each platform.
const FIELDS = {
  youtube: [
    { key: "title", label: "Title", kind: "text", max: 100 },
    { key: "description", label: "Description", kind: "longtext" },
    { key: "visibility", label: "Visibility", kind: "choice", choices: ["private", "unlisted", "public"] },
    { key: "playlist", label: "Playlist", kind: "name", from: "playlists" },
    { key: "category", label: "Category", kind: "name", from: "categories" },
    { key: "thumbnail", label: "Thumbnail", kind: "thumbnail" },
  ],
  facebook: [
    { key: "title", label: "Title", kind: "text", max: 255 },
    { key: "description", label: "Description", kind: "longtext" },
  ],
};

function targetOf(account) {
  return account.id.slice(0, account.id.indexOf(":"));
}

// The account's handle: its platform and a digest of its id (FNV-1a, 32 bits), the same for as long as the
// account stays connected.
export function accountHandle(accountId) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(accountId)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return `${accountId.slice(0, accountId.indexOf(":"))}-${hash.toString(16).padStart(8, "0")}`;
}

// The connected accounts in the order the studio's form lists them.
async function connectedAccounts() {
  let values;
  try {
    values = await invoke("store_get", { keys: [ACCOUNTS_KEY] });
  } catch {
    throw new JobFailure("failed");
  }
  const list = values?.[ACCOUNTS_KEY];
  return (Array.isArray(list) ? list : []).filter(
    (a) => a && typeof a.id === "string" && a.id.includes(":") && TARGETS[targetOf(a)],
  );
}

function withTimeout(promise) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), LIST_WAIT_MS)));
  return Promise.race([promise.catch(() => null), late]).finally(() => clearTimeout(timer));
}

async function youtubeLists(accountId) {
  const language = navigator.language || "en-US";
  const [playlists, categories] = await Promise.all([
    withTimeout(invoke("publish_playlists", { accountId })),
    withTimeout(invoke("publish_categories", { accountId, region: language.split("-")[1] ?? "", lang: language })),
  ]);
  const out = {};
  if (Array.isArray(categories)) out.categories = categories.map((c) => String(c.title));
  if (playlists?.kind === "list") {
    out.playlists = playlists.items.slice(0, 200).map((item) => String(item.title));
    out.playlists_allowed = true;
  } else if (playlists?.kind === "needsPermission") {
    out.playlists_allowed = false;
  }
  return out;
}

async function listPublishAccounts() {
  const accounts = await connectedAccounts();
  const listed = await Promise.all(
    accounts.map(async (account) => {
      const target = targetOf(account);
      const usable = account.needsReconnect !== true;
      const entry = {
        handle: accountHandle(account.id),
        target,
        name: String(account.name ?? TARGETS[target]),
        usable,
        private_only: false,
        photos: target === "facebook",
        fields: FIELDS[target],
      };
      if (!usable) entry.reason = "reconnect needed";
      if (usable && target === "youtube") Object.assign(entry, await youtubeLists(account.id));
      return entry;
    }),
  );
  const answer = { accounts: listed };
  if (listed.length === 0) answer.note = NO_ACCOUNT;
  return answer;
}

// The connected, usable account that a handle names.
async function chosenAccount(handle) {
  const accounts = await connectedAccounts();
  if (accounts.length === 0) throw new JobFailure("not_found", NO_ACCOUNT);
  const account = accounts.find((a) => accountHandle(a.id) === handle);
  if (!account) throw new JobFailure("not_found", NO_HANDLE);
  if (account.needsReconnect === true) throw new JobFailure("failed", RECONNECT);
  return account;
}

function checkPublishAt(value) {
  if (value === undefined) return;
  if (typeof value !== "string" || !ISO_WITH_OFFSET.test(value) || Number.isNaN(Date.parse(value))) {
    throw new JobFailure("invalid", PUBLISH_AT_TIME);
  }
}

function checkDetails(target, details) {
  if (details === undefined) return;
  const fields = FIELDS[target];
  for (const [key, value] of Object.entries(details ?? {})) {
    const field = fields.find((f) => f.key === key);
    if (!field || field.kind === "thumbnail" || typeof value !== "string") throw new JobFailure("invalid", DETAIL_KEYS);
    if (field.kind === "choice" && !field.choices.includes(value)) throw new JobFailure("invalid", DETAIL_CHOICE);
    if (field.key === "title" && [...value].length > field.max) {
      throw new JobFailure("invalid", target === "youtube" ? TITLE_MAX : FACEBOOK_TITLE_MAX);
    }
  }
}

// ---- filling in the studio's publish form ----

// How long the person has to press Publish on a form an assistant filled in; past it nothing is sent.
export const PUBLISH_WAIT_MS = 15 * 60 * 1000;
// How long the studio has to show the capture and take the form, and to say whether its form is free.
const STUDIO_WAIT_MS = 30000;
const BUSY_WAIT_MS = 2000;
const OFFER_EVERY_MS = 500;
const WATCH_EVERY_MS = 1000;
const THUMB_MAX = 2 * 1024 * 1024;
const THUMB_MIN_WIDTH = 640;
const MINUTE = 60 * 1000;

const pages = channel();
let asked = 0;

function askId() {
  return `publish-${Date.now()}-${++asked}`;
}

// Whether the open studio's publish form is taken (the person's own, another assistant's, or one being sent);
// a studio that is not open, or says nothing in time, has it free.
async function formBusy() {
  const open = await invoke("window_is_open", { kind: "studio" }).catch(() => false);
  if (open !== true) return false;
  const ask = askId();
  return new Promise((resolve) => {
    const listener = (event) => {
      if (event.data?.type === "publish-busy" && event.data.ask === ask) done(event.data.busy === true);
    };
    const timer = setTimeout(() => done(false), BUSY_WAIT_MS);
    const done = (busy) => {
      clearTimeout(timer);
      pages.removeEventListener("message", listener);
      resolve(busy);
    };
    pages.addEventListener("message", listener);
    pages.postMessage({ type: "publish-busy?", ask });
  });
}

// The studio shows the capture and its publish form filled in as `fill` says; this page offers the form until
// the studio takes it, then waits for the person: Publish pressed and the upload queued, Cancel, the form or the
// studio closed, or no press within PUBLISH_WAIT_MS.
function publishInStudio(jobId, fill, unavailable) {
  const ask = askId();
  return new Promise((resolve, reject) => {
    let started = false;
    let pressed = false;
    let settled = false;
    const timers = [];
    const end = (outcome) => {
      if (settled) return;
      settled = true;
      for (const t of timers) clearTimeout(t), clearInterval(t);
      pages.removeEventListener("message", listener);
      outcome();
    };
    const listener = (event) => {
      const m = event.data;
      if (m?.ask !== ask) return;
      if (m.type === "publish-started") {
        started = true;
      } else if (m.type === "publish-filled") {
        invoke("ai_job_progress", { id: jobId, text: "Waiting for the person to press Publish" }).catch(() => {});
      } else if (m.type === "publish-pressed") {
        pressed = true;
        invoke("ai_job_progress", { id: jobId, text: "Preparing the upload" }).catch(() => {});
      } else if (m.type === "publish-answer") {
        end(() => resolve(m));
      }
    };
    pages.addEventListener("message", listener);
    const offer = () => {
      if (!started) pages.postMessage({ type: "publish", ask, ...fill });
    };
    offer();
    timers.push(setInterval(offer, OFFER_EVERY_MS));
    timers.push(
      setTimeout(() => {
        if (!started) end(() => reject(new JobFailure("failed", unavailable)));
      }, STUDIO_WAIT_MS),
    );
    // No press in time: the studio closes the form, and nothing is sent.
    timers.push(
      setTimeout(() => {
        if (pressed) return;
        pages.postMessage({ type: "publish-withdraw", ask });
        end(() => resolve({ published: false }));
      }, PUBLISH_WAIT_MS),
    );
    timers.push(
      setInterval(async () => {
        if (!started || settled) return;
        const open = await invoke("window_is_open", { kind: "studio" }).catch(() => true);
        if (open === false) end(() => resolve({ published: false }));
      }, WATCH_EVERY_MS),
    );
  });
}

// What the studio answered, as the tool answers it; a publish the studio refused when Publish was pressed fails
// with the sentence that says the studio shows why.
function answerOf(args, answer, shape) {
  if (answer.refused) throw new JobFailure("failed", REFUSED);
  if (answer.busy) throw new JobFailure("busy", shape === "screenshot" ? SHEET_BUSY : FORM_BUSY);
  const out = { id: args.id, account: args.account, published: answer.published === true };
  if (!out.published) return out;
  const sent = answer.sent ?? {};
  out.handle = String(answer.handle);
  // The person may have chosen another of their accounts.
  if (typeof sent.accountId === "string") out.account = accountHandle(sent.accountId);
  if (shape === "screenshot") {
    out.caption = String(sent.caption ?? "");
  } else if (sent.target === "youtube") {
    out.details = {
      title: String(sent.title ?? ""),
      description: String(sent.description ?? ""),
      visibility: String(sent.visibility ?? ""),
      category: String(sent.category ?? ""),
      playlist: String(sent.playlist ?? ""),
    };
  } else {
    out.details = {
      title: String(sent.title ?? ""),
      description: String(sent.description ?? ""),
      when: sent.publishAt ? "later" : "now",
    };
  }
  if (sent.publishAt) out.publish_at = new Date(sent.publishAt).toISOString();
  return out;
}

// A Facebook time, 15 minutes to 29 days ahead.
function checkScheduleWindow(value) {
  if (value === undefined) return;
  const at = Date.parse(value);
  if (at < Date.now() + 15 * MINUTE) throw new JobFailure("invalid", SCHEDULE_SOON);
  if (at > Date.now() + 29 * 24 * 60 * MINUTE) throw new JobFailure("invalid", SCHEDULE_LATE);
}

// The id of the one category or playlist with that title; "" for none.
async function listedId(accountId, key, title) {
  if (title === "") return "";
  const language = navigator.language || "en-US";
  if (key === "category") {
    const categories = await withTimeout(
      invoke("publish_categories", { accountId, region: language.split("-")[1] ?? "", lang: language }),
    );
    if (!Array.isArray(categories)) throw new JobFailure("failed", NO_CATEGORIES);
    const found = categories.filter((c) => String(c.title) === title);
    if (found.length === 0) throw new JobFailure("invalid", NO_CATEGORY);
    if (found.length > 1) throw new JobFailure("invalid", TWO_CATEGORIES);
    return String(found[0].id);
  }
  const playlists = await withTimeout(invoke("publish_playlists", { accountId }));
  if (playlists?.kind === "needsPermission") throw new JobFailure("invalid", PLAYLISTS_NOT_ALLOWED);
  if (playlists?.kind !== "list") throw new JobFailure("failed", NO_PLAYLISTS);
  const found = playlists.items.filter((item) => String(item.title) === title);
  if (found.length === 0) throw new JobFailure("invalid", NO_PLAYLIST);
  if (found.length > 1) throw new JobFailure("invalid", TWO_PLAYLISTS);
  return String(found[0].id);
}

function pictureKind(bytes) {
  if (bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return "png";
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "jpg";
  return null;
}

async function pictureWidth(bytes, type) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type }));
  const width = bitmap.width;
  bitmap.close?.();
  return width;
}

// The picture the person named, checked as the publish form checks a chosen image, and used as it is.
async function thumbnailImage(given) {
  const path = given?.picked?.path;
  if (typeof path !== "string" || !path) throw new JobFailure("invalid", THUMB_UNREADABLE);
  let bytes;
  try {
    const response = await fetch("asset://localhost" + path.split("/").map(encodeURIComponent).join("/"));
    if (!response.ok) throw new Error(String(response.status));
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch {
    throw new JobFailure("invalid", THUMB_UNREADABLE);
  }
  const ext = pictureKind(bytes);
  if (!ext) throw new JobFailure("invalid", THUMB_KIND);
  if (bytes.length > THUMB_MAX) throw new JobFailure("invalid", THUMB_SIZE);
  const width = await pictureWidth(bytes, ext === "png" ? "image/png" : "image/jpeg").catch(() => 0);
  if (width === 0) throw new JobFailure("invalid", THUMB_UNREADABLE);
  if (width < THUMB_MIN_WIDTH) throw new JobFailure("invalid", THUMB_WIDTH);
  const name = path.split("/").pop();
  return { bytes, ext, label: `Image: ${name}` };
}

// A JPEG of `bitmap` of at most `limit` bytes: at its own size where a lower quality is enough, else smaller
// (a 4K frame of fine detail can be over the limit at any quality worth sending).
async function jpegUnder(bitmap, limit) {
  const canvas = document.createElement("canvas");
  let quality = 0.9;
  let scale = 1;
  for (;;) {
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", quality));
    if (!blob) throw new JobFailure("failed");
    if (blob.size <= limit || canvas.width <= 64) return new Uint8Array(await blob.arrayBuffer());
    if (quality > 0.6) quality -= 0.15;
    else scale *= 0.75;
  }
}

// The edited frame at `atMs`, as the studio's Save Current Frame draws it; a JPEG when the PNG is over YouTube's
// limit.
async function thumbnailFrame(name, atMs) {
  const { row, telemetry, media } = await openRecording(name);
  const doc = firstOpen(row.edits, media, telemetry?.clicks ?? []);
  const length = doc.media?.duration_ms ?? 0;
  if (length > 0 && atMs > length) throw new JobFailure("invalid", THUMBNAIL);
  let still;
  try {
    still = await stillPng(name, doc, atMs);
  } catch (error) {
    console.error(`the frame of ${name} for a thumbnail could not be drawn:`, error);
    throw new JobFailure("failed");
  }
  let bytes = still.bytes;
  let ext = "png";
  if (bytes.length > THUMB_MAX) {
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    bytes = await jpegUnder(bitmap, THUMB_MAX);
    ext = "jpg";
  }
  return { bytes, ext, label: `Frame at ${(atMs / 1000).toFixed(1)} s` };
}

async function publishRecording(job) {
  const args = job.args ?? {};
  const item = await findItem(args.id);
  if (kindOf(item.name) !== "recording") throw new JobFailure("not_found", "There is no recording with that id.");
  const account = await chosenAccount(args.account);
  const target = targetOf(account);
  const format = args.format ?? "mp4";
  if (format !== "mp4" && format !== "webm") throw new JobFailure("invalid", FORMAT);
  if (target === "facebook" && format !== "mp4") throw new JobFailure("invalid", FACEBOOK_MP4);
  const height = args.height ?? 0;
  if (!HEIGHTS.includes(height)) throw new JobFailure("invalid", SENTENCES.height);
  checkDetails(target, args.details);
  const thumbnails = ["thumbnail_at_ms", "thumbnail_image"].filter((key) => args[key] !== undefined);
  if (thumbnails.length > 1 || (thumbnails.length === 1 && target !== "youtube")) {
    throw new JobFailure("invalid", THUMBNAIL);
  }
  if (args.thumbnail_at_ms !== undefined && !(Number.isFinite(args.thumbnail_at_ms) && args.thumbnail_at_ms >= 0)) {
    throw new JobFailure("invalid", THUMBNAIL);
  }
  if (args.publish_at !== undefined) {
    checkPublishAt(args.publish_at);
    if (target === "youtube") throw new JobFailure("invalid", PUBLISH_AT);
    checkScheduleWindow(args.publish_at);
  }
  const details = { ...(args.details ?? {}) };
  const fill = { name: item.name, accountId: account.id, format, height, details: {} };
  for (const key of ["title", "description", "visibility"]) if (details[key] !== undefined) fill.details[key] = details[key];
  if (target === "youtube") {
    if (details.category !== undefined) fill.details.categoryId = await listedId(account.id, "category", details.category);
    if (details.playlist !== undefined) fill.details.playlistId = await listedId(account.id, "playlist", details.playlist);
  }
  if (args.thumbnail_image !== undefined) fill.thumbnail = await thumbnailImage(args.thumbnail_image);
  if (args.thumbnail_at_ms !== undefined) fill.thumbnail = await thumbnailFrame(item.name, args.thumbnail_at_ms);
  if (args.publish_at !== undefined) fill.publishAt = new Date(args.publish_at).toISOString();
  return openAndWait(job, args, fill, "recording");
}

async function publishScreenshot(job) {
  const args = job.args ?? {};
  const item = await findItem(args.id);
  if (kindOf(item.name) !== "screenshot") {
    throw new JobFailure("not_found", "There is no screenshot with that id. capture_screenshot answers one.");
  }
  const account = await chosenAccount(args.account);
  if (targetOf(account) !== "facebook") throw new JobFailure("invalid", NO_PHOTOS);
  if (args.caption !== undefined && (typeof args.caption !== "string" || [...args.caption].length > 2000)) {
    throw new JobFailure("invalid", CAPTION);
  }
  checkPublishAt(args.publish_at);
  checkScheduleWindow(args.publish_at);
  const fill = { name: item.name, accountId: account.id, details: { caption: args.caption ?? "" } };
  if (args.publish_at !== undefined) fill.publishAt = new Date(args.publish_at).toISOString();
  return openAndWait(job, args, fill, "screenshot");
}

// A refusal opens nothing: the form is checked free before the studio is asked to show the capture.
async function openAndWait(job, args, fill, shape) {
  const unavailable = shape === "screenshot" ? EDITOR_UNAVAILABLE : STUDIO_UNAVAILABLE;
  if (!pages) throw new JobFailure("failed", unavailable);
  if (await formBusy()) throw new JobFailure("busy", shape === "screenshot" ? SHEET_BUSY : FORM_BUSY);
  try {
    await openCapture(fill.name);
  } catch (error) {
    console.warn(`the studio did not open ${fill.name}:`, error);
    throw new JobFailure("failed", unavailable);
  }
  const answer = await publishInStudio(job.id, fill, unavailable);
  return answerOf(args, answer, shape);
}

// ---- the state of a publish ----

const PLATFORM_ID = /^[0-9]{1,32}$/;

function links(job, visibility) {
  const id = String(job.videoId ?? "");
  if (!id) return {};
  if (job.target === "youtube") {
    const clean = id.replace(/[^A-Za-z0-9_-]/g, "");
    const out = { studio_link: `https://studio.youtube.com/video/${clean}/edit` };
    if (visibility === "public" || visibility === "unlisted") out.watch_link = `https://youtu.be/${clean}`;
    return out;
  }
  if (!PLATFORM_ID.test(id)) return {};
  const link =
    job.media === "photo" ? `https://www.facebook.com/photo/?fbid=${id}` : `https://www.facebook.com/watch/?v=${id}`;
  return { studio_link: link, watch_link: link };
}

function statusOf(handle, job) {
  const out = {
    handle,
    target: job.target,
    account: accountHandle(String(job.accountId)),
    state: job.state,
    line: stateLine(job),
  };
  if (job.state === "uploading" || job.state === "queued" || job.state === "waiting_network") {
    out.bytes_sent = Number(job.bytesDone) || 0;
    out.bytes_total = Number(job.bytesTotal) || 0;
  }
  if (job.state === "processing" && Number.isInteger(job.processingPercent)) out.percent = job.processingPercent;
  if (job.requestedPrivacy) out.visibility_asked = job.requestedPrivacy;
  if (job.privacyStatus) out.visibility = job.privacyStatus;
  if (job.publishAt) out.publish_at = new Date(job.publishAt).toISOString();
  if (job.state === "done") {
    if (job.note === "deleted") out.removed = true;
    else Object.assign(out, links(job, job.privacyStatus ?? job.requestedPrivacy));
  }
  return out;
}

async function publishStatus(args) {
  const handle = args.handle;
  let jobs;
  try {
    jobs = await invoke("publish_jobs");
  } catch {
    throw new JobFailure("failed");
  }
  const job = (Array.isArray(jobs) ? jobs : []).find((j) => j.id === handle);
  if (job) return statusOf(handle, job);
  // A publish the person cleared from the uploads list is found in what its capture was published as.
  if (typeof args.id === "string") {
    const item = await findItem(args.id).catch(() => null);
    if (item) {
      const source = kindOf(item.name) === "recording" ? item.name : `shot:${item.name}`;
      const entries = await invoke("publish_history", { source }).catch(() => []);
      const entry = (Array.isArray(entries) ? entries : []).find((e) => e.jobId === handle);
      if (entry) return statusOf(handle, { ...entry, state: "done", requestedPrivacy: entry.privacyStatus });
    }
  }
  throw new JobFailure("not_found", NO_PUBLISH);
}

export const PUBLISH_TOOLS = new Set([
  "list_publish_accounts", "publish_recording", "publish_screenshot", "publish_status",
]);

export async function publishTool(job) {
  const args = job.args ?? {};
  switch (job.tool) {
    case "list_publish_accounts":
      return listPublishAccounts();
    case "publish_recording":
      return publishRecording(job);
    case "publish_screenshot":
      return publishScreenshot(job);
    case "publish_status":
      return publishStatus(args);
    default:
      throw new JobFailure("failed");
  }
}
