import { settingDefault } from "@/db/settings";
import { COLOR_VARIABLES, defaultFonts, themeCatalogue, type ThemeMode } from "./themes";

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 24;
export const FONT_SIZE_DEFAULT = settingDefault("font_size");

export const clampFontSize = (size: number): number =>
  Number.isFinite(size) ? Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, size)) : FONT_SIZE_DEFAULT;

export const applyTheme = (themeId: string, mode: ThemeMode): void => {
  const theme = themeCatalogue[themeId];
  if (!theme) return;
  const palette = mode === "dark" ? theme.dark : theme.light;
  const root = document.documentElement;
  root.setAttribute("data-theme", mode === "light" ? "light" : "");
  for (const name of COLOR_VARIABLES) root.style.removeProperty(`--${name}`);
  for (const [name, value] of Object.entries(palette)) root.style.setProperty(`--${name}`, value);
  root.style.setProperty("--font-sans", theme.fonts?.sans ?? defaultFonts.sans);
  root.style.setProperty("--font-mono", theme.fonts?.mono ?? defaultFonts.mono);
  root.style.setProperty("--font-serif", theme.fonts?.serif ?? defaultFonts.serif);
};

export const applyFontSize = (pixels: number): void => {
  document.documentElement.style.fontSize = `${pixels}px`;
};
