// The assistant worker's publishing tools: the connected accounts as the studio's Publish form offers them, the
// checks of a publish an assistant asks for, and the state of a publish as the studio's uploads show it. An
// account is named to assistants by a handle of the application's own, never by the platform's id.
import { invoke } from "./shell.js";
import { TARGETS, stateLine } from "./publish-text.js";
import { EDITOR_UNAVAILABLE, JobFailure, STUDIO_UNAVAILABLE, findItem, kindOf } from "./agent-library.js";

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

// The studio here has no publish sheet an assistant can fill in: a publish that passes every check is left to
// the person, who publishes from the studio's own Publish form. Nothing is sent.
async function publishRecording(args) {
  const item = await findItem(args.id);
  if (kindOf(item.name) !== "recording") throw new JobFailure("not_found", "There is no recording with that id.");
  const account = await chosenAccount(args.account);
  const target = targetOf(account);
  const format = args.format ?? "mp4";
  if (format !== "mp4" && format !== "webm") throw new JobFailure("invalid", FORMAT);
  if (target === "facebook" && format !== "mp4") throw new JobFailure("invalid", FACEBOOK_MP4);
  checkDetails(target, args.details);
  const thumbnails = ["thumbnail_at_ms", "thumbnail_image"].filter((key) => args[key] !== undefined);
  if (thumbnails.length > 1 || (thumbnails.length === 1 && target !== "youtube")) {
    throw new JobFailure("invalid", THUMBNAIL);
  }
  if (args.publish_at !== undefined) {
    checkPublishAt(args.publish_at);
    if (target === "youtube") throw new JobFailure("invalid", PUBLISH_AT);
  }
  throw new JobFailure("failed", STUDIO_UNAVAILABLE);
}

async function publishScreenshot(args) {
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
  throw new JobFailure("failed", EDITOR_UNAVAILABLE);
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
      return publishRecording(args);
    case "publish_screenshot":
      return publishScreenshot(args);
    case "publish_status":
      return publishStatus(args);
    default:
      throw new JobFailure("failed");
  }
}
