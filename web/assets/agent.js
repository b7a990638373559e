import { setHeading, showWindow } from "./shell.js";

setHeading("Agent");
showWindow();
