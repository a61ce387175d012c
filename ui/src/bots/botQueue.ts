import { errorText, invoke } from "../bridge";
import { botCoordinator, type DrainInput } from "./botCoordinator";
import { BOT_LOG_TAG as TAG, type QueuedBotPrompt } from "./botPrompt";
import { botPromptRunner } from "./botPromptRunner";
import { useBotStore } from "./botStore";

// The page's own queue of a bot, for `drainBotQueue`: the backend's queue, the prompt runner, the
// bot's error record and the bot list.
export const liveBotQueue = (botId: string): DrainInput => ({
  botId,
  coordinator: botCoordinator,
  dequeueBotPrompt: (id) => invoke<QueuedBotPrompt | null>("dequeue_bot_prompt", { botId: id }),
  processPrompt: (queued) =>
    botPromptRunner({
      botId,
      prompt: queued.prompt,
      senderName: queued.sender_name || queued.sender || "Unknown sender",
      channelId: queued.channel_id,
      chatId: queued.chat_id,
    }),
  onBotError: async (id, error) => {
    console.error(`${TAG} error for bot ${id}:`, error);
    await invoke<void>("set_bot_error", { botId: id, error: errorText(error) });
  },
  afterEachPrompt: () =>
    useBotStore
      .getState()
      .loadBots()
      .catch(() => undefined),
});
