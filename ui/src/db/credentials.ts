import { errorText, invoke } from "../bridge";

// The platform's credential store, holding the secrets the user enters.

export const getCredential = async (key: string): Promise<string | null> => {
  const value = await invoke<string | null>("plugin:credentials|get", { key });
  return typeof value === "string" ? value : null;
};

export const setCredential = (key: string, value: string): Promise<void> =>
  invoke<void>("plugin:credentials|set", { key, value });

// The backend's words for a key kept in a keyring that stayed locked (its unlock prompt
// cancelled, or none shown): the key is there, but cannot be read now.
const KEYRING_LOCKED = "the system keyring is locked";
export const isKeyringLocked = (failure: unknown): boolean => errorText(failure).includes(KEYRING_LOCKED);

// Where a secret was kept when stored, and which store serves now: the keyring, the app's own
// file, or null (no record of the key; no store answered).
export type CredentialPlace = "keyring" | "file";
export interface CredentialKeptIn {
  keptIn: CredentialPlace | null;
  serving: CredentialPlace | null;
}
export const credentialKeptIn = (key: string): Promise<CredentialKeptIn> =>
  invoke<CredentialKeptIn>("plugin:credentials|kept_in", { key });

export const deleteCredential = (key: string): Promise<void> => invoke<void>("plugin:credentials|delete", { key });

// Stores a secret, or removes the entry when the value is empty.
export const storeCredential = (key: string, value: string): Promise<void> =>
  value === "" ? deleteCredential(key) : setCredential(key, value);
