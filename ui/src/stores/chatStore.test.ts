import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeAnthropic, startFakeOpenAI, type FakeProvider } from "../../fakes/providers.mjs";
import type { HttpFetch, ProviderRecord, ProviderType } from "../providers/types";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";

let backend: FakeBackend;
let chat: typeof import("./chatStore");
let conv: typeof import("./conversationStore");
let anthropic: FakeProvider;
let openai: FakeProvider;
let titleReply = "";

// Stands in for the HTTP plugin, which fails a cancelled request or body read with "Request cancelled".
const pluginLikeFetch: HttpFetch = async (url, init) => {
  const response = await fetch(url, init);
  if (!response.body) return response;
  const reader = response.body.getReader();
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      try {
        const { done, value } = await reader.read();
        if (done) controller.close();
        else controller.enqueue(value);
      } catch {
        controller.error(new Error("Request cancelled"));
      }
    },
  });
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
};

const provider = (fake: FakeProvider, type: ProviderType = "anthropic", apiKey = "sk-good"): ProviderRecord => ({
  id: `p-${type}`,
  name: type,
  type,
  apiKey,
  baseUrl: fake.url,
  customModels: [],
});

const state = () => chat.useChatStore.getState();
const rows = (conversationId: string) =>
  backend
    .raw()
    .prepare(
      "SELECT role, content, tool_calls, metadata, sequence FROM messages WHERE conversation_id = ? ORDER BY sequence",
    )
    .all(conversationId) as {
    role: string;
    content: string;
    tool_calls: string | null;
    metadata: string | null;
    sequence: number;
  }[];
// Each message's saved text, in order: its content and then the pieces saved while it streamed.
const savedTexts = (conversationId: string): string[] => {
  const raw = backend.raw();
  const messages = raw
    .prepare("SELECT id, content FROM messages WHERE conversation_id = ? ORDER BY sequence")
    .all(conversationId) as { id: string; content: string }[];
  const pieces = raw.prepare("SELECT text FROM message_parts WHERE message_id = ? ORDER BY seq");
  return messages.map((m) => m.content + (pieces.all(m.id) as { text: string }[]).map((p) => p.text).join(""));
};
const isReplySave = (query: string) => /^(UPDATE messages|INSERT INTO message_parts)/.test(query);
// The statements that saved a reply again after it was inserted.
const replySaves = () =>
  backend.calls.filter((c) => c.cmd === "plugin:sql|execute" && isReplySave(String(c.args.query)));

beforeAll(async () => {
  [anthropic, openai] = await Promise.all([startFakeAnthropic(), startFakeOpenAI()]);
});
afterAll(async () => {
  await Promise.all([anthropic.close(), openai.close()]);
});

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("tool_read_file", (args) => ({ success: true, output: `1\tcontents of ${String(args.path)}` }));
  backend.handlers.set("tool_bash", () => ({ success: true, output: "ran" }));
  backend.handlers.set("plugin:credentials|get", () => null);
  chat = await import("./chatStore");
  conv = await import("./conversationStore");
  (await import("../providers/providerFetch")).setProviderFetch(pluginLikeFetch);
  // Title requests are answered apart, so the turn's scripted replies keep their order.
  for (const fake of [anthropic, openai]) {
    fake.reset();
    fake.setResponder((req) =>
      String(req.body?.system ?? req.body?.messages?.[0]?.content ?? "").startsWith("You generate very short")
        ? { text: titleReply }
        : undefined,
    );
  }
  titleReply = '"Reading Two Files"';
});
// Title generation runs after a turn without being awaited; let it land before the next test swaps the backend.
afterEach(async () => {
  const raw = backend.raw();
  await vi.waitFor(
    () => {
      const untitled = raw
        .prepare(
          "SELECT id FROM conversations c WHERE title = 'New Conversation' AND EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id AND m.role = 'assistant')",
        )
        .all();
      expect(untitled).toEqual([]);
      const stored = raw.prepare("SELECT id, title FROM conversations ORDER BY id").all();
      const shown = conv.useConversationStore
        .getState()
        .conversations.map(({ id, title }) => ({ id, title }))
        .sort((a, b) => (a.id < b.id ? -1 : 1));
      expect(shown).toEqual(stored);
    },
    { timeout: 10_000 },
  );
  backend.close();
});

const newConversation = () => conv.useConversationStore.getState().createConversation({ workspacePath: "/w" });
const send = (conversationId: string, content: string, p: ProviderRecord | null = provider(anthropic)) =>
  state().sendPrompt({ content, conversationId, model: "m-1", workspacePath: "/w", provider: p, skills: [] });
// The prompt is up once the remembered-decision lookup is done and the store holds the pending request.
const waitForPrompt = () =>
  vi.waitFor(
    () => {
      expect(state().pendingPermission).not.toBeNull();
      expect(state().assistantState).toBe("awaiting_permission");
    },
    { timeout: 10_000 },
  );
const title = async (id: string) => (await conv.readConversation(id))?.title;

// Each case runs whole turns against a real database file and a loopback provider; a busy machine needs room.
describe("chat turn", { timeout: 30_000 }, () => {
  it("saves one assistant message with all text and tool calls, then titles a new conversation once", async () => {
    anthropic.enqueue(
      {
        text: "Reading.",
        toolCalls: [
          { name: "read_file", input: { path: "a.ts" } },
          { name: "read_file", input: { path: "b.ts" } },
          { name: "glob", input: { pattern: "*" } },
        ],
      },
      { text: " Done." },
    );
    backend.handlers.set("tool_glob", () => ({ success: false, output: "Invalid glob pattern: *" }));
    const id = await newConversation();
    await send(id, "read a and b");
    const saved = rows(id);
    expect(saved.map((r) => [r.role, r.sequence, r.metadata])).toEqual([
      ["user", 1, null],
      ["assistant", 2, null],
    ]);
    // The text of each model call is a paragraph of its own.
    expect(saved[1].content).toBe("Reading.\n\nDone.");
    const calls = JSON.parse(saved[1].tool_calls!);
    expect(
      calls.map((c: { name: string; input: unknown; status: string; result: string; isError: boolean }) => [
        c.name,
        c.input,
        c.status,
        c.result,
        c.isError,
      ]),
    ).toEqual([
      ["read_file", { path: "a.ts" }, "completed", "1\tcontents of /w/a.ts", false],
      ["read_file", { path: "b.ts" }, "completed", "1\tcontents of /w/b.ts", false],
      ["glob", { pattern: "*" }, "failed", "Invalid glob pattern: *", true],
    ]);
    expect(Object.keys(calls[0])).toEqual(["id", "name", "input", "status", "result", "isError"]);
    await vi.waitFor(async () => expect(await title(id)).toBe("Reading Two Files"), { timeout: 20_000 });
    expect(state().assistantState).toBe("idle");

    anthropic.enqueue({ text: "Sure." });
    await send(id, "thanks");
    expect(rows(id).map((r) => [r.role, r.sequence, r.tool_calls])).toEqual([
      ["user", 1, null],
      ["assistant", 2, saved[1].tool_calls],
      ["user", 3, null],
      ["assistant", 4, null],
    ]);
    const turns = anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate"));
    expect(turns).toHaveLength(3);
    expect(turns[2].body.messages.map((m: { role: string }) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(await title(id)).toBe("Reading Two Files");
  });

  it("asks for a tool that is not auto-allowed, remembers Always for the conversation only", async () => {
    const a = await newConversation();
    anthropic.enqueue({ toolCalls: [{ name: "bash", input: { command: "make" } }] }, { text: "built" });
    const turn = send(a, "build it");
    await waitForPrompt();
    expect(state().pendingPermission!.toolCall).toMatchObject({ name: "bash", input: { command: "make" } });
    state().resolvePermission("always_allow");
    await turn;
    expect(backend.calls.filter((c) => c.cmd === "tool_bash")).toHaveLength(1);
    await vi.waitFor(
      () =>
        expect(backend.raw().prepare("SELECT conversation_id, tool_name, action FROM permissions").all()).toEqual([
          { conversation_id: a, tool_name: "bash", action: "always_allow" },
        ]),
      { timeout: 20_000 },
    );

    anthropic.enqueue({ toolCalls: [{ name: "bash", input: { command: "make test" } }] }, { text: "tested" });
    await send(a, "test it");
    expect(backend.calls.filter((c) => c.cmd === "tool_bash")).toHaveLength(2);

    const b = await newConversation();
    await state().loadMessages(b);
    anthropic.enqueue({ toolCalls: [{ name: "bash", input: { command: "ls" } }] }, { text: "no" });
    const other = send(b, "list");
    await waitForPrompt();
    state().resolvePermission("deny");
    await other;
    expect(backend.calls.filter((c) => c.cmd === "tool_bash")).toHaveLength(2);
    expect(JSON.parse(rows(b)[1].tool_calls!)[0]).toMatchObject({
      status: "not_run",
      result: "Permission denied by user",
      isError: true,
    });
  });

  it("keeps a waiting permission with its conversation while another one is open and used", async () => {
    const a = await newConversation();
    anthropic.enqueue({ text: "Building.", toolCalls: [{ name: "bash", input: { command: "make" } }] });
    const waiting = send(a, "build the project please");
    await waitForPrompt();
    // Named by its first message while it waits, so it can be found in the list.
    expect(await title(a)).toBe("build the project please");
    expect(state().turnStates).toEqual({ [a]: "awaiting_permission" });

    // A new conversation is opened: nothing of the other's turn shows there, and it takes a turn of its own.
    const b = await newConversation();
    state().clearMessages();
    await state().loadMessages(b);
    expect(state()).toMatchObject({ messages: [], assistantState: "idle", pendingPermission: null });
    state().cancelStream();
    anthropic.enqueue({ text: "Hello back." });
    await send(b, "hello");
    expect(state().messages.map((m) => m.content)).toEqual(["hello", "Hello back."]);
    expect(state().turnStates).toEqual({ [a]: "awaiting_permission" });
    expect(backend.calls.filter((c) => c.cmd === "tool_bash")).toHaveLength(0);

    // Opened again, the first conversation shows its reply so far and its prompt, and goes on when answered.
    await state().loadMessages(a);
    expect(state().messages.map((m) => m.content)).toEqual(["build the project please", "Building."]);
    expect(state().assistantState).toBe("awaiting_permission");
    expect(state().pendingPermission!.toolCall).toMatchObject({ name: "bash", input: { command: "make" } });
    anthropic.enqueue({ text: "Built." });
    state().resolvePermission("allow");
    await waiting;
    expect(backend.calls.filter((c) => c.cmd === "tool_bash")).toHaveLength(1);
    expect(state()).toMatchObject({ assistantState: "idle", turnStates: {} });
    expect(rows(a).map((r) => r.content)).toEqual(["build the project please", "Building.\n\nBuilt."]);
  });

  it("keeps secrets of tool inputs out of the saved message", async () => {
    const id = await newConversation();
    anthropic.enqueue(
      {
        toolCalls: [
          {
            name: "install_mcp_server",
            input: { repo: "o/r", token: "ghp_secret", env: { API_KEY: "k-123" }, args: ["--port", "1"] },
          },
        ],
      },
      { text: "ok" },
    );
    const turn = send(id, "install");
    await waitForPrompt();
    state().resolvePermission("deny");
    await turn;
    const stored = rows(id)[1].tool_calls!;
    expect(stored).not.toContain("ghp_secret");
    expect(stored).not.toContain("k-123");
    expect(JSON.parse(stored)[0].input).toEqual({
      repo: "o/r",
      token: "[redacted]",
      env: { API_KEY: "[redacted]" },
      args: ["--port", "1"],
    });
  });

  it("takes a fast stream's pieces into the view in batches, not one update per piece", async () => {
    const id = await newConversation();
    const reply = Array.from({ length: 2000 }, (_, i) => `w${i}`).join(" ");
    anthropic.enqueue({ text: reply, pieceSize: 4 });
    // Every change of the reply's text the view is given.
    const texts: string[] = [];
    const unsubscribe = chat.useChatStore.subscribe((next, previous) => {
      const text = next.messages.at(-1)?.content;
      if (next.messages !== previous.messages && text !== previous.messages.at(-1)?.content && text) texts.push(text);
    });
    const started = Date.now();
    await send(id, "fast question");
    const elapsed = Date.now() - started;
    unsubscribe();
    expect(texts.at(-1)).toBe(reply);
    // About 2,400 pieces; the view takes them at most once per 50 ms, on a frame, and so far
    // fewer times than there are pieces however slowly this machine runs them.
    const pieces = Math.ceil(reply.length / 4);
    expect(texts.length).toBeLessThanOrEqual(Math.floor(elapsed / 50) + 2);
    expect(texts.length).toBeLessThan(pieces / 2);
  });

  it("saves the reply as it streams, marked as interrupted, and a stop keeps what was shown", async () => {
    const id = await newConversation();
    const reply = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
    anthropic.enqueue({ text: reply, pieceSize: 3, hold: true });
    const started = Date.now();
    const turn = send(id, "long question");
    // While the turn still runs, its row holds the whole text streamed so far and the mark.
    await vi.waitFor(() => expect(savedTexts(id)[1]).toBe(reply), { timeout: 20_000 });
    const elapsed = Date.now() - started;
    expect(rows(id).map((r) => [r.role, r.metadata])).toEqual([
      ["user", null],
      ["assistant", '{"interrupted":true}'],
    ]);
    // Hundreds of deltas, saved at most once a second (and once at the start).
    expect(replySaves().length).toBeLessThanOrEqual(Math.floor(elapsed / 1000) + 2);

    state().cancelStream();
    await turn;
    const shown = state().messages.at(-1)!.content;
    expect(shown).toBe(`${reply}\n\n**Error:** Request cancelled`);
    expect(state().error).toBe("Request cancelled");
    expect(rows(id).map((r) => [r.role, r.content, r.metadata])).toEqual([
      ["user", "long question", null],
      ["assistant", shown, null],
    ]);

    // A later turn that fails keeps the banner; one that succeeds clears it.
    const next = await newConversation();
    await state().loadMessages(next);
    await send(next, "again", { ...provider(anthropic), type: "unknown" as ProviderType });
    expect(state().error).toBe("Unsupported provider type: unknown");
    anthropic.enqueue({ text: "whole answer" });
    await send(next, "once more");
    expect(state().messages.at(-1)!.content).toBe("whole answer");
    expect(state().error).toBeNull();
  });

  it("denies a pending permission on cancel and saves what the turn produced", async () => {
    const id = await newConversation();
    anthropic.enqueue({ text: "Will run.", toolCalls: [{ name: "bash", input: { command: "sleep 1" } }] });
    const turn = send(id, "run");
    await waitForPrompt();
    state().cancelStream();
    expect(state().assistantState).toBe("idle");
    await turn;
    expect(anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate"))).toHaveLength(1);
    const saved = rows(id);
    expect(saved[1].content).toBe("Will run.");
    expect(JSON.parse(saved[1].tool_calls!)[0]).toMatchObject({
      result: "Permission denied by user",
      status: "not_run",
    });
  });

  it("stops a running command: the backend is told, the card says stopped, and the turn is saved", async () => {
    const id = await newConversation();
    backend.handlers.set("tool_bash", (_args, stopped) =>
      stopped?.then(() => ({ success: false, output: "begun\n\nCommand stopped before it finished" })),
    );
    anthropic.enqueue({ text: "Running.", toolCalls: [{ name: "bash", input: { command: "sleep 45; touch x" } }] });
    const turn = send(id, "run it");
    await waitForPrompt();
    state().resolvePermission("allow");
    await vi.waitFor(() => expect(backend.pending().map((c) => c.cmd)).toContain("tool_bash"), { timeout: 10_000 });
    expect(state().messages.at(-1)!.toolCalls![0].status).toBe("executing");
    state().cancelStream();
    await turn;
    expect(backend.stopped.map((c) => c.cmd)).toEqual(["tool_bash"]);
    const stoppedCall = { status: "stopped", result: "begun\n\nCommand stopped before it finished", isError: true };
    expect(state().messages.at(-1)!.toolCalls![0]).toMatchObject(stoppedCall);
    expect(JSON.parse(rows(id)[1].tool_calls!)[0]).toMatchObject(stoppedCall);
    // No further model call after the stop.
    expect(anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate"))).toHaveLength(1);
  });

  it("stops waiting for a call that does not answer the stop", async () => {
    const id = await newConversation();
    backend.handlers.set("tool_bash", () => new Promise(() => {}));
    anthropic.enqueue({ toolCalls: [{ name: "bash", input: { command: "make" } }] });
    const turn = send(id, "build");
    await waitForPrompt();
    state().resolvePermission("allow");
    await vi.waitFor(() => expect(backend.pending().map((c) => c.cmd)).toContain("tool_bash"), { timeout: 10_000 });
    state().cancelStream();
    await turn;
    expect(JSON.parse(rows(id)[1].tool_calls!)[0]).toMatchObject({ status: "stopped", result: "Stopped by the user" });
  });

  it("saves the provider's error line as the reply when the key is wrong", async () => {
    const id = await newConversation();
    openai.enqueue({ status: 401, errorMessage: "Incorrect API key provided" });
    await send(id, "hello", provider(openai, "openai", "bad"));
    const saved = rows(id);
    expect(saved[1].content).toMatch(/^\n\n\*\*Error:\*\* OpenAI API error 401: .*Incorrect API key provided/);
    expect(state().error).toBeNull();
  });

  it("refuses to send without a provider and saves nothing", async () => {
    const id = await newConversation();
    await send(id, "hello", null);
    expect(state().error).toBe("Choose a provider before sending a message.");
    expect(rows(id)).toEqual([]);
  });

  it("sends nothing, and says why, when a locked keyring holds the provider's key back", async () => {
    const { useProviderStore } = await import("./providerStore");
    await useProviderStore.getState().addProvider({
      id: "p-work",
      name: "Work",
      type: "openai",
      apiKey: "sk-good",
      baseUrl: openai.url,
      customModels: [],
    });
    backend.handlers.set("plugin:credentials|get", () => {
      throw "Failed to read from the credential store: the system keyring is locked (its unlock prompt was cancelled or could not be shown)";
    });
    await useProviderStore.getState().loadProviders();
    const id = await newConversation();
    await send(id, "hello", useProviderStore.getState().providers[0]);
    expect(state().error).toBe(
      "The system keyring is locked, so the API key of “Work” could not be read and nothing was sent. Reopen VaxoTrel and unlock the keyring (often called “login”) when it asks.",
    );
    expect(openai.requests).toEqual([]);
    expect(rows(id)).toEqual([]);
  });

  describe("a full disk", () => {
    const FULL = "error returned from database: (code: 13) database or disk is full";
    // Fails the statements `which` picks while `full.on` is set, as a disk that has no room.
    const full = { on: false };
    const failWhileFull = (which: RegExp) => {
      const execute = backend.handlers.get("plugin:sql|execute")!;
      backend.handlers.set("plugin:sql|execute", (args, stopped) => {
        if (full.on && which.test(String(args.query))) throw FULL;
        return execute(args, stopped);
      });
    };
    afterEach(() => {
      full.on = false;
    });

    it.each([
      ["the question", 1],
      ["the reply's row", 2],
    ])("keeps nothing half sent when %s cannot be saved, and says so in plain words", async (_what, failing) => {
      const id = await newConversation();
      // The question is the first message inserted, the reply's row the second.
      let inserts = 0;
      const execute = backend.handlers.get("plugin:sql|execute")!;
      backend.handlers.set("plugin:sql|execute", (args, stopped) => {
        if (String(args.query).startsWith("INSERT INTO messages") && ++inserts === failing) throw FULL;
        return execute(args, stopped);
      });
      expect(await send(id, "hello")).toBe(false);
      expect(state().error).toBe(
        "The message was not sent because the disk that holds VaxoTrel's data is full. Free some space on it, then try again.",
      );
      expect(rows(id)).toEqual([]);
      expect(anthropic.requests.filter((r) => r.path === "/v1/messages")).toEqual([]);
    });

    it("saves a reply whose saves failed once there is room again, without the mark", async () => {
      const id = await newConversation();
      failWhileFull(/^(UPDATE messages|INSERT INTO message_parts)/);
      const reply = Array.from({ length: 60 }, (_, i) => `part${i}`).join(" ");
      anthropic.enqueue({ text: reply, pieceSize: 4, hold: true });
      // The disk is full once the turn's rows are made (the pieces come faster than a save, so
      // filling it mid-reply would race them): every save of the reply fails, the page says so in
      // plain words and keeps showing the whole reply.
      const turn = send(id, "long question");
      await vi.waitFor(() => expect(rows(id)).toHaveLength(2), { timeout: 20_000 });
      full.on = true;
      await vi.waitFor(() => expect(state().messages.at(-1)!.content).toBe(reply), { timeout: 20_000 });
      await vi.waitFor(() => expect(state().error).toMatch(/^Part of this reply is not saved yet because the disk/), {
        timeout: 20_000,
      });
      expect(state().error).not.toMatch(/code|database or disk/);
      state().cancelStream();
      expect(await turn).toBe(true);
      const shown = state().messages.at(-1)!.content;
      expect(rows(id)[1].metadata).toBe('{"interrupted":true}');
      expect(savedTexts(id)[1]).not.toBe(shown);
      // Room again: the next try saves the whole reply and takes the mark off; the banner goes.
      full.on = false;
      await vi.waitFor(() => expect(rows(id)[1]).toMatchObject({ content: shown, metadata: null }), {
        timeout: 20_000,
      });
      expect(state().error).toBeNull();
    });
  });

  it("saves a call with its input before it asks, and a call that never ran is not counted as run", async () => {
    const id = await newConversation();
    anthropic.enqueue({ text: "Will run.", toolCalls: [{ name: "bash", input: { command: "make install" } }] });
    const turn = send(id, "run");
    await waitForPrompt();
    // While the prompt waits, the saved reply holds the call with what it is to do.
    await vi.waitFor(() => expect(JSON.parse(rows(id)[1].tool_calls ?? "[]")).toHaveLength(1), { timeout: 5_000 });
    expect(JSON.parse(rows(id)[1].tool_calls!)[0]).toMatchObject({
      name: "bash",
      input: { command: "make install" },
      status: "pending",
    });
    // Refused, it did not run and is not counted among the calls carried out.
    state().resolvePermission("deny");
    await turn;
    const { ranCalls } = await import("../screens/Chat/common");
    const call = state().messages.at(-1)!.toolCalls![0];
    expect(call).toMatchObject({ status: "not_run", input: { command: "make install" } });
    expect(ranCalls(state().messages.at(-1)!.toolCalls!)).toBe(0);
  });

  it("loads a conversation's messages with their tool calls", async () => {
    const id = await newConversation();
    anthropic.enqueue({ toolCalls: [{ name: "read_file", input: { path: "x" } }] }, { text: "seen" });
    await send(id, "look");
    state().clearMessages();
    await state().loadMessages(id);
    expect(state().currentConversationId).toBe(id);
    expect(state().messages.map((m) => [m.role, m.content, m.toolCalls?.length])).toEqual([
      ["user", "look", undefined],
      ["assistant", "seen", 1],
    ]);
  });

  it("shows a reply the app stopped writing with its mark and no call still waiting, and answers after it", async () => {
    const id = await newConversation();
    await conv.useConversationStore.getState().renameConversation(id, "Build");
    await conv.insertMessage({ id: "q", conversation_id: id, role: "user", content: "build it", sequence: 1 });
    await conv.insertMessage({
      id: "r",
      conversation_id: id,
      role: "assistant",
      content: "Building now",
      tool_calls: conv.encodeToolCalls([
        { id: "t1", name: "bash", input: { command: "make" }, status: "completed", result: "ok", isError: false },
        { id: "t2", name: "bash", input: { command: "make test" }, status: "executing" },
        { id: "t3", name: "bash", input: { command: "make install" }, status: "pending" },
      ]),
      metadata: conv.INTERRUPTED_METADATA,
      sequence: 2,
    });
    await state().loadMessages(id);
    const [, interrupted] = state().messages;
    expect(interrupted).toMatchObject({ content: "Building now", interrupted: true });
    expect(interrupted.toolCalls!.map((c) => [c.status, c.result])).toEqual([
      ["completed", "ok"],
      ["failed", "Interrupted: the app or its page closed before this call finished."],
      ["not_run", "Not run: the app or its page closed while this call waited for permission."],
    ]);
    const { ranCalls } = await import("../screens/Chat/common");
    expect(ranCalls(interrupted.toolCalls!)).toBe(2);

    // The next turn sees the partial reply as the assistant's and ends with one saved reply of its own.
    anthropic.enqueue({ text: "Done." });
    await send(id, "go on");
    expect(state().messages.map((m) => [m.content, m.interrupted ?? false])).toEqual([
      ["build it", false],
      ["Building now", true],
      ["go on", false],
      ["Done.", false],
    ]);
    const turn = anthropic.requests.find((r) => r.path === "/v1/messages");
    expect(turn?.body.messages.map((m: { role: string }) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(rows(id).map((r) => [r.role, r.content, r.metadata])).toEqual([
      ["user", "build it", null],
      ["assistant", "Building now", conv.INTERRUPTED_METADATA],
      ["user", "go on", null],
      ["assistant", "Done.", null],
    ]);
  });

  it("opens a long conversation with its last messages first and gives a turn started meanwhile the whole of it", async () => {
    // The query of all the conversation's messages (that of its last ones reads them from a subquery).
    const wholeConversation = (query: string) => /^SELECT id, conversation_id\b[^]* FROM messages WHERE/.test(query);
    const id = await newConversation();
    for (let i = 0; i < 150; i++)
      await conv.insertMessage({
        id: `m${i}`,
        conversation_id: id,
        role: i % 2 ? "assistant" : "user",
        content: `message ${i}`,
        sequence: i,
      });
    await conv.useConversationStore.getState().renameConversation(id, "Long");
    // The whole conversation is held back until the test lets it go, as a long one comes slowly over the bridge.
    const select = backend.handlers.get("plugin:sql|select")!;
    let asked!: () => void;
    const wholeAsked = new Promise<void>((resolve) => (asked = resolve));
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    backend.handlers.set("plugin:sql|select", (args) => {
      if (!wholeConversation(String(args.query))) return select(args);
      asked();
      return released.then(() => select(args));
    });
    const counts: number[] = [];
    let seen = state().messages;
    const stop = chat.useChatStore.subscribe((s) => {
      if (s.messages !== seen) counts.push(s.messages.length);
      seen = s.messages;
    });
    const opened = state().loadMessages(id);
    await wholeAsked;
    anthropic.enqueue({ text: "done" });
    const sent = send(id, "next");
    // Let the whole conversation come once the send has gone as far as it can without it: the bridge
    // has nothing under way but the held query (a send that did not wait would be asking the model by now).
    await vi.waitFor(
      () => expect(backend.pending().map((c) => wholeConversation(String(c.args.query ?? c.cmd)))).toEqual([true]),
      { timeout: 20_000 },
    );
    release();
    await sent;
    await opened;
    stop();
    expect(counts.slice(0, 2)).toEqual([100, 150]);
    expect(state().messages.at(-1)?.content).toBe("done");
    const turn = anthropic.requests.find((r) => r.path === "/v1/messages");
    expect(turn?.body.messages).toHaveLength(151);
  });

  it("keeps the objects of unchanged messages when the open conversation is loaded again", async () => {
    const id = await newConversation();
    anthropic.enqueue({ text: "first" });
    await send(id, "one");
    await state().loadMessages(id);
    const before = state().messages;
    anthropic.enqueue({ text: "second" });
    await send(id, "two");
    await state().loadMessages(id);
    const after = state().messages;
    expect(after.map((m) => m.content)).toEqual(["one", "first", "two", "second"]);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toBe(before[1]);
  });
});

describe("a reply saved while it streams", { timeout: 60_000 }, () => {
  // A model that streams in real time: the reply grows over several saves.
  let paced: FakeProvider;
  beforeEach(async () => {
    paced = await startFakeAnthropic({ eventDelayMs: 50 });
  });
  afterEach(() => paced.close());

  // About 100 kB of numbered words, so that text saved out of order or twice shows.
  const longReply = () => {
    let text = "";
    for (let i = 0; text.length < 100_000; i++) text += `word${i} `;
    return text.trimEnd();
  };
  // The next start of an app that was killed, on the same folder.
  const startAgain = async () => {
    const dir = backend.dir;
    backend.close(true);
    vi.resetModules();
    backend = installFakeBackend(dir);
    chat = await import("./chatStore");
    conv = await import("./conversationStore");
    await conv.useConversationStore.getState().loadConversations();
  };
  const piecesLeft = () => (backend.raw().prepare("SELECT count(*) AS n FROM message_parts").get() as { n: number }).n;

  it("sends each save only the text that came since the one before, and its turn's end leaves one plain message", async () => {
    const id = await newConversation();
    const reply = longReply();
    paced.enqueue({ text: reply, pieceSize: 1000 });
    await send(id, "tell me at length", provider(paced));
    const sent = replySaves().map((c) => JSON.stringify(c.args.values).length);
    // The last save is the turn's end, which writes the reply whole once.
    const streaming = sent.slice(0, -1);
    expect(streaming.length).toBeGreaterThanOrEqual(3);
    // Together the saves while it streamed sent the reply about once, not once per save...
    expect(streaming.reduce((a, b) => a + b, 0)).toBeLessThan(reply.length + 200 * streaming.length);
    // ...and none of them the text saved before it.
    for (const bytes of streaming) expect(bytes).toBeLessThan(reply.length / 2);
    expect(rows(id).map((r) => [r.role, r.content, r.metadata])).toEqual([
      ["user", "tell me at length", null],
      ["assistant", reply, null],
    ]);
    expect(piecesLeft()).toBe(0);
  });

  it("loads a reply whose app was killed mid-stream whole, in order and marked, and folds its pieces", async () => {
    const id = await newConversation();
    const reply = longReply();
    paced.enqueue({ text: reply, pieceSize: 1000 });
    void send(id, "tell me at length", provider(paced));
    await vi.waitFor(() => expect(piecesLeft()).toBeGreaterThanOrEqual(3), { timeout: 30_000 });
    // The app is killed: from its next save on nothing reaches the database. Once a save waits
    // for ever the turn writes nothing more (its saves and its end wait for that one).
    for (const cmd of ["plugin:sql|execute", "plugin:sql|select"])
      backend.handlers.set(cmd, () => new Promise(() => {}));
    await vi.waitFor(() => expect(backend.pending().some((c) => isReplySave(String(c.args.query)))).toBe(true), {
      timeout: 30_000,
    });
    const saved = savedTexts(id)[1];
    expect(saved.length).toBeGreaterThanOrEqual(3000);
    expect(reply.startsWith(saved)).toBe(true);
    await startAgain();
    await state().loadMessages(id);
    expect(state().messages.map((m) => [m.role, m.content, m.interrupted ?? false])).toEqual([
      ["user", "tell me at length", false],
      ["assistant", saved, true],
    ]);
    // The load folded the pieces into the message: later loads read it plain, exports too.
    expect(rows(id)[1]).toMatchObject({ content: saved, metadata: conv.INTERRUPTED_METADATA });
    expect(piecesLeft()).toBe(0);
    expect((await conv.listMessages(id)).map((m) => m.content)).toEqual(["tell me at length", saved]);
  });

  it("keeps the text and the call of a reply killed while the call waits for permission", async () => {
    const id = await newConversation();
    anthropic.enqueue({ text: "Will run the build.", toolCalls: [{ name: "bash", input: { command: "make" } }] });
    void send(id, "build it");
    await waitForPrompt();
    // The text was saved in pieces and then the call, which leaves the pieces where they are.
    await vi.waitFor(() => expect(JSON.parse(rows(id)[1].tool_calls ?? "[]")).toHaveLength(1), { timeout: 5_000 });
    await startAgain();
    await state().loadMessages(id);
    const [, reply] = state().messages;
    expect(reply).toMatchObject({ content: "Will run the build.", interrupted: true });
    expect(reply.toolCalls!.map((c) => [c.name, c.input, c.status])).toEqual([
      ["bash", { command: "make" }, "not_run"],
    ]);
  });
});
