import type { BotPrompt, QueuedBotPrompt } from "./botPrompt";

// One drain a bot at a time: a prompt that arrives while its bot is draining signals the drain
// to look at the queue once more instead of starting another.
export class BotCoordinator {
  readonly processingBots = new Set<string>();
  readonly pendingSignals = new Set<string>();
  isProcessing(botId: string): boolean {
    return this.processingBots.has(botId);
  }
  start(botId: string): boolean {
    if (this.processingBots.has(botId)) return false;
    this.processingBots.add(botId);
    return true;
  }
  signal(botId: string): void {
    this.pendingSignals.add(botId);
  }
  consumeSignal(botId: string): boolean {
    return this.pendingSignals.delete(botId);
  }
  finish(botId: string): boolean {
    this.processingBots.delete(botId);
    return this.pendingSignals.delete(botId);
  }
}

export const botCoordinator = new BotCoordinator();
export const dispatchBotPrompt = async (input: {
  prompt: BotPrompt;
  coordinator: BotCoordinator;
  isRateLimited: (sender: string | undefined) => boolean;
  enqueueBotPrompt: (prompt: BotPrompt) => Promise<{ queued: boolean }>;
  drainBotQueue: (botId: string) => Promise<void>;
  // Whether this page answers bot prompts (another open page may).
  mayProcess?: () => Promise<boolean>;
  // Keeps the prompts in the order they arrived up to the queue.
  inOrder?: <T>(step: () => Promise<T>) => Promise<T>;
}): Promise<boolean> => {
  const { prompt, coordinator } = input;
  const inOrder = input.inOrder ?? (<T>(step: () => Promise<T>) => step());
  const queued = await inOrder(async () => {
    if (input.mayProcess && !(await input.mayProcess())) return false;
    if (input.isRateLimited(prompt.sender)) return false;
    const result = await input.enqueueBotPrompt(prompt);
    return Boolean(result?.queued);
  });
  if (!queued) return false;
  if (coordinator.isProcessing(prompt.botId)) {
    coordinator.signal(prompt.botId);
    return true;
  }
  await input.drainBotQueue(prompt.botId);
  return true;
};

export interface DrainInput {
  botId: string;
  coordinator: BotCoordinator;
  dequeueBotPrompt: (botId: string) => Promise<QueuedBotPrompt | null>;
  processPrompt: (queued: QueuedBotPrompt) => Promise<void>;
  onBotError: (botId: string, error: unknown) => Promise<void>;
  afterEachPrompt: () => Promise<void>;
}

// Answers a bot's queued prompts one by one, unless its queue is being drained already.
export const drainBotQueue = async (input: DrainInput): Promise<void> => {
  const { botId, coordinator } = input;
  if (!coordinator.start(botId)) return;
  let failure: { error: unknown } | null = null;
  try {
    for (;;) {
      const queued = await input.dequeueBotPrompt(botId);
      if (!queued) {
        if (coordinator.consumeSignal(botId)) continue;
        break;
      }
      try {
        await input.processPrompt(queued);
      } catch (error) {
        await input.onBotError(botId, error);
      } finally {
        await input.afterEachPrompt();
      }
    }
  } catch (error) {
    failure = { error };
  }
  // A prompt signalled after the last dequeue gets one more drain.
  if (coordinator.finish(botId)) await drainBotQueue(input);
  if (failure) throw failure.error;
};
