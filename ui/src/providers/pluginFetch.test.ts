// The provider clients through the real backend's HTTP plugin, against the loopback fake providers.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeAnthropic, startFakeOllama, startFakeOpenAI, type FakeProvider } from "../../fakes/providers.mjs";
import { startHeadlessBackend, type HeadlessBackend } from "@/test/headlessBackend";
import { fetch as pluginFetch } from "../bridge/http";
import { createProviderClient } from "./llmClients";
import type { HttpFetch, ProviderRecord, ProviderType, StreamEvent } from "./types";

const fetchFn = pluginFetch as HttpFetch;

let backend: HeadlessBackend | undefined;
let anthropic: FakeProvider;
let openai: FakeProvider;
let closedUrl: string;

const provider = (type: ProviderType, baseUrl: string): ProviderRecord => ({
  id: type,
  name: type,
  type,
  apiKey: "sk-test",
  baseUrl,
  customModels: [],
});

const collect = async (p: ProviderRecord, signalAfterText?: AbortController) => {
  const events: StreamEvent[] = [];
  await createProviderClient(p, fetchFn)!.stream({
    messages: [{ role: "user", content: "hi" }],
    model: "m",
    signal: signalAfterText?.signal,
    onEvent: (e) => {
      events.push(e);
      if (e.type === "text_delta") signalAfterText?.abort();
    },
  });
  return events;
};

describe("provider clients through the HTTP plugin", { timeout: 30_000 }, () => {
  beforeAll(async () => {
    [anthropic, openai] = await Promise.all([startFakeAnthropic({ models: ["b", "a"] }), startFakeOpenAI()]);
    const ollama = await startFakeOllama();
    closedUrl = ollama.url;
    await ollama.close();
    backend = await startHeadlessBackend("vt-plugin-fetch-");
  }, 30_000);
  afterAll(async () => {
    await Promise.all([backend?.stop(), anthropic?.close(), openai?.close()]);
  });

  it("streams text and tool calls chunk by chunk", async () => {
    anthropic.enqueue({ text: "Grüße 🌍 aus der Ferne", toolCalls: [{ name: "glob", input: { pattern: "**/*.ts" } }] });
    const events = await collect(provider("anthropic", anthropic.url));
    expect(
      events
        .filter((e) => e.type === "text_delta")
        .map((e) => (e as { delta: string }).delta)
        .join(""),
    ).toBe("Grüße 🌍 aus der Ferne");
    const args = events
      .filter((e) => e.type === "tool_use_delta")
      .map((e) => (e as { delta: string }).delta)
      .join("");
    expect(JSON.parse(args)).toEqual({ pattern: "**/*.ts" });
    expect(anthropic.requests.at(-1)!.headers["x-api-key"]).toBe("sk-test");
    expect(await createProviderClient(provider("anthropic", anthropic.url), fetchFn)!.listModels()).toEqual(["a", "b"]);
  });

  it("reports an HTTP error status with the provider's own message and a refused connection in plain words", async () => {
    openai.enqueue({ status: 401, errorMessage: "Incorrect API key provided" });
    expect(await collect(provider("openai", openai.url))).toEqual([
      { type: "error", message: "OpenAI API error 401: Incorrect API key provided" },
    ]);
    anthropic.enqueue({ status: 500, errorMessage: "Internal server error" });
    expect(await collect(provider("anthropic", anthropic.url))).toEqual([
      { type: "error", message: "Anthropic API error 500: Internal server error" },
    ]);
    expect(await collect(provider("ollama", closedUrl))).toEqual([
      {
        type: "error",
        message: `Cannot connect to Ollama at ${closedUrl}. Make sure Ollama is running (ollama serve).`,
      },
    ]);
  });

  it.each(["anthropic", "openai"] as const)(
    "says a reply of %s cut off mid-stream ended before it was complete",
    async (type) => {
      const fake = type === "anthropic" ? anthropic : openai;
      fake.enqueue({ text: "partial answer", cut: true });
      await expect(collect(provider(type, fake.url))).rejects.toThrow(
        /^The provider ended the reply before it was complete\.$/,
      );
    },
  );

  it("fails a body read with Request cancelled when the turn is cancelled", async () => {
    anthropic.enqueue({ text: "partial", hold: true });
    await expect(collect(provider("anthropic", anthropic.url), new AbortController())).rejects.toThrow(
      "Request cancelled",
    );
  });
});
