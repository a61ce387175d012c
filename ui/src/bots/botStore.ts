import { create } from "zustand";
import { invoke, listen } from "../bridge";
import { oneAtATime } from "../bridge/oneAtATime";
import { getDatabase } from "../db";
import { setBotChannelStore } from "../agent/toolExecutor";
import { platformLabel } from "./platformCatalogue";
import { normalizeBindingGroupIds } from "./senderGroups";
import {
  deleteSavedBot,
  moveSavedChats,
  loadSavedBots,
  saveBotRecord,
  type BotRecord,
  type SavedBotRow,
} from "./botPersistence";
import { orUndefined, type BotInfo, type BotStartupEvent, type CreateBotParams } from "./botWire";
import { channelSlice, type ChannelState } from "./channelStore";

export * from "./botWire";
export * from "./botPersistence";
export type { ChannelItem } from "./channelStore";

const recordOf = (bot: BotInfo, name: string | undefined): BotRecord => ({
  id: bot.id,
  status: bot.status,
  name,
  workspace_path: orUndefined(bot.workspace_path),
  custom_instructions: orUndefined(bot.custom_instructions),
  provider_id: orUndefined(bot.provider_id),
  model: orUndefined(bot.model),
  runtime_id: bot.runtime_id,
  shell_access_enabled: bot.shell_access_enabled,
  container_network_enabled: bot.container_network_enabled,
  web_access_enabled: bot.web_access_enabled,
  channel_binding: bot.channel_binding
    ? {
        channel_id: bot.channel_binding.channel_id,
        platform: bot.channel_binding.platform,
        chat_id: bot.channel_binding.chat_id,
        trigger_word: orUndefined(bot.channel_binding.trigger_word),
        sender_group_ids: bot.channel_binding.sender_group_ids,
      }
    : null,
});

const parseGroupIds = (text: string | null): string[] => {
  try {
    const parsed: unknown = JSON.parse(text ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
};

// Re-creates one saved bot in a backend that has none; returns the new bot. A
// bot the user had stopped comes back stopped, and one whose container cannot
// start now comes back stopped as well, for the user to start, edit or remove.
const restoreBot = async (row: SavedBotRow): Promise<BotInfo> => {
  const saved = parseGroupIds(row.channel_sender_group_ids);
  const params = {
    workspace_path: row.workspace_path,
    custom_instructions: row.custom_instructions,
    provider_id: row.provider_id,
    model: row.model,
    runtime_id: row.runtime_id,
    shell_access_enabled: Number(row.shell_access_enabled) !== 0,
    container_network_enabled: Number(row.container_network_enabled) !== 0,
    web_access_enabled: Number(row.web_access_enabled) !== 0,
    channel_binding: {
      channel_id: row.channel_id,
      platform: row.channel_platform,
      chat_id: row.channel_chat_id,
      trigger_word: row.channel_trigger_word,
      sender_group_ids: normalizeBindingGroupIds(saved),
    },
  };
  const stopped = row.status === "stopped";
  // Under its saved id, so its chats' history stays its own.
  let bot: BotInfo;
  try {
    bot = await invoke<BotInfo>("create_bot", { params, stopped, botId: row.id });
  } catch (error) {
    if (stopped || row.runtime_id !== "container") throw error;
    console.warn(`[botStore] bot ${row.id} comes back stopped:`, error);
    bot = await invoke<BotInfo>("create_bot", { params, stopped: true, botId: row.id });
  }
  if (bot.id !== row.id) {
    await moveSavedChats(row.id, bot.id);
    await deleteSavedBot(row.id);
  }
  await saveBotRecord({
    id: bot.id,
    name: orUndefined(row.name),
    status: bot.status,
    workspace_path: orUndefined(row.workspace_path),
    custom_instructions: orUndefined(row.custom_instructions),
    provider_id: orUndefined(row.provider_id),
    model: orUndefined(row.model),
    runtime_id: orUndefined(row.runtime_id),
    shell_access_enabled: Number(row.shell_access_enabled) !== 0,
    container_network_enabled: Number(row.container_network_enabled) !== 0,
    web_access_enabled: Number(row.web_access_enabled) !== 0,
    channel_binding: {
      channel_id: row.channel_id!,
      platform: row.channel_platform!,
      chat_id: row.channel_chat_id!,
      trigger_word: orUndefined(row.channel_trigger_word),
      sender_group_ids: saved,
    },
  });
  return bot;
};

// A name for a bot made outside the page (by the bot tool server): "Telegram bot",
// "Telegram bot 2", … unlike the names already taken.
export const outsideBotName = (bot: BotInfo, taken: Iterable<string>): string => {
  const base = bot.channel_binding ? `${platformLabel(bot.channel_binding.platform)} bot` : "Bot";
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n++) if (!names.has(`${base} ${n}`)) return `${base} ${n}`;
};

export interface BotStoreState extends ChannelState {
  bots: BotInfo[];
  botNames: Record<string, string>;
  botStartupProgress: BotStartupEvent | null;
  hiddenStartupBotId: string | null;
  isListening: boolean;
  _restoredFromDb: boolean;
  loadBots(): Promise<void>;
  createBot(params: CreateBotParams & { name?: string }): Promise<BotInfo>;
  updateBotConfig(input: CreateBotParams & { botId: string; name?: string }): Promise<BotInfo>;
  stopBot(id: string): Promise<void>;
  startBot(id: string): Promise<void>;
  deleteBot(id: string): Promise<void>;
  clearBotStartupProgress(): void;
  // Hides a start-up under way: its later reports stay hidden until the bot starts again.
  hideBotStartup(botId: string): void;
  startListening(): void;
}

export const useBotStore = create<BotStoreState>()((set, get) => {
  // Reads of the bot list and the making of a bot take turns: a read between a new bot's
  // creation and its saved row would take the page's own bot for one made outside the page.
  const inTurn = oneAtATime();
  let waitingRead: Promise<void> | null = null;

  const readBots = async (): Promise<void> => {
    let list: BotInfo[];
    try {
      list = (await invoke<BotInfo[]>("list_bots")) ?? [];
    } catch {
      list = [];
    }
    if (list.length === 0 && !get()._restoredFromDb) {
      set({ _restoredFromDb: true });
      const rows = await loadSavedBots();
      for (const row of rows) {
        // Every saved bot comes back, whatever its saved status; one without a chat cannot.
        if (!row.channel_id || !row.channel_platform || !row.channel_chat_id) continue;
        try {
          list = [...list, await restoreBot(row)];
        } catch {
          // A bot that cannot be re-created stays saved for the user to fix.
        }
      }
    }
    const names: Record<string, string> = {};
    try {
      const rows = await loadSavedBots();
      for (const row of rows) if (row.name) names[row.id] = row.name;
      // Bots the page did not make (the bot tool server's) are saved as its own are, under a name.
      const saved = new Set(rows.map((row) => row.id));
      for (const bot of list) {
        if (saved.has(bot.id)) continue;
        const name = outsideBotName(bot, Object.values(names));
        await saveBotRecord(recordOf(bot, name));
        names[bot.id] = name;
      }
    } catch (error) {
      // Names are decoration; the list stands without them.
      console.error("[botStore] failed to read or save bots:", error);
    }
    set({ bots: list, botNames: names });
  };

  return {
    bots: [],
    botNames: {},
    botStartupProgress: null,
    hiddenStartupBotId: null,
    isListening: false,
    _restoredFromDb: false,
    ...channelSlice(set, get),

    loadBots() {
      // Calls that come while a read waits for its turn share that read.
      waitingRead ??= inTurn(async () => {
        waitingRead = null;
        await readBots();
      });
      return waitingRead;
    },

    async createBot(params) {
      const bot = await inTurn(async () => {
        const made = await invoke<BotInfo>("create_bot", { params });
        try {
          await saveBotRecord(recordOf(made, params.name));
        } catch (error) {
          console.error("[botStore] failed to persist bot:", error);
        }
        return made;
      });
      await get().loadBots();
      return bot;
    },

    async updateBotConfig(input) {
      const bot = await invoke<BotInfo>("update_bot_config", {
        botId: input.botId,
        params: {
          workspace_path: input.workspace_path,
          custom_instructions: input.custom_instructions,
          provider_id: input.provider_id,
          model: input.model,
          runtime_id: input.runtime_id,
          shell_access_enabled: input.shell_access_enabled,
          container_network_enabled: input.container_network_enabled,
          web_access_enabled: input.web_access_enabled,
          channel_binding: input.channel_binding,
        },
      });
      await saveBotRecord(recordOf(bot, input.name || undefined));
      if (input.name) set({ botNames: { ...get().botNames, [bot.id]: input.name } });
      await get().loadBots();
      return bot;
    },

    async stopBot(id) {
      // The backend saves the stop, as it does for a stop over the bot tool server.
      await invoke<void>("stop_bot", { botId: id });
      await get().loadBots();
    },

    async startBot(id) {
      const bot = await invoke<BotInfo>("start_bot", { botId: id });
      const db = await getDatabase();
      await db.execute("UPDATE bots SET status = $2 WHERE id = $1", [id, bot.status]);
      await get().loadBots();
    },

    async deleteBot(id) {
      try {
        await invoke<void>("delete_bot", { botId: id });
      } catch {
        // The backend may have lost the bot already; the saved row goes regardless.
      }
      await deleteSavedBot(id);
      await get().loadBots();
    },

    clearBotStartupProgress() {
      set({ botStartupProgress: null });
    },

    hideBotStartup(botId) {
      set({ botStartupProgress: null, hiddenStartupBotId: botId });
    },

    startListening() {
      if (get().isListening) return;
      set({ isListening: true });
      let looking = false;
      void listen<{ bot_id: string; status: string; queue_length: number }>("trel:bot-update", ({ payload }) => {
        // A bot made outside the page joins the list.
        if (!looking && !get().bots.some((bot) => bot.id === payload.bot_id)) {
          looking = true;
          void get()
            .loadBots()
            .catch(() => undefined)
            .finally(() => (looking = false));
        }
        set({
          bots: get().bots.map((bot) =>
            bot.id === payload.bot_id ? { ...bot, status: payload.status, queue_length: payload.queue_length } : bot,
          ),
        });
      });
      void listen<BotStartupEvent>("trel:bot-startup", ({ payload }) => {
        // The user closed this start-up: its row says how it ends.
        if (get().hiddenStartupBotId === payload.bot_id && payload.stage !== "prepare") {
          if (payload.status !== "running") set({ hiddenStartupBotId: null });
          return;
        }
        set({ botStartupProgress: payload, hiddenStartupBotId: null });
      });
      get().listenToChannels();
    },
  };
});

export const botStore = useBotStore;

setBotChannelStore(useBotStore);
