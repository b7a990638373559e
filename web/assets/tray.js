import { setHeading, showWindow } from "./shell.js";

setHeading("Quick actions");
showWindow();
