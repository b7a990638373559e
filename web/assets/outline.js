import { setHeading, showWindow } from "./shell.js";

setHeading("Outline");
showWindow();
