import { setHeading, showWindow } from "./shell.js";

setHeading("Drawing layer");
showWindow();
