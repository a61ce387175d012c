import { createAnthropicClient } from "./anthropic";
import { APP_HOME_PAGE, getProviderTypeInfo, normalizeBaseUrl, providerTypes } from "./catalogue";
import { createOllamaClient } from "./ollama";
import { createOpenAIClient } from "./openai";
import type { HttpFetch, ProviderClient, ProviderRecord } from "./types";

export const resolveBaseUrl = (provider: Pick<ProviderRecord, "type" | "baseUrl">): string => {
  const fallback = providerTypes.find((row) => row.type === provider.type)?.defaultUrl ?? "";
  return normalizeBaseUrl(provider.baseUrl?.trim() ? provider.baseUrl : fallback);
};

// Turns a stored provider into its client; an unknown type has none.
export const createProviderClient = (provider: ProviderRecord, fetchFn: HttpFetch): ProviderClient | null => {
  const apiKey = (provider.apiKey ?? "").trim();
  const baseUrl = resolveBaseUrl(provider);
  switch (provider.type) {
    case "anthropic":
      return createAnthropicClient(apiKey, baseUrl, fetchFn);
    case "openai":
      return createOpenAIClient(apiKey, baseUrl, fetchFn);
    case "openrouter":
      return createOpenAIClient(apiKey, baseUrl, fetchFn, { "HTTP-Referer": APP_HOME_PAGE, "X-Title": "VaxoTrel" });
    case "ollama":
      return createOllamaClient(baseUrl, fetchFn);
    default:
      return null;
  }
};

export { getProviderTypeInfo, normalizeBaseUrl, providerTypes };
export type * from "./types";
