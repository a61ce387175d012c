import { errorText, invoke, listen } from "../bridge";
import { newId } from "../db";
import { runAgentLoop } from "../agent/agentLoop";
import { loadSkills, type Skill } from "../agent/skills";
import { generateTitle } from "../agent/titleGenerator";
import { createProviderClient } from "../providers/llmClients";
import { getProviderFetch } from "../providers/providerFetch";
import type { ChatMessage, ProviderRecord } from "../providers/types";
import { useChatStore } from "../stores/chatStore";
import {
  insertConversation,
  insertMessage,
  nextMessageSequence,
  updateConversation,
  useConversationStore,
} from "../stores/conversationStore";
import { useProviderStore } from "../stores/providerStore";
import { getSetting } from "../db/settings";
import { botSetupProblem } from "./botSummary";
import { useSenderGroupStore, type SenderGroup, type SenderGroupPolicy } from "./senderGroups";
import { useTrelStore, type BotInfo, type ChannelBinding } from "./trelStore";

const TAG = "[bot-processor]";
export const RATE_LIMIT_COUNT = 10;
export const RATE_LIMIT_WINDOW_MS = 60_000;
const TYPING_INTERVAL_MS = 8_000;
// What the model gets of a bot's earlier exchanges: the newest, within both bounds.
export const HISTORY_MAX_ENTRIES = 20;
export const HISTORY_MAX_CHARS = 40_000;
// What the chat gets when the model could not answer; the reason stays in the app.
export const MODEL_FAILURE_REPLY = "Sorry, I could not get an answer from the model. Please try again later.";

export interface BotPrompt {
  botId: string;
  prompt: string;
  sender?: string;
  senderName?: string;
  channelId?: string;
  chatId?: string;
}

interface BotPromptEvent {
  bot_id: string;
  prompt: string;
  sender?: string | null;
  sender_name?: string | null;
  channel_id?: string | null;
  chat_id?: string | null;
}

export interface QueuedBotPrompt {
  prompt: string;
  sender?: string | null;
  sender_name?: string | null;
  channel_id?: string | null;
  chat_id?: string | null;
  queued_at?: string;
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
// The prompt each bot is answering, to cancel when the bot is stopped.
const runningPrompts = new Map<string, AbortController>();
const botConversationIds = new Map<string, string>();
const botHistories = new Map<string, { role: "user" | "assistant"; content: string }[]>();

// Runs steps one after another in the order they were handed in: the backend
// serves calls side by side, so prompts sent without waiting could be queued
// in any order.
export const inHandOrder = (): (<T>(step: () => Promise<T>) => Promise<T>) => {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>): Promise<T> => {
    const run = last.then(step);
    last = run.catch(() => undefined);
    return run;
  };
};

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

export const drainBotPrompts = async (input: DrainInput): Promise<void> => {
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
  if (coordinator.finish(botId)) await drainBotPrompts(input);
  if (failure) throw failure.error;
};

export const resolveBotProvider = (input: {
  bot: { provider_id?: string | null; model?: string | null };
  providers: ProviderRecord[];
}): { provider: ProviderRecord; model: string } => {
  const providerId = input.bot.provider_id;
  if (!providerId) throw new Error("Bot is missing a configured provider");
  const provider = input.providers.find((p) => p.id === providerId);
  if (!provider) throw new Error(`Configured provider not found: ${providerId}`);
  if (!input.bot.model) throw new Error(`Bot is missing a configured model: ${providerId}`);
  return { provider, model: input.bot.model };
};

const head = (text: string, count: number): string => [...text].slice(0, count).join("");

type HistoryEntry = { role: "user" | "assistant"; content: string };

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

export const botConversationTitle = (prompt: string): string =>
  `Bot: ${head(prompt, 40)}${[...prompt].length > 40 ? "…" : ""}`;

const reloadConversations = (): void => {
  void useConversationStore
    .getState()
    .loadConversations()
    .catch(() => undefined);
};

export const botPromptRunner = async (input: {
  botId: string;
  prompt: string;
  senderName: string;
  // The chat the prompt came from, where the typing shows.
  channelId?: string | null;
  chatId?: string | null;
}): Promise<void> => {
  const { botId, prompt, senderName } = input;
  const bot = await invoke<BotInfo | null>("get_bot", { botId });
  if (!bot) throw new Error(`Bot ${botId} not found`);
  // A bot waiting for a provider or a model leaves the prompt unanswered and stays usable.
  const problem = botSetupProblem(bot, useProviderStore.getState().providers);
  if (problem) {
    console.warn(`${TAG} bot ${botId}: ${problem.toLowerCase()}; prompt from ${senderName} left unanswered`);
    await invoke<void>("finish_bot_processing", { botId, response: "" });
    return;
  }
  const { provider, model } = resolveBotProvider({ bot, providers: useProviderStore.getState().providers });

  let conversationId = botConversationIds.get(botId);
  if (!conversationId) {
    conversationId = newId();
    await insertConversation({
      id: conversationId,
      title: botConversationTitle(prompt),
      workspace_path: bot.workspace_path ?? undefined,
      provider_id: provider.id,
      model,
      bot_id: botId,
    });
    botConversationIds.set(botId, conversationId);
    reloadConversations();
  }
  const convId = conversationId;
  const isOpen = () => useConversationStore.getState().activeConversationId === convId;

  const userMessage = { id: newId(), role: "user" as const, content: `[${senderName}]: ${prompt}` };
  await insertMessage({ ...userMessage, conversation_id: convId, sequence: await nextMessageSequence(convId) });
  if (isOpen()) useChatStore.setState((s) => ({ messages: [...s.messages, userMessage] }));

  const history = botHistories.get(botId) ?? [];
  history.push({ role: "user", content: prompt });

  const client = createProviderClient(provider, getProviderFetch());
  if (!client) throw new Error(`Unsupported provider type: ${provider.type}`);
  let reply = "";
  const assistantId = newId();
  let shown = false;
  if (isOpen()) {
    useChatStore.setState((s) => ({
      messages: [...s.messages, { id: assistantId, role: "assistant", content: "" }],
      assistantState: "streaming",
    }));
    shown = true;
  }

  const binding: ChannelBinding | null | undefined = bot.channel_binding;
  const where =
    input.channelId && input.chatId
      ? { channelId: input.channelId, chatId: input.chatId }
      : binding?.channel_id && binding.chat_id
        ? { channelId: binding.channel_id, chatId: binding.chat_id }
        : null;
  let typing: ReturnType<typeof setInterval> | null = null;
  if (where) {
    const sendTyping = () => {
      invoke("send_channel_typing", where).catch(() => undefined);
    };
    sendTyping();
    typing = setInterval(sendTyping, TYPING_INTERVAL_MS);
  }

  // What the model or its service reported instead of an answer.
  const problems: string[] = [];
  const cancel = new AbortController();
  runningPrompts.set(botId, cancel);
  try {
    const [skills, searchKey] = await Promise.all([
      loadSkills(bot.workspace_path).catch((): Skill[] => []),
      getSetting<string>("jina_api_key").catch(() => null),
    ]);
    await runAgentLoop({
      messages: recentHistory(history).map((m): ChatMessage => ({ ...m })),
      provider: client,
      model,
      workspacePath: bot.workspace_path ?? undefined,
      containerBotId: bot.runtime_id === "container" ? botId : undefined,
      allowShellAccess: bot.shell_access_enabled,
      allowWebAccess: bot.web_access_enabled,
      allowWebSearch: bot.web_access_enabled && typeof searchKey === "string" && searchKey.trim() !== "",
      customInstructions: bot.custom_instructions ?? undefined,
      skills,
      botTurn: true,
      signal: cancel.signal,
      requestPermission: () => Promise.resolve("allow"),
      onEvent: (event) => {
        if (event.type === "text_delta") {
          reply += event.delta;
          if (!isOpen()) return;
          if (shown) {
            useChatStore.setState((s) => ({
              messages: s.messages.map((m) => (m.id === assistantId ? { ...m, content: reply } : m)),
            }));
          } else {
            // The user opened the bot's conversation while it was answering.
            useChatStore.setState((s) => ({
              messages: [
                ...s.messages,
                ...(s.messages.some((m) => m.id === userMessage.id) ? [] : [userMessage]),
                { id: assistantId, role: "assistant" as const, content: reply },
              ],
              assistantState: "streaming",
            }));
            shown = true;
          }
        } else if (event.type === "error") {
          problems.push(event.message);
        }
      },
    });
  } catch (error) {
    // A model that cannot be reached fails this prompt only: the bot answers the next one.
    if (!cancel.signal.aborted) problems.push(errorText(error));
  } finally {
    if (runningPrompts.get(botId) === cancel) runningPrompts.delete(botId);
    if (typing) clearInterval(typing);
    if (shown) useChatStore.setState({ assistantState: "idle" });
  }
  if (cancel.signal.aborted) {
    // Stopped while answering: the prompt ends here, with no reply saved or sent.
    console.info(`${TAG} bot ${botId} was stopped: its prompt was cancelled`);
    history.pop();
    return;
  }

  // The app keeps the details; the chat, where strangers may read, gets none of
  // the service's answer (it can echo keys, addresses and paths).
  const saved = reply + problems.map((p) => `\n\nError: ${p}`).join("");
  const answer = problems.length === 0 ? reply : reply ? `${reply}\n\n${MODEL_FAILURE_REPLY}` : MODEL_FAILURE_REPLY;
  if (problems.length > 0) console.warn(`${TAG} the model failed for bot ${botId}:`, problems.join("; "));
  if (shown && problems.length > 0) {
    useChatStore.setState((s) => ({
      messages: s.messages.map((m) => (m.id === assistantId ? { ...m, content: saved } : m)),
    }));
  }

  await insertMessage({
    id: assistantId,
    conversation_id: convId,
    role: "assistant",
    content: saved,
    sequence: await nextMessageSequence(convId),
  });
  if (history.length <= 1) {
    void generateTitle({ provider: client, model, userMessage: prompt, assistantMessage: reply })
      .then(async (title) => {
        if (!title) return;
        await updateConversation(convId, { title });
        await useConversationStore.getState().loadConversations();
      })
      .catch(() => undefined);
  }
  // A failed exchange is left out, so it cannot spoil the answers to come.
  if (problems.length > 0) history.pop();
  else history.push({ role: "assistant", content: reply });
  history.splice(0, Math.max(0, history.length - HISTORY_MAX_ENTRIES));
  botHistories.set(botId, history);
  await invoke<void>("finish_bot_processing", { botId, response: answer });
  reloadConversations();
};

export const drainBotQueue = (botId: string): Promise<void> =>
  drainBotPrompts({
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
      useTrelStore
        .getState()
        .loadBots()
        .catch(() => undefined),
  });

// Whether this page answers bot prompts; the backend lets one page at a time.
let processingHere = false;
const inArrivalOrder = inHandOrder();

const drainWaitingBots = async (): Promise<void> => {
  const bots = (await invoke<BotInfo[]>("list_bots")) ?? [];
  for (const bot of bots) {
    if (bot.queue_length > 0) void drainBotQueue(bot.id).catch((error) => console.error(`${TAG}`, error));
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

const onBotPrompt = async (event: BotPromptEvent): Promise<void> => {
  const prompt = toBotPrompt(event);
  console.info(
    `${TAG} received prompt for bot ${event.bot_id} from ${event.sender}: "${head(prompt.prompt ?? "", 50)}"`,
  );
  await dispatchBotPrompt({
    prompt,
    coordinator: botCoordinator,
    isRateLimited: (sender) => {
      const limited = checkSenderRateLimit(sender, Date.now());
      if (limited) {
        console.warn(`${TAG} sender ${sender} rate limited`);
        // Written to the app's log too; the chat is told nothing.
        invoke("log_dropped_bot_prompt", { botId: prompt.botId, sender: sender ?? null, reason: "rate limited" }).catch(
          () => undefined,
        );
      }
      return limited;
    },
    enqueueBotPrompt: (p) => invoke<{ queued: boolean }>("enqueue_bot_prompt", { ...p }),
    drainBotQueue,
    mayProcess: claimBotProcessing,
    inOrder: inArrivalOrder,
  });
};

const onBotResponse = async (event: {
  bot_id: string;
  content: string;
  channel_binding: ChannelBinding | null;
}): Promise<void> => {
  // The page that answered relays the reply; other open pages see it too.
  if (!processingHere || !event.channel_binding || !event.content) return;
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

const onSetSenderGroups = async (event: { groups: SenderGroupPolicy[] }): Promise<void> => {
  const groups: SenderGroup[] = (event.groups ?? []).map((g) => ({
    id: g.id,
    name: g.name ?? null,
    senders: (g.sender_identities ?? []).map((id) => ({ id, label: null })),
    builtin: Boolean(g.builtin),
  }));
  await useSenderGroupStore.getState().replaceSenderGroups(groups);
  console.info(`${TAG} sender groups updated via MCP: ${(event.groups ?? []).length} groups`);
};

let installed = false;

// Subscribes once per page life; the application root calls this on its first render.
export const installBotProcessor = (): void => {
  if (installed) return;
  installed = true;
  const report = (error: unknown) => console.error(`${TAG}`, error);
  void inArrivalOrder(claimBotProcessing).catch(report);
  void listen<BotPromptEvent>("trel:bot-prompt", ({ payload }) => void onBotPrompt(payload).catch(report));
  void listen<{ bot_id: string; content: string; channel_binding: ChannelBinding | null }>(
    "trel:bot-response",
    ({ payload }) => void onBotResponse(payload),
  );
  // A stop cancels the prompt its bot is answering.
  void listen<{ bot_id: string; status: string }>("trel:bot-update", ({ payload }) => {
    if (payload.status === "stopped") runningPrompts.get(payload.bot_id)?.abort();
  });
  void listen<{ groups: SenderGroupPolicy[] }>(
    "mcp-server:set-sender-groups",
    ({ payload }) => void onSetSenderGroups(payload).catch(report),
  );
};
