import { invoke } from "../bridge";

// The platform's credential store, holding the secrets the user enters.

export const getCredential = async (key: string): Promise<string | null> => {
  const value = await invoke<string | null>("plugin:credentials|get", { key });
  return typeof value === "string" ? value : null;
};

export const setCredential = (key: string, value: string): Promise<void> =>
  invoke<void>("plugin:credentials|set", { key, value });

export const deleteCredential = (key: string): Promise<void> => invoke<void>("plugin:credentials|delete", { key });

// Stores a secret, or removes the entry when the value is empty.
export const storeCredential = (key: string, value: string): Promise<void> =>
  value === "" ? deleteCredential(key) : setCredential(key, value);
