import { fetch as pluginFetch } from "@/bridge/http";
import type { HttpFetch } from "./types";

let current: HttpFetch = pluginFetch as HttpFetch;

// Every provider request of the app goes through the HTTP plugin; tests point this at loopback fakes.
export const getProviderFetch = (): HttpFetch => current;

export const setProviderFetch = (fetchFn: HttpFetch): void => {
  current = fetchFn;
};
