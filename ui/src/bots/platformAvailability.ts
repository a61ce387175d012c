import { useEffect, useState } from "react";
import { invoke } from "@/bridge";
import type { Platform } from "./platformCatalogue";

// Shown in place of a platform's hint when this build cannot connect it.
export const NOT_AVAILABLE = "Not available in this version";

let whatsapp: Promise<boolean> | null = null;

// Asked of the backend once per run. Without an answer the platform is offered: connecting it then
// says why it cannot.
export const whatsappAvailable = (): Promise<boolean> => {
  whatsapp ??= invoke<boolean>("whatsapp_available").then(
    (answer) => answer !== false,
    () => true,
  );
  return whatsapp;
};

const NONE: ReadonlySet<Platform> = new Set();

// The platforms this build cannot connect, so the screens can say so before the user starts.
export const useUnavailablePlatforms = (): ReadonlySet<Platform> => {
  const [unavailable, setUnavailable] = useState(NONE);
  useEffect(() => {
    let live = true;
    void whatsappAvailable().then((available) => {
      if (live && !available) setUnavailable(new Set<Platform>(["whatsapp"]));
    });
    return () => {
      live = false;
    };
  }, []);
  return unavailable;
};
