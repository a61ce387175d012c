import { invoke } from "./index";

// Restarts the application; the page goes away with the old process.
export const relaunch = (): Promise<void> => invoke<void>("plugin:process|restart");
