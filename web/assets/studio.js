import { setHeading, showWindow } from "./shell.js";

setHeading("Studio");
showWindow();
