import {
  closeWindow,
  errorText,
  failureText,
  invoke,
  invokeRaw,
  isVideo,
  libraryCaptures,
  listen,
  mediaUrl,
  openWindow,
  query,
  shell,
} from "./shell.js";
import { TARGETS, percentOf, stateLine } from "./publish-text.js";
import { holdOpen, releaseOpen } from "./studio-hold.js";
import { pictureEdited } from "./studio-doc.js";
import { exportForPublishing } from "./studio-edit.js";
import { channel } from "./edit-store.js";

// Publishing from the studio: the form that sends the selected capture to a connected YouTube channel or
// Facebook Page, the uploads the engine runs in the background (progress, cancel, retry) and what the
// selected capture has been published as. The studio tells this module what is selected through
// "studio:select" and "studio:deselect" on window. An assistant's publish_recording and publish_screenshot fill
// the form in over the pages' channel; the person presses Publish (or the studio does, as far as Settings →
// Publishing lets it), and the worker hears what was sent.

const ACCOUNTS_KEY = "kestrovia_publish_accounts";
const SECTION_KEY = "kestrovia_settings_section";
// Settings → Publishing: whether assistants may publish without asking, and up to which visibility.
const AUTO_KEY = "kestrovia_ai_publish_without_asking";
const HIGHEST_KEY = "kestrovia_ai_publish_highest";
const VISIBILITY_RANK = { private: 0, unlisted: 1, public: 2 };
const ASSISTED_LINE = "An assistant filled these in. Check them, change anything you like, then press Publish.";
// Pieces of a staged video: small enough that one call never carries a very large body.
const PIECE = 4 * 1024 * 1024;

const section = document.getElementById("studio-publish");
section.classList.add("card", "publish");
section.setAttribute("aria-labelledby", "publish-heading");
section.innerHTML = `
  <div class="row">
    <h2 id="publish-heading" class="grow">Publish</h2>
    <button type="button" id="publish-open" class="primary" hidden>Publish…</button>
  </div>
  <div class="row" id="publish-no-account" hidden>
    <span class="grow muted">No YouTube channel or Facebook Page is connected.</span>
    <button type="button" id="publish-connect">Connect an Account…</button>
  </div>
  <form id="publish-form" class="publish-form" hidden>
    <p class="note" id="publish-assistant" role="status" hidden></p>
    <label>Publish to <select id="publish-destination"></select></label>
    <label data-for="title">Title <input id="publish-title" maxlength="100" /></label>
    <label data-for="description">Description <textarea id="publish-description" rows="3"></textarea></label>
    <label data-for="caption">Caption <textarea id="publish-caption" rows="3" maxlength="2000"></textarea></label>
    <label data-for="privacy">Visibility
      <select id="publish-privacy">
        <option value="private">Private</option>
        <option value="unlisted">Unlisted</option>
        <option value="public">Public</option>
      </select>
    </label>
    <label data-for="playlist">Playlist <select id="publish-playlist"></select></label>
    <label data-for="category">Category <select id="publish-category"></select></label>
    <label data-for="thumbnail">Thumbnail <select id="publish-thumbnail"></select></label>
    <label data-for="format">Format
      <select id="publish-format">
        <option value="mp4">MP4</option>
        <option value="webm">WebM</option>
      </select>
    </label>
    <label data-for="height">Size
      <select id="publish-height">
        <option value="0">The recording's own</option>
        <option value="480">480p</option>
        <option value="720">720p</option>
        <option value="1080">1080p</option>
        <option value="1440">1440p</option>
        <option value="2160">2160p</option>
      </select>
    </label>
    <label data-for="schedule">Post at <input id="publish-schedule" type="datetime-local" /></label>
    <p class="muted note" id="publish-hint"></p>
    <div class="row">
      <span class="grow"></span>
      <button type="button" id="publish-close">Cancel</button>
      <button type="submit" id="publish-send" class="primary">Publish</button>
    </div>
  </form>
  <div class="row" id="publish-guard" hidden>
    <span class="grow" id="publish-guard-text"></span>
    <button type="button" id="publish-keep">Keep Open</button>
    <button type="button" id="publish-stop" class="danger">Stop and Close</button>
  </div>
  <p id="publish-status" class="status" role="status"></p>
  <h2 id="publish-jobs-heading">Uploads</h2>
  <ul id="publish-jobs" class="list publish-jobs" aria-labelledby="publish-jobs-heading"></ul>
  <p id="publish-jobs-empty" class="muted">Nothing is being published.</p>
  <h2 id="publish-history-heading" hidden>Published</h2>
  <ul id="publish-history" class="list" aria-labelledby="publish-history-heading"></ul>`;

const $ = (id) => document.getElementById(id);
const form = $("publish-form");
const destination = $("publish-destination");
const statusLine = $("publish-status");

let selected = null; // {name, video}
let accounts = null; // until the store answers
let jobs = [];
let preparing = null; // {title, stopped}
let sayingAbout = null; // the job the status line speaks of while it is on its way
let assisted = null; // {ask, thumbnail, pressed}: the form an assistant filled in, until it is answered
let listsReady = Promise.resolve(); // the YouTube lists and thumbnails of the form's account


function say(text, error = false, job = null) {
  sayingAbout = job;
  statusLine.textContent = text;
  statusLine.classList.toggle("error", error);
  statusLine.classList.toggle("muted", !error);
}

// ---- what each platform takes ----


function extensionOf(name) {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return ext === "jpeg" ? "jpg" : ext;
}

// YouTube takes MP4 and WebM videos; a Page takes MP4 videos and PNG or JPEG pictures.
function accepts(target, name) {
  const ext = extensionOf(name);
  if (target === "youtube") return ext === "mp4" || ext === "webm";
  return ext === "mp4" || ext === "png" || ext === "jpg";
}

// The recording a job comes from, as the history knows it: a picture's name carries "shot:".
function recordingId(name, video) {
  if (name.length > 155 || !/^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(name)) return null;
  return video ? name : `shot:${name}`;
}

// ---- links to published items ----

const PLATFORM_ID = /^[0-9]{1,32}$/;

function itemLink(target, media, id, accountId, publishAt) {
  if (target === "youtube") return `https://studio.youtube.com/video/${String(id).replace(/[^A-Za-z0-9_-]/g, "")}/edit`;
  if (target !== "facebook") return null;
  const page = String(accountId ?? "").startsWith("facebook:") ? accountId.slice(9) : "";
  if (publishAt && Date.parse(publishAt) > Date.now() && PLATFORM_ID.test(page)) {
    return `https://business.facebook.com/latest/posts/scheduled_posts?asset_id=${page}`;
  }
  if (!PLATFORM_ID.test(String(id))) return null;
  return media === "photo" ? `https://www.facebook.com/photo/?fbid=${id}` : `https://www.facebook.com/watch/?v=${id}`;
}

function linkLabel(target, publishAt) {
  if (target === "youtube") return "Open in YouTube Studio";
  return publishAt && Date.parse(publishAt) > Date.now() ? "Show Scheduled Posts" : "Open on Facebook";
}

function openLink(url) {
  shell("opener.open_url", { url }).catch((error) => say(failureText("The link could not be opened", error), true));
}

function linkButton(text, url) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "link";
  button.textContent = text;
  button.addEventListener("click", () => openLink(url));
  return button;
}

// ---- the destinations: the accounts the Settings page connected ----

async function loadAccounts() {
  try {
    const values = await invoke("store_get", { keys: [ACCOUNTS_KEY] });
    const list = values?.[ACCOUNTS_KEY];
    accounts = (Array.isArray(list) ? list : []).filter((a) => a && typeof a.id === "string" && a.id.includes(":"));
  } catch (error) {
    accounts = [];
    say(failureText("The connected accounts could not be read", error), true);
  }
  renderDestinations();
}

function accountTarget(account) {
  return account.id.slice(0, account.id.indexOf(":"));
}

function accountName(accountId) {
  const account = accounts?.find((a) => a.id === accountId);
  return account?.name ?? accountId.slice(accountId.indexOf(":") + 1);
}

function renderDestinations() {
  if (!accounts) return;
  const usable = selected ? accounts.filter((a) => TARGETS[accountTarget(a)] && accepts(accountTarget(a), selected.name)) : [];
  const before = destination.value;
  destination.replaceChildren(
    ...usable.map((account) => {
      const target = accountTarget(account);
      const option = document.createElement("option");
      option.value = account.id;
      const reconnect = account.needsReconnect === true ? " — sign in again" : "";
      option.textContent = `${account.name ?? account.id} (${target === "youtube" ? "YouTube" : "Facebook Page"})${reconnect}`;
      return option;
    }),
  );
  if (usable.some((a) => a.id === before)) destination.value = before;
  $("publish-open").hidden = !selected || usable.length === 0 || !form.hidden;
  $("publish-no-account").hidden = !selected || accounts.length > 0;
  if (selected && accounts.length > 0 && usable.length === 0) {
    $("publish-hint").textContent = "";
    say(`No connected account takes ${selected.video ? "this video" : "this picture"}: YouTube takes MP4 and WebM, a Facebook Page MP4, PNG and JPEG.`);
  }
  if (!form.hidden) {
    if (usable.length === 0) form.hidden = true;
    else fitForm();
  }
}

// ---- the form ----

function show(field, visible) {
  form.querySelector(`[data-for="${field}"]`).hidden = !visible;
}

function option(value, text) {
  return Object.assign(document.createElement("option"), { value, textContent: text });
}

async function fillYouTubeLists(accountId) {
  const playlist = $("publish-playlist");
  const category = $("publish-category");
  playlist.replaceChildren(option("", "Loading…"));
  category.replaceChildren(option("", "Loading…"));
  const language = navigator.language || "en-US";
  const region = language.split("-")[1] ?? "";
  const [playlists, categories] = await Promise.all([
    invoke("publish_playlists", { accountId }).catch(() => ({ kind: "offline" })),
    invoke("publish_categories", { accountId, region, lang: language }).catch(() => []),
  ]);
  if (destination.value !== accountId) return;
  playlist.replaceChildren(option("", "None"));
  if (playlists?.kind === "list") {
    playlist.append(...playlists.items.map((item) => option(item.id, item.title)));
  } else if (playlists?.kind === "needsPermission") {
    playlist.append(Object.assign(option("", "Sign in again in Settings to choose a playlist"), { disabled: true }));
  } else {
    playlist.append(Object.assign(option("", "Playlists could not be loaded"), { disabled: true }));
  }
  category.replaceChildren(option("", "None"), ...(Array.isArray(categories) ? categories : []).map((c) => option(c.id, c.title)));
}

async function fillThumbnails() {
  const thumbnail = $("publish-thumbnail");
  thumbnail.replaceChildren(option("", "Chosen by YouTube"));
  try {
    const pictures = (await libraryCaptures(50)).filter((entry) => /\.(png|jpe?g)$/i.test(entry.name));
    thumbnail.append(...pictures.map((entry) => option(entry.name, entry.name)));
  } catch {
    // Without the library's pictures YouTube picks a frame itself.
  }
}

// Shows the fields the chosen destination takes for the selected capture.
function fitForm() {
  const accountId = destination.value;
  const target = accountId.slice(0, accountId.indexOf(":"));
  const youtube = target === "youtube";
  const video = selected?.video ?? true;
  show("title", video);
  show("description", video);
  show("caption", !video);
  show("privacy", youtube);
  show("playlist", youtube);
  show("category", youtube);
  show("thumbnail", youtube);
  show("schedule", !youtube);
  show("format", youtube && video);
  show("height", video);
  $("publish-hint").textContent = youtube
    ? ""
    : "Facebook posts are public. Leave the time empty to post now, or choose one 10 minutes to 30 days ahead.";
  if (youtube && form.dataset.lists !== accountId) {
    form.dataset.lists = accountId;
    listsReady = Promise.all([fillYouTubeLists(accountId), fillThumbnails()]);
  }
}

function openForm() {
  if (!selected) return;
  const stem = selected.name.replace(/\.[^.]+$/, "");
  $("publish-title").value = stem.slice(0, 100);
  $("publish-description").value = "";
  $("publish-caption").value = "";
  $("publish-schedule").value = "";
  $("publish-format").value = "mp4";
  $("publish-height").value = "0";
  $("publish-assistant").hidden = true;
  delete form.dataset.lists;
  form.hidden = false;
  $("publish-open").hidden = true;
  say("");
  fitForm();
  // The form opens below the viewer, in the stage that scrolls: it is brought into view down to its Publish
  // button when the stage can hold it, else from its top, so what was opened is what the person sees.
  const stage = section.closest(".stage");
  const fits = !stage || form.getBoundingClientRect().height <= stage.clientHeight;
  form.scrollIntoView({ block: fits ? "end" : "start" });
  $("publish-title").focus({ preventScroll: true });
}

function closeForm() {
  form.hidden = true;
  if (!assisted?.pressed) answerAssistant({ published: false });
  renderDestinations();
}

// ---- sending: stage the capture, then start the job ----

function jobId() {
  const random = Math.random().toString(36).slice(2, 10);
  return `pub-${Date.now()}-${random}`;
}

function stage(id, ext, mode, bytes) {
  return invokeRaw("publish_stage", bytes, { "x-id": id, "x-ext": ext, "x-mode": mode });
}

// One piece of a capture, read through the media scheme's byte ranges.
async function readRange(name, at, length) {
  const response = await fetch(mediaUrl(name), { headers: { Range: `bytes=${at}-${at + length - 1}` } });
  if (response.status !== 206) throw new Error(`${name} could not be read (${response.status})`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (bytes.length !== length) throw new Error(`${name} changed while it was being prepared`);
  return bytes;
}

// The capture goes in a create, any appends and a commit, each with a piece of it. A picture (at most
// 30,000,000 bytes) is read whole and goes in two halves, since it takes no appends. A video goes in pieces of
// at most PIECE bytes, each read from the file just before it is sent, so a long recording is never held whole
// in the page.
async function stageCapture(id, ext, name, photo) {
  const pieces = [];
  if (photo) {
    const bytes = new Uint8Array(await invoke("media_read", { name }));
    const half = Math.ceil(bytes.length / 2);
    pieces.push(() => bytes.subarray(0, half), () => bytes.subarray(half));
  } else {
    const size = await invoke("media_stat", { name });
    if (typeof size !== "number") throw new Error(`${name} is no longer in the library`);
    const piece = Math.max(1, Math.min(PIECE, Math.ceil(size / 2)));
    const count = Math.max(2, Math.ceil(size / piece));
    for (let i = 0; i < count; i++) {
      const at = i * piece;
      const length = Math.max(0, Math.min(piece, size - at));
      pieces.push(() => (length > 0 ? readRange(name, at, length) : new Uint8Array(0)));
    }
  }
  for (let i = 0; i < pieces.length; i++) {
    if (preparing?.stopped) throw new Error("stopped");
    const mode = i === 0 ? "create" : i === pieces.length - 1 ? "commit" : "append";
    await stage(id, ext, mode, await pieces[i]());
  }
}

// The edit of a recording, exported as the studio's Export MP4 does (a copy stays in the export folder), then
// handed to the upload whole.
const EXPORT_STOPPED = {
  busy: "another export is running; publish again once it has finished",
  cancelled: "its export was cancelled",
  folder: "the export folder is missing",
  panel: "its export was not saved",
  failed: "its edit could not be exported",
};

async function stageEdit(id, job, name, format, height) {
  const running = {};
  preparing.stopExport = () => running.cancel?.();
  const result = await exportForPublishing(
    name,
    (done) => say(`Exporting “${job.title}” for publishing… ${Math.round(done * 100)} %`),
    running,
    { format, height },
  );
  if (preparing.stopped) throw new Error("stopped");
  if (!result.saved) throw new Error(EXPORT_STOPPED[result.stopped] ?? EXPORT_STOPPED.failed);
  job.ext = format;
  await invoke("publish_stage_export", { id, ext: job.ext, path: result.saved.path });
}

function buildJob(id, name, video) {
  const accountId = destination.value;
  const target = accountId.slice(0, accountId.indexOf(":"));
  const ext = extensionOf(name);
  const title = $("publish-title").value.trim();
  const description = $("publish-description").value;
  const job = {
    id,
    target,
    accountId,
    ext,
    accountName: accountName(accountId),
    source: recordingId(name, video),
  };
  if (target === "youtube") {
    const privacy = $("publish-privacy").value;
    const snippet = { title, description };
    const category = $("publish-category").value;
    if (category) snippet.categoryId = category;
    job.title = title;
    job.requestedPrivacy = privacy;
    job.request = JSON.stringify({ snippet, status: { privacyStatus: privacy } });
    job.playlistId = $("publish-playlist").value || null;
    return job;
  }
  const request = video ? { title, description } : { caption: $("publish-caption").value };
  const when = $("publish-schedule").value;
  if (when) request.publishAt = new Date(when).toISOString();
  job.title = video ? title : $("publish-caption").value.trim().slice(0, 200) || name;
  job.requestedPrivacy = "public";
  job.request = JSON.stringify(request);
  return job;
}

async function publish(event) {
  event.preventDefault();
  if (!selected || preparing) return;
  const { name, video } = selected;
  if (!destination.value) return;
  if (video && !$("publish-title").value.trim()) {
    say("Give the video a title.", true);
    $("publish-title").focus();
    return;
  }
  const id = jobId();
  const job = buildJob(id, name, video);
  const thumbnail = job.target === "youtube" ? $("publish-thumbnail").value : "";
  const format = video && job.target === "youtube" ? $("publish-format").value : "mp4";
  const height = video ? Number($("publish-height").value) || 0 : 0;
  // The form an assistant filled in is answered once the upload is queued, whoever pressed Publish.
  const helper = assisted;
  const sent = helper ? sentDetails(job, video) : null;
  if (helper) {
    helper.pressed = true;
    pages?.postMessage({ type: "publish-pressed", ask: helper.ask });
  }
  preparing = { title: job.title, stopped: false };
  $("publish-send").disabled = true;
  say(`Preparing “${job.title}”…`);
  // While the export is prepared the studio stays open: closing it would lose what is half staged.
  await holdOpen();
  try {
    if (video && (pictureEdited(name) || format !== extensionOf(name) || height !== 0)) {
      // What the stage shows is what goes out: the edit, exported first, in the format and size chosen.
      await stageEdit(id, job, name, format, height);
    } else {
      await stageCapture(id, job.ext, name, !video);
    }
    if (thumbnail === ASSISTED_THUMBNAIL && helper?.thumbnail) {
      await invokeRaw("publish_stage_thumbnail", helper.thumbnail.bytes, { "x-id": id, "x-ext": helper.thumbnail.ext });
      job.thumbExt = helper.thumbnail.ext;
    } else if (thumbnail && thumbnail !== ASSISTED_THUMBNAIL) {
      const picture = await invoke("media_read", { name: thumbnail });
      const thumbExt = extensionOf(thumbnail);
      await invokeRaw("publish_stage_thumbnail", picture, { "x-id": id, "x-ext": thumbExt });
      job.thumbExt = thumbExt;
    }
    if (preparing.stopped) throw new Error("stopped");
    await invoke("publish_start", { job });
    form.hidden = true;
    say(`“${job.title}” is on its way to ${TARGETS[job.target]}.`, false, id);
    if (helper) answerAssistant({ published: true, handle: id, sent }, helper);
  } catch (error) {
    if (!preparing.stopped) say(failureText(`“${job.title}” could not be published`, error), true);
    invoke("publish_discard", { id }).catch(() => {});
    if (helper) answerAssistant(preparing.stopped ? { published: false } : { refused: true }, helper);
  } finally {
    const stopped = preparing.stopped;
    preparing = null;
    $("publish-send").disabled = false;
    $("publish-guard").hidden = true;
    await releaseOpen();
    if (stopped) closeWindow();
    renderDestinations();
  }
}

// The window's close button while an export is prepared: the person chooses between waiting and stopping.
listen("publish://close-requested", () => {
  if (!preparing) return;
  $("publish-guard-text").textContent = `“${preparing.title}” is still being prepared for publishing.`;
  $("publish-guard").hidden = false;
  // The question lies under the form, which may run past the stage's edge.
  $("publish-guard").scrollIntoView({ block: "nearest" });
});
$("publish-keep").addEventListener("click", () => ($("publish-guard").hidden = true));
$("publish-stop").addEventListener("click", () => {
  if (preparing) {
    preparing.stopped = true;
    preparing.stopExport?.();
  }
  else closeWindow();
});

// ---- the uploads ----

async function act(command, job, what) {
  try {
    await invoke(command, { id: job.id });
    if (command === "publish_retry") say(`“${job.title}” is being sent again.`, false, job.id);
  } catch (error) {
    say(failureText(`“${job.title}” could not be ${what}`, error), true);
  }
  refreshJobs();
}

function button(text, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  if (className) b.className = className;
  b.addEventListener("click", onClick);
  return b;
}

function renderJobs() {
  const items = jobs.map((job) => {
    const item = document.createElement("li");
    item.className = `publish-job ${job.state}`;
    item.dataset.id = job.id;
    const text = document.createElement("div");
    text.className = "grow";
    const title = document.createElement("div");
    title.className = "publish-job-title";
    title.textContent = `“${job.title}” · ${TARGETS[job.target] ?? job.target} · ${accountName(job.accountId)}`;
    const state = document.createElement("div");
    state.className = job.state === "failed" ? "publish-job-state error" : "publish-job-state muted";
    state.textContent = stateLine(job);
    text.append(title, state);
    if (job.state === "uploading" || job.state === "queued" || job.state === "waiting_network") {
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = percentOf(job.bytesDone, job.bytesTotal);
      text.append(bar);
    } else if (job.state === "processing" && job.processingPercent != null) {
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = job.processingPercent;
      text.append(bar);
    }
    const actions = document.createElement("div");
    actions.className = "publish-job-actions";
    if (job.state === "queued" || job.state === "uploading" || job.state === "waiting_network") {
      actions.append(button("Cancel", "danger", () => act("publish_cancel", job, "cancelled")));
    }
    if (job.state === "failed" && !job.videoId) {
      actions.append(button("Retry", "primary", () => act("publish_retry", job, "sent again")));
    }
    if (job.state === "done" && job.videoId && job.note !== "deleted") {
      const url = itemLink(job.target, job.media, job.videoId, job.accountId, job.publishAt);
      if (url) actions.append(linkButton(linkLabel(job.target, job.publishAt), url));
    }
    if (job.state === "done" || job.state === "failed" || job.state === "cancelled") {
      actions.append(button("Remove", "link", () => act("publish_discard", job, "removed")));
    }
    item.append(text, actions);
    return item;
  });
  $("publish-jobs").replaceChildren(...items);
  $("publish-jobs-empty").hidden = items.length > 0;
}

function showJobs(list) {
  jobs = Array.isArray(list) ? list : [];
  renderJobs();
  // Once the job it spoke of has an outcome, the list says it: the line would only repeat an older news.
  if (sayingAbout) {
    const job = jobs.find((j) => j.id === sayingAbout);
    if (!job || ["processing", "done", "failed", "cancelled"].includes(job.state)) say("");
  }
}

function refreshJobs() {
  return invoke("publish_jobs").then(showJobs, (error) => say(failureText("The uploads could not be read", error), true));
}

// ---- what the selected capture was published as ----

async function refreshHistory() {
  const list = $("publish-history");
  const source = selected ? recordingId(selected.name, selected.video) : null;
  if (!source) {
    list.replaceChildren();
    $("publish-history-heading").hidden = true;
    return;
  }
  let entries = [];
  try {
    entries = await invoke("publish_history", { source });
  } catch (error) {
    say(failureText("What this capture was published as could not be read", error), true);
  }
  if (!selected || recordingId(selected.name, selected.video) !== source) return;
  list.replaceChildren(
    ...entries.map((entry) => {
      const item = document.createElement("li");
      const text = document.createElement("span");
      text.className = "grow";
      const when = new Date(entry.publishedAt).toLocaleString();
      const privacy = entry.privacyStatus ? ` · ${entry.privacyStatus}` : "";
      text.textContent = `“${entry.title}” · ${TARGETS[entry.target] ?? entry.target} · ${entry.accountName}${privacy} · ${when}`;
      item.append(text);
      const url = itemLink(entry.target, entry.media, entry.videoId, entry.accountId, entry.publishAt);
      if (url) item.append(linkButton(linkLabel(entry.target, entry.publishAt), url));
      return item;
    }),
  );
  $("publish-history-heading").hidden = entries.length === 0;
}

// ---- the form an assistant fills in ----

const ASSISTED_THUMBNAIL = "assistant:";
const pages = channel();
const takenAsks = new Set();

// What the person sent, as the assistant hears it: names, not the platform's ids.
function sentDetails(job, video) {
  const selectedText = (select) => (select.value ? select.selectedOptions[0]?.textContent ?? "" : "");
  const request = JSON.parse(job.request);
  if (job.target === "youtube") {
    return {
      accountId: job.accountId,
      target: "youtube",
      title: request.snippet.title,
      description: request.snippet.description,
      visibility: job.requestedPrivacy,
      category: selectedText($("publish-category")),
      playlist: selectedText($("publish-playlist")),
    };
  }
  const sent = video
    ? { target: "facebook", title: request.title, description: request.description }
    : { target: "facebook", caption: request.caption };
  sent.accountId = job.accountId;
  if (request.publishAt) sent.publishAt = request.publishAt;
  return sent;
}

// Answers the assistant whose form this is, once; the form is the person's own again.
function answerAssistant(answer, helper = assisted) {
  if (!helper || helper.answered) return;
  helper.answered = true;
  if (assisted === helper) assisted = null;
  $("publish-assistant").hidden = true;
  pages?.postMessage({ type: "publish-answer", ask: helper.ask, ...answer });
}

// The value of a datetime-local field for a time.
function localInput(iso) {
  const at = new Date(iso);
  return new Date(at.getTime() - at.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
}

async function publishesWithoutAsking(visibility) {
  const values = await invoke("store_get", { keys: [AUTO_KEY, HIGHEST_KEY] }).catch(() => ({}));
  if (values?.[AUTO_KEY] !== true) return false;
  const highest = VISIBILITY_RANK[values[HIGHEST_KEY]] ?? VISIBILITY_RANK.private;
  return (VISIBILITY_RANK[visibility] ?? VISIBILITY_RANK.public) <= highest;
}

async function fillForAssistant(m) {
  const helper = { ask: m.ask, thumbnail: m.thumbnail ?? null, pressed: false, answered: false };
  assisted = helper;
  openForm();
  destination.value = m.accountId;
  fitForm();
  const youtube = m.accountId.startsWith("youtube:");
  const d = m.details ?? {};
  if (typeof d.title === "string") $("publish-title").value = d.title;
  if (typeof d.description === "string") $("publish-description").value = d.description;
  if (typeof d.caption === "string") $("publish-caption").value = d.caption;
  if (youtube && typeof d.visibility === "string") $("publish-privacy").value = d.visibility;
  if (youtube) $("publish-format").value = m.format === "webm" ? "webm" : "mp4";
  $("publish-height").value = String(Number(m.height) || 0);
  $("publish-schedule").value = m.publishAt ? localInput(m.publishAt) : "";
  const line = $("publish-assistant");
  line.textContent = ASSISTED_LINE;
  line.hidden = false;
  if (youtube) {
    await listsReady;
    if (assisted !== helper || destination.value !== m.accountId) return;
    if (typeof d.categoryId === "string") $("publish-category").value = d.categoryId;
    if (typeof d.playlistId === "string") $("publish-playlist").value = d.playlistId;
    if (helper.thumbnail) {
      const thumbnail = $("publish-thumbnail");
      thumbnail.append(option(ASSISTED_THUMBNAIL, helper.thumbnail.label));
      thumbnail.value = ASSISTED_THUMBNAIL;
    }
  }
  // A Page's posts are public; a scheduled publish counts as public too.
  const visibility = youtube && !m.publishAt ? $("publish-privacy").value : "public";
  const itself = await publishesWithoutAsking(visibility);
  if (assisted !== helper || form.hidden) return;
  if (itself) form.requestSubmit($("publish-send"));
  // Pressed here or not, the form now waits for the person whenever it shows a problem or asks them.
  if (!helper.pressed) pages?.postMessage({ type: "publish-filled", ask: helper.ask });
}

if (pages) {
  pages.addEventListener("message", (event) => {
    const m = event.data;
    if (m?.type === "publish-busy?") {
      pages.postMessage({ type: "publish-busy", ask: m.ask, busy: Boolean(preparing || assisted || !form.hidden) });
      return;
    }
    if (m?.type === "publish-withdraw") {
      if (assisted?.ask === m.ask && !assisted.pressed) {
        assisted.answered = true;
        assisted = null;
        closeForm();
      }
      return;
    }
    if (m?.type !== "publish" || typeof m.ask !== "string" || takenAsks.has(m.ask)) return;
    // Offered again until the studio shows the capture with the account among the form's destinations.
    if (!selected || selected.name !== m.name || !accounts) return;
    if (preparing || assisted || !form.hidden) {
      takenAsks.add(m.ask);
      pages.postMessage({ type: "publish-answer", ask: m.ask, busy: true });
      return;
    }
    renderDestinations();
    if (![...destination.options].some((o) => o.value === m.accountId)) return;
    takenAsks.add(m.ask);
    pages.postMessage({ type: "publish-started", ask: m.ask });
    fillForAssistant(m).catch((error) => console.error("the publish form could not be filled in:", error));
  });
  // A studio that goes while an assistant's form waits answers for it: nothing was sent.
  addEventListener("pagehide", () => answerAssistant({ published: false }));
}

// ---- wiring ----

function choose(detail) {
  const name = detail?.name;
  if (typeof name !== "string" || !name) return;
  // The file's kind decides what can take it, whatever the library calls it.
  const video = isVideo(name);
  if (selected?.name !== name) {
    form.hidden = true;
    if (!assisted?.pressed) answerAssistant({ published: false });
  }
  selected = { name, video };
  renderDestinations();
  refreshHistory();
}

window.addEventListener("studio:select", (event) => choose(event.detail));
window.addEventListener("studio:deselect", () => {
  selected = null;
  form.hidden = true;
  if (!assisted?.pressed) answerAssistant({ published: false });
  say("");
  renderDestinations();
  refreshHistory();
});

$("publish-open").addEventListener("click", openForm);
$("publish-close").addEventListener("click", closeForm);
destination.addEventListener("change", fitForm);
form.addEventListener("submit", publish);
$("publish-connect").addEventListener("click", async () => {
  // Settings opens at the accounts it lists.
  await invokeRaw("store_set", new TextEncoder().encode(JSON.stringify({ [SECTION_KEY]: "account" }))).catch(() => {});
  openWindow("settings").catch((error) => say(errorText(error), true));
});

listen("publish://jobs", showJobs);
listen("publish://history", refreshHistory);
listen("store://changed", (changes) => {
  if (changes && typeof changes === "object" && ACCOUNTS_KEY in changes) loadAccounts();
});

loadAccounts();
refreshJobs();
if (query().get("uploads") === "1") {
  section.scrollIntoView({ block: "start" });
  $("publish-jobs").focus?.();
}
