// A prompt for a bot, as the backend's event and queue carry it and as the page handles it.

export const BOT_LOG_TAG = "[bot-processor]";

export interface BotPrompt {
  botId: string;
  prompt: string;
  sender?: string;
  senderName?: string;
  channelId?: string;
  chatId?: string;
}

export interface QueuedBotPrompt {
  prompt: string;
  sender?: string | null;
  sender_name?: string | null;
  channel_id?: string | null;
  chat_id?: string | null;
  queued_at?: string;
}

export interface BotPromptEvent {
  bot_id: string;
  prompt: string;
  sender?: string | null;
  sender_name?: string | null;
  channel_id?: string | null;
  chat_id?: string | null;
  // Already in the bot's queue: the backend queued it while no page answered.
  queued?: boolean;
}

const present = (value: string | null | undefined): string | undefined =>
  value === null || value === undefined ? undefined : value;

export const toBotPrompt = (event: BotPromptEvent): BotPrompt => {
  const prompt: BotPrompt = { botId: event.bot_id, prompt: event.prompt };
  if (present(event.sender) !== undefined) prompt.sender = event.sender!;
  if (present(event.sender_name) !== undefined) prompt.senderName = event.sender_name!;
  if (present(event.channel_id) !== undefined) prompt.channelId = event.channel_id!;
  if (present(event.chat_id) !== undefined) prompt.chatId = event.chat_id!;
  return prompt;
};

// The first `count` characters of a text, never cutting a character in two.
export const head = (text: string, count: number): string => [...text].slice(0, count).join("");
