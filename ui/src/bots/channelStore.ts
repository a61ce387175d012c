import { invoke, listen } from "../bridge";
import { pairsByCode } from "../bridge/chatPlatforms";
import { deleteSavedChannel, loadSavedChannels, saveChannelRecord } from "./botPersistence";
import { orUndefined, type ChannelPlatform, type ChannelStatus, type InboundMessage } from "./botWire";

// The channel half of the bot store: the saved channels, their connections and the messages they bring.

export interface ChannelItem {
  id: string;
  name: string;
  platform: ChannelPlatform;
  token?: string;
  triggerWord?: string;
  connected: boolean;
  botName?: string;
  error?: string;
  pending: boolean;
}

export interface ChannelState {
  channels: ChannelItem[];
  // The channels the backend has connected, saved here or not (the bot tool server connects its own).
  liveChannelIds: string[];
  // The channels have been read once: until then no bot's channel counts as gone.
  channelsLoaded: boolean;
  inboundMessages: InboundMessage[];
  loadChannels(): Promise<void>;
  // With the `id` of a stored channel, that channel's record is replaced instead.
  addChannel(input: {
    id?: string;
    name: string;
    platform: string;
    token?: string;
    triggerWord?: string;
  }): Promise<ChannelItem>;
  // Saves the channel's new values under its id; its bots stay bound to it. A connected
  // channel given a new token or trigger word is connected again with them.
  editChannel(
    id: string,
    input: { name: string; platform: string; token?: string; triggerWord?: string },
  ): Promise<void>;
  connectChannel(id: string): Promise<void>;
  disconnectChannel(id: string): Promise<void>;
  removeChannel(id: string): Promise<void>;
  reconnectChannels(): Promise<void>;
  // Starts taking the backend's channel events; the bot store calls it once, when it starts listening.
  listenToChannels(): void;
}

const MAX_INBOUND = 100;

const newChannelId = (): string => crypto.randomUUID().slice(0, 8);

export const channelSlice = (set: (partial: Partial<ChannelState>) => void, get: () => ChannelState): ChannelState => {
  const patchChannel = (id: string, patch: (item: ChannelItem) => ChannelItem) =>
    set({ channels: get().channels.map((item) => (item.id === id ? patch(item) : item)) });

  return {
    channels: [],
    liveChannelIds: [],
    channelsLoaded: false,
    inboundMessages: [],

    async loadChannels() {
      const rows = await loadSavedChannels();
      let statuses: ChannelStatus[] = [];
      try {
        statuses = (await invoke<ChannelStatus[]>("list_channels")) ?? [];
      } catch {
        statuses = [];
      }
      set({
        liveChannelIds: statuses.map((s) => s.id),
        channelsLoaded: true,
        channels: rows.map((row) => {
          const status = statuses.find((s) => s.id === row.id);
          return {
            id: row.id,
            name: row.name,
            platform: row.platform,
            token: orUndefined(row.token),
            triggerWord: orUndefined(row.trigger_word),
            connected: status?.connected ?? false,
            botName: orUndefined(status?.bot_name),
            error: orUndefined(status?.error),
            pending: false,
          };
        }),
      });
    },

    async addChannel(input) {
      const id = input.id ?? newChannelId();
      await saveChannelRecord({
        id,
        name: input.name,
        platform: input.platform,
        token: input.token,
        trigger_word: input.triggerWord,
      });
      const item: ChannelItem = {
        id,
        name: input.name,
        platform: input.platform as ChannelPlatform,
        token: input.token,
        triggerWord: input.triggerWord,
        connected: false,
        pending: false,
      };
      const others = get().channels.filter((c) => c.id !== id);
      set({
        channels:
          others.length === get().channels.length
            ? [...others, item]
            : get().channels.map((c) => (c.id === id ? item : c)),
      });
      return item;
    },

    async editChannel(id, input) {
      const before = get().channels.find((c) => c.id === id);
      if (!before) return;
      await saveChannelRecord({
        id,
        name: input.name,
        platform: before.platform,
        token: input.token,
        trigger_word: input.triggerWord,
      });
      patchChannel(id, (c) => ({ ...c, name: input.name, token: input.token, triggerWord: input.triggerWord }));
      const reconnect = before.connected && (before.token !== input.token || before.triggerWord !== input.triggerWord);
      if (reconnect) await get().connectChannel(id);
    },

    async connectChannel(id) {
      const item = get().channels.find((c) => c.id === id);
      if (!item) return;
      patchChannel(id, (c) => ({ ...c, pending: true, error: undefined }));
      try {
        const status = await invoke<ChannelStatus>("connect_channel", {
          id: item.id,
          name: item.name,
          platform: item.platform,
          token: item.token ?? null,
          triggerWord: item.triggerWord ?? null,
        });
        patchChannel(id, (c) => ({
          ...c,
          connected: status.connected,
          botName: orUndefined(status.bot_name),
          error: orUndefined(status.error),
          pending: pairsByCode(c.platform) && !status.connected && !status.error,
        }));
      } catch (error) {
        patchChannel(id, (c) => ({
          ...c,
          connected: false,
          pending: false,
          error: error instanceof Error ? error.message : String(error),
        }));
        throw error;
      }
    },

    async disconnectChannel(id) {
      try {
        await invoke<void>("disconnect_channel", { id });
      } catch {
        // Already gone in the backend; the item shows disconnected either way.
      }
      patchChannel(id, (c) => ({ ...c, connected: false, botName: undefined, error: undefined, pending: false }));
    },

    async removeChannel(id) {
      try {
        await invoke<void>("disconnect_channel", { id });
      } catch {
        // Nothing to disconnect.
      }
      await deleteSavedChannel(id);
      // Its bots now say their channel is gone.
      set({
        channels: get().channels.filter((c) => c.id !== id),
        liveChannelIds: get().liveChannelIds.filter((live) => live !== id),
      });
    },

    async reconnectChannels() {
      await get().loadChannels();
      const used = new Set<string>();
      const todo: string[] = [];
      for (const item of get().channels) {
        if (item.connected) continue;
        if (item.token) {
          if (used.has(item.token)) continue;
          used.add(item.token);
        } else if (!pairsByCode(item.platform)) continue;
        todo.push(item.id);
      }
      for (const id of todo) {
        try {
          await get().connectChannel(id);
        } catch {
          // The item carries the error for the channel screens.
        }
      }
    },

    listenToChannels() {
      void listen<ChannelStatus>("trel:channel-status", ({ payload }) => {
        patchChannel(payload.id, (c) => ({
          ...c,
          connected: payload.connected,
          botName: orUndefined(payload.bot_name),
          error: orUndefined(payload.error),
          pending: payload.connected || payload.error ? false : c.pending,
        }));
      });
      void listen<InboundMessage>("trel:channel-message", ({ payload }) => {
        set({ inboundMessages: [...get().inboundMessages.slice(-(MAX_INBOUND - 1)), payload] });
      });
    },
  };
};
