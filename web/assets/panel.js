import { setHeading, showWindow } from "./shell.js";

setHeading("Recording");
showWindow();
