import { createAnthropicClient } from "./anthropic";
import { APP_HOME_PAGE, getProviderTypeInfo, normalizeBaseUrl, providerTypes } from "./catalogue";
import { createOllamaClient } from "./ollama";
import { createOpenAIClient } from "./openai";
import type { HttpFetch, ProviderClient, ProviderRecord } from "./types";

export const resolveBaseUrl = (provider: Pick<ProviderRecord, "type" | "baseUrl">): string => {
  const fallback = providerTypes.find((row) => row.type === provider.type)?.defaultUrl ?? "";
  return normalizeBaseUrl(provider.baseUrl?.trim() ? provider.baseUrl : fallback);
};

// Said instead of sending a request without the key that a locked keyring holds back.
export const keyringLockedText = (name: string): string =>
  `The system keyring is locked, so the API key of “${name}” could not be read and nothing was sent. Reopen VaxoTrel and unlock the keyring (often called “login”) when it asks.`;

// Turns a stored provider into its client; an unknown type has none. A provider whose key
// a locked keyring holds back has none either: that throws, rather than ask without the key.
export const createProviderClient = (provider: ProviderRecord, fetchFn: HttpFetch): ProviderClient | null => {
  if (provider.keyLocked) throw new Error(keyringLockedText(provider.name));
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
