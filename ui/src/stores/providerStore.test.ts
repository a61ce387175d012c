import { existsSync, readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { buildDatabaseAt } from "../test/fixtures";
import type { Provider } from "./providerStore";

let backend: FakeBackend;
let store: typeof import("./providerStore");
const state = () => store.useProviderStore.getState();

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  store = await import("./providerStore");
});

afterEach(() => backend.close());

const provider = (over: Partial<Provider> = {}): Provider => ({
  id: "p1",
  name: "Work",
  type: "openai",
  apiKey: "sk-work-1",
  baseUrl: "http://127.0.0.1:9/v1",
  customModels: [
    { id: "m1", modelId: "gpt-x", displayName: "GPT X", capabilities: ["vision", "tools"], metadata: { ctx: 128000 } },
    { id: "m2", modelId: "gpt-y", displayName: null, capabilities: [], metadata: null },
  ],
  ...over,
});

describe("providerStore", () => {
  it("loads an empty list", async () => {
    await state().loadProviders();
    expect(state().providers).toEqual([]);
    expect(state().isLoaded).toBe(true);
  });

  it("adds, updates and removes a provider with its key in the credential store", async () => {
    await state().addProvider(provider());
    expect(state().providers).toEqual([provider()]);
    expect(backend.credentials.get("p1")).toBe("sk-work-1");
    const raw = backend.raw();
    expect(raw.prepare("SELECT api_key, base_url FROM providers").all()).toEqual([
      { api_key: null, base_url: "http://127.0.0.1:9/v1" },
    ]);
    expect(
      raw
        .prepare("SELECT model_id, capabilities_json, metadata_json FROM provider_custom_models ORDER BY model_id")
        .all(),
    ).toEqual([
      { model_id: "gpt-x", capabilities_json: '["vision","tools"]', metadata_json: '{"ctx":128000}' },
      { model_id: "gpt-y", capabilities_json: null, metadata_json: null },
    ]);

    await state().updateProvider(provider({ name: "Renamed", apiKey: "", baseUrl: "", customModels: [] }));
    expect(state().providers).toEqual([provider({ name: "Renamed", apiKey: "", baseUrl: "", customModels: [] })]);
    expect(backend.credentials.has("p1")).toBe(false);
    expect(raw.prepare("SELECT count(*) AS n FROM provider_custom_models").get()).toEqual({ n: 0 });

    await state().updateProvider(provider());
    await state().removeProvider("p1");
    expect(state().providers).toEqual([]);
    expect(backend.credentials.has("p1")).toBe(false);
    expect(raw.prepare("SELECT count(*) AS n FROM provider_custom_models").get()).toEqual({ n: 0 });
  });

  it("keeps the previous list when a write fails", async () => {
    await state().addProvider(provider());
    const twice = provider({ customModels: [provider().customModels[0], { ...provider().customModels[0], id: "m3" }] });
    await expect(state().updateProvider(twice)).rejects.toMatch(/UNIQUE constraint failed/);
    expect(state().providers).toEqual([provider()]);
    await expect(state().addProvider(provider({ id: "p2", type: "gemini" as Provider["type"] }))).rejects.toMatch(
      /CHECK constraint failed/,
    );
  });

  it("keeps no provider whose key the credential store refuses; an existing one keeps its row and old key", async () => {
    const REFUSED =
      "Failed to write to the credential store: Object does not exist at path /org/freedesktop/secrets/collection/login";
    backend.failNext("plugin:credentials|set", REFUSED);
    await expect(state().addProvider(provider())).rejects.toBe(REFUSED);
    const raw = backend.raw();
    expect(raw.prepare("SELECT count(*) AS n FROM providers").get()).toEqual({ n: 0 });
    expect(backend.credentials.has("p1")).toBe(false);

    await state().addProvider(provider());
    backend.failNext("plugin:credentials|set", REFUSED);
    await expect(state().updateProvider(provider({ name: "Renamed", apiKey: "sk-work-2" }))).rejects.toBe(REFUSED);
    expect(raw.prepare("SELECT id FROM providers").all()).toEqual([{ id: "p1" }]);
    expect(backend.credentials.get("p1")).toBe("sk-work-1");
    await state().loadProviders();
    expect(state().providers.map((p) => p.apiKey)).toEqual(["sk-work-1"]);
  });

  it.each([
    [null, null, [], null],
    ["{}", "[1]", [], null],
    ['["vision", 3, "tools"]', '{"a":1}', ["vision", "tools"], { a: 1 }],
    ["not json", "also not", [], null],
    ["", "", [], null],
  ])("reads capabilities %s and metadata %s", (caps, meta, wantCaps, wantMeta) => {
    expect(store.parseCapabilities(caps)).toEqual(wantCaps);
    expect(store.parseMetadata(meta)).toEqual(wantMeta);
  });

  it("moves a key that an older release stored in clear, also through the table rebuild", async () => {
    const secret = "sk-ant-LEGACYSECRET-0123456789";
    await buildDatabaseAt(backend.file, 14, (db) => {
      db.pragma("journal_mode = WAL");
      db.prepare(
        "INSERT INTO providers (id, name, type, api_key, base_url) VALUES ('old', 'Old', 'anthropic', ?, NULL)",
      ).run(secret);
    });
    await state().loadProviders();
    expect(state().providers).toEqual([
      { id: "old", name: "Old", type: "anthropic", apiKey: secret, baseUrl: "", customModels: [] },
    ]);
    expect(backend.credentials.get("old")).toBe(secret);
    expect(backend.raw().prepare("SELECT api_key FROM providers").all()).toEqual([{ api_key: null }]);
    const bytes = [backend.file, `${backend.file}-wal`]
      .filter(existsSync)
      .map((f) => readFileSync(f).toString("latin1"))
      .join("");
    expect(bytes).not.toContain(secret);
  });
});
