import { invoke } from "../bridge";
import { BOT_LOG_TAG as TAG } from "./botPrompt";

// How many prompts one sender may send in a window, across all bots.
export const RATE_LIMIT_COUNT = 10;
export const RATE_LIMIT_WINDOW_MS = 60_000;

// Keyed by the raw sender of the event, so one person shares one budget across bots.
const senderTimes = new Map<string | undefined, number[]>();

export const checkSenderRateLimit = (sender: string | undefined, now: number): boolean => {
  const recent = (senderTimes.get(sender) ?? []).filter((t) => now - t < RATE_LIMIT_WINDOW_MS);
  if (recent.length >= RATE_LIMIT_COUNT) {
    senderTimes.set(sender, recent);
    return true;
  }
  recent.push(now);
  senderTimes.set(sender, recent);
  return false;
};

// Whether a prompt from the sender is over the limit now. A dropped prompt is written to the
// app's log too; the chat is told nothing.
export const senderOverLimit = (botId: string, sender: string | undefined): boolean => {
  const limited = checkSenderRateLimit(sender, Date.now());
  if (limited) {
    console.warn(`${TAG} sender ${sender} rate limited`);
    invoke("log_dropped_bot_prompt", { botId, sender: sender ?? null, reason: "rate limited" }).catch(() => undefined);
  }
  return limited;
};
