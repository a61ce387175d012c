import { describe, expect, it } from "vitest";
import { contrast, destructiveInk, INK_PAIRS, inkCorrections, mixOklch, parseColor, primaryInk } from "./ink";
import { themeCatalogue } from "./themes";

describe("colour texts", () => {
  it.each<[string, number[] | null]>([
    ["#ffffff", [1, 1, 1]],
    ["#000", [0, 0, 0]],
    ["hsl(0 100% 50%)", [1, 0, 0]],
    ["hsl(120, 100%, 25%)", [0, 0.5, 0]],
    ["oklch(1 0 0)", [1, 1, 1]],
    ["oklch(0 0 0)", [0, 0, 0]],
    ["oklch(0.628 0.2577 29.23)", [1, 0, 0]],
    ["oklch(62.8% 0.2577 29.23 / 0.5)", [1, 0, 0]],
    ["red", null],
  ])("%s", (text, rgb) => {
    const parsed = parseColor(text);
    if (rgb === null) expect(parsed).toBeNull();
    else parsed!.forEach((c, i) => expect(c).toBeCloseTo(rgb[i], 2));
  });

  it("measures contrast as the ratio of relative luminances", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });
});

describe("theme inks", () => {
  // Every theme in both modes, as the page shows it: its palette over the default theme's.
  const shown = Object.entries(themeCatalogue).flatMap(([id, theme]) =>
    (["light", "dark"] as const).map(
      (mode) => [id, mode, { ...themeCatalogue.vaxotrel[mode], ...theme[mode] } as Record<string, string>] as const,
    ),
  );

  it.each(shown)("%s in %s mode: body text reaches 4.5:1 and button text 3:1", (_id, _mode, palette) => {
    const short: string[] = [];
    for (const [ink, surfaces, bar] of INK_PAIRS) {
      const needed = bar > 4 ? 4.5 : 3;
      for (const surface of surfaces) {
        const ratio = contrast(palette[ink]!, palette[surface]!);
        if (ratio < needed) short.push(`${ink} on ${surface}: ${ratio.toFixed(2)}`);
      }
    }
    expect(short).toEqual([]);
  });

  // What the page draws as text, on what, in every theme and mode: each must reach 4.5:1.
  type Shown = Record<string, string>;
  const texts: [string, (p: Shown) => string, string[]][] = [
    ["body text", (p) => p.foreground!, ["background"]],
    ["links and selected rows", primaryInk, ["background", "card", "popover", "sidebar"]],
    ["warnings", destructiveInk, ["background", "card", "popover"]],
    ["the selected mode button", (p) => p["primary-foreground"]!, ["primary"]],
    ["a destructive button", (p) => p["destructive-foreground"]!, ["destructive"]],
    ["code-block comments", (p) => p["muted-foreground"]!, ["background"]],
    ["the title-bar name", (p) => p["muted-foreground"]!, ["sidebar"]],
    // Open states: a trigger under the pointer or open (the model picker), a highlighted Delete.
    ["an open or hovered trigger", (p) => p["accent-foreground"]!, ["accent"]],
    ["the row menu's highlighted Delete", (p) => p["destructive-foreground"]!, ["destructive"]],
  ];
  it("sweeps every theme and mode: each text reaches 4.5:1", () => {
    const short = shown.flatMap(([id, mode, palette]) =>
      texts.flatMap(([what, ink, surfaces]) =>
        surfaces
          .map((surface) => [surface, contrast(ink(palette), palette[surface]!)] as const)
          .filter(([, ratio]) => ratio < 4.5)
          .map(([surface, ratio]) => `${id} ${mode}: ${what} on ${surface} ${ratio.toFixed(2)}`),
      ),
    );
    expect(short).toEqual([]);
  });

  it("mixes in oklch as the page does", () => {
    // color-mix(in oklch, oklch(0.6 0.2 20) 70%, oklch(0.9 0.02 80)): hue along the shorter arc.
    const [l, c, h] = mixOklch("oklch(0.6 0.2 20)", "oklch(0.9 0.02 80)", 0.7).slice(6, -1).split(" ").map(Number);
    expect(l).toBeCloseTo(0.69, 2);
    expect(c).toBeCloseTo(0.146, 2);
    expect(h).toBeCloseTo(38, 0);
    // A grey takes the other colour's hue.
    expect(mixOklch("oklch(0.6 0.2 300)", "#ffffff", 0.5)).toMatch(/ 300\.00\)$/);
  });

  it("moves only inks, never the surfaces they sit on", () => {
    const inks = new Set(INK_PAIRS.map(([ink]) => ink));
    const dark = { ...themeCatalogue.vaxotrel.dark, "secondary-foreground": "#000000", "muted-foreground": "#333333" };
    const fixes = inkCorrections(themeCatalogue.vaxotrel.dark, dark);
    expect(Object.keys(fixes).sort()).toEqual(["muted-foreground", "secondary-foreground"]);
    for (const name of Object.keys(fixes)) expect(inks.has(name as never)).toBe(true);
    expect(contrast(fixes["secondary-foreground"]!, dark.secondary!)).toBeGreaterThanOrEqual(4.5);
  });
});
