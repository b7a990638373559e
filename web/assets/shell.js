// What every page shares: the command channel to the core and the window's own operations.
const COMMAND_CHANNEL = "ipc://localhost/";

export async function invoke(command, args = {}) {
  const response = await fetch(COMMAND_CHANNEL + command, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const type = response.headers.get("Content-Type") ?? "";
  const answer = type.includes("json") ? await response.json() : await response.text();
  if (!response.ok) throw answer;
  return answer;
}

// Windows are built hidden: each page brings its own window on screen once it has loaded,
// so nothing flashes up empty.
export function showWindow() {
  return invoke("shell/window.show").catch((error) => console.error("window.show failed:", error));
}

export function setHeading(text) {
  const heading = document.querySelector("h1");
  if (heading) heading.textContent = text;
}
