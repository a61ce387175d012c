import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeAnthropic, type FakeProvider } from "../../fakes/providers.mjs";
import type { HttpFetch } from "../providers/types";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { settled } from "../test/waitFor";
import type { QueuedBotPrompt } from "./botPrompt";
import type { BotInfo } from "./botStore";

describe("sender rate limit", () => {
  it("accepts ten prompts a minute per sender and forgets them after the window", async () => {
    vi.resetModules();
    const { checkSenderRateLimit } = await import("./senderRateLimit");
    const t0 = 1_000_000;
    const results = Array.from({ length: 11 }, (_, i) => checkSenderRateLimit("telegram:c:1", t0 + i));
    expect(results).toEqual([...Array(10).fill(false), true]);
    expect(checkSenderRateLimit("telegram:c:2", t0 + 11)).toBe(false);
    expect(checkSenderRateLimit("telegram:c:1", t0 + 59_999)).toBe(true);
    expect(checkSenderRateLimit("telegram:c:1", t0 + 60_000)).toBe(false);
    // The window slides: each older acceptance that leaves it frees one place.
    expect(checkSenderRateLimit("telegram:c:1", t0 + 60_001)).toBe(false);
    expect(checkSenderRateLimit("telegram:c:1", t0 + 60_001)).toBe(true);
  });
});

describe("resolveBotProvider", async () => {
  const { resolveBotProvider } = await import("./botPromptRunner");
  const providers = [{ id: "p", name: "P", type: "anthropic" as const, apiKey: "", baseUrl: "", customModels: [] }];
  it.each([
    [{ provider_id: null, model: "m" }, "Bot is missing a configured provider"],
    [{ provider_id: "x", model: "m" }, "Configured provider not found: x"],
    [{ provider_id: "p", model: "" }, "Bot is missing a configured model: p"],
  ])("%j fails with %j", (bot, text) => {
    expect(() => resolveBotProvider({ bot, providers })).toThrow(text);
  });
  it("returns the provider and model", () => {
    expect(resolveBotProvider({ bot: { provider_id: "p", model: "m" }, providers })).toEqual({
      provider: providers[0],
      model: "m",
    });
  });
});

describe("recentHistory", async () => {
  const { recentHistory, HISTORY_MAX_CHARS, HISTORY_MAX_ENTRIES } = await import("./botHistory");
  const exchange = (n: number, size = 1) =>
    Array.from({ length: n }, (_, i) => [
      { role: "user" as const, content: `u${i}`.padEnd(size, ".") },
      { role: "assistant" as const, content: `a${i}`.padEnd(size, ".") },
    ]).flat();
  const prompt = (text = "now") => ({ role: "user" as const, content: text });
  it.each([
    ["a first prompt", [prompt()], 1],
    ["a short history", [...exchange(3), prompt()], 7],
    ["many exchanges: the newest entries, from a user entry", [...exchange(30), prompt()], HISTORY_MAX_ENTRIES - 1],
    ["long entries: within the character bound", [...exchange(6, HISTORY_MAX_CHARS / 4), prompt()], 3],
    ["a prompt over the bound alone", [...exchange(2), prompt("x".repeat(HISTORY_MAX_CHARS + 1))], 1],
  ])("%s", (_name, history, count) => {
    const recent = recentHistory(history);
    expect(recent).toHaveLength(count);
    expect(recent[0].role).toBe("user");
    expect(recent.at(-1)).toBe(history.at(-1));
  });
});

describe("dispatch and drain", () => {
  // A backend queue whose processing waits until the test lets each prompt finish.
  const harness = async () => {
    const { BotCoordinator, dispatchBotPrompt, drainBotQueue } = await import("./botCoordinator");
    const coordinator = new BotCoordinator();
    const queue: QueuedBotPrompt[] = [];
    const processed: string[] = [];
    const errors: string[] = [];
    let drains = 0;
    const gates: (() => void)[] = [];
    const drain = (botId: string) => {
      drains++;
      return drainBotQueue({
        botId,
        coordinator,
        dequeueBotPrompt: async () => queue.shift() ?? null,
        processPrompt: (q) =>
          new Promise<void>((resolve, reject) => {
            gates.push(() =>
              q.prompt.startsWith("bad")
                ? reject(new Error(`failed ${q.prompt}`))
                : (processed.push(q.prompt), resolve()),
            );
          }),
        onBotError: async (_id, e) => void errors.push((e as Error).message),
        afterEachPrompt: async () => undefined,
      });
    };
    const dispatch = (prompt: string, queued = true) =>
      dispatchBotPrompt({
        prompt: { botId: "b", prompt, sender: "s" },
        coordinator,
        isRateLimited: () => false,
        enqueueBotPrompt: async (p) =>
          queued ? (queue.push({ prompt: p.prompt }), { queued: true }) : { queued: false },
        drainBotQueue: drain,
      });
    const release = async () => {
      await vi.waitFor(() => expect(gates.length).toBeGreaterThan(0), { timeout: 20_000 });
      gates.shift()!();
    };
    return { coordinator, dispatch, release, processed, errors, drains: () => drains };
  };

  it("answers a second prompt after the first, in the same drain", async () => {
    const h = await harness();
    const first = h.dispatch("one");
    await vi.waitFor(() => expect(h.coordinator.isProcessing("b")).toBe(true), { timeout: 20_000 });
    expect(await h.dispatch("two")).toBe(true);
    await h.release();
    await h.release();
    expect(await first).toBe(true);
    expect(h.processed).toEqual(["one", "two"]);
    expect(h.drains()).toBe(1);
    expect(h.coordinator.processingBots.size + h.coordinator.pendingSignals.size).toBe(0);
  });

  it("reports a failed prompt and goes on with the next; a refused prompt runs nothing", async () => {
    const h = await harness();
    const first = h.dispatch("bad one");
    await vi.waitFor(() => expect(h.coordinator.isProcessing("b")).toBe(true), { timeout: 20_000 });
    await h.dispatch("good");
    await h.release();
    await h.release();
    await first;
    expect(h.errors).toEqual(["failed bad one"]);
    expect(h.processed).toEqual(["good"]);
    expect(await h.dispatch("late", false)).toBe(false);
    expect(h.drains()).toBe(1);
  });
});

// The whole road: event in, agent loop against a loopback provider, reply out.
describe("bot processor", { timeout: 30_000 }, () => {
  let backend: FakeBackend;
  let anthropic: FakeProvider;
  let queue: QueuedBotPrompt[];
  let bot: BotInfo;
  let processor: typeof import("./botProcessor");
  let coordinator: typeof import("./botCoordinator");
  let runner: typeof import("./botPromptRunner");

  const pluginLikeFetch: HttpFetch = (url, init) => fetch(url, init);

  beforeAll(async () => {
    anthropic = await startFakeAnthropic();
  });
  afterAll(() => anthropic.close());

  beforeEach(async () => {
    vi.resetModules();
    backend = installFakeBackend();
    anthropic.reset();
    anthropic.setResponder((req) =>
      String(req.body?.system ?? "").startsWith("You generate very short") ? { text: "Bot Title" } : undefined,
    );
    queue = [];
    bot = {
      id: "b1",
      status: "ready",
      workspace_path: "/ws/b1",
      provider_id: "p1",
      model: "m-1",
      runtime_id: "host",
      shell_access_enabled: false,
      container_network_enabled: false,
      web_access_enabled: false,
      queue_length: 0,
      channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:5", sender_group_ids: ["anyone"] },
    };
    backend.handlers.set("enqueue_bot_prompt", (args) => {
      if (bot.status === "error" || bot.status === "stopped")
        return { queued: false, dropped: true, queue_length: queue.length };
      queue.push({
        prompt: String(args.prompt),
        sender: args.sender as string,
        sender_name: args.senderName as string,
        channel_id: args.channelId as string,
        chat_id: args.chatId as string,
      });
      return { queued: true, dropped: false, queue_length: queue.length };
    });
    backend.handlers.set("dequeue_bot_prompt", () => queue.shift() ?? null);
    backend.handlers.set("get_bot", (args) => (args.botId === bot.id ? bot : null));
    backend.handlers.set("finish_bot_processing", (args) => {
      backend.emit("trel:bot-response", {
        bot_id: args.botId,
        content: args.response,
        channel_binding: bot.channel_binding,
      });
      return null;
    });
    backend.handlers.set("set_bot_error", () => ((bot.status = "error"), null));
    backend.handlers.set("claim_bot_processing", () => true);
    backend.handlers.set("list_bots", () => [bot]);
    for (const cmd of [
      "send_channel_message",
      "send_channel_typing",
      "set_sender_group_policy",
      "log_dropped_bot_prompt",
    ])
      backend.handlers.set(cmd, () => null);
    backend.handlers.set("tool_read_file", (args) => ({
      success: true,
      output: `1\tcontents of ${String(args.path)}`,
    }));
    (await import("../providers/providerFetch")).setProviderFetch(pluginLikeFetch);
    const providers = await import("../stores/providerStore");
    await providers.useProviderStore.getState().addProvider({
      id: "p1",
      name: "A",
      type: "anthropic",
      apiKey: "sk-x",
      baseUrl: anthropic.url,
      customModels: [],
    });
    processor = await import("./botProcessor");
    coordinator = await import("./botCoordinator");
    runner = await import("./botPromptRunner");
    processor.installBotProcessor();
    await settled(backend);
  });
  afterEach(async () => {
    const raw = backend.raw();
    // The title runs after the turn without being awaited; let it land first.
    await vi
      .waitFor(
        () =>
          expect(raw.prepare("SELECT count(*) AS n FROM conversations WHERE title LIKE 'Bot:%'").get()).toEqual({
            n: 0,
          }),
        { timeout: 10_000 },
      )
      .catch(() => undefined);
    // A drain still running would send its last calls to the next test's backend.
    await vi.waitFor(() => expect(coordinator.botCoordinator.processingBots.size).toBe(0), { timeout: 10_000 });
    backend.close();
  });

  const sent = () => backend.calls.filter((c) => c.cmd === "send_channel_message").map((c) => c.args);
  const prompt = (text: string, sender = "telegram:c1:42") =>
    backend.emit("trel:bot-prompt", {
      bot_id: "b1",
      prompt: text,
      sender,
      sender_name: "Ann",
      channel_id: "c1",
      chat_id: "tg:5",
    });

  it("answers through the agent loop with a tool call and sends the reply to the bound chat", async () => {
    anthropic.enqueue(
      { text: "Looking.", toolCalls: [{ name: "read_file", input: { path: "a.txt" } }] },
      { text: " It says hi." },
    );
    prompt("What does a.txt say? Please read it carefully for me now.");
    await vi.waitFor(
      () => expect(sent()).toEqual([{ channelId: "c1", chatId: "tg:5", text: "Looking. It says hi." }]),
      { timeout: 10_000 },
    );
    expect(backend.calls.find((c) => c.cmd === "tool_read_file")?.args.path).toBe("/ws/b1/a.txt");
    expect(backend.calls.some((c) => c.cmd === "send_channel_typing" && c.args.chatId === "tg:5")).toBe(true);
    const raw = backend.raw();
    const conv = raw.prepare("SELECT id, bot_id FROM conversations").all() as { id: string; bot_id: string }[];
    expect(conv.map((c) => c.bot_id)).toEqual(["b1"]);
    const rows = raw
      .prepare("SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY sequence")
      .all(conv[0].id);
    expect(rows).toEqual([
      { role: "user", content: "[Ann]: What does a.txt say? Please read it carefully for me now." },
      { role: "assistant", content: "Looking. It says hi." },
    ]);
    await vi.waitFor(
      () => expect(raw.prepare("SELECT title FROM conversations").get()).toEqual({ title: "Bot Title" }),
      { timeout: 10_000 },
    );

    // The next prompt continues the same conversation with the history.
    anthropic.enqueue({ text: "Again." });
    prompt("and again");
    await vi.waitFor(() => expect(sent()).toHaveLength(2), { timeout: 10_000 });
    const last = anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate")).at(-1)!;
    expect(last.body.messages.map((m: { role: string }) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(last.body.messages[0].content).toBe("What does a.txt say? Please read it carefully for me now.");
  });

  it("keeps one history per bot and chat across a reload of the page, and shows it to no other chat", async () => {
    const modelMessages = () =>
      anthropic.requests
        .filter((r) => !String(r.body.system).startsWith("You generate"))
        .at(-1)!
        .body.messages.map((m: { content: unknown }) => m.content);
    anthropic.enqueue({ text: "Noted, the code is 1234." });
    prompt("remember the code 1234");
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });

    // A new page life: nothing of the old page's memory, only what was saved.
    vi.resetModules();
    (await import("../providers/providerFetch")).setProviderFetch(pluginLikeFetch);
    await (await import("../stores/providerStore")).useProviderStore.getState().loadProviders();
    const fresh = await import("./botPromptRunner");
    anthropic.enqueue({ text: "It was 1234." });
    await fresh.botPromptRunner({
      botId: "b1",
      prompt: "what was the code?",
      senderName: "Ann",
      channelId: "c1",
      chatId: "tg:5",
    });
    expect(modelMessages()).toEqual(["remember the code 1234", "Noted, the code is 1234.", "what was the code?"]);

    // The bot now answers in a group: the private exchange stays out of it.
    anthropic.enqueue({ text: "Hello group." });
    await fresh.botPromptRunner({
      botId: "b1",
      prompt: "hi all",
      senderName: "Bob",
      channelId: "c1",
      chatId: "tg:-100222",
    });
    expect(modelMessages()).toEqual(["hi all"]);
    const raw = backend.raw();
    const chats = raw.prepare("SELECT chat_id, conversation_id FROM bot_chats ORDER BY chat_id").all() as {
      chat_id: string;
      conversation_id: string;
    }[];
    expect(chats.map((c) => c.chat_id)).toEqual(["tg:-100222", "tg:5"]);
    // One conversation a chat, continued across the reload.
    const counts = chats.map(
      (c) =>
        (
          raw.prepare("SELECT count(*) AS n FROM messages WHERE conversation_id = ?").get(c.conversation_id) as {
            n: number;
          }
        ).n,
    );
    expect(counts).toEqual([2, 4]);
  });

  it("titles the conversation from a long first prompt until the generator answers", async () => {
    anthropic.setResponder((req) =>
      String(req.body?.system ?? "").startsWith("You generate very short")
        ? { status: 500, errorMessage: "no" }
        : undefined,
    );
    anthropic.enqueue({ text: "ok" });
    const text = "x".repeat(41);
    prompt(text);
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    const { botConversationTitle } = await import("./botPromptRunner");
    expect(botConversationTitle(text)).toBe(`Bot: ${"x".repeat(40)}…`);
    expect(botConversationTitle("short")).toBe("Bot: short");
  });

  it("leaves prompts to a bot without a provider or model unanswered, keeps the bot usable, and answers once it has one", async () => {
    const count = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).length;
    for (const [provider_id, model] of [
      [null, null],
      ["gone", "m-1"],
      ["p1", null],
    ]) {
      bot.provider_id = provider_id;
      bot.model = model;
      const finished = count("finish_bot_processing");
      prompt("hello");
      await vi.waitFor(() => expect(count("finish_bot_processing")).toBe(finished + 1), { timeout: 10_000 });
      expect(backend.calls.filter((c) => c.cmd === "finish_bot_processing").at(-1)?.args).toEqual({
        botId: "b1",
        response: "",
      });
    }
    expect(count("set_bot_error")).toBe(0);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM conversations").get()).toEqual({ n: 0 });
    expect(sent()).toEqual([]);
    bot.provider_id = "p1";
    bot.model = "m-1";
    anthropic.enqueue({ text: "Now I can." });
    prompt("and now?");
    await vi.waitFor(() => expect(sent()).toEqual([{ channelId: "c1", chatId: "tg:5", text: "Now I can." }]), {
      timeout: 10_000,
    });
  });

  it("ends the prompt a stop interrupts: nothing saved, finished or sent, and the next prompt is answered", async () => {
    anthropic.enqueue({ text: "Half an ans", hold: true });
    prompt("a long question");
    await vi.waitFor(
      () => expect(backend.calls.some((c) => c.cmd === "send_channel_typing" && c.args.chatId === "tg:5")).toBe(true),
      { timeout: 10_000 },
    );
    await vi.waitFor(() => expect(anthropic.requests.length).toBeGreaterThan(0), { timeout: 10_000 });
    backend.emit("trel:bot-update", { bot_id: "b1", status: "stopped", queue_length: 0 });
    await vi.waitFor(() => expect(coordinator.botCoordinator.processingBots.size).toBe(0), { timeout: 10_000 });
    const commands = backend.calls.map((c) => c.cmd);
    expect(commands).not.toContain("finish_bot_processing");
    expect(commands).not.toContain("set_bot_error");
    expect(sent()).toEqual([]);
    const raw = backend.raw();
    expect(raw.prepare("SELECT role FROM messages ORDER BY sequence").all()).toEqual([{ role: "user" }]);

    // Started again: the cancelled exchange is not in the history the model gets.
    anthropic.enqueue({ text: "Fresh." });
    prompt("again", "telegram:c1:43");
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    const last = anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate")).at(-1)!;
    expect(last.body.messages.map((m: { content: string }) => m.content)).toEqual(["again"]);
  });

  it("writes a rate-limited prompt to the app's log and tells the chat nothing", async () => {
    bot.status = "stopped";
    for (let i = 0; i < 11; i++) prompt(`p${i}`, "telegram:c1:77");
    await vi.waitFor(
      () =>
        expect(backend.calls.filter((c) => c.cmd === "log_dropped_bot_prompt").map((c) => c.args)).toEqual([
          { botId: "b1", sender: "telegram:c1:77", reason: "rate limited" },
        ]),
      { timeout: 10_000 },
    );
    expect(backend.calls.filter((c) => c.cmd === "enqueue_bot_prompt")).toHaveLength(10);
    expect(sent()).toEqual([]);
  });

  it("shows typing in the chat the prompt came from", async () => {
    anthropic.enqueue({ text: "Here." });
    backend.emit("trel:bot-prompt", {
      bot_id: "b1",
      prompt: "from the old chat",
      sender: "telegram:c1:44",
      sender_name: "Cy",
      channel_id: "c1",
      chat_id: "tg:6000",
    });
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    const typed = backend.calls.filter((c) => c.cmd === "send_channel_typing").map((c) => c.args.chatId);
    expect(typed[0]).toBe("tg:6000");
  });

  it("keeps provider errors out of the chat and out of the history, and answers the next prompt", async () => {
    anthropic.enqueue({ status: 401, errorMessage: "Incorrect API key provided: Bearer sk-x-echoed" });
    prompt("hi");
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    expect(sent()[0].text).toBe(runner.MODEL_FAILURE_REPLY);
    // The details stay in the app's own record of the conversation.
    const rows = () =>
      backend.raw().prepare("SELECT role, content FROM messages ORDER BY sequence").all() as {
        role: string;
        content: string;
      }[];
    expect(rows()[1].content).toMatch(/^\n\nError: .*Incorrect API key provided: Bearer sk-x-echoed/);

    anthropic.enqueue({ text: "Fine now." });
    prompt("again");
    await vi.waitFor(() => expect(sent().at(-1)?.text).toBe("Fine now."), { timeout: 10_000 });
    const last = anthropic.requests.filter((r) => !String(r.body.system).startsWith("You generate")).at(-1)!;
    expect(last.body.messages).toEqual([{ role: "user", content: "again" }]);
    expect(backend.calls.some((c) => c.cmd === "set_bot_error")).toBe(false);
  });

  it("answers with a plain sentence when the provider cannot be reached, and goes on", async () => {
    const providers = (await import("../stores/providerStore")).useProviderStore.getState();
    const closed = "http://127.0.0.1:1/private/path";
    await providers.updateProvider({
      id: "p1",
      name: "A",
      type: "anthropic",
      apiKey: "sk-x",
      baseUrl: closed,
      customModels: [],
    });
    prompt("hi");
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    expect(sent()[0].text).toBe(runner.MODEL_FAILURE_REPLY);
    expect(backend.calls.some((c) => c.cmd === "set_bot_error")).toBe(false);
    expect(bot.status).toBe("ready");
  });

  it("sends nothing for an empty reply or a missing binding", async () => {
    anthropic.enqueue({ text: "first" });
    prompt("hi");
    await vi.waitFor(() => expect(sent()).toHaveLength(1), { timeout: 10_000 });
    backend.emit("trel:bot-response", { bot_id: "b1", content: "x", channel_binding: null });
    backend.emit("trel:bot-response", { bot_id: "b1", content: "", channel_binding: bot.channel_binding });
    // A reply after them is sent; the two before it sent nothing.
    backend.emit("trel:bot-response", { bot_id: "b1", content: "after", channel_binding: bot.channel_binding });
    await vi.waitFor(() => expect(sent().at(-1)?.text).toBe("after"), { timeout: 20_000 });
    expect(sent()).toHaveLength(2);
  });

  it("queues prompts sent back to back in the order they arrived", async () => {
    // The backend serves calls side by side: calls that overlap land in any order
    // (here the latest first); a call made after the one before it was answered lands after it.
    const landed: string[] = [];
    let overlapping: (() => void)[] = [];
    backend.handlers.set(
      "enqueue_bot_prompt",
      (args) =>
        new Promise((resolve) => {
          overlapping.push(() => {
            landed.push(String(args.prompt));
            resolve({ queued: true, dropped: false, queue_length: landed.length });
          });
          if (overlapping.length === 1)
            setTimeout(() => {
              const now = overlapping;
              overlapping = [];
              for (const land of now.reverse()) land();
            }, 0);
        }),
    );
    backend.handlers.set("dequeue_bot_prompt", () => null);
    const texts = Array.from({ length: 10 }, (_, i) => `m${i}`);
    for (const [i, text] of texts.entries()) prompt(text, `telegram:c1:${i}`);
    await vi.waitFor(() => expect(landed).toHaveLength(10), { timeout: 20_000 });
    expect(landed).toEqual(texts);
  });

  it("leaves the prompts and replies to the page the backend lets answer them", async () => {
    backend.handlers.set("claim_bot_processing", () => false);
    prompt("for the other page");
    await vi.waitFor(() => expect(backend.calls.filter((c) => c.cmd === "claim_bot_processing")).toHaveLength(2), {
      timeout: 20_000,
    });
    await settled(backend);
    backend.emit("trel:bot-response", { bot_id: "b1", content: "its reply", channel_binding: bot.channel_binding });
    await settled(backend);
    expect(backend.calls.filter((c) => c.cmd === "enqueue_bot_prompt")).toEqual([]);
    expect(sent()).toEqual([]);

    // The other page went away, leaving a prompt queued: this page takes over and answers it.
    backend.handlers.set("claim_bot_processing", () => true);
    queue.push({ prompt: "left waiting", sender: "telegram:c1:42", sender_name: "Ann" });
    bot.queue_length = 1;
    anthropic.enqueue({ text: "Answered after all." }, { text: "And the new one." });
    prompt("new one");
    await vi.waitFor(() => expect(sent().map((m) => m.text)).toEqual(["Answered after all.", "And the new one."]), {
      timeout: 10_000,
    });
  });

  it("answers a prompt the backend queued while no page answered, without queueing it again", async () => {
    // The backend queued it itself and tells this page so.
    queue.push({
      prompt: "sent while the tab was closed",
      sender: "42",
      sender_name: "Ann",
      channel_id: "c1",
      chat_id: "tg:5",
    });
    anthropic.enqueue({ text: "Here now." });
    backend.emit("trel:bot-prompt", {
      bot_id: "b1",
      prompt: "sent while the tab was closed",
      sender: "42",
      sender_name: "Ann",
      channel_id: "c1",
      chat_id: "tg:5",
      queued: true,
    });
    await vi.waitFor(() => expect(sent()).toEqual([{ channelId: "c1", chatId: "tg:5", text: "Here now." }]), {
      timeout: 10_000,
    });
    expect(backend.calls.filter((c) => c.cmd === "enqueue_bot_prompt")).toEqual([]);
  });

  it("reads sender groups the backend saved, and saves those it could not", async () => {
    // Saved by the backend: the page reads them and sends nothing back.
    backend.raw().prepare("INSERT INTO sender_groups (id, name, is_builtin) VALUES ('crew', 'Crew', 0)").run();
    const pushes = () => backend.calls.filter((c) => c.cmd === "set_sender_group_policy").length;
    const before = pushes();
    backend.emit("mcp-server:set-sender-groups", {
      groups: [{ id: "crew", name: "Crew", sender_identities: [], builtin: false }],
      saved: true,
    });
    const groups = await import("./senderGroups");
    await vi.waitFor(
      () => expect(groups.useSenderGroupStore.getState().senderGroups.map((g) => g.id)).toEqual(["anyone", "crew"]),
      { timeout: 20_000 },
    );
    await settled(backend);
    expect(pushes()).toBe(before);
  });

  it("takes sender groups replaced by the bot tool server into the store", async () => {
    backend.emit("mcp-server:set-sender-groups", {
      groups: [{ id: "Ops", name: "Ops", sender_identities: ["telegram:c1:42"], builtin: false }],
    });
    await vi.waitFor(
      () =>
        expect(backend.raw().prepare("SELECT group_id, sender_identity FROM sender_group_members").all()).toEqual([
          { group_id: "ops", sender_identity: "telegram:c1:42" },
        ]),
      { timeout: 20_000 },
    );
    await vi.waitFor(() => expect(backend.calls.some((c) => c.cmd === "set_sender_group_policy")).toBe(true), {
      timeout: 20_000,
    });
  });
});
