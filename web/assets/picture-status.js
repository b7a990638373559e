// One status line in the studio's editing section for the pictures the compositor loads: a wallpaper being
// downloaded (with its progress), and a backdrop, picture or logo that could not be had.
const section = document.getElementById("studio-edit");
const line = document.createElement("p");
line.className = "muted picture-status";
line.setAttribute("role", "status");
line.hidden = true;
section?.prepend(line);

const named = (file) => file.split("/").pop();

window.addEventListener("kestrovia:picture", (event) => {
  const { file, state, received = 0, total = 0, message = "" } = event.detail ?? {};
  if (typeof file !== "string") return;
  const wallpaper = file.startsWith("wallpapers/");
  if (state === "fetching") {
    const share = total > 0 ? ` ${Math.floor((received / total) * 100)} %` : "";
    line.textContent = `Downloading the wallpaper ${named(file)}…${share}`;
  } else if (state === "failed") {
    line.textContent = wallpaper
      ? `The wallpaper ${named(file)} could not be downloaded: ${message}. Choose another backdrop, or reopen the recording to try again.`
      : `The picture ${named(file)} could not be read, so it is left out.`;
  } else if (line.dataset.file === file) {
    line.textContent = "";
  }
  line.dataset.file = file;
  line.dataset.state = state;
  line.hidden = line.textContent === "";
});
