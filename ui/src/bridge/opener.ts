import { invoke } from "./index";

// Opens an http or https link in the user's browser.
export const openUrl = (url: string): Promise<void> => invoke<void>("plugin:opener|open_url", { url });
