import { setHeading, showWindow } from "./shell.js";

setHeading("Pick a window");
showWindow();
