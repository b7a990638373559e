import { setHeading, showWindow } from "./shell.js";

setHeading("Recorder");
showWindow();
