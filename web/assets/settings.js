import { setHeading, showWindow } from "./shell.js";

setHeading("Settings");
showWindow();
