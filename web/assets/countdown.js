import { setHeading, showWindow } from "./shell.js";

setHeading("Get ready");
showWindow();
