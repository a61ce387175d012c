import { invoke, listen } from "../bridge";
import { oneAtATime } from "../bridge/oneAtATime";
import { botCoordinator, dispatchBotPrompt, drainBotQueue } from "./botCoordinator";
import { BOT_LOG_TAG as TAG, head, toBotPrompt, type BotPromptEvent } from "./botPrompt";
import { cancelRunningPrompt } from "./botPromptRunner";
import { liveBotQueue } from "./botQueue";
import { claimBotProcessing } from "./pageClaim";
import { relayBotReply, type BotResponseEvent } from "./replyRelay";
import { senderOverLimit } from "./senderRateLimit";
import { syncSenderGroups } from "./senderGroupSync";
import type { SenderGroupPolicy } from "./senderGroups";

// Answers bot prompts: listens to the backend's bot events and hands each to its room.

const inArrivalOrder = oneAtATime();

const onBotPrompt = async (event: BotPromptEvent): Promise<void> => {
  const prompt = toBotPrompt(event);
  console.info(
    `${TAG} received prompt for bot ${event.bot_id} from ${event.sender}: "${head(prompt.prompt ?? "", 50)}"`,
  );
  // No page answered when it came: the backend queued it, and this page may take the part over.
  if (event.queued) {
    if (!(await inArrivalOrder(claimBotProcessing))) return;
    if (botCoordinator.isProcessing(prompt.botId)) botCoordinator.signal(prompt.botId);
    else await drainBotQueue(liveBotQueue(prompt.botId));
    return;
  }
  await dispatchBotPrompt({
    prompt,
    coordinator: botCoordinator,
    isRateLimited: (sender) => senderOverLimit(prompt.botId, sender),
    enqueueBotPrompt: (p) => invoke<{ queued: boolean }>("enqueue_bot_prompt", { ...p }),
    drainBotQueue: (botId) => drainBotQueue(liveBotQueue(botId)),
    mayProcess: claimBotProcessing,
    inOrder: inArrivalOrder,
  });
};

let installed = false;

// Subscribes once per page life; the application root calls this on its first render.
export const installBotProcessor = (): void => {
  if (installed) return;
  installed = true;
  const report = (error: unknown) => console.error(`${TAG}`, error);
  void inArrivalOrder(claimBotProcessing).catch(report);
  void listen<BotPromptEvent>("trel:bot-prompt", ({ payload }) => void onBotPrompt(payload).catch(report));
  void listen<BotResponseEvent>("trel:bot-response", ({ payload }) => void relayBotReply(payload));
  // A stop cancels the prompt its bot is answering.
  void listen<{ bot_id: string; status: string }>("trel:bot-update", ({ payload }) => {
    if (payload.status === "stopped") cancelRunningPrompt(payload.bot_id);
  });
  void listen<{ groups: SenderGroupPolicy[] }>(
    "mcp-server:set-sender-groups",
    ({ payload }) => void syncSenderGroups(payload).catch(report),
  );
};
