import { create } from "zustand";
import { runAgentLoop, type AgentEvent, type PermissionDecision } from "@/agent/agentLoop";
import { decidePermission, rememberPermission } from "@/agent/permissions";
import { loadSkills, type Skill } from "@/agent/skills";
import { generateTitle } from "@/agent/titleGenerator";
import type { ToolCall } from "@/agent/toolExecutor";
import { newId } from "@/db";
import { createProviderClient } from "@/providers/llmClients";
import { getProviderFetch } from "@/providers/providerFetch";
import type { ChatMessage, ProviderRecord } from "@/providers/types";
import {
  decodeToolCalls,
  encodeToolCalls,
  insertMessage,
  listMessages,
  nextMessageSequence,
  useConversationStore,
  type ToolCallRecord,
} from "./conversationStore";
import { getSetting } from "./settings";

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

export const useChatStore = create<ChatState>()((set, get) => ({
  messages: [],
  assistantState: "idle",
  currentConversationId: null,
  abortController: null,
  pendingPermission: null,
  error: null,

  loadMessages: async (conversationId) => {
    const rows = await listMessages(conversationId);
    set({
      currentConversationId: conversationId,
      messages: rows.map((row) => {
        const toolCalls = decodeToolCalls(row.tool_calls);
        return { id: row.id, role: row.role, content: row.content, ...(toolCalls.length > 0 ? { toolCalls } : {}) };
      }),
    });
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

    const refresh = () =>
      set((state) => ({
        messages: state.messages.map((m) =>
          m.id === assistantId ? { ...m, content: text, reasoning: reasoning || undefined, toolCalls: records.map((r) => ({ ...r })) } : m,
        ),
      }));
    const setAssistantState = (assistantState: AssistantState) => {
      if (isCurrent()) set({ assistantState });
    };
    const record = (id: string) => records.find((r) => r.id === id);

    const onEvent = (event: AgentEvent): void => {
      switch (event.type) {
        case "reasoning_delta":
          reasoning += event.delta;
          break;
        case "text_delta":
          text += event.delta;
          break;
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
      refresh();
    };

    const ask = (toolCall: ToolCall) =>
      new Promise<PermissionDecision>((resolve) => {
        if (!isCurrent()) return resolve("deny");
        set({ pendingPermission: { toolCall, resolve }, assistantState: "awaiting_permission" });
      });

    try {
      const [turnSkills, searchKey] = await Promise.all([
        loadSkills(workspacePath).catch(() => skills ?? []),
        getSetting<string>("jina_api_key").catch(() => null),
      ]);
      const client = createProviderClient(provider, getProviderFetch());
      if (!client) throw new Error(`Unsupported provider type: ${provider.type}`);
      const userId = newId();
      await insertMessage({ id: userId, conversation_id: conversationId, role: "user", content, sequence: await nextMessageSequence(conversationId) });

      set((state) => ({
        messages: [...state.messages, { id: userId, role: "user", content }, { id: assistantId, role: "assistant", content: "" }],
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
      }

      await insertMessage({
        id: assistantId,
        conversation_id: conversationId,
        role: "assistant",
        content: text,
        tool_calls: encodeToolCalls(records.map((r) => ({ ...r, input: redactToolInput(r.input) }))),
        sequence: await nextMessageSequence(conversationId),
      });
      if (get().messages.filter((m) => m.role === "user").length === 1) {
        void generateTitle({ provider: client, model, userMessage: content, assistantMessage: text })
          .then((title) => useConversationStore.getState().renameConversation(conversationId, title))
          .catch(() => undefined);
      }
    } catch (error) {
      set({ error: rejectionMessage(error) });
    } finally {
      if (isCurrent() || get().abortController === null) set({ assistantState: "idle", abortController: null, pendingPermission: null });
    }
  },

  resolvePermission: (decision) => {
    const { pendingPermission, currentConversationId } = get();
    if (!pendingPermission) return;
    if (decision === "always_allow" && currentConversationId) {
      void rememberPermission(currentConversationId, pendingPermission.toolCall.name, "always_allow").catch(() => undefined);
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
