// Colour arithmetic for readable themes: the relative luminance and contrast ratio of the colour
// texts the palettes use (hex, hsl and oklch), and the ink a palette needs on each of its surfaces.

// Colour variable names to colour texts, as a theme's palette holds them.
type Palette = Partial<Record<string, string>>;

type Rgb = [number, number, number]; // gamma-encoded sRGB, 0..1

const clamp = (n: number) => Math.min(1, Math.max(0, n));
const toLinear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const toGamma = (c: number) => (c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055);

const numbers = (text: string): number[] =>
  text
    .replace(/\/.*$/, "")
    .split(/[\s,]+/)
    .filter(Boolean)
    .map((part) => (part.endsWith("%") ? Number(part.slice(0, -1)) / 100 : Number(part)));

const hslToRgb = (h: number, s: number, l: number): Rgb => {
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)];
};

const oklchToRgb = (l: number, c: number, h: number): Rgb => {
  const a = c * Math.cos((h * Math.PI) / 180);
  const b = c * Math.sin((h * Math.PI) / 180);
  const lc = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const mc = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const sc = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * lc - 3.3077115913 * mc + 0.2309699292 * sc,
    -1.2684380046 * lc + 2.6097574011 * mc - 0.3413193965 * sc,
    -0.0041960863 * lc - 0.7034186147 * mc + 1.707614701 * sc,
  ];
  return linear.map((v) => toGamma(clamp(v))) as Rgb;
};

// The sRGB colour of a palette's colour text; null for a text it does not know.
export const parseColor = (text: string): Rgb | null => {
  const value = text.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(value)?.[1];
  if (hex) {
    const full = hex.length === 3 ? [...hex].map((d) => d + d).join("") : hex;
    return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16) / 255) as Rgb;
  }
  const call = /^(hsl|oklch)\((.*)\)$/.exec(value);
  if (!call) return null;
  const [x, y, z] = numbers(call[2]);
  if ([x, y, z].some((n) => n === undefined || Number.isNaN(n))) return null;
  // hsl saturation and lightness come as fractions from their percentages.
  return call[1] === "hsl" ? hslToRgb(x, y, z) : oklchToRgb(x, y, z);
};

// The OKLCH lightness, chroma and hue of an sRGB colour.
const toOklch = (rgb: Rgb): [number, number, number] => {
  const [r, g, b] = rgb.map(toLinear);
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  const L = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s;
  const A = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s;
  const B = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s;
  return [L, Math.hypot(A, B), ((Math.atan2(B, A) * 180) / Math.PI + 360) % 360];
};

// What `color-mix(in oklch, a share, b)` gives, as an oklch text: lightness and chroma mixed, the hue
// along the shorter arc (a grey has no hue of its own and takes the other colour's).
export const mixOklch = (a: string, b: string, share: number): string => {
  const [x, y] = [parseColor(a), parseColor(b)];
  if (!x || !y) return a;
  const [la, ca, ha] = toOklch(x);
  const [lb, cb, hb] = toOklch(y);
  const grey = 0.0001;
  const hueA = ca < grey ? hb : ha;
  const hueB = cb < grey ? hueA : hb;
  const turn = ((((hueB - hueA) % 360) + 540) % 360) - 180;
  const hue = (hueA + turn * (1 - share) + 360) % 360;
  const mix = (p: number, q: number) => p * share + q * (1 - share);
  return `oklch(${mix(la, lb).toFixed(4)} ${mix(ca, cb).toFixed(4)} ${hue.toFixed(2)})`;
};

const luminance = ([r, g, b]: Rgb) => 0.2126 * toLinear(r) + 0.7152 * toLinear(g) + 0.0722 * toLinear(b);

export const contrast = (a: string, b: string): number => {
  const [x, y] = [parseColor(a), parseColor(b)];
  if (!x || !y) return 1;
  const [la, lb] = [luminance(x), luminance(y)];
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
};

// Text on each surface needs 4.5:1 (button labels are small text too). A little above, so what the
// browser draws (its own rounding) still reaches the bar.
const BODY = 4.6;
export const INK_PAIRS: [string, string[], number][] = [
  ["foreground", ["background"], BODY],
  ["card-foreground", ["card"], BODY],
  ["popover-foreground", ["popover"], BODY],
  ["secondary-foreground", ["secondary"], BODY],
  ["muted-foreground", ["background", "card", "popover", "muted", "sidebar"], BODY],
  ["accent-foreground", ["accent"], BODY],
  ["sidebar-foreground", ["sidebar"], BODY],
  ["sidebar-accent-foreground", ["sidebar-accent"], BODY],
  ["primary-foreground", ["primary"], BODY],
  ["destructive-foreground", ["destructive"], BODY],
];

// The primary and destructive colours as text (links, selected rows, warnings): index.css mixes
// `--primary-ink` and `--destructive-ink` toward the foreground by these shares.
export const primaryInk = (palette: Palette): string => mixOklch(palette.primary!, palette.foreground!, 0.7);
export const destructiveInk = (palette: Palette): string => mixOklch(palette.destructive!, palette.foreground!, 0.6);

// The surfaces the primary colour as text sits on.
export const PRIMARY_INK_SURFACES = ["background", "card", "popover", "sidebar"];

// The same colour made lighter or darker by `step` (0..1 of the way to white or black), written in
// the notation it came in.
const shift = (text: string, towardWhite: boolean, step: number): string => {
  const value = text.trim().toLowerCase();
  const call = /^(hsl|oklch)\((.*)\)$/.exec(value);
  if (call) {
    const [x, y, z] = numbers(call[2]);
    const target = towardWhite ? 1 : 0;
    if (call[1] === "oklch") {
      const l = x + (target - x) * step;
      return `oklch(${l.toFixed(3)} ${y} ${z})`;
    }
    const l = z + (target - z) * step;
    return `hsl(${x} ${Math.round(y * 100)}% ${Math.round(l * 100)}%)`;
  }
  const rgb = parseColor(value) ?? [0, 0, 0];
  const mixed = rgb.map((c) => c + ((towardWhite ? 1 : 0) - c) * step);
  return `#${mixed
    .map((c) =>
      Math.round(clamp(c) * 255)
        .toString(16)
        .padStart(2, "0"),
    )
    .join("")}`;
};

// A palette's own fill (the primary or destructive colour under its button label) whose label falls
// short is made darker under a light label, lighter under a dark one, just far enough; then its primary
// colour as text is moved toward the foreground until it reads on the page's surfaces. A palette that
// takes its fills from `base` keeps them: its labels that fall short are left to `inkCorrections`.
export const fillCorrections = (base: Palette, palette: Palette): Palette => {
  const shown: Palette = { ...base, ...palette };
  const out: Palette = {};
  for (const [ink, fill] of [
    ["primary-foreground", "primary"],
    ["destructive-foreground", "destructive"],
  ]) {
    const back = palette[fill];
    if (!shown[ink] || !back || contrast(shown[ink], back) >= BODY) continue;
    const towardWhite = luminance(parseColor(shown[ink]) ?? [0, 0, 0]) < luminance(parseColor(back) ?? [0, 0, 0]);
    // The label goes to plain white or black first, so the fill moves as little as it can.
    const text = (out[ink] = shown[ink] = towardWhite ? "#000000" : "#ffffff");
    if (contrast(text, back) >= BODY) continue;
    let best = back;
    for (let step = 0.01; step <= 0.5001 && contrast(text, best) < BODY; step += 0.01) {
      best = shift(back, towardWhite, step);
    }
    out[fill] = shown[fill] = best;
  }
  const surfaces = PRIMARY_INK_SURFACES.map((s) => shown[s]).filter((s): s is string => Boolean(s));
  const worst = (p: Palette) => Math.min(...surfaces.map((s) => contrast(primaryInk(p), s)));
  if (palette.primary && shown.foreground && worst(shown) < BODY) {
    const towardWhite = luminance(parseColor(shown.foreground) ?? [0, 0, 0]) > 0.5;
    const primary = palette.primary;
    for (let step = 0.02; step <= 1.0001 && worst(shown) < BODY; step += 0.02) {
      shown.primary = shift(primary, towardWhite, Math.min(1, step));
    }
    out.primary = shown.primary;
  }
  return out;
};

// The ink of every pair that falls short, moved toward white or black (whichever reads better on
// its surfaces) just far enough; `palette` over `base` is what the page shows.
export const inkCorrections = (base: Palette, palette: Palette): Palette => {
  const shown: Palette = { ...base, ...palette };
  const out: Palette = {};
  for (const [ink, surfaces, min] of INK_PAIRS) {
    const text = shown[ink];
    const backs = surfaces.map((s) => shown[s]).filter((s): s is string => Boolean(s));
    if (!text || backs.length === 0) continue;
    const worst = (t: string) => Math.min(...backs.map((b) => contrast(t, b)));
    if (worst(text) >= min) continue;
    const towardWhite = worst("#ffffff") >= worst("#000000");
    // An ink on the wrong side of its surface (light on light) crosses over to a clear dark or light
    // one, not to a grey that only just reaches the bar.
    const ownLuminance = luminance(parseColor(text) ?? [0, 0, 0]);
    const backLuminance = Math.max(...backs.map((b) => luminance(parseColor(b) ?? [0, 0, 0])));
    const crosses = towardWhite ? ownLuminance < backLuminance : ownLuminance > backLuminance;
    let best = text;
    for (let step = crosses ? 0.8 : 0.05; step <= 1.0001; step += 0.05) {
      best = shift(text, towardWhite, Math.min(1, step));
      if (worst(best) >= min) break;
    }
    out[ink] = best;
  }
  return out;
};
