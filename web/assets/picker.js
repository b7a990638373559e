import { followDrawn, setHeading, showWindow } from "./shell.js";

setHeading("Pick a window");
followDrawn(() => [...document.querySelectorAll("main > *")]);
showWindow();
