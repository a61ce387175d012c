export type Shortcut = "new-conversation" | "open-settings" | "toggle-sidebar" | "cancel-reply";

type Keys = Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey">;

// The window-wide shortcuts: Command (on a Mac) or Control with "n", "," and "b", and Escape alone.
export const shortcutFor = (e: Keys, mac: boolean): Shortcut | null => {
  const mod = mac ? e.metaKey : e.ctrlKey;
  if (mod && e.key.toLowerCase() === "n") return "new-conversation";
  if (mod && e.key === ",") return "open-settings";
  if (mod && e.key.toLowerCase() === "b") return "toggle-sidebar";
  if (e.key === "Escape" && !e.metaKey && !e.ctrlKey) return "cancel-reply";
  return null;
};

// The first-run tip names the shortcuts with the modifier that `shortcutFor` takes on this platform.
export const shortcutTip = (mac: boolean): string =>
  mac ? "Tip: ⌘+N for new chat · ⌘, for settings" : "Tip: Ctrl+N for new chat · Ctrl+, for settings";
