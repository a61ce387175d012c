import { useEffect, useState } from "react";
import { invoke } from "@/bridge";

// The limits of a bot's container this computer cannot hold, asked of the backend once.
let asked: Promise<string[]> | null = null;
const unheldLimits = (): Promise<string[]> =>
  (asked ??= invoke<string[]>("container_unheld_limits").catch(() => {
    asked = null;
    return [];
  }));

export const useUnheldLimits = (wanted: boolean): string[] => {
  const [list, setList] = useState<string[]>([]);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    void unheldLimits().then((names) => live && setList(names));
    return () => {
      live = false;
    };
  }, [wanted]);
  return list;
};

export const unheldLimitsText = (names: string[]): string | null =>
  names.length === 0 ? null : `Not limited on this computer: ${names.join(", ")}.`;

// What a container bot's container is given of the host, as its editor says it.
export const CONTAINER_MOUNTS_TEXT =
  "Sees only its workspace, at /workspace (read and write). Other allowed folders are not mounted: files changed there on this computer could not be kept hidden from it. A blocked file saved into the workspace on this computer, such as .env, is hidden from it within about a second.";
