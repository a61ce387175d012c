import { errorText, invoke } from "../bridge";
import { newId } from "../db";
import { runAgentLoop } from "../agent/agentLoop";
import { generateTitle } from "../agent/titleGenerator";
import { turnSetup } from "../agent/turnSetup";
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
import { endExchange, loadChatExchanges, recentHistory, saveChatExchanges, startExchange } from "./botHistory";
import { BOT_LOG_TAG as TAG, head } from "./botPrompt";
import { botSetupProblem } from "./botSummary";
import type { BotInfo, ChannelBinding } from "./botWire";

const TYPING_INTERVAL_MS = 8_000;
// What the chat gets when the model could not answer; the reason stays in the app.
export const MODEL_FAILURE_REPLY = "Sorry, I could not get an answer from the model. Please try again later.";

// The prompt each bot is answering, to cancel when the bot is stopped.
const runningPrompts = new Map<string, AbortController>();

export const cancelRunningPrompt = (botId: string): void => runningPrompts.get(botId)?.abort();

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
  // A prompt that waited for this page may come before the page's start-up has read the providers.
  if (!useProviderStore.getState().isLoaded) await useProviderStore.getState().loadProviders();
  // A bot waiting for a provider or a model leaves the prompt unanswered and stays usable.
  const problem = botSetupProblem(bot, useProviderStore.getState().providers);
  if (problem) {
    console.warn(`${TAG} bot ${botId}: ${problem.toLowerCase()}; prompt from ${senderName} left unanswered`);
    await invoke<void>("finish_bot_processing", { botId, response: "" });
    return;
  }
  const { provider, model } = resolveBotProvider({ bot, providers: useProviderStore.getState().providers });

  const binding: ChannelBinding | null | undefined = bot.channel_binding;
  // The chat the reply goes to: the prompt's own, else the bot's bound chat.
  const where =
    input.channelId && input.chatId
      ? { channelId: input.channelId, chatId: input.chatId }
      : binding?.channel_id && binding.chat_id
        ? { channelId: binding.channel_id, chatId: binding.chat_id }
        : null;
  const chat = { botId, channelId: where?.channelId ?? "", chatId: where?.chatId ?? "" };
  const saved = await loadChatExchanges(chat);
  let conversationId = saved.conversationId;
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
    await saveChatExchanges(chat, { conversationId, history: [] });
    reloadConversations();
  }
  const convId = conversationId;
  const isOpen = () => useConversationStore.getState().activeConversationId === convId;

  const userMessage = { id: newId(), role: "user" as const, content: `[${senderName}]: ${prompt}` };
  await insertMessage({ ...userMessage, conversation_id: convId, sequence: await nextMessageSequence(convId) });
  if (isOpen()) useChatStore.setState((s) => ({ messages: [...s.messages, userMessage] }));

  const history = startExchange(saved.history, prompt);

  const client = createProviderClient(provider, getProviderFetch());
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
    const { skills, webSearch } = await turnSetup(bot.workspace_path, []);
    await runAgentLoop({
      messages: recentHistory(history).map((m): ChatMessage => ({ ...m })),
      provider: client,
      model,
      workspacePath: bot.workspace_path ?? undefined,
      containerBotId: bot.runtime_id === "container" ? botId : undefined,
      allowShellAccess: bot.shell_access_enabled,
      allowWebAccess: bot.web_access_enabled,
      allowWebSearch: bot.web_access_enabled && webSearch,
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
    return;
  }

  // The app keeps the details; the chat, where strangers may read, gets none of
  // the service's answer (it can echo keys, addresses and paths).
  const recorded = reply + problems.map((p) => `\n\nError: ${p}`).join("");
  const answer = problems.length === 0 ? reply : reply ? `${reply}\n\n${MODEL_FAILURE_REPLY}` : MODEL_FAILURE_REPLY;
  if (problems.length > 0) console.warn(`${TAG} the model failed for bot ${botId}:`, problems.join("; "));
  if (shown && problems.length > 0) {
    useChatStore.setState((s) => ({
      messages: s.messages.map((m) => (m.id === assistantId ? { ...m, content: recorded } : m)),
    }));
  }

  await insertMessage({
    id: assistantId,
    conversation_id: convId,
    role: "assistant",
    content: recorded,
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
  await saveChatExchanges(chat, {
    conversationId: convId,
    history: endExchange(history, problems.length > 0 ? null : reply),
  });
  await invoke<void>("finish_bot_processing", { botId, response: answer });
  reloadConversations();
};
