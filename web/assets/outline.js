import { followDrawn, setHeading, showWindow } from "./shell.js";

setHeading("Outline");
followDrawn(() => [...document.querySelectorAll("main > *")]);
showWindow();
