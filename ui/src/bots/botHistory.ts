import { getDatabase } from "../db";

// What the model gets of a bot's earlier exchanges: the newest, within both bounds.
export const HISTORY_MAX_ENTRIES = 20;
export const HISTORY_MAX_CHARS = 40_000;

export type HistoryEntry = { role: "user" | "assistant"; content: string };

// The chat a bot answers in: its exchanges there are its own, never shown to another chat.
export interface BotChat {
  botId: string;
  channelId: string;
  chatId: string;
}

// A bot's exchanges in one chat, as saved: the conversation that records them
// (null before the first) and the history the model is given.
export interface ChatExchanges {
  conversationId: string | null;
  history: HistoryEntry[];
}

// The newest entries within HISTORY_MAX_ENTRIES and HISTORY_MAX_CHARS, starting
// with a user entry; the last entry (the prompt being answered) always stays.
export const recentHistory = (history: HistoryEntry[]): HistoryEntry[] => {
  if (history.length === 0) return [];
  let start = history.length - 1;
  let chars = history[start].content.length;
  while (start > 0 && history.length - start < HISTORY_MAX_ENTRIES) {
    const next = chars + history[start - 1].content.length;
    if (next > HISTORY_MAX_CHARS) break;
    chars = next;
    start--;
  }
  while (start < history.length - 1 && history[start].role !== "user") start++;
  return history.slice(start);
};

const readHistory = (text: string | null): HistoryEntry[] => {
  try {
    const parsed: unknown = JSON.parse(text ?? "[]");
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (e): e is HistoryEntry =>
        typeof e === "object" &&
        e !== null &&
        ((e as HistoryEntry).role === "user" || (e as HistoryEntry).role === "assistant") &&
        typeof (e as HistoryEntry).content === "string",
    );
  } catch {
    return [];
  }
};

// The bot's saved exchanges in the chat. A conversation the user deleted takes its history with it.
export const loadChatExchanges = async (chat: BotChat): Promise<ChatExchanges> => {
  const db = await getDatabase();
  const rows = await db.select<{ conversation_id: string | null; history: string | null; kept: number }>(
    "SELECT conversation_id, history, EXISTS (SELECT 1 FROM conversations WHERE id = bot_chats.conversation_id) AS kept FROM bot_chats WHERE bot_id = $1 AND channel_id = $2 AND chat_id = $3",
    [chat.botId, chat.channelId, chat.chatId],
  );
  const row = rows[0];
  if (!row || !row.conversation_id || Number(row.kept) !== 1) return { conversationId: null, history: [] };
  return { conversationId: row.conversation_id, history: readHistory(row.history) };
};

export const saveChatExchanges = async (chat: BotChat, exchanges: ChatExchanges): Promise<void> => {
  const db = await getDatabase();
  await db.execute(
    `INSERT INTO bot_chats (bot_id, channel_id, chat_id, conversation_id, history) VALUES ($1, $2, $3, $4, $5)
     ON CONFLICT(bot_id, channel_id, chat_id) DO UPDATE SET
       conversation_id = excluded.conversation_id, history = excluded.history, updated_at = datetime('now')`,
    [chat.botId, chat.channelId, chat.chatId, exchanges.conversationId, JSON.stringify(exchanges.history)],
  );
};

// Starts an exchange: the prompt joins the history, which is returned for the model.
export const startExchange = (history: HistoryEntry[], prompt: string): HistoryEntry[] => [
  ...history,
  { role: "user", content: prompt },
];

// Ends an exchange with its reply, or with none when it failed: a failed exchange is left out,
// so it cannot spoil the answers to come. Returns the history to save.
export const endExchange = (history: HistoryEntry[], reply: string | null): HistoryEntry[] => {
  const ended: HistoryEntry[] =
    reply === null ? history.slice(0, -1) : [...history, { role: "assistant", content: reply }];
  return ended.slice(Math.max(0, ended.length - HISTORY_MAX_ENTRIES));
};
