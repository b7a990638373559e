import { setHeading, showWindow } from "./shell.js";

setHeading("Worker");
showWindow();
