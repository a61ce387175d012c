import { getCredential, storeCredential } from "./credentials";
import { eraseSecret, getDatabase } from "./database";

// Window event sent after every settings write; `detail` is {key, value}.
export const SETTING_CHANGED_EVENT = "vaxotrel:setting-changed";

export interface SettingChangedDetail {
  key: string;
  value: unknown;
}

// Settings whose values live in the credential store rather than in the table.
const SECRET_KEYS = new Set(["jina_api_key"]);

const readSecretSetting = async (key: string): Promise<unknown> => {
  const stored = await getCredential(key);
  if (stored !== null) return stored;
  const db = await getDatabase();
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [key]);
  if (rows.length === 0) return null;
  // An older release kept the key in clear: move it into the credential store.
  const value: unknown = JSON.parse(rows[0].value);
  if (typeof value === "string" && value !== "") await storeCredential(key, value);
  await eraseSecret(db, "DELETE FROM settings WHERE key = $1", [key]);
  return value;
};

// The stored value of a setting, or null when it was never written.
export const getSetting = async <T = unknown>(key: string): Promise<T | null> => {
  if (SECRET_KEYS.has(key)) return (await readSecretSetting(key)) as T | null;
  const db = await getDatabase();
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [key]);
  if (rows.length === 0) return null;
  return JSON.parse(rows[0].value) as T;
};

const announce = (key: string, value: unknown): void => {
  window.dispatchEvent(new CustomEvent<SettingChangedDetail>(SETTING_CHANGED_EVENT, { detail: { key, value } }));
};

export const setSetting = async (key: string, value: unknown): Promise<void> => {
  const db = await getDatabase();
  if (SECRET_KEYS.has(key)) {
    await storeCredential(key, typeof value === "string" ? value : value == null ? "" : String(value));
    await eraseSecret(db, "DELETE FROM settings WHERE key = $1", [key]);
  } else {
    // JSON.stringify of an absent value is undefined, which the not-null column refuses.
    await db.execute(
      "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [key, JSON.stringify(value) ?? null],
    );
  }
  announce(key, value);
};
