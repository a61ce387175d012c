import type { ProviderType } from "./types";

export interface ProviderTypeInfo {
  type: ProviderType;
  label: string;
  defaultName: string;
  defaultUrl: string;
  requiresApiKey: boolean;
  modelCacheTtlMs: number;
}

// Sent as OpenRouter's HTTP-Referer so requests are attributed to the app.
export const APP_HOME_PAGE = "https://vaxotrel.app";

export const providerTypes: readonly ProviderTypeInfo[] = [
  {
    type: "anthropic",
    label: "Anthropic",
    defaultName: "Anthropic",
    defaultUrl: "https://api.anthropic.com",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
  },
  {
    type: "openai",
    label: "OpenAI",
    defaultName: "OpenAI",
    defaultUrl: "https://api.openai.com",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
  },
  {
    type: "openrouter",
    label: "OpenRouter",
    defaultName: "OpenRouter",
    defaultUrl: "https://openrouter.ai/api/v1",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
  },
  {
    type: "ollama",
    label: "Ollama",
    defaultName: "Local AI",
    defaultUrl: "http://localhost:11434",
    requiresApiKey: false,
    modelCacheTtlMs: 60_000,
  },
];

export const getProviderTypeInfo = (type: string): ProviderTypeInfo => {
  const info = providerTypes.find((row) => row.type === type);
  if (!info) throw new Error(`Unsupported provider type: ${type}`);
  return info;
};

export const normalizeBaseUrl = (url: string): string => url.trim().replace(/\/+$/, "");
