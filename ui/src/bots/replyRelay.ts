import { invoke } from "../bridge";
import { BOT_LOG_TAG as TAG } from "./botPrompt";
import { isProcessingHere } from "./pageClaim";
import type { ChannelBinding } from "./botWire";

export interface BotResponseEvent {
  bot_id: string;
  content: string;
  channel_binding: ChannelBinding | null;
}

export const relayBotReply = async (event: BotResponseEvent): Promise<void> => {
  // The page that answered relays the reply; other open pages see it too.
  if (!isProcessingHere() || !event.channel_binding || !event.content) return;
  try {
    await invoke<void>("send_channel_message", {
      channelId: event.channel_binding.channel_id,
      chatId: event.channel_binding.chat_id,
      text: event.content,
    });
  } catch (error) {
    console.error(`${TAG} failed to send channel response:`, error);
  }
};
