// @vitest-environment jsdom
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeOllama, startFakeOpenAI, type FakeProvider } from "../../fakes/providers.mjs";
import { fetchProviderModels, type ProviderModelsState } from "../components/ModelPicker/useProviderModels";
import { cacheKey, mergeModelLists, readCachedModels, writeCachedModels } from "./modelCache";
import type { ProviderRecord, ProviderType } from "./types";

const provider = (over: Partial<ProviderRecord> = {}): ProviderRecord => ({
  id: "p1",
  name: "P",
  type: "anthropic",
  apiKey: "k",
  baseUrl: "",
  customModels: [],
  ...over,
});

beforeEach(() => localStorage.clear());

describe("model-list cache", () => {
  it("writes a normalised entry with the type's lifetime and reads it back", () => {
    expect(writeCachedModels(provider(), [" b ", "a", "", "b"], 1000)).toEqual(["a", "b"]);
    expect(JSON.parse(localStorage.getItem(cacheKey("p1"))!)).toEqual({
      version: 1,
      providerSignature: "anthropic|",
      models: ["a", "b"],
      fetchedAt: 1000,
      ttlMs: 900000,
    });
    expect(readCachedModels(provider())).toEqual({ models: ["a", "b"], fetchedAt: 1000, ttlMs: 900000 });
    writeCachedModels(provider({ id: "o", type: "ollama" }), ["x"]);
    expect(readCachedModels(provider({ id: "o", type: "ollama" }))!.ttlMs).toBe(60000);
    expect(() => writeCachedModels(provider({ type: "unknown" as ProviderType }), [])).toThrow(
      "Unsupported provider type: unknown",
    );
  });

  it.each([
    ["a changed base URL", (p: ProviderRecord) => ({ ...p, baseUrl: "https://proxy.example" }), null],
    ["corrupt text", () => "{not json", "raw"],
    ["another version", () => JSON.stringify({ version: 2, providerSignature: "anthropic|", models: [] }), "raw"],
    [
      "models that are not a list",
      () => JSON.stringify({ version: 1, providerSignature: "anthropic|", models: "a" }),
      "raw",
    ],
  ])("drops an entry with %s", (_n, change, kind) => {
    writeCachedModels(provider(), ["a"]);
    let reader = provider();
    if (kind === "raw") localStorage.setItem(cacheKey("p1"), (change as () => string)());
    else reader = (change as (p: ProviderRecord) => ProviderRecord)(reader);
    expect(readCachedModels(reader)).toBeNull();
    expect(localStorage.getItem(cacheKey("p1"))).toBeNull();
  });

  it("merges custom models with listed ones, once each, sorted", () => {
    expect(mergeModelLists([{ modelId: " my-model " }, { modelId: "b" }, { modelId: "" }], ["b", "a"])).toEqual([
      "a",
      "b",
      "my-model",
    ]);
  });
});

describe("model-list fetch", () => {
  let openai: FakeProvider;
  let down: string;
  beforeAll(async () => {
    openai = await startFakeOpenAI({ models: ["openai/gpt-x", "z"] });
    const ollama = await startFakeOllama();
    down = ollama.url;
    await ollama.close();
  });
  afterAll(() => openai.close());

  const run = async (p: ProviderRecord) => {
    const states: ProviderModelsState[] = [];
    await fetchProviderModels(p, (s) => states.push(s), fetch);
    return states;
  };

  it("loads, caches and merges custom models; a second run refreshes from the cache", async () => {
    const p = provider({ type: "openai", baseUrl: openai.url, customModels: [{ modelId: "custom" }] });
    const first = await run(p);
    expect(first[0]).toMatchObject({ models: ["custom"], isLoading: true, isRefreshing: false, isCached: false });
    expect(first[1]).toEqual({
      models: ["custom", "openai/gpt-x", "z"],
      isLoading: false,
      isRefreshing: false,
      error: null,
      isAvailable: true,
      isCached: false,
    });
    const second = await run(p);
    expect(second[0]).toMatchObject({
      models: ["custom", "openai/gpt-x", "z"],
      isLoading: false,
      isRefreshing: true,
      isCached: true,
    });
  });

  it("marks a provider whose service is down as unavailable, keeping what was shown", async () => {
    const p = provider({ id: "o", type: "ollama", baseUrl: down });
    expect((await run(p)).at(-1)).toEqual({
      models: [],
      isLoading: false,
      isRefreshing: false,
      error: `Cannot connect to Ollama at ${down}. Make sure Ollama is running (ollama serve).`,
      isAvailable: false,
      isCached: false,
    });
    writeCachedModels(p, ["llama3"]);
    expect((await run(p)).at(-1)).toMatchObject({ models: ["llama3"], isAvailable: false, isCached: true });
  });
});
