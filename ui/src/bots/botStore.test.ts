import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppEventName } from "../bridge/appEvents";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { settled, waitFor } from "../test/waitFor";
import type { BotInfo } from "./botStore";

let backend: FakeBackend;
let mod: typeof import("./botStore");
const state = () => mod.useBotStore.getState();
let bridge: typeof import("../bridge");

// Starts the store's subscriptions and opens the test's own one to `event` after them. The
// bridge opens subscriptions in the order asked and hands an event to them in that order, so
// once the probe is open the store's are, and once the probe has an event the store has it.
const listening = async (event: AppEventName): Promise<unknown[]> => {
  state().startListening();
  const seen: unknown[] = [];
  await bridge.listen(event, ({ payload }) => void seen.push(payload));
  return seen;
};
// Emits the events and returns once the probe (so the store too) has had every one.
const emitted = async (seen: unknown[], event: string, ...payloads: unknown[]) => {
  const before = seen.length;
  for (const payload of payloads) backend.emit(event, payload);
  await waitFor(() => expect(seen.length - before).toBe(payloads.length));
};

// A minimal backend bot registry, enough to see what the store asks of it.
let live: BotInfo[];
let counter: number;
const botFrom = (params: Record<string, unknown>): BotInfo => ({
  id: `bot-${++counter}`,
  status: "ready",
  workspace_path: (params.workspace_path as string) ?? `/ws/bot-${counter}`,
  custom_instructions: (params.custom_instructions as string) ?? null,
  provider_id: (params.provider_id as string) ?? null,
  model: (params.model as string) ?? null,
  runtime_id: (params.runtime_id as string) ?? "host",
  shell_access_enabled: Boolean(params.shell_access_enabled),
  container_network_enabled: Boolean(params.container_network_enabled),
  web_access_enabled: Boolean(params.web_access_enabled),
  queue_length: 0,
  channel_binding: params.channel_binding as BotInfo["channel_binding"],
});

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  live = [];
  counter = 0;
  backend.handlers.set("list_bots", () => live);
  backend.handlers.set("create_bot", (args) => {
    const bot = botFrom(args.params as Record<string, unknown>);
    // A saved bot comes back under its id when no bot has it, as in the backend.
    const kept = args.botId as string | undefined;
    if (kept && !live.some((b) => b.id === kept)) bot.id = kept;
    if (args.stopped === true) bot.status = "stopped";
    live.push(bot);
    return bot;
  });
  backend.handlers.set("set_sender_group_policy", () => null);
  mod = await import("./botStore");
  bridge = await import("../bridge");
});
afterEach(() => backend.close());

const binding = (chat = "tg:5", groups?: string[]) => ({
  channel_id: "c1",
  platform: "telegram",
  chat_id: chat,
  sender_group_ids: groups ?? ["anyone"],
});

describe("botStore bots", () => {
  it("creates a bot, saves it with its name and binding, and restores it once in a fresh backend", async () => {
    const created = await state().createBot({
      name: "Helper",
      provider_id: "p1",
      model: "m",
      channel_binding: binding(),
    });
    expect(state().botNames[created.id]).toBe("Helper");
    await state().createBot({ name: "Old", channel_binding: binding("tg:6") });
    // The backend saves every stop, whichever door it came through.
    backend.handlers.set("stop_bot", (args) => {
      backend.raw().prepare("UPDATE bots SET status = 'stopped' WHERE id = ?").run(args.botId);
      return null;
    });
    await state().stopBot("bot-2");

    // A bot saved in error is listed again too.
    backend.raw().prepare("UPDATE bots SET status = 'error' WHERE id = 'bot-1'").run();

    // A new page against a backend that forgot its bots: every saved bot comes back, the stopped one stopped.
    live = [];
    vi.resetModules();
    mod = await import("./botStore");
    await state().loadBots();
    const restored = Object.fromEntries(state().bots.map((b) => [state().botNames[b.id], b.status]));
    expect(restored).toEqual({ Helper: "ready", Old: "stopped" });
    // Each keeps the id it was saved with, and so what is saved under it.
    expect(
      state()
        .bots.map((b) => b.id)
        .sort(),
    ).toEqual(["bot-1", "bot-2"]);
    const restoreCalls = backend.calls.filter((c) => c.cmd === "create_bot").slice(2);
    expect(restoreCalls.map((c) => c.args.stopped).sort()).toEqual([false, true]);
    const helperCall = restoreCalls.find((c) => c.args.stopped === false)!.args.params as Record<string, unknown>;
    expect(helperCall.workspace_path).toBe("/ws/bot-1");
    expect(helperCall.channel_binding).toMatchObject({ chat_id: "tg:5", sender_group_ids: ["anyone"] });
    const rows = backend.raw().prepare("SELECT name, status FROM bots ORDER BY name").all();
    expect(rows).toEqual([
      { name: "Helper", status: "ready" },
      { name: "Old", status: "stopped" },
    ]);

    // The restore runs once per page life.
    const back = state().bots;
    live = [];
    await state().loadBots();
    expect(backend.calls.filter((c) => c.cmd === "create_bot")).toHaveLength(4);

    // Start brings the stopped bot back.
    const old = back.find((b) => b.status === "stopped")!;
    backend.handlers.set("start_bot", (args) => {
      const bot = live.find((b) => b.id === args.botId)!;
      bot.status = "ready";
      return bot;
    });
    live = [...back];
    await state().startBot(old.id);
    expect(backend.raw().prepare("SELECT status FROM bots WHERE name = 'Old'").get()).toEqual({ status: "ready" });
  });

  it("moves a restored bot's chats to the id the backend gave it when its own was taken", async () => {
    const raw = backend.raw();
    await state().loadChannels(); // opens and migrates the database
    raw.prepare("INSERT INTO bots (id, name, status, runtime_id) VALUES ('saved-id', 'Helper', 'ready', 'host')").run();
    raw
      .prepare(
        "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('bb', 'saved-id', 'c1', 'telegram', 'tg:1')",
      )
      .run();
    raw.prepare("INSERT INTO conversations (id, title, bot_id) VALUES ('conv', 'Bot: hi', 'saved-id')").run();
    raw
      .prepare(
        "INSERT INTO bot_chats (bot_id, channel_id, chat_id, conversation_id, history) VALUES ('saved-id', 'c1', 'tg:1', 'conv', '[]')",
      )
      .run();
    live = [{ ...botFrom({}), id: "saved-id", status: "stopped" }];
    const other = live[0];
    // The id is taken in this backend (by a bot the restore does not see): the bot comes back under another.
    backend.handlers.set("list_bots", () => live.filter((b) => b !== other));
    await state().loadBots();
    const [bot] = state().bots;
    expect(bot.id).not.toBe("saved-id");
    expect(state().botNames[bot.id]).toBe("Helper");
    expect(raw.prepare("SELECT bot_id FROM bot_chats").all()).toEqual([{ bot_id: bot.id }]);
    expect(raw.prepare("SELECT bot_id FROM conversations").all()).toEqual([{ bot_id: bot.id }]);
  });

  it("re-creates a binding without group rows as open to anyone and skips bots without a chat", async () => {
    const raw = backend.raw();
    await state().loadChannels(); // opens and migrates the database
    raw
      .prepare(
        "INSERT INTO bots (id, name, status, runtime_id, created_at) VALUES ('a', 'A', 'ready', 'host', '2026-01-01'), ('b', 'B', 'ready', 'host', '2026-01-02')",
      )
      .run();
    raw
      .prepare(
        "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('ba', 'a', 'c1', 'telegram', 'tg:1'), ('bb', 'b', 'c1', 'telegram', '')",
      )
      .run();
    await state().loadBots();
    const params = backend.calls
      .filter((c) => c.cmd === "create_bot")
      .map((c) => c.args.params as Record<string, unknown>);
    expect(params).toHaveLength(1);
    expect(params[0].channel_binding).toMatchObject({ chat_id: "tg:1", sender_group_ids: ["anyone"] });
    expect(raw.prepare("SELECT count(*) AS n FROM bot_binding_sender_groups").get()).toEqual({ n: 0 });
    expect(raw.prepare("SELECT id FROM bots ORDER BY id").all()).toEqual([{ id: "a" }, { id: "b" }]);
  });

  it("restores a bot whose only sender group was deleted still limited to it, so nobody is admitted", async () => {
    const groups = (await import("./senderGroups")).useSenderGroupStore.getState();
    await groups.addSenderGroup({
      id: "ops",
      name: "Ops",
      senders: [{ id: "telegram:c1:42", label: null }],
      builtin: false,
    });
    await state().createBot({ name: "Ops bot", channel_binding: binding("tg:5", ["ops"]) });
    await groups.removeSenderGroup("ops");
    const raw = backend.raw();
    expect(raw.prepare("SELECT count(*) AS n FROM bot_binding_sender_groups").get()).toEqual({ n: 0 });

    live = [];
    vi.resetModules();
    mod = await import("./botStore");
    await state().loadBots();
    const restored = backend.calls.filter((c) => c.cmd === "create_bot").at(-1)!.args.params as Record<string, unknown>;
    expect(restored.channel_binding).toMatchObject({ chat_id: "tg:5", sender_group_ids: ["ops"] });
    // Saved again under its id, still naming the group, with no link row to it.
    expect((await mod.loadSavedBots()).map((row) => [row.id, row.channel_sender_group_ids])).toEqual([
      ["bot-1", '["ops"]'],
    ]);
    const { botSummary } = await import("./botSummary");
    expect(botSummary(state().bots[0], [], []).access).toBe("Nobody: its sender groups were deleted");
  });

  it("keeps a bot made by the bot tool server as its own, under a name, and restores it", async () => {
    await state().createBot({ name: "Telegram bot", channel_binding: binding() });
    const seen = await listening("trel:bot-update");
    // The tool server's bot appears with its update.
    live = [...live, botFrom({ channel_binding: binding("tg:9") })];
    await emitted(seen, "trel:bot-update", { bot_id: "bot-2", status: "ready", queue_length: 0 });
    await waitFor(() => expect(state().botNames["bot-2"]).toBe("Telegram bot 2"));
    expect(state().bots.map((b) => b.id)).toEqual(["bot-1", "bot-2"]);
    expect(backend.raw().prepare("SELECT name FROM bots WHERE id = 'bot-2'").get()).toEqual({ name: "Telegram bot 2" });

    live = [];
    vi.resetModules();
    mod = await import("./botStore");
    await state().loadBots();
    expect(Object.values(state().botNames).sort()).toEqual(["Telegram bot", "Telegram bot 2"]);
    expect(state().bots).toHaveLength(2);
  });

  it("keeps a bot's name when the list is read again while the bot is being made or restored", async () => {
    // A prompt that finishes, or the bot's first update, reads the list again right as a bot is
    // made; that read must not take the page's own bot for one made outside it.
    const readAgain: Promise<void>[] = [];
    const plain = backend.handlers.get("create_bot")!;
    backend.handlers.set("create_bot", (args) => {
      const bot = plain(args);
      readAgain.push(state().loadBots());
      return bot;
    });
    // The bot's first row is written once everything else the page asked has been answered, so
    // that read has had its chance to run to its end.
    const execute = backend.handlers.get("plugin:sql|execute")!;
    let holdNext = true;
    backend.handlers.set("plugin:sql|execute", async (args) => {
      if (holdNext && String(args.query).includes("INSERT INTO bots ")) {
        holdNext = false;
        await settled(backend, { held: (call) => call.args === args });
      }
      return execute(args);
    });
    const made = await state().createBot({ name: "Helper", channel_binding: binding() });
    await Promise.all(readAgain);
    expect(state().botNames).toEqual({ [made.id]: "Helper" });

    live = [];
    vi.resetModules();
    mod = await import("./botStore");
    holdNext = true;
    await state().loadBots();
    await Promise.all(readAgain);
    expect(Object.values(state().botNames)).toEqual(["Helper"]);
    expect(state().bots).toHaveLength(1);
    expect(backend.raw().prepare("SELECT name FROM bots").all()).toEqual([{ name: "Helper" }]);
  });

  it("follows bot updates for known bots only", async () => {
    await state().createBot({ channel_binding: binding() });
    const seen = await listening("trel:bot-update");
    await emitted(
      seen,
      "trel:bot-update",
      { bot_id: "bot-1", status: "processing", queue_length: 2, current_prompt: "x" },
      { bot_id: "nope", status: "error", queue_length: 9 },
    );
    expect(state().bots).toHaveLength(1);
    expect(state().bots[0]).toMatchObject({ id: "bot-1", status: "processing", queue_length: 2 });
  });
});

describe("botStore channels", () => {
  it("keeps tokens out of the database and moves a clear token left by an older version", async () => {
    const item = await state().addChannel({ name: "TG", platform: "telegram", token: "123:secret" });
    const raw = backend.raw();
    expect(raw.prepare("SELECT token FROM channels WHERE id = ?").get(item.id)).toEqual({ token: null });
    expect(item.id).toMatch(/^[0-9a-f]{8}$/);
    raw
      .prepare("INSERT INTO channels (id, name, platform, token) VALUES ('legacy', 'L', 'discord', 'old-token')")
      .run();
    await state().loadChannels();
    expect(state().channels.map((c) => [c.id, c.token])).toEqual([
      [item.id, "123:secret"],
      ["legacy", "old-token"],
    ]);
    expect(raw.prepare("SELECT token FROM channels WHERE id = 'legacy'").get()).toEqual({ token: null });
    await state().removeChannel(item.id);
    expect([...backend.credentials.values()]).toEqual(["old-token"]);
  });

  it("counts a removed channel as gone even when the backend listed it as connected", async () => {
    const item = await state().addChannel({ name: "TG", platform: "telegram", token: "123:secret" });
    backend.handlers.set("list_channels", () => [{ id: item.id, connected: true, bot_name: "b", error: null }]);
    backend.handlers.set("disconnect_channel", () => null);
    await state().loadChannels();
    expect(state().liveChannelIds).toEqual([item.id]);
    await state().removeChannel(item.id);
    expect(state().liveChannelIds).toEqual([]);
    expect(state().channels).toEqual([]);
  });

  it("still lists a channel whose token a locked keyring holds back, without the token", async () => {
    const locked = await state().addChannel({ name: "Locked", platform: "telegram", token: "123:locked" });
    await state().addChannel({ name: "Open", platform: "discord", token: "open-token" });
    backend.failNext(
      "plugin:credentials|get",
      "Failed to read from the credential store: the system keyring is locked (its unlock prompt was cancelled or could not be shown)",
      (args) => String(args.key).includes(locked.id),
    );
    await state().loadChannels();
    expect(state().channels.map((c) => [c.name, c.token])).toEqual([
      ["Locked", undefined],
      ["Open", "open-token"],
    ]);
  });

  it("reconnects each token once and only tokenless WhatsApp channels", async () => {
    backend.handlers.set("list_channels", () => []);
    backend.handlers.set("connect_channel", (args) => ({
      id: args.id,
      connected: args.platform !== "whatsapp",
      bot_name: "b",
      error: null,
    }));
    const a = await state().addChannel({ name: "A", platform: "telegram", token: "same" });
    await state().addChannel({ name: "B", platform: "telegram", token: "same" });
    await state().addChannel({ name: "D", platform: "discord" });
    const w = await state().addChannel({ name: "W", platform: "whatsapp" });
    await state().reconnectChannels();
    expect(backend.calls.filter((c) => c.cmd === "connect_channel").map((c) => c.args.id)).toEqual([a.id, w.id]);
    const wa = state().channels.find((c) => c.id === w.id)!;
    expect(wa).toMatchObject({ connected: false, pending: true });

    const seen = await listening("trel:channel-status");
    await emitted(seen, "trel:channel-status", { id: w.id, connected: false, bot_name: null, error: null });
    expect(state().channels.find((c) => c.id === w.id)!.pending).toBe(true);
    await emitted(seen, "trel:channel-status", { id: w.id, connected: true, bot_name: "phone", error: null });
    expect(state().channels.find((c) => c.id === w.id)).toMatchObject({
      connected: true,
      pending: false,
      botName: "phone",
    });
  });

  it("stores a connection failure on the item and rejects; an unknown id does nothing", async () => {
    const item = await state().addChannel({ name: "A", platform: "telegram", token: "t" });
    backend.failNext("connect_channel", "Unauthorized");
    await expect(state().connectChannel(item.id)).rejects.toBe("Unauthorized");
    expect(state().channels[0]).toMatchObject({ connected: false, pending: false, error: "Unauthorized" });
    await expect(state().connectChannel("missing")).resolves.toBeUndefined();
  });

  it("keeps the newest 100 inbound messages", async () => {
    const seen = await listening("trel:channel-message");
    await emitted(seen, "trel:channel-message", ...Array.from({ length: 101 }, (_, i) => ({ text: `m${i + 1}` })));
    const texts = state().inboundMessages.map((m) => m.text);
    expect(texts).toHaveLength(100);
    expect(texts[0]).toBe("m2");
    expect(texts[99]).toBe("m101");
  });
});
