import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

export type { Root } from "react-dom/client";

// The tests render in act(), which React checks for this flag.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  host: HTMLDivElement;
  root: Root;
}

// A React root on a fresh element of the document.
export const mountRoot = (): Mounted => {
  const host = document.createElement("div");
  document.body.append(host);
  return { host, root: createRoot(host) };
};

// Unmounts the root, letting the effects it ends run out, and takes its element away.
export const unmountRoot = async ({ host, root }: Mounted): Promise<void> => {
  await act(async () => root.unmount());
  host.remove();
};
