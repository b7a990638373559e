import { discBoxes, followDrawn, listen, query, showWindow } from "./shell.js";

// The count the native countdown starts from; each tick then says which count is showing.
const count = document.getElementById("count");
const first = Number.parseInt(query().get("n") ?? "3", 10);
count.textContent = String(Number.isFinite(first) && first > 0 ? first : 3);

listen("countdown://tick", (n) => {
  if (typeof n === "number") count.textContent = String(n);
});

followDrawn(() => discBoxes(count));
showWindow();
