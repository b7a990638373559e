import { setHeading, showWindow } from "./shell.js";

setHeading("Kestrovia");
showWindow();
