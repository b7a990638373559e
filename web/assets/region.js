import { setHeading, showWindow } from "./shell.js";

setHeading("Select an area");
showWindow();
