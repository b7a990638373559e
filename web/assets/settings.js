import { errorText, failureText, invoke, invokeRaw, keysText, keyWords, listen, shell, showWhenLoaded } from "./shell.js";
import { updateSummary } from "./update-text.js";

const THEME_KEY = "kestrovia_theme";
const ACCENT_KEY = "kestrovia_follow_system_accent";
// Start-up reads the chosen captures folder from here; the folder commands only switch the running one.
const FOLDER_KEY = "kestrovia_capture_folder";
const UPDATE_AUTO_KEY = "kestrovia_update_auto";
const UPDATE_LAST_KEY = "kestrovia_update_last_checked";
const ACCOUNTS_KEY = "kestrovia_publish_accounts";
const SECRETS_KEY = "kestrovia_publish_secrets";
// Whether assistants may press Publish themselves, and up to which visibility: off (ask) unless the person turns
// it on, private when no highest is set.
const AI_PUBLISH_AUTO_KEY = "kestrovia_ai_publish_without_asking";
const AI_PUBLISH_HIGHEST_KEY = "kestrovia_ai_publish_highest";
// The section another window asked Settings to show ("account": the connected accounts).
const SECTION_KEY = "kestrovia_settings_section";

const $ = (id) => document.getElementById(id);
const status = $("status");

function say(text, error = false, where = status) {
  where.textContent = text;
  where.classList.toggle("error", error);
}

function storeSet(values) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify(values)));
}

async function storeGet(keys) {
  const answer = await invoke("store_get", { keys });
  return answer && typeof answer === "object" ? answer : {};
}

// ---- captures folder ----

const folder = $("folder");
const chooseButton = $("choose-folder");
const resetButton = $("reset-folder");
const stopMoveButton = $("stop-move");

function showFolder(info) {
  folder.textContent = info.path;
  folder.title = info.path;
  resetButton.hidden = info.isOwn;
}

const plural = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;

// The library lists the folder in use only (the one used before it only until the application quits), so the
// captures of the old folder come along into the new one.
async function carryCaptures(done) {
  let from = null;
  let stop = () => {};
  try {
    from = await invoke("media_folder_previous");
    if (typeof from !== "string") return say(done);
    const { files } = await invoke("media_folder_contents", { path: from });
    if (!files) return say(done);
    const progress = ({ moved = 0, total = files } = {}) =>
      say(`${done} Moving ${plural(total, "capture")} from ${from}: ${moved} done…`);
    stop = listen("media://move-progress", progress);
    progress();
    stopMoveButton.hidden = false;
    chooseButton.disabled = resetButton.disabled = true;
    const moved = await invoke("media_folder_move", { from });
    const left = (await invoke("media_folder_contents", { path: from })).files;
    if (left) {
      say(`${done} ${plural(left, "capture")} stayed in ${from}; they show in the library until Kestrovia quits.`, true);
    } else {
      say(`${done} ${plural(moved, "capture")} moved here from ${from}.`);
    }
  } catch (error) {
    say(`${done} ${failureText(`The captures of ${from ?? "the old folder"} could not be moved`, error)}`, true);
  } finally {
    stop();
    stopMoveButton.hidden = true;
    chooseButton.disabled = resetButton.disabled = false;
  }
}

async function stopMoving() {
  try {
    await invoke("media_folder_move_cancel");
  } catch (error) {
    say(failureText("The move could not be stopped", error), true);
  }
}

async function chooseFolder() {
  chooseButton.disabled = true;
  try {
    const current = await invoke("media_folder");
    const path = await shell("dialog.open", {
      directory: true,
      title: "Choose the Captures Folder",
      defaultPath: current.path,
    });
    if (typeof path !== "string") return;
    const info = await invoke("media_folder_use", { path });
    await storeSet({ [FOLDER_KEY]: info.path });
    showFolder(info);
    await carryCaptures("New captures go to the chosen folder.");
  } catch (error) {
    say(failureText("That folder cannot hold captures", error) + " Choose another folder.", true);
  } finally {
    chooseButton.disabled = false;
  }
}

async function resetFolder() {
  try {
    const info = await invoke("media_folder_reset");
    await invoke("store_remove", { keys: [FOLDER_KEY] });
    showFolder(info);
    await carryCaptures("New captures go to Kestrovia's own folder.");
  } catch (error) {
    say(failureText("The captures folder could not be reset", error), true);
  }
}

// ---- appearance and start-up ----

const theme = $("theme");
const accent = $("accent");
const login = $("login");

async function changeTheme() {
  try {
    if (theme.value === "system") await invoke("store_remove", { keys: [THEME_KEY] });
    else await storeSet({ [THEME_KEY]: theme.value });
    say("");
  } catch (error) {
    say(failureText("The theme could not be saved", error), true);
  }
}

function showAssistantPublishing(values) {
  $("ai-publish-auto").checked = values[AI_PUBLISH_AUTO_KEY] === true;
  const highest = values[AI_PUBLISH_HIGHEST_KEY];
  $("ai-publish-highest").value = ["private", "unlisted", "public"].includes(highest) ? highest : "private";
  $("ai-publish-highest").disabled = !$("ai-publish-auto").checked;
}

async function changeAssistantPublishing() {
  $("ai-publish-highest").disabled = !$("ai-publish-auto").checked;
  try {
    await storeSet({
      [AI_PUBLISH_AUTO_KEY]: $("ai-publish-auto").checked,
      [AI_PUBLISH_HIGHEST_KEY]: $("ai-publish-highest").value,
    });
    sayAccounts("");
  } catch (error) {
    sayAccounts(failureText("The publishing choice could not be saved", error), true);
  }
}

async function changeAccent() {
  try {
    await storeSet({ [ACCENT_KEY]: accent.checked });
    say("");
  } catch (error) {
    say(failureText("The accent choice could not be saved", error), true);
  }
}

async function changeLogin() {
  login.disabled = true;
  try {
    await shell(login.checked ? "autostart.enable" : "autostart.disable");
    say("");
  } catch (error) {
    login.checked = !login.checked;
    say(failureText("The login item could not be changed", error), true);
  } finally {
    login.disabled = false;
  }
}

// ---- shortcuts ----

// The actions' names as sentences use them.
const ACTION_LABELS = {
  screen: "Capture a Screen",
  area: "Capture an Area",
  window: "Capture a Window",
  all: "All-in-One Capture",
  record: "Start or Stop Recording",
  pause: "Pause or Resume Recording",
  studio: "Open Studio",
  recorder: "Open Recorder",
  auto_scroll: "Auto-Scroll",
  draw_pen: "Draw with the Pen",
  draw_ellipse: "Draw an Ellipse",
  draw_rect: "Draw a Rectangle",
};
const MODIFIER_CODES = /^(Control|Alt|Shift|Meta|OS|Super|Hyper)(Left|Right)?$/;

const shortcutsList = $("shortcuts");
const shortcutsStatus = $("shortcuts-status");
const shortcutsVia = $("shortcuts-via");
// How the desktop hands its keys over, as `via` of the shortcut list says: the application's own key grabs
// need no word; the other two do.
const VIA_TEXT = {
  portal:
    "These shortcuts go through the desktop's shortcut portal: the desktop asks you to confirm them, and its own keyboard settings have the last word on the keys.",
  command:
    "This desktop lets no application listen for keys by itself. In the desktop's own keyboard settings, add a custom shortcut for each action that runs the command shown under it.",
};
let entries = [];
let listening = null; // the action whose new keys are awaited
const refusals = new Map();

function renderShortcuts() {
  const rows = entries.map((entry) => {
    const row = document.createElement("div");
    row.className = "shortcut";
    const label = document.createElement("span");
    label.textContent = ACTION_LABELS[entry.action] ?? entry.action;
    if (entry.whileRecording) label.title = "Works while a recording runs.";
    const keys = document.createElement("button");
    keys.type = "button";
    keys.className = "keys";
    keys.dataset.action = entry.action;
    const waiting = listening === entry.action;
    keys.setAttribute("aria-pressed", String(waiting));
    keys.textContent = waiting ? "Press the new keys…" : keysText(entry.keys) || "None";
    // With the desktop's own shortcuts the keys are the desktop's: the command below is what counts.
    keys.title =
      entry.registered === false && entry.via !== "command" ? "Another application holds these keys." : "";
    keys.addEventListener("click", () => (listening === entry.action ? stopListening() : startListening(entry.action)));
    const reset = document.createElement("button");
    reset.type = "button";
    reset.className = "link";
    reset.textContent = entry.isDefault ? "Clear" : "Reset";
    reset.title = entry.isDefault ? "No keys for this action" : `Back to ${keysText(entry.defaultKeys)}`;
    reset.addEventListener("click", () =>
      entry.isDefault ? change(entry.action, null) : resetShortcut(entry.action),
    );
    row.append(label, keys, reset);
    if (entry.via === "command") {
      // A line to copy into the desktop's custom shortcut.
      const command = document.createElement("input");
      command.type = "text";
      command.readOnly = true;
      command.className = "command";
      command.value = entry.command ?? `kestrovia --shortcut ${entry.action}`;
      command.setAttribute("aria-label", `The command for ${label.textContent}`);
      command.addEventListener("focus", () => command.select());
      row.append(command);
    }
    const refusal = refusals.get(entry.action);
    if (refusal) {
      const text = document.createElement("p");
      text.className = "refusal";
      text.textContent = refusal;
      row.append(text);
    }
    return row;
  });
  shortcutsList.replaceChildren(...rows);
  const via = VIA_TEXT[entries[0]?.via];
  shortcutsVia.hidden = !via;
  shortcutsVia.textContent = via ?? "";
  $("system-keys").hidden = !entries.some((e) => Array.isArray(e.systemKeys) && e.systemKeys.length > 0);
}

function showEntries(list) {
  if (Array.isArray(list)) entries = list;
  renderShortcuts();
}

async function startListening(action) {
  listening = action;
  refusals.delete(action);
  renderShortcuts();
  // The global shortcuts would take the keys before this page sees them.
  await invoke("shortcuts_suspend", { suspended: true }).catch(() => {});
  shortcutsList.querySelector(`[data-action="${action}"]`)?.focus();
}

async function stopListening() {
  listening = null;
  renderShortcuts();
  await invoke("shortcuts_suspend", { suspended: false }).catch(() => {});
}

async function change(action, accelerator) {
  try {
    showEntries(await invoke("shortcuts_set", { action, accelerator }));
    refusals.delete(action);
    say("", false, shortcutsStatus);
  } catch (error) {
    refusals.set(action, keyWords(errorText(error)));
  }
  renderShortcuts();
}

async function resetShortcut(action) {
  try {
    refusals.delete(action);
    showEntries(await invoke("shortcuts_reset", { action }));
    say("", false, shortcutsStatus);
  } catch (error) {
    say(failureText("The shortcut could not be reset", error), true, shortcutsStatus);
  }
}

window.addEventListener(
  "keydown",
  (event) => {
    if (!listening) return;
    event.preventDefault();
    event.stopPropagation();
    if (MODIFIER_CODES.test(event.code) || event.repeat) return;
    const action = listening;
    const plain = !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey;
    if (plain && event.code === "Escape") {
      stopListening();
      return;
    }
    const parts = [];
    if (event.ctrlKey) parts.push("Ctrl");
    if (event.altKey) parts.push("Alt");
    if (event.shiftKey) parts.push("Shift");
    if (event.metaKey || event.getModifierState?.("Super") || event.getModifierState?.("OS")) parts.push("Cmd");
    parts.push(event.code);
    stopListening().then(() => change(action, parts.join("+")));
  },
  true,
);
window.addEventListener("blur", () => {
  if (listening) stopListening();
});
window.addEventListener("pagehide", () => {
  if (listening) invoke("shortcuts_suspend", { suspended: false }).catch(() => {});
});

$("shortcuts-reset").addEventListener("click", async () => {
  refusals.clear();
  try {
    showEntries(await invoke("shortcuts_reset", { action: null }));
    say("Every shortcut is back on its own keys.", false, shortcutsStatus);
  } catch (error) {
    say(failureText("The shortcuts could not be reset", error), true, shortcutsStatus);
  }
});
$("system-keys").addEventListener("click", async () => {
  try {
    const answer = await invoke("shortcuts_use_system_keys");
    if (Array.isArray(answer)) showEntries(answer);
    else showEntries(await invoke("shortcuts_list"));
    say("The desktop's screenshot keys now capture with Kestrovia.", false, shortcutsStatus);
  } catch (error) {
    say(keyWords(failureText("The screenshot keys could not be taken over", error)), true, shortcutsStatus);
  }
});
$("keyboard-settings").addEventListener("click", () =>
  invoke("shortcuts_open_keyboard_settings").catch((error) =>
    say(failureText("The keyboard settings could not be opened", error), true, shortcutsStatus),
  ),
);

// ---- notifications ----

const NOTIFY_TEXT = {
  granted: "Kestrovia may show notifications.",
  denied: "Notifications are turned off for Kestrovia.",
  notDetermined: "Kestrovia has not asked yet.",
};

function showNotify(state) {
  $("notify-state").textContent = NOTIFY_TEXT[state] ?? String(state);
  $("notify-allow").hidden = state !== "notDetermined";
}

$("notify-allow").addEventListener("click", () =>
  invoke("notify_request").then(showNotify, (error) => say(failureText("Notifications could not be allowed", error), true)),
);
$("notify-settings").addEventListener("click", () =>
  invoke("notify_open_settings").catch((error) =>
    say(failureText("The notification settings could not be opened", error), true),
  ),
);

// ---- updates ----

function showLastChecked(ms) {
  $("update-last").textContent =
    typeof ms === "number" ? `Last checked ${new Date(ms).toLocaleString()}.` : "Not checked yet.";
}

function showUpdate(state) {
  $("update-line").textContent = updateSummary(state) || `Kestrovia ${state.current ?? ""}`;
  $("update-check").disabled = state.phase === "checking" || state.phase === "downloading";
}

$("update-auto").addEventListener("change", async () => {
  try {
    await storeSet({ [UPDATE_AUTO_KEY]: $("update-auto").checked });
    say("");
  } catch (error) {
    $("update-auto").checked = !$("update-auto").checked;
    say(failureText("The update choice could not be saved", error), true);
  }
});
$("update-check").addEventListener("click", () =>
  invoke("update_check_now").catch((error) => say(failureText("The update check did not start", error), true)),
);
listen("update://state", showUpdate);
function showSection(section) {
  if (section === "account") document.querySelector('[aria-labelledby="accounts-heading"]')?.scrollIntoView({ block: "start" });
}

listen("store://changed", (changes) => {
  if (changes && typeof changes === "object" && SECTION_KEY in changes) showSection(changes[SECTION_KEY]);
  if (changes && typeof changes === "object" && UPDATE_LAST_KEY in changes) {
    storeGet([UPDATE_LAST_KEY]).then((v) => showLastChecked(v[UPDATE_LAST_KEY]), () => {});
  }
});

// ---- AI assistants ----

function clientList(target, clients, actionText, command) {
  const items = (Array.isArray(clients) ? clients : []).map((client) => {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = client.name;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "link";
    button.textContent = actionText;
    button.addEventListener("click", () =>
      invoke(command, { id: client.id })
        .then(loadAssistants)
        .catch((error) => say(failureText(`${client.name} could not be changed`, error), true)),
    );
    item.append(name, button);
    return item;
  });
  if (items.length === 0) {
    const none = document.createElement("li");
    none.className = "muted";
    none.textContent = "None";
    items.push(none);
  }
  target.replaceChildren(...items);
}

async function loadAssistants() {
  const [state, allowed, connected] = await Promise.allSettled([
    invoke("ai_status"),
    invoke("ai_clients"),
    invoke("ai_connections"),
  ]);
  if (state.status === "fulfilled") {
    $("ai-enabled").checked = state.value.enabled === true;
    $("ai-previews").checked = state.value.showPreviews !== false;
    $("ai-state").textContent = state.value.enabled
      ? "Assistants that you allow can take screenshots and recordings."
      : "Assistants cannot reach Kestrovia.";
  } else {
    $("ai-state").textContent = failureText("The assistant state could not be read", state.reason);
  }
  clientList($("ai-allowed"), allowed.status === "fulfilled" ? allowed.value : [], "Forget", "ai_forget_client");
  clientList($("ai-connected"), connected.status === "fulfilled" ? connected.value : [], "Disconnect", "ai_disconnect_client");
}

$("ai-enabled").addEventListener("change", async () => {
  const wanted = $("ai-enabled").checked;
  $("ai-enabled").disabled = true;
  try {
    await invoke("ai_set_enabled", { enabled: wanted });
    say("");
  } catch (error) {
    say(failureText(wanted ? "AI Assistants could not be turned on" : "AI Assistants could not be turned off", error), true);
  } finally {
    $("ai-enabled").disabled = false;
    loadAssistants();
  }
});
$("ai-previews").addEventListener("change", () =>
  invoke("ai_set_previews", { enabled: $("ai-previews").checked }).catch((error) => {
    $("ai-previews").checked = !$("ai-previews").checked;
    say(failureText("The preview choice could not be saved", error), true);
  }),
);
listen("ai://state", loadAssistants);

// ---- accounts ----

const accountsStatus = $("accounts-status");
let accounts = [];
let secrets = {};
let facebookPages = [];

function sayAccounts(text, error = false) {
  say(text, error, accountsStatus);
}

function renderAccounts() {
  const items = accounts.map((account) => {
    const item = document.createElement("li");
    const name = document.createElement("span");
    const service = account.target === "facebook" ? "Facebook Page" : "YouTube";
    name.textContent = `${account.name ?? account.id} (${service})${account.needsReconnect === true ? " — sign in again" : ""}`;
    const out = document.createElement("button");
    out.type = "button";
    out.className = "link";
    out.textContent = "Sign Out";
    out.addEventListener("click", () => signOut(account.id));
    item.append(name, out);
    return item;
  });
  $("accounts").replaceChildren(...items);
  $("accounts-empty").hidden = items.length > 0;
}

async function loadAccounts() {
  const values = await storeGet([ACCOUNTS_KEY, SECRETS_KEY]);
  accounts = Array.isArray(values[ACCOUNTS_KEY]) ? values[ACCOUNTS_KEY] : [];
  secrets = values[SECRETS_KEY] && typeof values[SECRETS_KEY] === "object" ? values[SECRETS_KEY] : {};
  renderAccounts();
}

function credentials(key) {
  const all = secrets.credentials && typeof secrets.credentials === "object" ? secrets.credentials : {};
  return all[key] && typeof all[key] === "object" ? all[key] : {};
}

// Adds or replaces one account with the token it acts with; the engine finds the token by the account's id.
async function keepAccount(account, refresh) {
  const next = accounts.filter((a) => a.id !== account.id).concat([account]);
  const nextSecrets = { ...secrets, refresh: { ...(secrets.refresh ?? {}), [account.id]: refresh } };
  await storeSet({ [SECRETS_KEY]: nextSecrets });
  await storeSet({ [ACCOUNTS_KEY]: next });
  accounts = next;
  secrets = nextSecrets;
  await invoke("publish_grant_changed", { accountId: account.id }).catch(() => {});
  renderAccounts();
}

async function signOut(id) {
  try {
    const refresh = { ...(secrets.refresh ?? {}) };
    delete refresh[id];
    const next = accounts.filter((a) => a.id !== id);
    await storeSet({ [ACCOUNTS_KEY]: next });
    await storeSet({ [SECRETS_KEY]: { ...secrets, refresh } });
    accounts = next;
    secrets = { ...secrets, refresh };
    await invoke("publish_grant_changed", { accountId: id }).catch(() => {});
    renderAccounts();
    sayAccounts("Signed out.");
  } catch (error) {
    sayAccounts(failureText("The account could not be removed", error), true);
  }
}

async function saveCredentials(key, value) {
  const nextSecrets = { ...secrets, credentials: { ...(secrets.credentials ?? {}), [key]: value } };
  await storeSet({ [SECRETS_KEY]: nextSecrets });
  secrets = nextSecrets;
}

function randomText(bytes = 24) {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return [...data].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// A version-4 UUID; the page's origin may not offer `crypto.randomUUID`.
function uuid() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The claims of an ID token (its middle part); only what identifies the signed-in account is read.
function tokenClaims(idToken) {
  try {
    const part = String(idToken).split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
    return JSON.parse(atob(part + "=".repeat((4 - (part.length % 4)) % 4)));
  } catch {
    return {};
  }
}

async function youTubeSignIn() {
  const clientId = $("youtube-client-id").value.trim();
  const clientSecret = $("youtube-client-secret").value.trim();
  if (!clientId || !clientSecret) {
    sayAccounts("Enter the client ID and client secret of your Google project first.", true);
    return;
  }
  $("youtube-continue").disabled = true;
  sayAccounts("Finish the sign-in in your browser…");
  try {
    await saveCredentials("youtube", { clientId, clientSecret });
    const state = randomText();
    const url = new URL("https://accounts.google.com/o/oauth2/v2/auth");
    url.search = new URLSearchParams({
      client_id: clientId,
      response_type: "code",
      // Uploads need youtube.upload; the studio's playlists need youtube.force-ssl, which also reads the channel.
      scope: "openid email https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.force-ssl",
      access_type: "offline",
      prompt: "consent",
      state,
    }).toString();
    const signIn = await invoke("oauth_authorize", { url: url.toString(), host: "127.0.0.1" });
    const callback = new URL(signIn.callbackUrl);
    if (callback.searchParams.get("state") !== state) throw new Error("the sign-in did not come back from Google");
    const refused = callback.searchParams.get("error");
    if (refused) throw new Error(refused === "access_denied" ? "the sign-in was not approved" : refused);
    const answer = await invoke("oauth_token", {
      url: "https://oauth2.googleapis.com/token",
      form: {
        code: callback.searchParams.get("code") ?? "",
        client_id: clientId,
        client_secret: clientSecret,
        redirect_uri: signIn.redirectUri,
        grant_type: "authorization_code",
      },
    });
    const tokens = JSON.parse(answer);
    if (!tokens.refresh_token) throw new Error(tokens.error_description || tokens.error || "Google sent no refresh token");
    const claims = tokenClaims(tokens.id_token);
    const externalId = String(claims.sub ?? randomText(8));
    await keepAccount(
      {
        id: `youtube:${externalId}`,
        target: "youtube",
        externalId,
        name: claims.email ?? "YouTube channel",
        avatarUrl: null,
        scopes: String(tokens.scope ?? "").split(" ").filter(Boolean),
      },
      tokens.refresh_token,
    );
    $("youtube-credentials").hidden = true;
    sayAccounts("YouTube is connected.");
  } catch (error) {
    sayAccounts(failureText("YouTube sign-in did not finish", error) + " Try again.", true);
  } finally {
    $("youtube-continue").disabled = false;
  }
}

async function facebookConnect() {
  const appId = $("facebook-app-id").value.trim();
  const appSecret = $("facebook-app-secret")?.value.trim() ?? credentials("facebook").appSecret ?? "";
  $("facebook-continue").disabled = true;
  sayAccounts("Finish the sign-in in your browser…");
  try {
    await saveCredentials("facebook", { ...credentials("facebook"), appId, appSecret });
    facebookPages = await invoke("facebook_connect", { attemptId: uuid(), appId, appSecret });
    $("facebook-page").replaceChildren(
      ...facebookPages.map((page) => Object.assign(document.createElement("option"), { value: page.id, textContent: page.name })),
    );
    $("facebook-credentials").hidden = true;
    $("facebook-pages").hidden = false;
    showAccountsCard();
    sayAccounts("Choose the Page to post to.");
  } catch (error) {
    sayAccounts(failureText("Facebook did not connect", error), true);
  } finally {
    $("facebook-continue").disabled = false;
  }
}

async function useFacebookPage() {
  const page = facebookPages.find((p) => p.id === $("facebook-page").value);
  if (!page) return;
  const { refreshToken, ...account } = page;
  try {
    await keepAccount(account, refreshToken);
    $("facebook-pages").hidden = true;
    sayAccounts(`${page.name} is connected.`);
  } catch (error) {
    sayAccounts(failureText("The Page could not be kept", error), true);
  }
}

// The Accounts card is the page's last: the fields it opens would lie below the window's edge.
function showAccountsCard() {
  document.querySelector('[aria-labelledby="accounts-heading"]')?.scrollIntoView({ block: "nearest" });
}

$("youtube-sign-in").addEventListener("click", () => {
  const saved = credentials("youtube");
  $("youtube-client-id").value = saved.clientId ?? "";
  $("youtube-client-secret").value = saved.clientSecret ?? "";
  $("youtube-credentials").hidden = false;
  $("facebook-credentials").hidden = true;
  showAccountsCard();
});
$("youtube-continue").addEventListener("click", youTubeSignIn);
$("facebook-connect").addEventListener("click", () => {
  const saved = credentials("facebook");
  $("facebook-app-id").value = saved.appId ?? "";
  $("facebook-app-secret").value = saved.appSecret ?? "";
  $("facebook-credentials").hidden = false;
  $("youtube-credentials").hidden = true;
  showAccountsCard();
});
$("facebook-continue").addEventListener("click", facebookConnect);
$("facebook-use").addEventListener("click", useFacebookPage);

// ---- loading ----

async function load() {
  const [info, stored, enabled, notify, update] = await Promise.allSettled([
    invoke("media_folder"),
    storeGet([THEME_KEY, ACCENT_KEY, UPDATE_AUTO_KEY, UPDATE_LAST_KEY, SECTION_KEY, AI_PUBLISH_AUTO_KEY, AI_PUBLISH_HIGHEST_KEY]),
    shell("autostart.is_enabled"),
    invoke("notify_permission"),
    invoke("update_state"),
  ]);
  if (info.status === "fulfilled") showFolder(info.value);
  else say(failureText("The captures folder could not be read", info.reason), true);
  const values = stored.status === "fulfilled" ? stored.value : {};
  theme.value = values[THEME_KEY] === "light" || values[THEME_KEY] === "dark" ? values[THEME_KEY] : "system";
  accent.checked = values[ACCENT_KEY] !== false;
  $("update-auto").checked = values[UPDATE_AUTO_KEY] !== false;
  showLastChecked(values[UPDATE_LAST_KEY]);
  showAssistantPublishing(values);
  if (enabled.status === "fulfilled") login.checked = enabled.value === true;
  else login.disabled = true;
  if (notify.status === "fulfilled") showNotify(notify.value);
  if (update.status === "fulfilled") showUpdate(update.value);
  showEntries(await invoke("shortcuts_list").catch(() => []));
  loadAssistants();
  loadAccounts().catch((error) => sayAccounts(failureText("The accounts could not be read", error), true));
  showSection(values[SECTION_KEY]);
}

chooseButton.addEventListener("click", chooseFolder);
resetButton.addEventListener("click", resetFolder);
stopMoveButton.addEventListener("click", stopMoving);
theme.addEventListener("change", changeTheme);
accent.addEventListener("change", changeAccent);
$("ai-publish-auto").addEventListener("change", changeAssistantPublishing);
$("ai-publish-highest").addEventListener("change", changeAssistantPublishing);
login.addEventListener("change", changeLogin);

showWhenLoaded(load());
