import { invoke } from "./index";

// The user's secrets in the platform's credential store, by a namespaced key
// such as "provider:ID", "channel:ID" or "setting:jina_api_key".

export const getCredential = (key: string): Promise<string | null> =>
  invoke<string | null>("plugin:credentials|get", { key });

// An empty value removes the entry.
export const setCredential = (key: string, value: string): Promise<void> =>
  invoke<void>("plugin:credentials|set", { key, value });

export const deleteCredential = (key: string): Promise<void> => invoke<void>("plugin:credentials|delete", { key });
