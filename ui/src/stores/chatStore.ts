import { create } from "zustand";
import { runAgentLoop, type AgentEvent, type PermissionDecision } from "@/agent/agentLoop";
import { decidePermission, rememberPermission } from "@/agent/permissions";
import { loadSkills, type Skill } from "@/agent/skills";
import { generateTitle } from "@/agent/titleGenerator";
import type { ToolCall } from "@/agent/toolCall";
import { newId } from "@/db";
import { createProviderClient } from "@/providers/llmClients";
import { getProviderFetch } from "@/providers/providerFetch";
import type { ChatMessage, ProviderRecord } from "@/providers/types";
import {
  decodeToolCalls,
  encodeToolCalls,
  insertMessage,
  listMessages,
  listRecentMessages,
  nextMessageSequence,
  type MessageRow,
  useConversationStore,
  type ToolCallRecord,
} from "./conversationStore";
import { getSetting } from "@/db/settings";

export type AssistantState = "idle" | "streaming" | "executing_tool" | "awaiting_permission";

export interface ViewMessage {
  id: string;
  role: "user" | "assistant" | "tool";
  content: string;
  toolCalls?: ToolCallRecord[];
  reasoning?: string;
}

export interface PendingPermission {
  toolCall: ToolCall;
  resolve: (decision: PermissionDecision) => void;
}

export interface SendPromptOptions {
  content: string;
  conversationId: string;
  model: string;
  workspacePath?: string | null;
  provider: ProviderRecord | null | undefined;
  skills?: Skill[];
}

interface ChatState {
  messages: ViewMessage[];
  assistantState: AssistantState;
  currentConversationId: string | null;
  abortController: AbortController | null;
  pendingPermission: PendingPermission | null;
  error: string | null;
  loadMessages(conversationId: string): Promise<void>;
  sendPrompt(options: SendPromptOptions): Promise<void>;
  resolvePermission(decision: PermissionDecision): void;
  cancelStream(): void;
  clearMessages(): void;
  setError(error: string): void;
  clearError(): void;
}

const REDACTED = "[redacted]";
const SECRET_KEY = /(token|password|secret)$|api[_-]?key|^authorization$/i;

// Keeps secrets the model passed to a tool (tokens, API keys, environment values) out of the stored record.
export const redactToolInput = (input: Record<string, unknown>): Record<string, unknown> => {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(input)) {
    if (key === "env" && value && typeof value === "object" && !Array.isArray(value)) {
      out[key] = Object.fromEntries(Object.keys(value).map((name) => [name, REDACTED]));
    } else if (SECRET_KEY.test(key) && typeof value === "string" && value !== "") {
      out[key] = REDACTED;
    } else if (value && typeof value === "object" && !Array.isArray(value)) {
      out[key] = redactToolInput(value as Record<string, unknown>);
    } else {
      out[key] = value;
    }
  }
  return out;
};

export const rejectionMessage = (error: unknown): string => {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  try {
    return JSON.stringify(error) ?? "Unknown error";
  } catch {
    return "Unknown error";
  }
};

// Streamed text is drawn at most this often: each drawing lays out and paints the growing reply.
const TEXT_REFRESH_MS = 50;

// Runs `fn` with the first animation frame after the pause, or after it alone where frames are
// held back (a hidden window).
const afterPause = (fn: () => void): void => {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  setTimeout(() => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
    setTimeout(run, 100);
  }, TEXT_REFRESH_MS);
};

// A long conversation first shows this many of its last messages while the rest loads.
const RECENT_MESSAGES = 100;

const toViewMessages = (rows: MessageRow[]): ViewMessage[] =>
  rows.map((row) => {
    const toolCalls = decodeToolCalls(row.tool_calls);
    return { id: row.id, role: row.role, content: row.content, ...(toolCalls.length > 0 ? { toolCalls } : {}) };
  });

// The load that is under way; a turn waits for it so the model sees the whole conversation.
let loading: Promise<void> | null = null;
let loadCount = 0;

// Keeps the objects of messages that did not change, so the view redraws only what did.
const keepUnchanged = (previous: ViewMessage[], next: ViewMessage[]): ViewMessage[] => {
  const byId = new Map(previous.map((m) => [m.id, m]));
  return next.map((m) => {
    const old = byId.get(m.id);
    return old &&
      old.role === m.role &&
      old.content === m.content &&
      !old.reasoning &&
      JSON.stringify(old.toolCalls) === JSON.stringify(m.toolCalls)
      ? old
      : m;
  });
};

export const useChatStore = create<ChatState>()((set, get) => ({
  messages: [],
  assistantState: "idle",
  currentConversationId: null,
  abortController: null,
  pendingPermission: null,
  error: null,

  loadMessages: (conversationId) => {
    const load = ++loadCount;
    // Only the latest load may show its rows; an older one for another conversation is dropped.
    const show = (rows: MessageRow[]) => {
      if (load !== loadCount) return;
      const loaded = toViewMessages(rows);
      set((state) => ({
        currentConversationId: conversationId,
        messages: state.currentConversationId === conversationId ? keepUnchanged(state.messages, loaded) : loaded,
      }));
    };
    const run = (async () => {
      const recent = await listRecentMessages(conversationId, RECENT_MESSAGES);
      if (recent.length < RECENT_MESSAGES) return show(recent);
      // A conversation being opened shows its last messages first; the view draws only those at first.
      if (get().currentConversationId !== conversationId) show(recent);
      show(await listMessages(conversationId));
    })();
    const tracked = run.finally(() => {
      if (loading === tracked) loading = null;
    });
    loading = tracked;
    return tracked;
  },

  sendPrompt: async ({ content, conversationId, model, workspacePath, provider, skills }) => {
    if (!provider) {
      set({ error: "Choose a provider before sending a message." });
      return;
    }
    const controller = new AbortController();
    // A cancelled turn may still be winding down when the next one starts; only the current turn drives the state.
    const isCurrent = () => get().abortController === controller;
    const assistantId = newId();
    let text = "";
    let reasoning = "";
    const records: ToolCallRecord[] = [];
    // Copied only when a tool call changes, so text deltas leave the tool cards alone.
    let toolCalls: ToolCallRecord[] = [];
    let refreshQueued = false;

    const refresh = () => {
      refreshQueued = false;
      set((state) => ({
        messages: state.messages.map((m) =>
          m.id === assistantId ? { ...m, content: text, reasoning: reasoning || undefined, toolCalls } : m,
        ),
      }));
    };
    // Text arrives in many small deltas; the view takes them in batches.
    const queueRefresh = () => {
      if (refreshQueued) return;
      refreshQueued = true;
      afterPause(() => {
        if (refreshQueued) refresh();
      });
    };
    const setAssistantState = (assistantState: AssistantState) => {
      if (isCurrent()) set({ assistantState });
    };
    const record = (id: string) => records.find((r) => r.id === id);

    const onEvent = (event: AgentEvent): void => {
      switch (event.type) {
        case "reasoning_delta":
          reasoning += event.delta;
          queueRefresh();
          return;
        case "text_delta":
          text += event.delta;
          queueRefresh();
          return;
        case "tool_call_start":
          records.push({ id: event.toolCall.id, name: event.toolCall.name, input: {}, status: "pending" });
          break;
        case "permission_request": {
          const r = record(event.toolCall.id);
          if (!r) return;
          r.input = event.toolCall.input;
          setAssistantState("awaiting_permission");
          break;
        }
        case "tool_executing": {
          const r = record(event.toolCallId);
          if (!r) return;
          r.status = "executing";
          setAssistantState("executing_tool");
          break;
        }
        case "tool_result": {
          const r = record(event.toolCallId);
          if (!r) return;
          r.status = event.isError ? "failed" : "completed";
          r.result = event.result;
          r.isError = event.isError;
          setAssistantState("streaming");
          break;
        }
        case "error":
          text += `\n\n**Error:** ${event.message}`;
          break;
        default:
          return;
      }
      toolCalls = records.map((r) => ({ ...r }));
      refresh();
    };

    const ask = (toolCall: ToolCall) =>
      new Promise<PermissionDecision>((resolve) => {
        if (!isCurrent()) return resolve("deny");
        set({ pendingPermission: { toolCall, resolve }, assistantState: "awaiting_permission" });
      });

    try {
      // The model must see the whole conversation, not the first page of a load still under way.
      if (loading) await loading.catch(() => undefined);
      const [turnSkills, searchKey] = await Promise.all([
        loadSkills(workspacePath).catch(() => skills ?? []),
        getSetting<string>("jina_api_key").catch(() => null),
      ]);
      const client = createProviderClient(provider, getProviderFetch());
      if (!client) throw new Error(`Unsupported provider type: ${provider.type}`);
      const userId = newId();
      await insertMessage({
        id: userId,
        conversation_id: conversationId,
        role: "user",
        content,
        sequence: await nextMessageSequence(conversationId),
      });

      set((state) => ({
        messages: [
          ...state.messages,
          { id: userId, role: "user", content },
          { id: assistantId, role: "assistant", content: "" },
        ],
        assistantState: "streaming",
        currentConversationId: conversationId,
        abortController: controller,
      }));
      const history: ChatMessage[] = get()
        .messages.filter((m) => m.id !== assistantId)
        .map((m) => ({ role: m.role === "assistant" ? "assistant" : "user", content: m.content }));

      try {
        await runAgentLoop({
          messages: history,
          provider: client,
          model,
          workspacePath: workspacePath ?? undefined,
          allowWebAccess: true,
          allowWebSearch: typeof searchKey === "string" && searchKey.trim() !== "",
          skills: turnSkills,
          signal: controller.signal,
          onEvent,
          requestPermission: (toolCall) => decidePermission(toolCall, conversationId, ask),
        });
      } catch (error) {
        if ((error as { name?: unknown } | null)?.name !== "AbortError") {
          const message = rejectionMessage(error);
          onEvent({ type: "error", message });
          set({ error: message });
        }
        return;
      } finally {
        if (refreshQueued) refresh();
      }

      await insertMessage({
        id: assistantId,
        conversation_id: conversationId,
        role: "assistant",
        content: text,
        tool_calls: encodeToolCalls(records.map((r) => ({ ...r, input: redactToolInput(r.input) }))),
        sequence: await nextMessageSequence(conversationId),
      });
      // The banner tells of the last turn: one that went through clears an older failure.
      if (isCurrent()) set({ error: null });
      if (get().messages.filter((m) => m.role === "user").length === 1) {
        void generateTitle({ provider: client, model, userMessage: content, assistantMessage: text })
          .then((title) => useConversationStore.getState().renameConversation(conversationId, title))
          .catch(() => undefined);
      }
    } catch (error) {
      set({ error: rejectionMessage(error) });
    } finally {
      if (isCurrent() || get().abortController === null)
        set({ assistantState: "idle", abortController: null, pendingPermission: null });
    }
  },

  resolvePermission: (decision) => {
    const { pendingPermission, currentConversationId } = get();
    if (!pendingPermission) return;
    if (decision === "always_allow" && currentConversationId) {
      void rememberPermission(currentConversationId, pendingPermission.toolCall.name, "always_allow").catch(
        () => undefined,
      );
    }
    pendingPermission.resolve(decision);
    set({ pendingPermission: null, assistantState: "streaming" });
  },

  cancelStream: () => {
    const { abortController, pendingPermission } = get();
    abortController?.abort();
    pendingPermission?.resolve("deny");
    set({ assistantState: "idle", abortController: null, pendingPermission: null });
  },

  clearMessages: () => set({ messages: [], currentConversationId: null }),
  setError: (error) => set({ error }),
  clearError: () => set({ error: null }),
}));

export const chatStore = useChatStore;
