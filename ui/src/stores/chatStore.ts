import { create } from "zustand";
import { runAgentLoop, type AgentEvent, type PermissionDecision } from "@/agent/agentLoop";
import { decidePermission, permissionHost, rememberPermission } from "@/agent/permissions";
import type { Skill } from "@/agent/skills";
import { fallbackTitle, generateTitle } from "@/agent/titleGenerator";
import { turnSetup } from "@/agent/turnSetup";
import type { ToolCall } from "@/agent/toolCall";
import { newId } from "@/db";
import { createProviderClient } from "@/providers/llmClients";
import { getProviderFetch } from "@/providers/providerFetch";
import type { ChatMessage, ProviderRecord } from "@/providers/types";
import { plainFailure, unsavedWords } from "./plainFailure";
import {
  appendMessagePart,
  DEFAULT_CONVERSATION_TITLE,
  deleteMessage,
  decodeToolCalls,
  encodeToolCalls,
  findConversation,
  insertMessage,
  INTERRUPTED_METADATA,
  isInterrupted,
  listMessages,
  listRecentMessages,
  nextMessageSequence,
  readConversation,
  updateMessage,
  updateToolCalls,
  type MessageRow,
  useConversationStore,
  type ToolCallRecord,
} from "./conversationStore";

export type AssistantState = "idle" | "streaming" | "executing_tool" | "awaiting_permission";

export interface ViewMessage {
  id: string;
  role: "user" | "assistant" | "tool";
  content: string;
  toolCalls?: ToolCallRecord[];
  reasoning?: string;
  // A reply whose turn ended with the app or its page (closed, killed or reloaded mid-turn).
  interrupted?: boolean;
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
  // The state of the open conversation's turn ("idle" without one).
  assistantState: AssistantState;
  currentConversationId: string | null;
  abortController: AbortController | null;
  pendingPermission: PendingPermission | null;
  // The state of every turn under way, by conversation, the open one's among them.
  turnStates: Record<string, AssistantState>;
  error: string | null;
  loadMessages(conversationId: string): Promise<void>;
  // Resolves to whether the message was saved (and its turn begun); when not, `error` tells why.
  sendPrompt(options: SendPromptOptions): Promise<boolean>;
  resolvePermission(decision: PermissionDecision): void;
  cancelStream(): void;
  // Stops every turn under way, as Stop does (another page took over): each keeps its reply as shown.
  stopAllTurns(): void;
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
// A very long reply is drawn less often as it grows (a pause of a millisecond per this many
// characters), as each drawing's cost grows with the reply: while it doubles in length it is drawn
// about as many times at any length, not twice as many.
const REFRESH_CHARS_PER_MS = 20000;
const refreshPause = (characters: number): number => Math.max(TEXT_REFRESH_MS, characters / REFRESH_CHARS_PER_MS);

// Runs `fn` with the first animation frame after the pause, or after it alone where frames are
// held back (a hidden window).
const afterPause = (fn: () => void, pause: number): void => {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  setTimeout(() => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
    setTimeout(run, 100);
  }, pause);
};

// The reply is saved while it streams at most this often, so an app that is killed keeps it.
const REPLY_SAVE_MS = 1000;

// The length of `text` without the blanks at its end (as trimEnd takes them), found from the end.
const trimmedLength = (text: string): number => {
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1])) end--;
  return end;
};

// A long conversation first shows this many of its last messages while the rest loads.
const RECENT_MESSAGES = 100;

// A reply whose save failed is saved again this often after the turn ended, until a save succeeds.
const REPLY_RETRY_MS = 2000;

const INTERRUPTED_CALL = "Interrupted: the app or its page closed before this call finished.";
const NOT_RUN_CALL = "Not run: the app or its page closed while this call waited for permission.";

// A call of an interrupted reply that never finished ran in an app that is gone: it waits for nothing
// now. One that still waited for permission never ran.
const endedCall = (call: ToolCallRecord): ToolCallRecord => {
  if (call.status === "pending")
    return { ...call, status: "not_run", result: call.result ?? NOT_RUN_CALL, isError: true };
  if (call.status === "executing")
    return { ...call, status: "failed", result: call.result ?? INTERRUPTED_CALL, isError: true };
  return call;
};

const toViewMessages = (rows: MessageRow[]): ViewMessage[] =>
  rows.map((row) => {
    const interrupted = row.role === "assistant" && isInterrupted(row.metadata);
    const decoded = decodeToolCalls(row.tool_calls);
    const toolCalls = interrupted ? decoded.map(endedCall) : decoded;
    return {
      id: row.id,
      role: row.role,
      content: row.content,
      ...(toolCalls.length > 0 ? { toolCalls } : {}),
      ...(interrupted ? { interrupted } : {}),
    };
  });

// The load that is under way; a turn waits for it so the model sees the whole conversation.
let loading: Promise<void> | null = null;
let loadCount = 0;

// A turn under way, at most one per conversation. It goes on while another conversation is open
// (a permission it asks for waits there), and the view takes its messages and state again when
// its conversation is opened.
interface Turn {
  conversationId: string;
  controller: AbortController;
  messages: ViewMessage[];
  assistantState: AssistantState;
  pendingPermission: PendingPermission | null;
}
const turns = new Map<string, Turn>();

// A turn that was stopped may still be winding down; only a running one drives the state shown.
const running = (turn: Turn): boolean => turns.get(turn.conversationId) === turn && !turn.controller.signal.aborted;

const IDLE_VIEW = { assistantState: "idle", pendingPermission: null, abortController: null } as const;

// Stops a running turn: its model call and tool calls end, a call waiting for permission is denied.
const stopTurn = (turn: Turn, set: (change: (state: ChatState) => Partial<ChatState>) => void) => {
  turn.controller.abort();
  turn.pendingPermission?.resolve("deny");
  turn.pendingPermission = null;
  turn.assistantState = "idle";
  set((state) => ({ turnStates: without(state.turnStates, turn.conversationId) }));
};

// The view's state for a conversation: that of its running turn, else idle.
const turnView = (turn: Turn | undefined) =>
  turn && running(turn)
    ? {
        assistantState: turn.assistantState,
        pendingPermission: turn.pendingPermission,
        abortController: turn.controller,
      }
    : IDLE_VIEW;

const without = (states: Record<string, AssistantState>, conversationId: string) => {
  const rest = { ...states };
  delete rest[conversationId];
  return rest;
};

// Keeps the objects of messages that did not change, so the view redraws only what did.
const keepUnchanged = (previous: ViewMessage[], next: ViewMessage[]): ViewMessage[] => {
  const byId = new Map(previous.map((m) => [m.id, m]));
  return next.map((m) => {
    const old = byId.get(m.id);
    return old &&
      old.role === m.role &&
      old.content === m.content &&
      old.interrupted === m.interrupted &&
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
  turnStates: {},
  error: null,

  loadMessages: (conversationId) => {
    const load = ++loadCount;
    // Only the latest load may show its rows; an older one for another conversation is dropped.
    // A conversation with a turn under way shows that turn: its reply is not saved yet.
    const show = (rows: MessageRow[]) => {
      if (load !== loadCount) return;
      const turn = turns.get(conversationId);
      if (turn) {
        set({ currentConversationId: conversationId, messages: turn.messages, ...turnView(turn) });
        return;
      }
      const loaded = toViewMessages(rows);
      set((state) => ({
        currentConversationId: conversationId,
        messages: state.currentConversationId === conversationId ? keepUnchanged(state.messages, loaded) : loaded,
        ...IDLE_VIEW,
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
      return false;
    }
    const controller = new AbortController();
    // Set once the user's message is saved; the events of the model calls come after that.
    let turn: Turn | null = null;
    const assistantId = newId();
    let text = "";
    let reasoning = "";
    const records: ToolCallRecord[] = [];
    // Copied only when a tool call changes, so text deltas leave the tool cards alone.
    let toolCalls: ToolCallRecord[] = [];
    let refreshQueued = false;
    // Set once a model call asked for tools: the next text comes from the following call.
    let newCall = false;

    // The reply's row is inserted marked as interrupted when the turn begins. While the reply grows it
    // is saved at most every REPLY_SAVE_MS, one write at a time: a save adds the text that came since
    // the one before as a piece of its own (and the tool calls, when they changed), so it costs what
    // came, not the whole reply. The turn's end writes the reply whole, which replaces the pieces, and
    // takes the mark off.
    // A save that fails (a full disk) is tried again at the next save and, after the turn, until
    // one succeeds: the mark comes off only once the whole reply is saved.
    let replyRow = false;
    let replyDone = false;
    let saveTimer: ReturnType<typeof setTimeout> | null = null;
    let saveRunning = false;
    let saveAgain = false;
    let saveUrgent = false;
    let lastSave = 0;
    // How much of the text the saved pieces hold, how many they are, and the tool calls last saved
    // (with the cards they were taken from).
    let savedLength = 0;
    let savedPieces = 0;
    let savedCalls: string | null = null;
    let savedCards: ToolCallRecord[] = [];
    let saving: Promise<void> = Promise.resolve();
    // The calls whose input is known: one still streaming its input is not saved, so a reply cut
    // off then does not come back with a call that lost what it was to do.
    const inputKnown = new Set<string>();
    const savedToolCalls = () =>
      encodeToolCalls(
        records.filter((r) => inputKnown.has(r.id)).map((r) => ({ ...r, input: redactToolInput(r.input) })),
      );
    // The banner telling that the reply is not wholly saved, while it shows.
    let notSaved: string | null = null;
    const noteUnsaved = (error: unknown) => {
      notSaved = unsavedWords(error, "Part of this reply is not saved yet");
      set({ error: notSaved });
    };
    const noteSaved = () => {
      if (notSaved !== null && get().error === notSaved) set({ error: null });
      notSaved = null;
    };
    // Runs after the saves before it, whether they succeeded or not.
    const afterSaves = (save: () => Promise<void>): Promise<void> => {
      const next = saving.catch(() => undefined).then(save);
      saving = next;
      return next;
    };
    const savePartial = async () => {
      if (replyDone) return;
      // Blanks at the end wait for what follows them: the text of the turn's next model call trims
      // them to start its paragraph, and a saved piece is never taken back.
      const end = trimmedLength(text);
      if (end > savedLength) {
        await appendMessagePart(assistantId, savedPieces + 1, text.slice(savedLength, end));
        savedLength = end;
        savedPieces += 1;
      }
      // The cards are copied whenever a call changes: the same copy was seen by the save before.
      const cards = toolCalls;
      if (cards === savedCards) return;
      const calls = savedToolCalls();
      if (calls !== savedCalls) await updateToolCalls(assistantId, calls);
      savedCalls = calls;
      savedCards = cards;
    };
    const runSave = () => {
      saveTimer = null;
      saveRunning = true;
      saveAgain = false;
      saveUrgent = false;
      lastSave = Date.now();
      afterSaves(savePartial)
        .then(noteSaved, (error: unknown) => {
          saveAgain = true;
          noteUnsaved(error);
        })
        .finally(() => {
          saveRunning = false;
          if (saveAgain) saveSoon(saveUrgent);
        });
    };
    // `now`: the reply is saved at once (a call waits for permission), not at the next save.
    const saveSoon = (now = false) => {
      if (!replyRow || replyDone) return;
      if (saveRunning) {
        saveAgain = true;
        saveUrgent ||= now;
        return;
      }
      if (saveTimer && !now) return;
      if (saveTimer) clearTimeout(saveTimer);
      saveTimer = setTimeout(runSave, now ? 0 : Math.max(0, lastSave + REPLY_SAVE_MS - Date.now()));
    };
    // Saves the whole reply and takes the mark off; true once saved. A failed save is tried again
    // after the turn until it succeeds.
    const finishReply = async (): Promise<boolean> => {
      replyDone = true;
      if (saveTimer) clearTimeout(saveTimer);
      const fields = { content: text, tool_calls: savedToolCalls(), metadata: null };
      const save = () => afterSaves(() => updateMessage(assistantId, fields));
      try {
        await save();
        noteSaved();
        return true;
      } catch (error) {
        noteUnsaved(error);
        const retry = () =>
          setTimeout(() => {
            save().then(noteSaved, retry);
          }, REPLY_RETRY_MS);
        retry();
        return false;
      }
    };

    const shown = () => get().currentConversationId === conversationId;
    // The turn's state reaches the sidebar, and the view while its conversation is open.
    const publish = (t: Turn) => {
      if (!running(t)) return;
      set((state) => ({
        turnStates: { ...state.turnStates, [conversationId]: t.assistantState },
        ...(state.currentConversationId === conversationId ? turnView(t) : {}),
      }));
    };
    const editMessages = (t: Turn, edit: (messages: ViewMessage[]) => ViewMessage[]) => {
      t.messages = edit(t.messages);
      if (shown()) set((state) => ({ messages: edit(state.messages) }));
    };
    const refresh = () => {
      refreshQueued = false;
      if (!turn) return;
      saveSoon();
      editMessages(turn, (messages) =>
        messages.map((m) =>
          m.id === assistantId ? { ...m, content: text, reasoning: reasoning || undefined, toolCalls } : m,
        ),
      );
    };
    // Text arrives in many small deltas; the view takes them in batches.
    const queueRefresh = () => {
      if (refreshQueued) return;
      refreshQueued = true;
      afterPause(
        () => {
          if (refreshQueued) refresh();
        },
        refreshPause(text.length + reasoning.length),
      );
    };
    const setAssistantState = (assistantState: AssistantState) => {
      if (!turn || !running(turn)) return;
      turn.assistantState = assistantState;
      publish(turn);
    };
    const record = (id: string) => records.find((r) => r.id === id);

    const onEvent = (event: AgentEvent): void => {
      switch (event.type) {
        case "reasoning_delta":
          reasoning += event.delta;
          queueRefresh();
          return;
        case "text_delta":
          // The text of a later model call of the turn starts a paragraph of its own.
          if (newCall && text !== "" && event.delta.trim() !== "") {
            text = `${text.trimEnd()}\n\n`;
            text += event.delta.trimStart();
            newCall = false;
          } else {
            // The first text of the turn, after calls that gave none, starts no paragraph.
            if (text === "" && event.delta.trim() !== "") newCall = false;
            text += newCall && text !== "" ? "" : event.delta;
          }
          queueRefresh();
          return;
        case "tool_call_start":
          newCall = true;
          records.push({ id: event.toolCall.id, name: event.toolCall.name, input: {}, status: "pending" });
          break;
        case "permission_request": {
          const r = record(event.toolCall.id);
          if (!r) return;
          r.input = event.toolCall.input;
          inputKnown.add(r.id);
          setAssistantState("awaiting_permission");
          toolCalls = records.map((c) => ({ ...c }));
          refresh();
          // The call is saved with its input before the user is asked, so an app that dies while
          // it waits keeps what it was to do.
          saveSoon(true);
          return;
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
          // A call that was running when the turn was stopped, and failed, was stopped by it. One
          // that never started (refused, or the turn stopped while it waited) did not run.
          const stopped = r.status === "executing" && controller.signal.aborted;
          if (r.status === "pending") r.status = "not_run";
          else r.status = event.isError ? (stopped ? "stopped" : "failed") : "completed";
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

    // The request waits with its turn: while another conversation is open it is not shown, and the
    // sidebar marks its conversation.
    const ask = (toolCall: ToolCall) =>
      new Promise<PermissionDecision>((resolve) => {
        if (!turn || !running(turn)) return resolve("deny");
        turn.pendingPermission = { toolCall, resolve };
        turn.assistantState = "awaiting_permission";
        publish(turn);
      });

    try {
      // The model must see the whole conversation, not the first page of a load still under way.
      if (loading) await loading.catch(() => undefined);
      const setup = await turnSetup(workspacePath, skills ?? []);
      const client = createProviderClient(provider, getProviderFetch());
      // What the conversation held before this turn: as shown when it is open, else as saved.
      const earlier = shown() ? get().messages : toViewMessages(await listMessages(conversationId));
      const userId = newId();
      await insertMessage({
        id: userId,
        conversation_id: conversationId,
        role: "user",
        content,
        sequence: await nextMessageSequence(conversationId),
      });
      try {
        await insertMessage({
          id: assistantId,
          conversation_id: conversationId,
          role: "assistant",
          content: "",
          metadata: INTERRUPTED_METADATA,
          sequence: await nextMessageSequence(conversationId),
        });
      } catch (error) {
        // The message is sent again from the box: it is not left saved without its reply.
        await deleteMessage(userId).catch(() => undefined);
        throw error;
      }
      replyRow = true;
      // Until the reply gives it a title, a new conversation is named by its first message, so it
      // can be told from the others in the sidebar while the turn runs (or after it failed).
      if (!earlier.some((m) => m.role === "user")) await nameByFirstMessage(conversationId, content);

      const current: Turn = {
        conversationId,
        controller,
        messages: [
          ...earlier,
          { id: userId, role: "user", content },
          { id: assistantId, role: "assistant", content: "" },
        ],
        assistantState: "streaming",
        pendingPermission: null,
      };
      turn = current;
      // A stopped turn of the same conversation that is still winding down gives way to this one.
      turns.set(conversationId, current);
      const open = shown() || useConversationStore.getState().activeConversationId === conversationId;
      set((state) => ({
        turnStates: { ...state.turnStates, [conversationId]: "streaming" },
        ...(open ? { currentConversationId: conversationId, messages: current.messages, ...turnView(current) } : {}),
      }));
      const history: ChatMessage[] = current.messages
        .filter((m) => m.id !== assistantId)
        .map((m) => ({ role: m.role === "assistant" ? "assistant" : "user", content: m.content }));

      let failed = false;
      try {
        await runAgentLoop({
          messages: history,
          provider: client,
          model,
          workspacePath: workspacePath ?? undefined,
          allowWebAccess: true,
          allowWebSearch: setup.webSearch,
          skills: setup.skills,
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
        failed = true;
      } finally {
        if (refreshQueued) refresh();
      }

      // The reply is kept as the view shows it, also after a failure or a stop.
      const saved = await finishReply();
      if (failed) return true;
      // The banner tells of the last turn: one that went through clears an older failure.
      if (saved && running(current) && shown()) set({ error: null });
      if (current.messages.filter((m) => m.role === "user").length === 1) {
        void generateTitle({ provider: client, model, userMessage: content, assistantMessage: text })
          .then((title) => useConversationStore.getState().renameConversation(conversationId, title))
          .catch(() => undefined);
      }
    } catch (error) {
      // Nothing was sent unless the reply's row was saved: the caller keeps the text to send again.
      set({ error: plainFailure(error, replyRow ? "The change was not saved" : "The message was not sent") });
    } finally {
      if (turn && turns.get(conversationId) === turn) {
        turns.delete(conversationId);
        set((state) => ({
          turnStates: without(state.turnStates, conversationId),
          ...(state.currentConversationId === conversationId ? IDLE_VIEW : {}),
        }));
      }
    }
    return replyRow;
  },

  resolvePermission: (decision) => {
    const { currentConversationId } = get();
    const turn = currentConversationId ? turns.get(currentConversationId) : undefined;
    const pending = turn && running(turn) ? turn.pendingPermission : null;
    if (!turn || !pending) return;
    if (decision === "always_allow") {
      void rememberPermission(
        turn.conversationId,
        pending.toolCall.name,
        "always_allow",
        permissionHost(pending.toolCall),
      ).catch(() => undefined);
    }
    pending.resolve(decision);
    turn.pendingPermission = null;
    turn.assistantState = "streaming";
    set((state) => ({
      turnStates: { ...state.turnStates, [turn.conversationId]: "streaming" },
      pendingPermission: null,
      assistantState: "streaming",
    }));
  },

  // Stops the open conversation's turn; turns of other conversations go on.
  cancelStream: () => {
    const { currentConversationId } = get();
    const turn = currentConversationId ? turns.get(currentConversationId) : undefined;
    if (turn && running(turn)) stopTurn(turn, set);
    set(IDLE_VIEW);
  },

  stopAllTurns: () => {
    for (const turn of [...turns.values()]) if (running(turn)) stopTurn(turn, set);
    set(IDLE_VIEW);
  },

  clearMessages: () => set({ messages: [], currentConversationId: null, ...IDLE_VIEW }),
  setError: (error) => set({ error }),
  clearError: () => set({ error: null }),
}));

// Names a conversation that still has the name every new one gets.
const nameByFirstMessage = async (conversationId: string, content: string): Promise<void> => {
  const store = useConversationStore.getState();
  const conversation = findConversation(store, conversationId) ?? (await readConversation(conversationId));
  if (conversation && conversation.title !== DEFAULT_CONVERSATION_TITLE) return;
  await store.renameConversation(conversationId, fallbackTitle(content)).catch(() => undefined);
};
