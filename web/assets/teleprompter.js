import { setHeading, showWindow } from "./shell.js";

setHeading("Teleprompter");
showWindow();
