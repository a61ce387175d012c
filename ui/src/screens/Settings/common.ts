import { newId } from "@/db";
import type { CustomModel, Provider } from "@/stores/providerStore";

// The tabs of the settings dialog, as other screens name them when they open it.
export type SettingsTab = "providers" | "channels" | "security" | "mcp" | "general";

export const FONT_SIZES = [12, 13, 14, 15, 16, 17, 18, 20, 22, 24];

// A key shown on screen: never more than its first and last four characters.
export const maskKey = (key: string): string => {
  const trimmed = key.trim();
  if (trimmed === "") return "";
  if (trimmed.length <= 8) return `${trimmed.slice(0, 4)}****`;
  return `${trimmed.slice(0, 4)}****${trimmed.slice(-4)}`;
};

// Why a key that was stored reads as missing: where it was kept, and whether that store still serves.
const lostKeyLine = ({ keptIn, serving }: NonNullable<Provider["keyKeptIn"]>): string => {
  const place = keptIn === "keyring" ? "the system keyring" : "VaxoTrel’s own credentials file";
  if (keptIn === serving)
    return `API key missing: it was kept in ${place}, which no longer holds it. Enter the key again.`;
  return keptIn === "keyring"
    ? "API key missing: it was kept in the system keyring, which is not available now. Start VaxoTrel where the keyring runs, or enter the key again."
    : `API key missing: it was kept in ${place}, which is not read while the system keyring serves. Enter the key again.`;
};

// The key line of a provider card that needs a key.
export const keyLine = (provider: Pick<Provider, "apiKey" | "keyLocked" | "keyKeptIn">): string => {
  if (provider.keyLocked)
    return "Keyring locked: the API key is kept but could not be read. Reopen VaxoTrel and unlock the system keyring (often called “login”) when it asks.";
  const masked = maskKey(provider.apiKey);
  if (masked) return masked;
  return provider.keyKeptIn ? lostKeyLine(provider.keyKeptIn) : "API key missing";
};

// Custom model rows as saved: ids trimmed, blank and repeated ids dropped.
export const cleanCustomModels = (models: CustomModel[]): CustomModel[] => {
  const seen = new Set<string>();
  const out: CustomModel[] = [];
  for (const model of models) {
    const modelId = model.modelId.trim();
    if (modelId === "" || seen.has(modelId)) continue;
    seen.add(modelId);
    const displayName = model.displayName?.trim() || null;
    out.push({ ...model, id: model.id || newId(), modelId, displayName });
  }
  return out;
};

export const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

// A server's command and its arguments as one line.
export const commandLine = (server: { command: string; args: string[] }): string =>
  [server.command, ...server.args].join(" ");

export interface McpFormFields {
  name: string;
  command: string;
  args: string;
}

const ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
const shortId = (): string =>
  Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => ID_CHARS[b % ID_CHARS.length]).join("");

// The saved form of the MCP server editor; fields the editor does not show are kept.
export const buildMcpServer = <
  T extends { id: string; name: string; command: string; args: string[]; env: Record<string, string> },
>(
  fields: McpFormFields,
  editing: T | null,
): T => {
  const args = fields.args.trim() === "" ? [] : fields.args.trim().split(/\s+/);
  const base = editing ?? ({ id: shortId(), env: {} } as unknown as T);
  return {
    ...base,
    id: editing ? editing.id : base.id,
    name: fields.name.trim(),
    command: fields.command.trim(),
    args,
  };
};
