import { create } from "zustand";
import { applyFontSize, applyTheme, clampFontSize, FONT_SIZE_DEFAULT } from "./appearance";
import { oneAtATime } from "@/bridge/oneAtATime";
import { getSetting, setSetting, settingDefault } from "@/db/settings";
import type { ThemeMode } from "./themes";

export const DEFAULT_THEME_ID = settingDefault("theme_id");

interface ThemeState {
  themeId: string;
  mode: ThemeMode;
  fontSize: number;
  isLoaded: boolean;
  loadSettings(): Promise<void>;
  setTheme(themeId: string, mode: ThemeMode): Promise<void>;
  setMode(mode: ThemeMode): Promise<void>;
  setFontSize(size: number): Promise<void>;
}

// Changes are stored and applied in the order they were made, so a quick second
// click (the mode just after a theme) is not undone by the first one finishing later.
const inOrder = oneAtATime();

export const useThemeStore = create<ThemeState>()((set, get) => ({
  themeId: DEFAULT_THEME_ID,
  mode: settingDefault("theme"),
  fontSize: FONT_SIZE_DEFAULT,
  isLoaded: false,

  loadSettings: async () => {
    const themeId = await getSetting("theme_id");
    const mode = await getSetting("theme");
    const fontSize = clampFontSize(await getSetting("font_size"));
    applyTheme(themeId, mode);
    applyFontSize(fontSize);
    set({ themeId, mode, fontSize, isLoaded: true });
  },

  setTheme: (themeId, mode) =>
    inOrder(async () => {
      await setSetting("theme_id", themeId);
      await setSetting("theme", mode);
      applyTheme(themeId, mode);
      set({ themeId, mode });
    }),

  setMode: (mode) =>
    inOrder(async () => {
      await setSetting("theme", mode);
      applyTheme(get().themeId, mode);
      set({ mode });
    }),

  setFontSize: (size) =>
    inOrder(async () => {
      const fontSize = clampFontSize(size);
      await setSetting("font_size", fontSize);
      applyFontSize(fontSize);
      set({ fontSize });
    }),
}));
