export type SendMode = "mod" | "ctrl" | "alt" | "enter";

export interface KeyState {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export const isMacPlatform = (platform: string): boolean => platform.toUpperCase().includes("MAC");

export const sendModes = (mac: boolean): SendMode[] =>
  mac ? ["mod", "ctrl", "alt", "enter"] : ["mod", "alt", "enter"];

export const nextSendMode = (mode: SendMode, mac: boolean): SendMode => {
  const modes = sendModes(mac);
  return modes[(modes.indexOf(mode) + 1) % modes.length];
};

export const sendModeLabel = (mode: SendMode, mac: boolean): string => {
  switch (mode) {
    case "mod":
      return mac ? "⌘+Enter" : "Ctrl+Enter";
    case "ctrl":
      return "Ctrl+Enter";
    case "alt":
      return mac ? "⌥+Enter" : "Alt+Enter";
    case "enter":
      return "Enter";
  }
};

// Command on a Mac, Control elsewhere.
export const hasMod = (e: KeyState, mac: boolean): boolean => (mac ? e.metaKey : e.ctrlKey);

// Whether an Enter press sends in the given mode.
export const enterSends = (e: KeyState, mode: SendMode, mac: boolean): boolean => {
  if (e.key !== "Enter") return false;
  switch (mode) {
    case "mod":
      return hasMod(e, mac) && !e.altKey;
    case "ctrl":
      return e.ctrlKey && !e.metaKey && !e.altKey;
    case "alt":
      return e.altKey && !e.metaKey && !e.ctrlKey;
    case "enter":
      return !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
  }
};

export interface SlashSkill {
  name: string;
  description: string;
  argumentHint?: string;
}

// The slash-menu query for a text, or null when the menu should be closed.
export const slashQuery = (text: string, skillCount: number): string | null =>
  text.startsWith("/") && !/\s/.test(text) && skillCount > 0 ? text.slice(1) : null;

export const slashEntries = (skills: SlashSkill[], query: string): SlashSkill[] => {
  const q = query.toLowerCase();
  return skills.filter((s) => s.name.toLowerCase().includes(q) || s.description.toLowerCase().includes(q));
};

export const slashChoiceText = (skill: SlashSkill): string =>
  skill.argumentHint ? `/${skill.name} ${skill.argumentHint}` : `/${skill.name}`;

// The last component of a folder path, backslashes counted as slashes.
export const folderName = (path: string): string => {
  const parts = path.replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
};
