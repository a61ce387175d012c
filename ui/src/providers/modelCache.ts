import { getProviderTypeInfo } from "./catalogue";
import type { ProviderRecord } from "./types";

type CacheProvider = Pick<ProviderRecord, "id" | "type" | "baseUrl">;

interface CacheEntry {
  version: number;
  providerSignature: string;
  models: string[];
  fetchedAt: number;
  ttlMs: number;
}

export const cacheKey = (providerId: string): string => `vaxo-trel:provider-models:${providerId}`;

// Ties a cached list to the endpoint it came from.
export const providerSignature = (provider: Pick<ProviderRecord, "type" | "baseUrl">): string =>
  `${provider.type}|${(provider.baseUrl ?? "").trim()}`;

const compare = (a: string, b: string): number => a.localeCompare(b);

export const normalizeModelList = (ids: readonly unknown[]): string[] =>
  [
    ...new Set(
      ids
        .filter((id): id is string => typeof id === "string")
        .map((id) => id.trim())
        .filter(Boolean),
    ),
  ].sort(compare);

const storage = (): Storage | null => {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
};

export const readCachedModels = (
  provider: CacheProvider,
): { models: string[]; fetchedAt: number; ttlMs: number } | null => {
  const store = storage();
  if (!store) return null;
  const key = cacheKey(provider.id);
  let raw: string | null;
  try {
    raw = store.getItem(key);
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    const entry = JSON.parse(raw) as Partial<CacheEntry> | null;
    if (
      !entry ||
      entry.version !== 1 ||
      entry.providerSignature !== providerSignature(provider) ||
      !Array.isArray(entry.models)
    )
      throw new Error("stale");
    return { models: normalizeModelList(entry.models), fetchedAt: Number(entry.fetchedAt), ttlMs: Number(entry.ttlMs) };
  } catch {
    // A corrupt, outdated or foreign entry is dropped and treated as absent.
    try {
      store.removeItem(key);
    } catch {
      // Storage that refuses writes is the same as no storage.
    }
    return null;
  }
};

export const writeCachedModels = (
  provider: CacheProvider,
  ids: readonly unknown[],
  now: number = Date.now(),
): string[] => {
  const models = normalizeModelList(ids);
  const entry: CacheEntry = {
    version: 1,
    providerSignature: providerSignature(provider),
    models,
    fetchedAt: now,
    ttlMs: getProviderTypeInfo(provider.type).modelCacheTtlMs,
  };
  try {
    storage()?.setItem(cacheKey(provider.id), JSON.stringify(entry));
  } catch {
    // Storage that refuses writes is the same as no storage.
  }
  return models;
};

export const mergeModelLists = (customModels: readonly { modelId: string }[], ids: readonly string[]): string[] =>
  normalizeModelList([...customModels.map((model) => model.modelId), ...ids]);
