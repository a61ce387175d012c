import { useCallback, useEffect, useRef, useState } from "react";
import { createProviderClient } from "@/providers/llmClients";
import { mergeModelLists, readCachedModels, writeCachedModels } from "@/providers/modelCache";
import { getProviderFetch } from "@/providers/providerFetch";
import type { HttpFetch, ProviderRecord } from "@/providers/types";

export interface ProviderModelsState {
  models: string[];
  isLoading: boolean;
  isRefreshing: boolean;
  error: string | null;
  isAvailable: boolean;
  isCached: boolean;
}

const EMPTY: ProviderModelsState = {
  models: [],
  isLoading: false,
  isRefreshing: false,
  error: null,
  isAvailable: true,
  isCached: false,
};

// The cached list is shown at once and refreshed every time; custom models are always merged in.
export const fetchProviderModels = async (
  provider: ProviderRecord,
  update: (state: ProviderModelsState) => void,
  fetchFn: HttpFetch = getProviderFetch(),
): Promise<void> => {
  const cached = readCachedModels(provider)?.models ?? [];
  const shown = mergeModelLists(provider.customModels ?? [], cached);
  const refreshing = cached.length > 0;
  update({
    models: shown,
    isLoading: !refreshing,
    isRefreshing: refreshing,
    error: null,
    isAvailable: true,
    isCached: refreshing,
  });
  try {
    const client = createProviderClient(provider, fetchFn);
    const written = writeCachedModels(provider, await client.listModels());
    update({
      models: mergeModelLists(provider.customModels ?? [], written),
      isLoading: false,
      isRefreshing: false,
      error: null,
      isAvailable: true,
      isCached: false,
    });
  } catch (error) {
    update({
      models: cached.length === 0 && (provider.customModels ?? []).length === 0 ? [] : shown,
      isLoading: false,
      isRefreshing: false,
      error: error instanceof Error ? error.message : String(error),
      isAvailable: false,
      isCached: refreshing,
    });
  }
};

export const useProviderModels = (
  provider: ProviderRecord | null | undefined,
): ProviderModelsState & { refetch: () => void } => {
  const [state, setState] = useState<ProviderModelsState>(EMPTY);
  const generation = useRef(0);
  const current = useRef(provider);
  current.current = provider;

  const refetch = useCallback(() => {
    const target = current.current;
    const run = ++generation.current;
    if (!target) {
      setState(EMPTY);
      return;
    }
    // Answers of an earlier provider or an earlier fetch are dropped.
    void fetchProviderModels(target, (next) => {
      if (run === generation.current) setState(next);
    });
  }, []);

  const signature = provider
    ? `${provider.id}|${provider.type}|${provider.baseUrl}|${provider.apiKey}|${provider.customModels.map((m) => m.modelId).join(",")}`
    : "";
  useEffect(() => {
    refetch();
  }, [signature, refetch]);

  return { ...state, refetch };
};
