import { getCredential, storeCredential } from "./credentials";
import { eraseSecret, getDatabase } from "./database";

// Window event sent after every settings write; `detail` is {key, value}.
export const SETTING_CHANGED_EVENT = "vaxotrel:setting-changed";

export type ThemeMode = "light" | "dark";
export type BotSetupMode = "wizard" | "advanced";

export interface MountRoot {
  path: string;
  readWrite: boolean;
  description?: string | null;
}

export interface MountAllowlistSetting {
  allowedRoots: MountRoot[];
  blockedPatterns: string[];
}

export interface McpServerConfig {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  install_path?: string;
  cwd?: string;
}

// One entry of the catalogue: where the value lives, the value it stands for until it is first
// written, and the test a stored value must pass to be read as this setting's type.
interface Setting<T> {
  secret: boolean;
  default: T;
  holds: (value: unknown) => value is T;
}

const setting = <T>(fallback: T, holds: (value: unknown) => value is T, secret = false): Setting<T> => ({
  secret,
  default: fallback,
  holds,
});

const isString = (value: unknown): value is string => typeof value === "string";
const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;
const isStringList = (value: unknown): value is string[] => Array.isArray(value) && value.every(isString);
const isMountRoot = (value: unknown): value is MountRoot =>
  isObject(value) && isString(value.path) && typeof value.readWrite === "boolean";
const isMcpServer = (value: unknown): value is McpServerConfig =>
  isObject(value) && isString(value.id) && isString(value.name) && isString(value.command);

// Every setting the app keeps. A read answers the default while nothing, or a value of another
// type, is stored; a write takes only a value of the setting's type.
export const SETTINGS = {
  theme_id: setting("vaxotrel", isString),
  theme: setting<ThemeMode>("light", (v): v is ThemeMode => v === "light" || v === "dark"),
  font_size: setting(18, (v): v is number => typeof v === "number"),
  onboarding_complete: setting(false, (v): v is boolean => typeof v === "boolean"),
  last_workspace: setting<string | null>(null, (v): v is string | null => v === null || isString(v)),
  mount_allowlist: setting<MountAllowlistSetting>(
    {
      allowedRoots: [{ path: "*", readWrite: true, description: "Allow all (default)" }],
      blockedPatterns: [".ssh", ".gnupg", ".aws", ".env", "credentials", "private_key", "id_rsa", "id_ed25519"],
    },
    (v): v is MountAllowlistSetting =>
      isObject(v) &&
      Array.isArray(v.allowedRoots) &&
      v.allowedRoots.every(isMountRoot) &&
      isStringList(v.blockedPatterns),
  ),
  bot_setup_mode: setting<BotSetupMode>("wizard", (v): v is BotSetupMode => v === "wizard" || v === "advanced"),
  mcp_servers: setting<McpServerConfig[]>([], (v): v is McpServerConfig[] => Array.isArray(v) && v.every(isMcpServer)),
  jina_api_key: setting("", isString, true),
  // The message field's text not yet sent, so that it outlives the app.
  message_draft: setting("", isString),
};

export type SettingKey = keyof typeof SETTINGS;
export type SettingValue<K extends SettingKey> = (typeof SETTINGS)[K] extends Setting<infer T> ? T : never;

// A copy, so a caller that changes a list it read leaves the catalogue as it is.
export const settingDefault = <K extends SettingKey>(key: K): SettingValue<K> =>
  structuredClone(SETTINGS[key].default as SettingValue<K>);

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

const readStored = async (key: SettingKey): Promise<unknown> => {
  if (isSecret(key)) return readSecretSetting(key);
  const db = await getDatabase();
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [key]);
  return rows.length === 0 ? null : JSON.parse(rows[0].value);
};

// The stored value of a setting; its default when none, or one of another type, is stored.
export const getSetting = async <K extends SettingKey>(key: K): Promise<SettingValue<K>> => {
  const stored = await readStored(key);
  const entry = SETTINGS[key] as Setting<SettingValue<K>>;
  return stored !== null && entry.holds(stored) ? stored : settingDefault(key);
};

const announce = (key: SettingKey, value: unknown): void => {
  window.dispatchEvent(new CustomEvent<SettingChangedDetail>(SETTING_CHANGED_EVENT, { detail: { key, value } }));
};

export const setSetting = async <K extends SettingKey>(key: K, value: SettingValue<K>): Promise<void> => {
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
