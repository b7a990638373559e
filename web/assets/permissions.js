import { setHeading, showWindow } from "./shell.js";

setHeading("Permissions");
showWindow();
