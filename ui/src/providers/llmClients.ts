import { createAnthropicClient } from "./anthropic";
import { APP_HOME_PAGE, getProviderTypeInfo, normalizeBaseUrl, providerTypes } from "./catalogue";
import { createOllamaClient } from "./ollama";
import { createOpenAIClient } from "./openai";
import type { HttpFetch, ProviderClient, ProviderRecord, ProviderType } from "./types";

export const resolveBaseUrl = (provider: Pick<ProviderRecord, "type" | "baseUrl">): string => {
  const fallback = providerTypes.find((row) => row.type === provider.type)?.defaultUrl ?? "";
  return normalizeBaseUrl(provider.baseUrl?.trim() ? provider.baseUrl : fallback);
};

// Said instead of sending a request without the key that a locked keyring holds back.
export const keyringLockedText = (name: string): string =>
  `The system keyring is locked, so the API key of “${name}” could not be read and nothing was sent. Reopen VaxoTrel and unlock the keyring (often called “login”) when it asks.`;

type ClientMaker = (apiKey: string, baseUrl: string, fetchFn: HttpFetch) => ProviderClient;

// Each family's client: a family of the catalogue without one here does not compile.
const clientMakers: Record<ProviderType, ClientMaker> = {
  anthropic: (apiKey, baseUrl, fetchFn) => createAnthropicClient(apiKey, baseUrl, fetchFn),
  openai: (apiKey, baseUrl, fetchFn) => createOpenAIClient(apiKey, baseUrl, fetchFn),
  openrouter: (apiKey, baseUrl, fetchFn) =>
    createOpenAIClient(apiKey, baseUrl, fetchFn, { "HTTP-Referer": APP_HOME_PAGE, "X-Title": "VaxoTrel" }),
  ollama: (_apiKey, baseUrl, fetchFn) => createOllamaClient(baseUrl, fetchFn),
};

// Turns a stored provider into its client; a type outside the catalogue throws. A provider whose key
// a locked keyring holds back throws too, rather than ask without the key.
export const createProviderClient = (provider: ProviderRecord, fetchFn: HttpFetch): ProviderClient => {
  if (provider.keyLocked) throw new Error(keyringLockedText(provider.name));
  const { type } = getProviderTypeInfo(provider.type);
  return clientMakers[type]((provider.apiKey ?? "").trim(), resolveBaseUrl(provider), fetchFn);
};

export { getProviderTypeInfo, normalizeBaseUrl, providerTypes };
export type * from "./types";
