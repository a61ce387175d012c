import { settingDefault } from "@/db/settings";
import { COLOR_VARIABLES, defaultFonts, themeCatalogue, type ThemeMode } from "./themes";

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 24;
export const FONT_SIZE_DEFAULT = settingDefault("font_size");

const WEB_FONT_ENDPOINT = "https://fonts.googleapis.com/css2";

export const clampFontSize = (size: number): number =>
  Number.isFinite(size) ? Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, size)) : FONT_SIZE_DEFAULT;

// The web-font stylesheet address for a list of font requests.
export const webFontUrl = (requests: string[]): string =>
  `${WEB_FONT_ENDPOINT}?${requests.map((r) => `family=${r.replace(/ /g, "+")}`).join("&")}&display=swap`;

const requestedFonts = new Set<string>();

// Adds the stylesheet link once per run; without a network the font lists fall back to system fonts.
export const loadWebFonts = (requests: string[]): void => {
  const href = webFontUrl(requests);
  if (requestedFonts.has(href)) return;
  requestedFonts.add(href);
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = href;
  document.head.appendChild(link);
};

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
  if (theme.fonts?.google && theme.fonts.google.length > 0) loadWebFonts(theme.fonts.google);
};

export const applyFontSize = (pixels: number): void => {
  document.documentElement.style.fontSize = `${pixels}px`;
};
