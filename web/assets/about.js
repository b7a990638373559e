import { setHeading, showWindow } from "./shell.js";

setHeading("About Kestrovia");
showWindow();
