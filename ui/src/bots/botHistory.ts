// What the model gets of a bot's earlier exchanges: the newest, within both bounds.
export const HISTORY_MAX_ENTRIES = 20;
export const HISTORY_MAX_CHARS = 40_000;

export type HistoryEntry = { role: "user" | "assistant"; content: string };

// Each bot's exchanges in this page's life.
const botHistories = new Map<string, HistoryEntry[]>();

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

// Starts an exchange: the prompt joins the bot's history, which is returned for the model.
export const startExchange = (botId: string, prompt: string): HistoryEntry[] => {
  const history = botHistories.get(botId) ?? [];
  history.push({ role: "user", content: prompt });
  return history;
};

// Ends an exchange with its reply, or with none when it failed: a failed exchange is left out,
// so it cannot spoil the answers to come.
export const endExchange = (botId: string, history: HistoryEntry[], reply: string | null): void => {
  if (reply === null) history.pop();
  else history.push({ role: "assistant", content: reply });
  history.splice(0, Math.max(0, history.length - HISTORY_MAX_ENTRIES));
  botHistories.set(botId, history);
};
