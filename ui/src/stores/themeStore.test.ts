import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { buildDatabaseAt } from "../test/fixtures";
import { latestVersion } from "../test/schemaFile";

let backend: FakeBackend;
let themes: typeof import("./themeStore");
let catalogue: typeof import("./themes");
const state = () => themes.useThemeStore.getState();
const root = () => document.documentElement;
const cssVar = (name: string) => root().style.getPropertyValue(`--${name}`);
const fontLinks = () => [...document.head.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href"));

const restart = async (dir?: string) => {
  vi.resetModules();
  backend = installFakeBackend(dir);
  themes = await import("./themeStore");
  catalogue = await import("./themes");
};

beforeEach(async () => {
  root().removeAttribute("style");
  root().removeAttribute("data-theme");
  document.head.innerHTML = "";
  await restart();
});

afterEach(() => backend.close());

describe("themeStore", () => {
  it("applies the defaults on a new installation", async () => {
    await state().loadSettings();
    expect(state()).toMatchObject({ themeId: "vaxotrel", mode: "light", fontSize: 18, isLoaded: true });
    expect(root().getAttribute("data-theme")).toBe("light");
    expect(root().style.fontSize).toBe("18px");
    expect(cssVar("background")).toBe("oklch(0.98 0.012 25)");
    expect(cssVar("font-sans")).toBe(catalogue.defaultFonts.sans);
  });

  it.each([
    [30, 24],
    [8, 12],
    [16, 16],
  ])("clamps font size %i to %i before storing and applying it", async (given, kept) => {
    await state().setFontSize(given);
    expect(state().fontSize).toBe(kept);
    expect(root().style.fontSize).toBe(`${kept}px`);
    expect(backend.raw().prepare("SELECT value FROM settings WHERE key = 'font_size'").get()).toEqual({
      value: String(kept),
    });
  });

  it("keeps the last of changes made one after another without waiting, on the page and as stored", async () => {
    await state().setTheme("zen", "light");
    // The current theme chosen again, then the other mode, at once.
    await Promise.all([state().setTheme("zen", "light"), state().setMode("dark"), state().setFontSize(20)]);
    expect(state()).toMatchObject({ themeId: "zen", mode: "dark", fontSize: 20 });
    expect(root().getAttribute("data-theme")).toBe("");
    const stored = backend.raw().prepare("SELECT value FROM settings WHERE key = 'theme'").get() as { value: string };
    expect(stored.value).toContain("dark");
  });

  it("drops the variables of the previous theme, falls back to default fonts and marks dark mode", async () => {
    await state().setTheme("zen", "light");
    expect(cssVar("background")).not.toBe("");
    expect(cssVar("font-serif")).toBe("'Playfair Display', serif");
    await state().setTheme("neo-brutalism", "dark");
    expect(root().getAttribute("data-theme")).toBe("");
    expect(cssVar("background")).toBe("");
    expect(cssVar("primary")).toBe("");
    expect(cssVar("card-foreground")).toBe("#ffffff");
    expect(cssVar("sidebar-accent")).toBe("#3399ff");
    expect(cssVar("font-sans")).toBe(catalogue.defaultFonts.sans);
    expect(cssVar("font-serif")).toBe(catalogue.defaultFonts.serif);
  });

  it("adds no stylesheet from outside for any theme: each draws with local fonts", async () => {
    for (const id of Object.keys(catalogue.themeCatalogue)) await state().setTheme(id, "dark");
    expect(fontLinks()).toEqual([]);
  });

  it("restores the stored appearance in the next run", async () => {
    await state().setTheme("terminal", "dark");
    await state().setFontSize(14);
    const dir = backend.dir;
    backend.close(true);
    root().removeAttribute("style");
    await restart(dir);
    await state().loadSettings();
    expect(state()).toMatchObject({ themeId: "terminal", mode: "dark", fontSize: 14 });
    expect(cssVar("font-mono")).toMatch(/^'VT323', .*monospace$/);
    expect(root().style.fontSize).toBe("14px");
  });

  it("keeps an unknown stored theme without applying anything, and leaves all as it was when a write fails", async () => {
    await buildDatabaseAt(backend.file, latestVersion);
    backend.raw().prepare("INSERT INTO settings VALUES ('theme_id', '\"gone\"'), ('theme', '\"dark\"')").run();
    await state().loadSettings();
    expect(state().themeId).toBe("gone");
    expect(root().hasAttribute("data-theme")).toBe(false);
    expect(cssVar("background")).toBe("");
    backend.failNext("plugin:sql|execute", "error returned from database: disk full");
    await expect(state().setTheme("zen", "light")).rejects.toBe("error returned from database: disk full");
    expect(state()).toMatchObject({ themeId: "gone", mode: "dark" });
    expect(root().hasAttribute("data-theme")).toBe(false);
  });
});

describe("theme catalogue", () => {
  it("offers 23 themes, each palette complete for its kind", () => {
    expect(catalogue.themeOrder).toHaveLength(23);
    expect(catalogue.themeOrder[0]).toEqual({ id: "vaxotrel", label: "VaxoTrel" });
    expect(catalogue.themeOrder[22]).toEqual({ id: "elegant-luxury", label: "Elegant Luxury" });
    for (const [index, { id }] of catalogue.themeOrder.entries()) {
      const theme = catalogue.themeCatalogue[id];
      const size = index < 11 ? 24 : 11;
      for (const palette of [theme.light, theme.dark]) {
        expect(Object.keys(palette), id).toHaveLength(size);
        for (const value of Object.values(palette))
          expect(value, id).toMatch(/^(oklch\([\d.]+ [\d.]+ [\d.]+\)|hsl\(\d+ \d+% \d+%\)|#[0-9a-f]{6})$/);
      }
    }
  });
});
