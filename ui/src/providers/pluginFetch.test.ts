// The provider clients through the real backend's HTTP plugin, against the loopback fake providers.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeAnthropic, startFakeOllama, startFakeOpenAI, type FakeProvider } from "../../fakes/providers.mjs";
import { fetch as pluginFetch } from "../bridge/http";
import { createProviderClient } from "./llmClients";
import type { HttpFetch, ProviderRecord, StreamEvent } from "./types";

// The test command passes the backend it built; by hand, the default build's.
const binary = process.env.VT_BINARY ?? resolve(__dirname, "../../../build/vaxo-trel");
const fetchFn = pluginFetch as HttpFetch;

let child: ChildProcess;
let root: string;
let socket: WebSocket;
let anthropic: FakeProvider;
let openai: FakeProvider;
let closedUrl: string;

// Connects the page's bridge to a real headless backend, the way the headless page talks to it.
const startBackend = async () => {
  root = mkdtempSync(join(tmpdir(), "vt-plugin-fetch-"));
  const env: NodeJS.ProcessEnv = { ...process.env };
  for (const name of ["HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"]) {
    env[name] = join(root, name.toLowerCase());
    mkdirSync(env[name]!, { recursive: true });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // A test backend never takes the bot tool server's real port from the user's app.
  env.VT_MCP_SERVER_PORT = "0";
  child = spawn(binary, ["--headless", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const url = await new Promise<string>((done, fail) => {
    let out = "";
    child.stdout!.on("data", (d) => {
      out += d;
      const match = /VaxoTrel listening on (\S+)/.exec(out);
      if (match) done(match[1]);
    });
    child.on("exit", (code) => fail(new Error(`backend exited with ${code}`)));
  });
  const { origin, hash } = new URL(url);
  const token = hash.replace("#token=", "");
  socket = new WebSocket(`${origin.replace("http", "ws")}/ipc?token=${token}`, { headers: { Origin: origin } });
  await new Promise((done, fail) => {
    socket.once("open", done);
    socket.once("error", fail);
  });
  const host = window as unknown as {
    webkit: unknown;
    __vaxotrelReceive?: (message: unknown) => void;
  };
  host.webkit = { messageHandlers: { vaxotrel: { postMessage: (body: string) => socket.send(body) } } };
  socket.on("message", (data) => host.__vaxotrelReceive?.(JSON.parse(String(data))));
};

const provider = (type: string, baseUrl: string): ProviderRecord => ({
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
    // Without the backend the suite fails here rather than passing over its cases.
    if (!existsSync(binary)) throw new Error(`no backend at ${binary}: build it, or name it in VT_BINARY`);
    [anthropic, openai] = await Promise.all([startFakeAnthropic({ models: ["b", "a"] }), startFakeOpenAI()]);
    const ollama = await startFakeOllama();
    closedUrl = ollama.url;
    await ollama.close();
    await startBackend();
  }, 30_000);
  afterAll(async () => {
    socket?.close();
    child?.kill("SIGTERM");
    await Promise.all([anthropic?.close(), openai?.close()]);
    if (root) rmSync(root, { recursive: true, force: true });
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

  it("reports an HTTP error status and a refused connection in the clients' words", async () => {
    openai.enqueue({ status: 401, errorMessage: "Incorrect API key provided" });
    expect(await collect(provider("openai", openai.url))).toEqual([
      {
        type: "error",
        message:
          'OpenAI API error 401: {"error":{"message":"Incorrect API key provided","type":"invalid_request_error","param":null,"code":null}}',
      },
    ]);
    expect(await collect(provider("ollama", closedUrl))).toEqual([
      {
        type: "error",
        message: `Cannot connect to Ollama at ${closedUrl}. Make sure Ollama is running (ollama serve).`,
      },
    ]);
  });

  it("fails a body read with Request cancelled when the turn is cancelled", async () => {
    anthropic.enqueue({ text: "partial", hold: true });
    await expect(collect(provider("anthropic", anthropic.url), new AbortController())).rejects.toThrow(
      "Request cancelled",
    );
  });
});
