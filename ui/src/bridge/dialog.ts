import { invoke, listen } from "./index";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

interface DialogPrompt {
  id: number;
  kind: "open" | "save";
  directory: boolean;
  multiple: boolean;
  defaultPath: string | null;
  title: string | null;
}

type Ask = (message: string, defaultValue: string) => string | null;

// Without a display the backend has no native dialog: it asks the page, which
// prompts the user for a typed path and answers with it (or with none).
export const answerPrompt = async (prompt: DialogPrompt, ask: Ask): Promise<void> => {
  const what = prompt.kind === "save" ? "Save as" : prompt.directory ? "Folder to open" : "File to open";
  // A save takes a name alone too: the file goes to the folder of the path offered.
  const form = prompt.kind === "save" ? "full path, or a file name for the folder offered" : "full path";
  const typed = ask(`${prompt.title ?? what} (${form}):`, prompt.defaultPath ?? "");
  const path = typed?.trim() ?? "";
  await invoke("plugin:dialog|answer", { id: prompt.id, paths: path ? [path] : [] });
};

let promptListener: Promise<unknown> | null = null;
const ensurePromptListener = (): Promise<unknown> =>
  (promptListener ??= listen<DialogPrompt>("vaxotrel:dialog-prompt", ({ payload }) => {
    answerPrompt(payload, (message, value) => window.prompt(message, value)).catch((error) =>
      console.error("[dialog] answering the path prompt failed", error),
    );
  }));

// The chosen path (a list with `multiple`), or null when cancelled.
export const open = async (options: OpenDialogOptions = {}): Promise<string | string[] | null> => {
  await ensurePromptListener();
  return invoke<string | string[] | null>("plugin:dialog|open", {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
  });
};

// The chosen file path, or null; the page may then write that file (fs.ts).
export const save = async (options: SaveDialogOptions = {}): Promise<string | null> => {
  await ensurePromptListener();
  return invoke<string | null>("plugin:dialog|save", {
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
  });
};
