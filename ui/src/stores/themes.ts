// The colour palettes and fonts of the named themes.
import type { ThemeMode } from "@/db/settings";
import { fillCorrections, inkCorrections } from "./ink";

export const COLOR_VARIABLES = [
  "background",
  "foreground",
  "card",
  "card-foreground",
  "popover",
  "popover-foreground",
  "primary",
  "primary-foreground",
  "secondary",
  "secondary-foreground",
  "muted",
  "muted-foreground",
  "accent",
  "accent-foreground",
  "destructive",
  "destructive-foreground",
  "border",
  "input",
  "ring",
  "sidebar",
  "sidebar-foreground",
  "sidebar-border",
  "sidebar-accent",
  "sidebar-accent-foreground",
] as const;

export type ColorVariable = (typeof COLOR_VARIABLES)[number];
export type Palette = Partial<Record<ColorVariable, string>>;
export type { ThemeMode };

export interface ThemeFonts {
  sans?: string;
  mono?: string;
  serif?: string;
}

export interface Theme {
  label: string;
  fonts?: ThemeFonts;
  light: Palette;
  dark: Palette;
}

export const defaultFonts = {
  sans: "'Inter', ui-sans-serif, system-ui, -apple-system, sans-serif",
  mono: "'JetBrains Mono', 'SF Mono', ui-monospace, monospace",
  serif: "ui-serif, Georgia, Cambria, serif",
};

const vaxotrel: Theme = {
  label: "VaxoTrel",
  dark: {
    background: "oklch(0.18 0.03 25)",
    foreground: "oklch(0.94 0.01 30)",
    card: "oklch(0.21 0.035 25)",
    "card-foreground": "oklch(0.94 0.01 30)",
    popover: "oklch(0.22 0.035 25)",
    "popover-foreground": "oklch(0.94 0.01 30)",
    primary: "oklch(0.589 0.22 25)",
    "primary-foreground": "#ffffff",
    secondary: "oklch(0.25 0.04 25)",
    "secondary-foreground": "oklch(0.92 0.01 25)",
    muted: "oklch(0.25 0.03 25)",
    "muted-foreground": "oklch(0.65 0.03 25)",
    accent: "oklch(0.28 0.06 25)",
    "accent-foreground": "oklch(0.94 0.01 25)",
    destructive: "oklch(0.55 0.24 28)",
    "destructive-foreground": "oklch(0.98 0 0)",
    border: "oklch(0.30 0.04 25)",
    input: "oklch(0.27 0.04 25)",
    ring: "oklch(0.62 0.22 25)",
    sidebar: "oklch(0.16 0.035 25)",
    "sidebar-foreground": "oklch(0.82 0.03 25)",
    "sidebar-border": "oklch(0.26 0.04 25)",
    "sidebar-accent": "oklch(0.24 0.06 25)",
    "sidebar-accent-foreground": "oklch(0.94 0.01 25)",
  },
  light: {
    background: "oklch(0.98 0.012 25)",
    foreground: "oklch(0.22 0.04 25)",
    card: "oklch(0.99 0.008 25)",
    "card-foreground": "oklch(0.22 0.04 25)",
    popover: "oklch(0.99 0.008 25)",
    "popover-foreground": "oklch(0.22 0.04 25)",
    primary: "oklch(0.55 0.22 25)",
    "primary-foreground": "oklch(0.98 0 0)",
    secondary: "oklch(0.94 0.025 25)",
    "secondary-foreground": "oklch(0.30 0.04 25)",
    muted: "oklch(0.95 0.015 25)",
    "muted-foreground": "oklch(0.45 0.04 25)",
    accent: "oklch(0.92 0.04 25)",
    "accent-foreground": "oklch(0.25 0.04 25)",
    destructive: "oklch(0.55 0.24 28)",
    "destructive-foreground": "oklch(0.98 0 0)",
    border: "oklch(0.88 0.025 25)",
    input: "oklch(0.90 0.02 25)",
    ring: "oklch(0.55 0.22 25)",
    sidebar: "oklch(0.96 0.02 25)",
    "sidebar-foreground": "oklch(0.30 0.04 25)",
    "sidebar-border": "oklch(0.88 0.025 25)",
    "sidebar-accent": "oklch(0.90 0.05 25)",
    "sidebar-accent-foreground": "oklch(0.22 0.04 25)",
  },
};

const neoBrutalism: Theme = {
  label: "Neo Brutalism",
  dark: {
    "card-foreground": "#ffffff",
    "popover-foreground": "#ffffff",
    "primary-foreground": "#000000",
    "secondary-foreground": "#000000",
    "muted-foreground": "#cccccc",
    "accent-foreground": "#000000",
    "destructive-foreground": "#000000",
    "sidebar-foreground": "#ffffff",
    "sidebar-border": "#ffffff",
    "sidebar-accent": "#3399ff",
    "sidebar-accent-foreground": "#000000",
  },
  light: {
    "card-foreground": "#000000",
    "popover-foreground": "#000000",
    "primary-foreground": "#ffffff",
    "secondary-foreground": "#000000",
    "muted-foreground": "#333333",
    "accent-foreground": "#ffffff",
    "destructive-foreground": "#ffffff",
    "sidebar-foreground": "#000000",
    "sidebar-border": "#000000",
    "sidebar-accent": "#0066ff",
    "sidebar-accent-foreground": "#ffffff",
  },
};

// Lightness, chroma of each full-theme variable, dark then light; the hue comes from the theme.
type Tone = [number, number];
const FULL_TONES: Record<ColorVariable, { dark: Tone; light: Tone; accent?: boolean }> = {
  background: { dark: [0.18, 0.2], light: [0.98, 0.08] },
  foreground: { dark: [0.94, 0.06], light: [0.22, 0.25] },
  card: { dark: [0.21, 0.22], light: [0.99, 0.05] },
  "card-foreground": { dark: [0.94, 0.06], light: [0.22, 0.25] },
  popover: { dark: [0.22, 0.22], light: [0.99, 0.05] },
  "popover-foreground": { dark: [0.94, 0.06], light: [0.22, 0.25] },
  primary: { dark: [0.66, 1], light: [0.55, 1], accent: true },
  "primary-foreground": { dark: [0.98, 0], light: [0.98, 0] },
  secondary: { dark: [0.26, 0.25], light: [0.94, 0.15] },
  "secondary-foreground": { dark: [0.92, 0.06], light: [0.3, 0.25] },
  muted: { dark: [0.25, 0.18], light: [0.95, 0.1] },
  "muted-foreground": { dark: [0.66, 0.18], light: [0.46, 0.25] },
  accent: { dark: [0.29, 0.35], light: [0.92, 0.25] },
  "accent-foreground": { dark: [0.94, 0.06], light: [0.25, 0.25] },
  destructive: { dark: [0.58, 1], light: [0.55, 1], accent: true },
  "destructive-foreground": { dark: [0.98, 0], light: [0.98, 0] },
  border: { dark: [0.31, 0.25], light: [0.88, 0.15] },
  input: { dark: [0.28, 0.25], light: [0.9, 0.12] },
  ring: { dark: [0.66, 1], light: [0.55, 1], accent: true },
  sidebar: { dark: [0.16, 0.22], light: [0.96, 0.12] },
  "sidebar-foreground": { dark: [0.84, 0.18], light: [0.3, 0.25] },
  "sidebar-border": { dark: [0.26, 0.25], light: [0.88, 0.15] },
  "sidebar-accent": { dark: [0.25, 0.38], light: [0.9, 0.3] },
  "sidebar-accent-foreground": { dark: [0.94, 0.06], light: [0.22, 0.25] },
};

const PARTIAL_VARIABLES: ColorVariable[] = [
  "card-foreground",
  "popover-foreground",
  "primary-foreground",
  "secondary-foreground",
  "muted-foreground",
  "accent-foreground",
  "destructive-foreground",
  "sidebar-foreground",
  "sidebar-border",
  "sidebar-accent",
  "sidebar-accent-foreground",
];

const round = (n: number, digits: number) => Number(n.toFixed(digits));

type Notation = "oklch" | "hsl" | "mixed";

// A full palette around one hue: `chroma` is the strength of the primary colour.
const fullPalette = (hue: number, chroma: number, mode: ThemeMode, notation: Notation): Palette => {
  const palette: Palette = {};
  COLOR_VARIABLES.forEach((name, index) => {
    const tone = FULL_TONES[name];
    const [l, share] = tone[mode];
    const h = name.startsWith("destructive") && tone.accent ? 27 : hue;
    const c = round(chroma * share, 3);
    const useHsl = notation === "hsl" || (notation === "mixed" && index % 2 === 0);
    palette[name] = useHsl
      ? `hsl(${Math.round(h)} ${Math.round(Math.min(100, c * 350))}% ${Math.round(l * 100)}%)`
      : `oklch(${l.toFixed(2)} ${c} ${h})`;
  });
  return palette;
};

const hslToHex = (h: number, s: number, l: number): string => {
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    const v = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(v * 255)
      .toString(16)
      .padStart(2, "0");
  };
  return `#${f(0)}${f(8)}${f(4)}`;
};

// A partial palette: only the foregrounds and sidebar details, in hex.
const partialPalette = (hue: number, saturation: number, mode: ThemeMode): Palette => {
  const palette: Palette = {};
  for (const name of PARTIAL_VARIABLES) {
    const isAccent = name === "sidebar-accent";
    const isBorder = name === "sidebar-border";
    let l: number;
    let s = saturation * 0.2;
    if (isAccent) {
      l = mode === "dark" ? 0.32 : 0.86;
      s = saturation;
    } else if (isBorder) {
      l = mode === "dark" ? 0.28 : 0.84;
    } else if (name === "muted-foreground") {
      l = mode === "dark" ? 0.7 : 0.42;
    } else if (name === "primary-foreground" || name === "destructive-foreground") {
      l = mode === "dark" ? 0.1 : 0.98;
    } else {
      l = mode === "dark" ? 0.93 : 0.14;
    }
    palette[name] = hslToHex(hue, Math.min(1, s), l);
  }
  return palette;
};

const full = (label: string, hue: number, chroma: number, notation: Notation, fonts?: ThemeFonts): Theme => ({
  label,
  ...(fonts ? { fonts } : {}),
  light: fullPalette(hue, chroma, "light", notation),
  dark: fullPalette(hue, chroma, "dark", notation),
});

const partial = (label: string, hue: number, saturation: number): Theme => ({
  label,
  light: partialPalette(hue, saturation, "light"),
  dark: partialPalette(hue, saturation, "dark"),
});

// A theme's fonts are drawn where the machine has them, else by its local fallbacks: nothing in the
// app's look is asked of an outside font service.
export const themeCatalogue: Record<string, Theme> = {
  vaxotrel,
  zen: full("Zen", 150, 0.08, "oklch", {
    sans: "'Inter', sans-serif",
    mono: "'JetBrains Mono', monospace",
    serif: "'Playfair Display', serif",
  }),
  moss: full("Moss", 130, 0.12, "oklch", {
    sans: "'Plus Jakarta Sans', sans-serif",
    mono: "'IBM Plex Mono', monospace",
    serif: "'Lora', serif",
  }),
  "old-school": full("Old School", 60, 0.06, "oklch", {
    sans: "'Courier New', monospace",
    mono: "'Courier New', monospace",
    serif: "'Times New Roman', serif",
  }),
  "melancholik-mint": full("Melancholik Mint", 170, 0.11, "hsl"),
  "manga-vibe": full("Manga Vibe", 350, 0.18, "oklch", {
    sans: "'Architects Daughter', cursive",
    mono: "'Architects Daughter', cursive",
  }),
  "purple-rain": full("Purple Rain", 300, 0.2, "oklch"),
  brownie: full("Brownie", 55, 0.1, "oklch", {
    sans: "'DM Sans', sans-serif",
    mono: "Menlo, monospace",
  }),
  terminal: full("Terminal", 145, 0.2, "oklch", {
    sans: "'VT323', 'DejaVu Sans Mono', 'Liberation Mono', ui-monospace, monospace",
    mono: "'VT323', 'DejaVu Sans Mono', 'Liberation Mono', ui-monospace, monospace",
  }),
  swiss: full("Swiss", 20, 0.21, "mixed"),
  "max-brutalist": full("Max Brutalist", 95, 0.19, "oklch", {
    sans: "'Montserrat', sans-serif",
    mono: "'Space Mono', monospace",
  }),
  "neo-brutalism": neoBrutalism,
  "mocha-mousse": partial("Mocha Mousse", 25, 0.35),
  "doom-64": partial("Doom 64", 5, 0.7),
  "midnight-bloom": partial("Midnight Bloom", 275, 0.55),
  "cosmic-night": partial("Cosmic Night", 255, 0.6),
  "modern-minimal": partial("Modern Minimal", 220, 0.35),
  "ocean-breeze": partial("Ocean Breeze", 195, 0.6),
  "retro-arcade": partial("Retro Arcade", 320, 0.8),
  "starry-night": partial("Starry Night", 230, 0.55),
  "vintage-paper": partial("Vintage Paper", 38, 0.4),
  "soft-pop": partial("Soft Pop", 285, 0.65),
  "elegant-luxury": partial("Elegant Luxury", 45, 0.55),
};

// Every palette, shown over the default theme's for its mode, keeps its text readable: a button fill
// under a label that falls short is moved just enough, as is a primary colour too faint as text; an
// ink that still falls short on its surface is made lighter or darker until it reads.
for (const theme of Object.values(themeCatalogue)) {
  for (const mode of ["light", "dark"] as const) {
    Object.assign(theme[mode], fillCorrections(vaxotrel[mode], theme[mode]));
    Object.assign(theme[mode], inkCorrections(vaxotrel[mode], theme[mode]));
  }
}

// The order of the theme picker.
export const themeOrder: { id: string; label: string }[] = Object.entries(themeCatalogue).map(([id, theme]) => ({
  id,
  label: theme.label,
}));
