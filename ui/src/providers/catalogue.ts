// Everything the app knows of one provider family lives in its row here: adding a family is adding a
// row, its client in llmClients.ts (the compiler asks for it), a schema version whose CHECK list names
// it and its line in test/names/providers.json (tests ask for those).
interface ProviderFamily {
  label: string;
  defaultName: string;
  defaultUrl: string;
  requiresApiKey: boolean;
  modelCacheTtlMs: number;
  // Its card among the onboarding wizard's cloud choices; null for a family the wizard finds running locally.
  wizard: { subtitle: string } | null;
}

const families = {
  anthropic: {
    label: "Anthropic",
    defaultName: "Anthropic",
    defaultUrl: "https://api.anthropic.com",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
    wizard: { subtitle: "Claude" },
  },
  openai: {
    label: "OpenAI",
    defaultName: "OpenAI",
    defaultUrl: "https://api.openai.com",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
    wizard: { subtitle: "GPT" },
  },
  openrouter: {
    label: "OpenRouter",
    defaultName: "OpenRouter",
    defaultUrl: "https://openrouter.ai/api/v1",
    requiresApiKey: true,
    modelCacheTtlMs: 900_000,
    wizard: { subtitle: "Multi-provider" },
  },
  ollama: {
    label: "Ollama",
    defaultName: "Local AI",
    defaultUrl: "http://localhost:11434",
    requiresApiKey: false,
    modelCacheTtlMs: 60_000,
    wizard: null,
  },
} satisfies Record<string, ProviderFamily>;

export type ProviderType = keyof typeof families;

export interface ProviderTypeInfo extends ProviderFamily {
  type: ProviderType;
}

// Sent as OpenRouter's HTTP-Referer so requests are attributed to the app.
export const APP_HOME_PAGE = "https://vaxotrel.app";

export const providerTypes: readonly ProviderTypeInfo[] = (Object.keys(families) as ProviderType[]).map((type) => ({
  type,
  ...families[type],
}));

// The one place an unknown family is refused: a stored or typed name outside the rows above.
export const getProviderTypeInfo = (type: string): ProviderTypeInfo => {
  const info = providerTypes.find((row) => row.type === type);
  if (!info) throw new Error(`Unsupported provider type: ${type}`);
  return info;
};

export const normalizeBaseUrl = (url: string): string => url.trim().replace(/\/+$/, "");
