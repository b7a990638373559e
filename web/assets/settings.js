import { errorText, invoke, invokeRaw, shell, showWhenLoaded } from "./shell.js";

const THEME_KEY = "kestrovia_theme";
const ACCENT_KEY = "kestrovia_follow_system_accent";

const folder = document.getElementById("folder");
const chooseButton = document.getElementById("choose-folder");
const resetButton = document.getElementById("reset-folder");
const theme = document.getElementById("theme");
const accent = document.getElementById("accent");
const login = document.getElementById("login");
const status = document.getElementById("status");

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

function storeSet(values) {
  return invokeRaw("store_set", new TextEncoder().encode(JSON.stringify(values)));
}

function showFolder(info) {
  folder.textContent = info.path;
  folder.title = info.path;
  resetButton.hidden = info.isOwn;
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
    showFolder(await invoke("media_folder_use", { path }));
    say("New captures go to the chosen folder.");
  } catch (error) {
    say(`The folder cannot be used: ${errorText(error)}`, true);
  } finally {
    chooseButton.disabled = false;
  }
}

async function resetFolder() {
  try {
    showFolder(await invoke("media_folder_reset"));
    say("New captures go to Kestrovia's own folder.");
  } catch (error) {
    say(`The folder could not be reset: ${errorText(error)}`, true);
  }
}

async function changeTheme() {
  try {
    if (theme.value === "system") await invoke("store_remove", { keys: [THEME_KEY] });
    else await storeSet({ [THEME_KEY]: theme.value });
  } catch (error) {
    say(`The theme could not be saved: ${errorText(error)}`, true);
  }
}

async function changeAccent() {
  try {
    await storeSet({ [ACCENT_KEY]: accent.checked });
  } catch (error) {
    say(`The accent choice could not be saved: ${errorText(error)}`, true);
  }
}

async function changeLogin() {
  login.disabled = true;
  try {
    await shell(login.checked ? "autostart.enable" : "autostart.disable");
  } catch (error) {
    login.checked = !login.checked;
    say(`The login item could not be changed: ${errorText(error)}`, true);
  } finally {
    login.disabled = false;
  }
}

async function load() {
  const [info, stored, enabled] = await Promise.allSettled([
    invoke("media_folder"),
    invoke("store_get", { keys: [THEME_KEY, ACCENT_KEY] }),
    shell("autostart.is_enabled"),
  ]);
  if (info.status === "fulfilled") showFolder(info.value);
  else say(`The captures folder could not be read: ${errorText(info.reason)}`, true);
  const values = stored.status === "fulfilled" && stored.value ? stored.value : {};
  theme.value = values[THEME_KEY] === "light" || values[THEME_KEY] === "dark" ? values[THEME_KEY] : "system";
  accent.checked = values[ACCENT_KEY] !== false;
  if (enabled.status === "fulfilled") login.checked = enabled.value === true;
  else login.disabled = true;
}

chooseButton.addEventListener("click", chooseFolder);
resetButton.addEventListener("click", resetFolder);
theme.addEventListener("change", changeTheme);
accent.addEventListener("change", changeAccent);
login.addEventListener("change", changeLogin);

showWhenLoaded(load());
