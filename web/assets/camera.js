import { setHeading, showWindow } from "./shell.js";

setHeading("Camera only");
showWindow();
