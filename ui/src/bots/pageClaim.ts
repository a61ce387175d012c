import { invoke } from "../bridge";
import { BOT_LOG_TAG as TAG } from "./botPrompt";
import { drainBotQueue } from "./botCoordinator";
import { liveBotQueue } from "./botQueue";
import type { BotInfo } from "./botWire";

// Whether this page answers bot prompts; the backend lets one page at a time.
let processingHere = false;

export const isProcessingHere = (): boolean => processingHere;

const drainWaitingBots = async (): Promise<void> => {
  const bots = (await invoke<BotInfo[]>("list_bots")) ?? [];
  for (const bot of bots) {
    if (bot.queue_length > 0) void drainBotQueue(liveBotQueue(bot.id)).catch((error) => console.error(`${TAG}`, error));
  }
};

// Asks the backend whether this page answers bot prompts. A page that takes the
// part over (the one before it was closed or reloaded) answers what waits.
export const claimBotProcessing = async (): Promise<boolean> => {
  const granted = (await invoke<boolean>("claim_bot_processing")) === true;
  const gained = granted && !processingHere;
  processingHere = granted;
  if (gained) void drainWaitingBots().catch((error) => console.error(`${TAG}`, error));
  return granted;
};
