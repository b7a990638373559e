import { invoke } from "./shell.js";

// The studio's editor (an export) and its publishing (a recording being prepared) each keep the window open
// while they work, through the application's one rendering flag: the flag is let go only when the last of
// them ends, so the one that ends first does not open the window to a close that would lose the other's work.
let holders = 0;

export function holdOpen() {
  holders += 1;
  return holders === 1 ? invoke("publish_rendering", { active: true }).catch(() => {}) : Promise.resolve();
}

export function releaseOpen() {
  if (holders === 0) return Promise.resolve();
  holders -= 1;
  return holders === 0 ? invoke("publish_rendering", { active: false }).catch(() => {}) : Promise.resolve();
}
