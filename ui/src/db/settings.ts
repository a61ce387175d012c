import { getCredential, storeCredential } from "./credentials";
import { eraseSecret, getDatabase } from "./database";

// Window event sent after every settings write; `detail` is {key, value}.
export const SETTING_CHANGED_EVENT = "vaxotrel:setting-changed";

// Every setting the app keeps: whether its value is a secret, kept in the credential store rather
// than in the table, and the value it stands for until it is first written.
export const SETTINGS = {
  theme_id: { secret: false, default: "vaxotrel" },
  theme: { secret: false, default: "light" },
  font_size: { secret: false, default: 18 },
  onboarding_complete: { secret: false, default: false },
  last_workspace: { secret: false, default: null },
  mount_allowlist: { secret: false, default: null },
  bot_setup_mode: { secret: false, default: "wizard" },
  mcp_servers: { secret: false, default: [] },
  jina_api_key: { secret: true, default: "" },
} as const satisfies Record<string, { secret: boolean; default: unknown }>;

export type SettingKey = keyof typeof SETTINGS;

export const settingDefault = <K extends SettingKey>(key: K): (typeof SETTINGS)[K]["default"] => SETTINGS[key].default;

const isSecret = (key: SettingKey): boolean => SETTINGS[key].secret;

export interface SettingChangedDetail {
  key: SettingKey;
  value: unknown;
}

const readSecretSetting = async (key: SettingKey): Promise<unknown> => {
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
export const getSetting = async <T = unknown>(key: SettingKey): Promise<T | null> => {
  if (isSecret(key)) return (await readSecretSetting(key)) as T | null;
  const db = await getDatabase();
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [key]);
  if (rows.length === 0) return null;
  return JSON.parse(rows[0].value) as T;
};

const announce = (key: SettingKey, value: unknown): void => {
  window.dispatchEvent(new CustomEvent<SettingChangedDetail>(SETTING_CHANGED_EVENT, { detail: { key, value } }));
};

export const setSetting = async (key: SettingKey, value: unknown): Promise<void> => {
  const db = await getDatabase();
  if (isSecret(key)) {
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
