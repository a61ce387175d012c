import { Check, ExternalLink } from "lucide-react";
import { useEffect, useState } from "react";
import { errorText, invoke } from "@/bridge";
import { Button, inputClass } from "@/components/Button";
import { useThemeStore } from "@/stores/themeStore";
import { themeCatalogue, themeOrder, type Palette } from "@/stores/themes";
import { FONT_SIZES } from "./common";
import { ErrorLine, Section } from "./Section";

export const PRODUCT_PAGE = "https://vaxotrel.app";

// A swatch colour, falling back as the picker does for partial palettes.
const swatchColor = (palette: Palette, fallback: Palette, name: keyof Palette): string => {
  if (palette[name]) return palette[name]!;
  if (name === "foreground" && palette["card-foreground"]) return palette["card-foreground"]!;
  if (name === "primary" && palette["sidebar-accent"]) return palette["sidebar-accent"]!;
  return fallback[name] ?? "transparent";
};

export const GeneralTab = () => {
  const { themeId, mode, fontSize } = useThemeStore();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => undefined);
  }, []);
  const store = useThemeStore.getState();
  // A change that failed to save or a link that failed to open, shown in its own section.
  const [failure, setFailure] = useState<{ section: "mode" | "font" | "theme" | "version"; text: string } | null>(null);
  const run = (section: "mode" | "font" | "theme" | "version", work: () => Promise<unknown>) => {
    setFailure(null);
    work().catch((error: unknown) => setFailure({ section, text: errorText(error) }));
  };
  const failed = (section: "mode" | "font" | "theme" | "version") =>
    failure?.section === section ? failure.text : null;
  return (
    <>
      <Section title="Mode" text="Dark or light">
        <div className="flex gap-2">
          {(["dark", "light"] as const).map((m) => (
            <Button
              key={m}
              variant={mode === m ? "primary" : "secondary"}
              aria-pressed={mode === m}
              onClick={() => run("mode", () => store.setMode(m))}
            >
              {m === "dark" ? "Dark" : "Light"}
            </Button>
          ))}
        </div>
        <ErrorLine text={failed("mode")} />
      </Section>
      <Section title="Font Size" text="Base font size in pixels">
        <select
          aria-label="Font size"
          value={fontSize}
          onChange={(e) => run("font", () => store.setFontSize(Number(e.target.value)))}
          className={`${inputClass} w-32`}
        >
          {FONT_SIZES.map((n) => (
            <option key={n} value={n}>
              {n}px
            </option>
          ))}
        </select>
        <ErrorLine text={failed("font")} />
      </Section>
      <Section title="Theme" text="Pick a visual style">
        <div className="grid grid-cols-3 gap-3">
          {themeOrder.map(({ id, label }) => {
            const palette = mode === "dark" ? themeCatalogue[id].dark : themeCatalogue[id].light;
            const fallback = mode === "dark" ? themeCatalogue.vaxotrel.dark : themeCatalogue.vaxotrel.light;
            const c = (name: keyof Palette) => swatchColor(palette, fallback, name);
            return (
              <button
                key={id}
                type="button"
                onClick={() => run("theme", () => store.setTheme(id, mode))}
                className="text-left"
                aria-label={`Theme ${label}`}
                aria-pressed={themeId === id}
              >
                <div
                  className="flex h-[4rem] overflow-hidden rounded-md border border-border"
                  style={{ background: c("background") }}
                >
                  <div
                    className="w-1/4 space-y-1 border-r p-1"
                    style={{ background: c("sidebar"), borderColor: c("sidebar-border") }}
                  >
                    <div className="h-1 rounded" style={{ background: c("sidebar-foreground"), opacity: 0.3 }} />
                    <div className="h-1 w-2/3 rounded" style={{ background: c("sidebar-foreground"), opacity: 0.2 }} />
                  </div>
                  <div className="flex-1 space-y-1 p-1.5">
                    <div className="h-1 rounded" style={{ background: c("foreground"), opacity: 0.2 }} />
                    <div className="h-1 w-3/4 rounded" style={{ background: c("foreground"), opacity: 0.15 }} />
                    <div className="h-2 w-6 rounded-full" style={{ background: c("primary") }} />
                  </div>
                </div>
                <div className={`mt-1 flex items-center gap-1 text-xs ${themeId === id ? "font-medium" : ""}`}>
                  {themeId === id && <Check className="size-3" />}
                  {label}
                </div>
              </button>
            );
          })}
        </div>
        <ErrorLine text={failed("theme")} />
      </Section>
      {version && (
        <Section title="Version">
          <div className="flex items-center justify-between text-sm">
            <span>Vaxo Trel</span>
            <a
              href={PRODUCT_PAGE}
              onClick={(e) => {
                e.preventDefault();
                run("version", () => invoke("plugin:opener|open_url", { url: PRODUCT_PAGE }));
              }}
              className="flex items-center gap-1 underline"
            >
              {version} <ExternalLink className="size-3" />
            </a>
          </div>
          <ErrorLine text={failed("version")} />
        </Section>
      )}
    </>
  );
};
