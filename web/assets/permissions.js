import { errorText, invoke, showWhenLoaded } from "./shell.js";

// One row a permission: what it is for, its status, and the step that can change it.
const PERMISSIONS = [
  { key: "screen", title: "Screen Recording", detail: "Screenshots and screen recordings.", pane: "screen" },
  { key: "microphone", title: "Microphone", detail: "Your voice in recordings.", pane: "microphone" },
  { key: "camera", title: "Camera", detail: "The camera bubble in recordings.", pane: "camera" },
  { key: "accessibility", title: "Accessibility", detail: "Scrolling capture and window tools.", pane: "accessibility" },
];

const STATUS_TEXT = { granted: "Allowed", denied: "Not allowed", notDetermined: "Not asked", restricted: "Restricted" };

const list = document.getElementById("list");
const status = document.getElementById("status");

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

async function request(key) {
  switch (key) {
    case "screen":
      return invoke("permissions_request_screen");
    case "accessibility":
      return invoke("permissions_request_accessibility");
    default:
      return invoke("permissions_request", { kind: key });
  }
}

function row(permission, value) {
  const item = document.createElement("div");
  item.className = "setting";
  const label = document.createElement("div");
  label.className = "label";
  const title = document.createElement("strong");
  title.textContent = permission.title;
  const detail = document.createElement("span");
  detail.className = "muted";
  detail.textContent = permission.detail;
  label.append(title, detail);

  const controls = document.createElement("div");
  controls.className = "row";
  const badge = document.createElement("span");
  badge.className = `badge ${value}`;
  badge.textContent = STATUS_TEXT[value] ?? value;
  const button = document.createElement("button");
  button.type = "button";
  if (value === "notDetermined") {
    button.textContent = "Allow…";
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        await request(permission.key);
      } catch (error) {
        say(`${permission.title}: ${errorText(error)}`, true);
      }
      refresh();
    });
  } else {
    button.textContent = "Open Settings";
    button.addEventListener("click", async () => {
      try {
        await invoke("permissions_open_settings", { pane: permission.pane });
      } catch (error) {
        say(`The system settings could not be opened: ${errorText(error)}`, true);
        return;
      }
      // Where the desktop keeps the approval of what is shared, this step forgets it.
      if (permission.key !== "screen") return;
      const summary = await refresh();
      if (summary?.screen === "notDetermined") {
        say("Kestrovia asks again what to share at the next screenshot or recording.");
      }
    });
  }
  controls.append(badge, button);
  item.append(label, controls);
  return item;
}

async function refresh() {
  try {
    const summary = await invoke("permissions_status");
    list.replaceChildren(...PERMISSIONS.map((p) => row(p, summary[p.key] ?? "notDetermined")));
    return summary;
  } catch (error) {
    say(`The permissions could not be read: ${errorText(error)}`, true);
    return null;
  }
}

// Coming back from the system settings shows what changed there.
window.addEventListener("focus", refresh);
showWhenLoaded(refresh());
