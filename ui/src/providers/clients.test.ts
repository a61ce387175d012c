// @vitest-environment node
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  startFakeAnthropic,
  startFakeOllama,
  startFakeOpenAI,
  type FakeProvider,
  type FakeReply,
} from "../../fakes/providers.mjs";
import { getProviderTypeInfo } from "./catalogue";
import { createProviderClient } from "./llmClients";
import { endsInVersionSegment, toOpenAIMessages } from "./openai";
import { toOllamaMessages } from "./ollama";
import type { ChatMessage, ProviderClient, ProviderRecord, ProviderType, StreamEvent } from "./types";

const provider = (type: ProviderType, baseUrl: string, apiKey = "sk-test"): ProviderRecord => ({
  id: `p-${type}`,
  name: type,
  type,
  apiKey,
  baseUrl,
  customModels: [],
});

const collect = async (client: ProviderClient, extra: Partial<Parameters<ProviderClient["stream"]>[0]> = {}) => {
  const events: StreamEvent[] = [];
  await client.stream({
    messages: [{ role: "user", content: "hi" }],
    model: "m-1",
    onEvent: (e) => events.push(e),
    ...extra,
  });
  return events;
};

// Text and finished tool calls as a caller assembles them from our events.
const assemble = (events: StreamEvent[]) => {
  let text = "";
  const args = new Map<string, string>();
  const names = new Map<string, string>();
  const calls: { name: string; input: unknown }[] = [];
  for (const e of events) {
    if (e.type === "text_delta") text += e.delta;
    if (e.type === "tool_use_start") names.set(e.id, e.name);
    if (e.type === "tool_use_delta") args.set(e.id, (args.get(e.id) ?? "") + e.delta);
    if (e.type === "tool_use_end")
      calls.push({
        name: names.get(e.id) ?? "",
        input: Object.keys(e.input).length ? e.input : JSON.parse(args.get(e.id) || "{}"),
      });
  }
  return { text, calls };
};

const twoCalls: FakeReply = {
  text: "Reading both — ✓ naïve 🌍 files.",
  toolCalls: [
    { name: "read_file", input: { path: "/w/a.ts", start_line: 2 } },
    { name: "grep", input: { pattern: 'fo"o', path: "/w", case_insensitive: true } },
  ],
  usage: { input: 50, output: 7 },
};
const expected = {
  text: twoCalls.text,
  calls: twoCalls.toolCalls!.map((c) => ({ name: c.name, input: c.input })),
};

let anthropic: FakeProvider;
let openai: FakeProvider;
let openrouter: FakeProvider;
let ollama: FakeProvider;
beforeAll(async () => {
  [anthropic, openai, openrouter, ollama] = await Promise.all([
    startFakeAnthropic({ models: ["claude-b", "claude-a", "Claude-c"] }),
    startFakeOpenAI({ models: ["gpt-b", "gpt-a"] }),
    startFakeOpenAI({ prefix: "/api/v1", models: ["z/x", "a/y"] }),
    startFakeOllama({ models: ["qwen:7b", "llama3:8b"] }),
  ]);
});
afterAll(async () => {
  await Promise.all([anthropic, openai, openrouter, ollama].map((f) => f.close()));
});

// The client libraries load lazily on first use, which can be slow on a busy machine.
describe("the official client libraries read the fakes as our clients do", { timeout: 30_000 }, () => {
  it("Anthropic", async () => {
    anthropic.enqueue(twoCalls, twoCalls);
    const sdk = new Anthropic({ apiKey: "sk-test", baseURL: anthropic.url, maxRetries: 0 });
    const final = await sdk.messages
      .stream({ model: "m-1", max_tokens: 100, messages: [{ role: "user", content: "hi" }] })
      .finalMessage();
    const official = {
      text: final.content.flatMap((b) => (b.type === "text" ? [b.text] : [])).join(""),
      calls: final.content.flatMap((b) => (b.type === "tool_use" ? [{ name: b.name, input: b.input }] : [])),
    };
    expect(official).toEqual(expected);
    expect(final.usage.output_tokens).toBe(7);
    const ours = assemble(await collect(createProviderClient(provider("anthropic", anthropic.url), fetch)!));
    expect(ours).toEqual(official);
  });

  it("OpenAI", async () => {
    openai.enqueue(twoCalls, twoCalls);
    const sdk = new OpenAI({ apiKey: "sk-test", baseURL: `${openai.url}/v1`, maxRetries: 0 });
    const final = await sdk.chat.completions
      .stream({ model: "m-1", messages: [{ role: "user", content: "hi" }] })
      .finalChatCompletion();
    const message = final.choices[0].message;
    const official = {
      text: message.content ?? "",
      calls: (message.tool_calls ?? []).map((c) => ({
        name: c.type === "function" ? c.function.name : "",
        input: JSON.parse(c.type === "function" ? c.function.arguments : "{}"),
      })),
    };
    expect(official).toEqual(expected);
    const ours = assemble(await collect(createProviderClient(provider("openai", openai.url), fetch)!));
    expect(ours).toEqual(official);
  });

  it("Ollama", async () => {
    ollama.enqueue(twoCalls, twoCalls);
    const sdk = new Ollama({ host: ollama.url });
    let text = "";
    const calls: { name: string; input: unknown }[] = [];
    for await (const part of await sdk.chat({
      model: "m-1",
      messages: [{ role: "user", content: "hi" }],
      stream: true,
    })) {
      text += part.message.content;
      for (const call of part.message.tool_calls ?? [])
        calls.push({ name: call.function.name, input: call.function.arguments });
    }
    expect({ text, calls }).toEqual(expected);
    const ours = assemble(await collect(createProviderClient(provider("ollama", ollama.url), fetch)!));
    expect(ours).toEqual({ text, calls });
  });
});

describe("Anthropic client", () => {
  it("sends the Messages request and reports calls in stream order", async () => {
    anthropic.enqueue(twoCalls);
    const client = createProviderClient(provider("anthropic", `${anthropic.url}/`, "  sk-ant  "), fetch)!;
    const tools = [{ name: "read_file", description: "d", input_schema: { type: "object", properties: {} } }];
    const events = await collect(client, { systemPrompt: "sys", tools });
    const request = anthropic.requests.at(-1)!;
    expect(request.path).toBe("/v1/messages");
    expect(request.headers["x-api-key"]).toBe("sk-ant");
    expect(request.headers["anthropic-version"]).toBe("2023-06-01");
    expect(request.headers["anthropic-dangerous-direct-browser-access"]).toBe("true");
    expect(Object.keys(request.body)).toEqual(["model", "messages", "max_tokens", "stream", "system", "tools"]);
    expect(request.body).toMatchObject({ model: "m-1", max_tokens: 8192, stream: true, system: "sys", tools });

    const shape = events.filter((e) => e.type !== "text_delta" && e.type !== "tool_use_delta").map((e) => e.type);
    expect(shape).toEqual([
      "tool_use_start",
      "tool_use_end",
      "tool_use_start",
      "tool_use_end",
      "message_complete",
      "message_complete",
    ]);
    expect(events.find((e) => e.type === "tool_use_end")).toMatchObject({ input: {} });
    expect(events.filter((e) => e.type === "message_complete")).toEqual([
      { type: "message_complete", usage: { input_tokens: 0, output_tokens: 7 } },
      { type: "message_complete" },
    ]);
  });

  it("does not send an earlier empty reply, which the API would refuse", async () => {
    anthropic.enqueue({ text: "x" });
    const history: ChatMessage[] = [
      { role: "user", content: "first" },
      { role: "assistant", content: "" },
      { role: "user", content: "second" },
      { role: "assistant", content: "  " },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "1", content: "r", is_error: false }] },
    ];
    await collect(createProviderClient(provider("anthropic", anthropic.url), fetch)!, { messages: history });
    expect(anthropic.requests.at(-1)!.body.messages).toEqual([history[0], history[2], history[4]]);
  });

  it("leaves out system and an empty tool list", async () => {
    anthropic.enqueue({ text: "x" });
    await collect(createProviderClient(provider("anthropic", anthropic.url), fetch)!, { tools: [] });
    expect(Object.keys(anthropic.requests.at(-1)!.body)).toEqual(["model", "messages", "max_tokens", "stream"]);
  });

  it.each([
    [
      "an HTTP error",
      { status: 401, errorMessage: "invalid x-api-key" },
      /^Anthropic API error 401: invalid x-api-key$/,
    ],
    ["an error event in the stream", { text: "partial", streamError: "Overloaded" }, /^Overloaded$/],
  ])("reports %s as one error event", async (_n, reply, pattern) => {
    anthropic.enqueue(reply as FakeReply);
    const errors = (await collect(createProviderClient(provider("anthropic", anthropic.url), fetch)!)).filter(
      (e) => e.type === "error",
    );
    expect(errors).toHaveLength(1);
    expect((errors[0] as { message: string }).message).toMatch(pattern);
  });

  it("lists models sorted by character code and throws on a failure status", async () => {
    const client = createProviderClient(provider("anthropic", anthropic.url), fetch)!;
    expect(await client.listModels()).toEqual(["Claude-c", "claude-a", "claude-b"]);
    const keyless = createProviderClient(provider("anthropic", anthropic.url, ""), fetch)!;
    await expect(keyless.listModels()).rejects.toThrow(/^Anthropic API error 401: /);
  });
});

describe("OpenAI-compatible client", () => {
  it.each([
    ["/v1///", "/v1/chat/completions"],
    ["/openai", "/openai/v1/chat/completions"],
    ["/v10", "/v10/chat/completions"],
    ["", "/v1/chat/completions"],
  ])("base URL ending %j posts to %s", (suffix, path) => {
    const base = `http://h${suffix}`.replace(/\/+$/, "");
    expect(`${endsInVersionSegment(base) ? base : `${base}/v1`}/chat/completions`).toBe(`http://h${path}`);
  });

  it("sends the chat-completions request with system first and function tools", async () => {
    openai.enqueue({ text: "ok" });
    const tools = [{ name: "glob", description: "find", input_schema: { type: "object" } }];
    await collect(createProviderClient(provider("openai", `${openai.url}/v1///`, " k "), fetch)!, {
      systemPrompt: "sys",
      tools,
    });
    const request = openai.requests.at(-1)!;
    expect(request.path).toBe("/v1/chat/completions");
    expect(request.headers.authorization).toBe("Bearer k");
    expect(request.headers["http-referer"]).toBeUndefined();
    expect(Object.keys(request.body)).toEqual(["model", "messages", "stream", "tools"]);
    expect(request.body.messages[0]).toEqual({ role: "system", content: "sys" });
    expect(request.body.tools).toEqual([
      { type: "function", function: { name: "glob", description: "find", parameters: { type: "object" } } },
    ]);
  });

  it("OpenRouter adds its headers and keeps its own version segment", async () => {
    openrouter.enqueue({ text: "ok" });
    const client = createProviderClient(provider("openrouter", `${openrouter.url}/api/v1`), fetch)!;
    await collect(client);
    const request = openrouter.requests.at(-1)!;
    expect(request.path).toBe("/api/v1/chat/completions");
    expect(request.headers["x-title"]).toBe("VaxoTrel");
    expect(request.headers["http-referer"]).toMatch(/^https:\/\//);
    expect(await client.listModels()).toEqual(["a/y", "z/x"]);
  });

  it("ends each call once, in start order, with usage, and an unparsable call with an empty input", async () => {
    const sse = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`;
    const choice = (delta: unknown, finish: string | null = null, extra = {}) =>
      sse({ choices: [{ index: 0, delta, finish_reason: finish }], ...extra });
    const body =
      choice({ reasoning_content: "think", content: "say" }) +
      choice({
        tool_calls: [
          { index: 0, id: "c1", function: { name: "a", arguments: "" } },
          { index: 1, id: "c2", function: { name: "b", arguments: "" } },
        ],
      }) +
      choice({ tool_calls: [{ index: 1, function: { arguments: '{"y":' } }] }) +
      choice({ tool_calls: [{ index: 0, function: { arguments: '{"x":1}' } }] }) +
      choice({ tool_calls: [{ index: 1, function: { arguments: "oops" } }] }) +
      choice({}, "tool_calls", { usage: { prompt_tokens: 3, completion_tokens: 4 } }) +
      choice({}, "stop") +
      "data: [DONE]\n\n";
    const fakeFetch = async () => new Response(body, { status: 200 });
    const events = await collect(createProviderClient(provider("openai", "http://h"), fakeFetch)!);
    expect(events.filter((e) => e.type !== "tool_use_delta")).toEqual([
      { type: "reasoning_delta", delta: "think" },
      { type: "text_delta", delta: "say" },
      { type: "tool_use_start", id: "c1", name: "a" },
      { type: "tool_use_start", id: "c2", name: "b" },
      { type: "tool_use_end", id: "c1", input: { x: 1 } },
      { type: "tool_use_end", id: "c2", input: {} },
      { type: "message_complete", usage: { input_tokens: 3, output_tokens: 4 } },
      { type: "message_complete" },
    ]);
  });

  it.each([
    ["an HTTP error", { status: 401, errorMessage: "Incorrect API key" }, /^OpenAI API error 401: Incorrect API key$/],
    ["an error object in the stream", { text: "x", streamError: "server busy" }, /^server busy$/],
  ])("reports %s as an error event", async (_n, reply, pattern) => {
    openai.enqueue(reply as FakeReply);
    const errors = (await collect(createProviderClient(provider("openai", openai.url), fetch)!)).filter(
      (e) => e.type === "error",
    );
    expect(errors).toHaveLength(1);
    expect((errors[0] as { message: string }).message).toMatch(pattern);
  });

  it.each([
    ["text only", [{ role: "user", content: "q" }], [{ role: "user", content: "q" }]],
    [
      "text and a call",
      [
        {
          role: "assistant",
          content: [
            { type: "text", text: "t" },
            { type: "tool_use", id: "1", name: "n", input: { a: 1 } },
          ],
        },
      ],
      [
        {
          role: "assistant",
          content: "t",
          tool_calls: [{ id: "1", type: "function", function: { name: "n", arguments: '{"a":1}' } }],
        },
      ],
    ],
    [
      "a call alone",
      [{ role: "assistant", content: [{ type: "tool_use", id: "1", name: "n", input: {} }] }],
      [
        {
          role: "assistant",
          content: null,
          tool_calls: [{ id: "1", type: "function", function: { name: "n", arguments: "{}" } }],
        },
      ],
    ],
    [
      "two results",
      [
        {
          role: "user",
          content: [
            { type: "tool_result", tool_use_id: "1", content: "r1", is_error: false },
            { type: "tool_result", tool_use_id: "2", content: "r2", is_error: true },
          ],
        },
      ],
      [
        { role: "tool", tool_call_id: "1", content: "r1" },
        { role: "tool", tool_call_id: "2", content: "r2" },
      ],
    ],
    [
      "two text parts",
      [
        {
          role: "user",
          content: [
            { type: "text", text: "a" },
            { type: "text", text: "b" },
          ],
        },
      ],
      [
        {
          role: "user",
          content: [
            { type: "text", text: "a" },
            { type: "text", text: "b" },
          ],
        },
      ],
    ],
  ])("converts %s", (_n, input, output) => {
    expect(toOpenAIMessages(input as ChatMessage[])).toEqual(output);
  });
});

describe("Ollama client", () => {
  it("sends /api/chat without auth and gives each call a fresh id, text first", async () => {
    ollama.enqueue(twoCalls);
    const events = await collect(createProviderClient(provider("ollama", ollama.url, ""), fetch)!, {
      systemPrompt: "sys",
    });
    const request = ollama.requests.at(-1)!;
    expect(request.path).toBe("/api/chat");
    expect(request.headers.authorization).toBeUndefined();
    expect(request.body.messages[0]).toEqual({ role: "system", content: "sys" });
    const calls = events.filter((e) => e.type.startsWith("tool_use"));
    expect(calls.map((e) => e.type)).toEqual(["tool_use_start", "tool_use_end", "tool_use_start", "tool_use_end"]);
    const ids = calls.map((e) => (e as { id: string }).id);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[0]).not.toBe(ids[2]);
    expect(events.findIndex((e) => e.type === "text_delta")).toBeLessThan(
      events.findIndex((e) => e.type === "tool_use_start"),
    );
    expect(events.at(-1)).toEqual({ type: "message_complete", usage: { input_tokens: 50, output_tokens: 7 } });
  });

  it("converts a conversation with tool use to system, user, assistant text and tool messages", () => {
    const history: ChatMessage[] = [
      { role: "user", content: "q" },
      {
        role: "assistant",
        content: [
          { type: "text", text: "looking" },
          { type: "tool_use", id: "1", name: "n", input: {} },
        ],
      },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "1", content: "r", is_error: false }] },
    ];
    expect(toOllamaMessages(history, "s")).toEqual([
      { role: "system", content: "s" },
      { role: "user", content: "q" },
      { role: "assistant", content: "looking" },
      { role: "tool", content: "r" },
    ]);
  });

  it("reports a done line without counters as zero usage and HTTP errors in its own words", async () => {
    const fakeFetch = async () =>
      new Response('{"message":{"content":"a"},"done":false}\n{"done":true}\n', { status: 200 });
    expect((await collect(createProviderClient(provider("ollama", "http://h"), fakeFetch)!)).at(-1)).toEqual({
      type: "message_complete",
      usage: { input_tokens: 0, output_tokens: 0 },
    });
    ollama.enqueue({ status: 404, errorMessage: "model 'm-1' not found" });
    const events = await collect(createProviderClient(provider("ollama", ollama.url), fetch)!);
    expect(events).toEqual([{ type: "error", message: "Ollama error 404: model 'm-1' not found" }]);
    expect(await createProviderClient(provider("ollama", ollama.url), fetch)!.listModels()).toEqual([
      "llama3:8b",
      "qwen:7b",
    ]);
  });
});

describe("connection failures and cancellation", () => {
  let closedUrl: string;
  beforeAll(async () => {
    const fake = await startFakeOllama();
    closedUrl = fake.url;
    await fake.close();
  });

  it("OpenAI and Ollama report a refused connection as an event; Anthropic rejects", async () => {
    expect(await collect(createProviderClient(provider("ollama", closedUrl), fetch)!)).toEqual([
      {
        type: "error",
        message: `Cannot connect to Ollama at ${closedUrl}. Make sure Ollama is running (ollama serve).`,
      },
    ]);
    await expect(createProviderClient(provider("ollama", closedUrl), fetch)!.listModels()).rejects.toThrow(
      `Cannot connect to Ollama at ${closedUrl}. Make sure Ollama is running (ollama serve).`,
    );
    expect(await collect(createProviderClient(provider("openai", closedUrl), fetch)!)).toEqual([
      { type: "error", message: `Cannot connect to the provider at ${closedUrl}. Check your connection and base URL.` },
    ]);
    await expect(collect(createProviderClient(provider("anthropic", closedUrl), fetch)!)).rejects.toThrow();
  });

  it("maps the HTTP plugin's scope refusal for Ollama", async () => {
    const refused = async () => {
      throw new Error("url not allowed on the configured scope: http://x");
    };
    expect(await collect(createProviderClient(provider("ollama", "http://x"), refused)!)).toEqual([
      { type: "error", message: "URL not allowed: http://x. Check your Ollama base URL in provider settings." },
    ]);
  });

  it("a cancel while the body streams rejects the stream after the text so far", async () => {
    for (const [type, fake] of [
      ["anthropic", anthropic],
      ["openai", openai],
      ["ollama", ollama],
    ] as const) {
      fake.enqueue({ text: "partial answer", hold: true });
      const controller = new AbortController();
      const events: StreamEvent[] = [];
      const run = createProviderClient(provider(type, fake.url), fetch)!.stream({
        messages: [{ role: "user", content: "hi" }],
        model: "m",
        signal: controller.signal,
        onEvent: (e) => {
          events.push(e);
          if (e.type === "text_delta") controller.abort();
        },
      });
      await expect(run, type).rejects.toThrow();
      expect(events[0], type).toMatchObject({ type: "text_delta" });
    }
  });
});

describe("a body that ends cleanly", () => {
  // Each client's body of one text chunk, without and with the provider's own end marker.
  const CUT = "The provider ended the reply before it was complete.";
  it.each([
    [
      "anthropic",
      'event: message_start\ndata: {"type":"message_start","message":{}}\n\n' +
        'event: content_block_start\ndata: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n' +
        'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half"}}\n\n',
      'event: message_stop\ndata: {"type":"message_stop"}\n\n',
    ],
    ["openai", 'data: {"choices":[{"delta":{"content":"half"}}]}\n\n', "data: [DONE]\n\n"],
    [
      "openai",
      'data: {"choices":[{"delta":{"content":"half"}}]}\n\n',
      'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\n',
    ],
    ["ollama", '{"message":{"content":"half"},"done":false}\n', '{"done":true}\n'],
  ] as const)("%s: without its end marker is a reply cut short", async (type, body, end) => {
    const client = (text: string) => createProviderClient(provider(type, "http://h"), async () => new Response(text))!;
    const events: StreamEvent[] = [];
    await expect(
      client(body).stream({ messages: [{ role: "user", content: "hi" }], model: "m", onEvent: (e) => events.push(e) }),
    ).rejects.toThrow(CUT);
    expect(events).toContainEqual({ type: "text_delta", delta: "half" });
    expect(assemble(await collect(client(body + end))).text).toBe("half");
  });
});

describe("catalogue", () => {
  it("refuses a type outside the catalogue, as its row and as a client, and keeps the cache lifetimes", () => {
    expect(() => getProviderTypeInfo("unknown")).toThrow("Unsupported provider type: unknown");
    expect(getProviderTypeInfo("ollama")).toMatchObject({
      defaultName: "Local AI",
      defaultUrl: "http://localhost:11434",
      modelCacheTtlMs: 60000,
    });
    expect(() => createProviderClient(provider("unknown" as ProviderType, ""), fetch)).toThrow(
      "Unsupported provider type: unknown",
    );
  });
});
