import { create } from "zustand";
import {
  credentialKeptIn,
  eraseSecret,
  getCredential,
  getDatabase,
  isKeyringLocked,
  storeCredential,
  type CredentialKeptIn,
  type Database,
} from "../db";
import type { ProviderType } from "../providers/types";

export interface CustomModel {
  id: string;
  modelId: string;
  displayName: string | null;
  capabilities: string[];
  metadata: Record<string, unknown> | null;
}

export interface Provider {
  id: string;
  name: string;
  type: ProviderType;
  apiKey: string;
  baseUrl: string;
  customModels: CustomModel[];
  // Set when the key is kept in a keyring that stayed locked: `apiKey` is empty, though a key exists.
  keyLocked?: boolean;
  // Set when no key could be read though one was stored: where it was kept, and which store serves now.
  keyKeptIn?: CredentialKeptIn;
}

interface ProviderRow {
  id: string;
  name: string;
  type: ProviderType;
  api_key: string | null;
  base_url: string | null;
}

interface CustomModelRow {
  id: string;
  provider_id: string;
  model_id: string;
  display_name: string | null;
  capabilities_json: string | null;
  metadata_json: string | null;
}

const parseJson = (text: string): unknown => {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
};

export const parseCapabilities = (text: string | null): string[] => {
  if (!text) return [];
  const value = parseJson(text);
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
};

export const parseMetadata = (text: string | null): Record<string, unknown> | null => {
  if (!text) return null;
  const value = parseJson(text);
  return value !== null && typeof value === "object" && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
};

const toCustomModel = (row: CustomModelRow): CustomModel => ({
  id: row.id,
  modelId: row.model_id,
  displayName: row.display_name,
  capabilities: parseCapabilities(row.capabilities_json),
  metadata: parseMetadata(row.metadata_json),
});

// The key of a provider; a key that an older release left in the table is moved into the credential store.
// A key in a keyring that stayed locked reads as empty and marked so; any other failure fails the load.
// A key that reads as missing though one was stored says where it was kept.
const readApiKey = async (
  db: Database,
  row: ProviderRow,
): Promise<Pick<Provider, "apiKey" | "keyLocked" | "keyKeptIn">> => {
  if (row.api_key) {
    await storeCredential(row.id, row.api_key);
    await eraseSecret(db, "UPDATE providers SET api_key = NULL WHERE id = $1", [row.id]);
    return { apiKey: row.api_key };
  }
  try {
    const apiKey = await getCredential(row.id);
    if (apiKey !== null) return { apiKey };
    const kept = await credentialKeptIn(row.id).catch(() => null);
    return kept?.keptIn ? { apiKey: "", keyKeptIn: kept } : { apiKey: "" };
  } catch (failure) {
    if (isKeyringLocked(failure)) return { apiKey: "", keyLocked: true };
    throw failure;
  }
};

interface ProviderState {
  providers: Provider[];
  isLoaded: boolean;
  loadProviders(): Promise<void>;
  addProvider(provider: Provider): Promise<void>;
  updateProvider(provider: Provider): Promise<void>;
  removeProvider(id: string): Promise<void>;
}

// A new provider whose key the credential store refuses takes its row away again,
// rather than leave a provider without its key.
const saveProvider = async (provider: Provider): Promise<void> => {
  const db = await getDatabase();
  const fresh = (await db.select("SELECT 1 FROM providers WHERE id = $1", [provider.id])).length === 0;
  await db.execute(
    "INSERT INTO providers (id, name, type, api_key, base_url) VALUES ($1, $2, $3, $4, $5) ON CONFLICT(id) DO UPDATE SET name = excluded.name, type = excluded.type, api_key = excluded.api_key, base_url = excluded.base_url",
    [provider.id, provider.name, provider.type, null, provider.baseUrl || null],
  );
  try {
    await storeCredential(provider.id, provider.apiKey ?? "");
  } catch (failure) {
    if (fresh) await db.execute("DELETE FROM providers WHERE id = $1", [provider.id]);
    throw failure;
  }
  await db.execute("DELETE FROM provider_custom_models WHERE provider_id = $1", [provider.id]);
  for (const model of provider.customModels ?? []) {
    await db.execute(
      "INSERT INTO provider_custom_models ( id, provider_id, model_id, display_name, capabilities_json, metadata_json ) VALUES ($1, $2, $3, $4, $5, $6)",
      [
        model.id,
        provider.id,
        model.modelId,
        model.displayName ?? null,
        model.capabilities && model.capabilities.length > 0 ? JSON.stringify(model.capabilities) : null,
        model.metadata ? JSON.stringify(model.metadata) : null,
      ],
    );
  }
};

export const useProviderStore = create<ProviderState>()((set, get) => ({
  providers: [],
  isLoaded: false,

  loadProviders: async () => {
    const db = await getDatabase();
    const rows = await db.select<ProviderRow>("SELECT * FROM providers ORDER BY created_at ASC");
    const modelRows = await db.select<CustomModelRow>("SELECT * FROM provider_custom_models ORDER BY created_at ASC");
    const byProvider = new Map<string, CustomModel[]>();
    for (const row of modelRows) {
      const list = byProvider.get(row.provider_id) ?? [];
      list.push(toCustomModel(row));
      byProvider.set(row.provider_id, list);
    }
    const providers: Provider[] = [];
    for (const row of rows) {
      providers.push({
        id: row.id,
        name: row.name,
        type: row.type,
        baseUrl: row.base_url ?? "",
        customModels: byProvider.get(row.id) ?? [],
        ...(await readApiKey(db, row)),
      });
    }
    set({ providers, isLoaded: true });
  },

  addProvider: async (provider) => {
    await saveProvider(provider);
    await get().loadProviders();
  },

  updateProvider: async (provider) => {
    await saveProvider(provider);
    await get().loadProviders();
  },

  // The key goes first: a credential store that refuses leaves the provider whole, to be removed again.
  removeProvider: async (id) => {
    await storeCredential(id, "");
    const db = await getDatabase();
    await db.execute("DELETE FROM providers WHERE id = $1", [id]);
    await get().loadProviders();
  },
}));
