import { invoke } from "./index";

// Writes UTF-8 text to a file the user picked in the save dialog during this run.
export const writeTextFile = (path: string, contents: string): Promise<void> =>
  invoke<void>("plugin:fs|write_text_file", { path, contents });
