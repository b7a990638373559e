import { setHeading, showWindow } from "./shell.js";

setHeading("Preview");
showWindow();
