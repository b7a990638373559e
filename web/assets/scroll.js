import { setHeading, showWindow } from "./shell.js";

setHeading("Scrolling capture");
showWindow();
