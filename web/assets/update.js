import { setHeading, showWindow } from "./shell.js";

setHeading("Software Update");
showWindow();
