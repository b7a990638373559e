import { setHeading, showWindow } from "./shell.js";

setHeading("Camera bubble");
showWindow();
