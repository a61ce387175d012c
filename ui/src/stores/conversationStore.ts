import { create } from "zustand";
import { getDatabase, newId, type SqlValue } from "../db";

export const DEFAULT_CONVERSATION_TITLE = "New Conversation";

export interface Conversation {
  id: string;
  title: string;
  workspacePath: string | null;
  providerId: string | null;
  model: string | null;
  botId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ConversationRow {
  id: string;
  title: string;
  workspace_path: string | null;
  provider_id: string | null;
  model: string | null;
  system_prompt: string | null;
  created_at: string;
  updated_at: string;
  bot_id: string | null;
}

// "stopped": the user stopped the turn while the call ran. "not_run": the call never started (the
// user refused it, or the turn ended while it waited for permission).
export type ToolCallStatus = "pending" | "executing" | "completed" | "failed" | "stopped" | "not_run";

// One tool call as stored in an assistant message, keys in this order.
export interface ToolCallRecord {
  id: string;
  name: string;
  input: Record<string, unknown>;
  status: ToolCallStatus;
  result?: string;
  isError?: boolean;
}

export interface MessageRow {
  id: string;
  conversation_id: string;
  role: "user" | "assistant" | "tool";
  content: string;
  tool_calls: string | null;
  metadata: string | null;
  sequence: number;
  created_at: string;
}

export interface NewMessage {
  id: string;
  conversation_id: string;
  role: "user" | "assistant";
  content: string;
  tool_calls?: string | null;
  metadata?: string | null;
  sequence: number;
}

export interface NewConversation {
  id: string;
  title?: string;
  workspace_path?: string | null;
  provider_id?: string | null;
  model?: string | null;
  bot_id?: string | null;
}

// Only these columns may be changed; their names are the only text that reaches the statement.
const UPDATABLE_COLUMNS = ["title", "workspace_path", "provider_id", "model", "system_prompt"] as const;
export type ConversationUpdate = Partial<Record<(typeof UPDATABLE_COLUMNS)[number], string | null>>;

export const toConversation = (row: Omit<ConversationRow, "system_prompt">): Conversation => ({
  id: row.id,
  title: row.title,
  workspacePath: row.workspace_path ?? null,
  providerId: row.provider_id ?? null,
  model: row.model ?? null,
  botId: row.bot_id ?? null,
  createdAt: row.created_at,
  updatedAt: row.updated_at,
});

// The stored form of a turn's tool calls: null when there were none.
export const encodeToolCalls = (calls: ToolCallRecord[] | null | undefined): string | null => {
  if (!calls || calls.length === 0) return null;
  return JSON.stringify(
    calls.map(({ id, name, input, status, result, isError }) => ({ id, name, input, status, result, isError })),
  );
};

export const decodeToolCalls = (text: string | null): ToolCallRecord[] => {
  if (!text) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as ToolCallRecord[]) : [];
  } catch {
    return [];
  }
};

// The columns the list shows and opens a conversation with (the system prompt is read by no view).
export const listConversations = async (): Promise<Omit<ConversationRow, "system_prompt">[]> => {
  const db = await getDatabase();
  return db.select<Omit<ConversationRow, "system_prompt">>(
    "SELECT id, title, workspace_path, provider_id, model, created_at, updated_at, bot_id FROM conversations ORDER BY updated_at DESC",
  );
};

export const insertConversation = async (row: NewConversation): Promise<void> => {
  const db = await getDatabase();
  await db.execute(
    "INSERT INTO conversations (id, title, workspace_path, provider_id, model, bot_id) VALUES ($1, $2, $3, $4, $5, $6)",
    [
      row.id,
      row.title ?? DEFAULT_CONVERSATION_TITLE,
      row.workspace_path ?? null,
      row.provider_id ?? null,
      row.model ?? null,
      row.bot_id ?? null,
    ],
  );
};

export const updateConversation = async (id: string, fields: ConversationUpdate): Promise<void> => {
  const assignments: string[] = [];
  const values: SqlValue[] = [];
  for (const column of UPDATABLE_COLUMNS) {
    if (!Object.prototype.hasOwnProperty.call(fields, column) || fields[column] === undefined) continue;
    values.push(fields[column] ?? null);
    assignments.push(`${column} = $${values.length}`);
  }
  if (assignments.length === 0) return;
  assignments.push("updated_at = datetime('now')");
  values.push(id);
  const db = await getDatabase();
  await db.execute(`UPDATE conversations SET ${assignments.join(", ")} WHERE id = $${values.length}`, values);
};

export const deleteConversationRow = async (id: string): Promise<void> => {
  const db = await getDatabase();
  await db.execute("DELETE FROM conversations WHERE id = $1", [id]);
};

export const pruneEmptyConversations = async (keepId?: string | null): Promise<void> => {
  const db = await getDatabase();
  if (keepId) {
    await db.execute(
      "DELETE FROM conversations WHERE title = 'New Conversation' AND id != $1 AND id NOT IN (SELECT DISTINCT conversation_id FROM messages)",
      [keepId],
    );
  } else {
    await db.execute(
      "DELETE FROM conversations WHERE title = 'New Conversation' AND id NOT IN (SELECT DISTINCT conversation_id FROM messages)",
    );
  }
};

export const listMessages = async (conversationId: string): Promise<MessageRow[]> => {
  const db = await getDatabase();
  return db.select<MessageRow>("SELECT * FROM messages WHERE conversation_id = $1 ORDER BY sequence ASC", [
    conversationId,
  ]);
};

// The last `limit` messages of a conversation, in sequence order.
export const listRecentMessages = async (conversationId: string, limit: number): Promise<MessageRow[]> => {
  const db = await getDatabase();
  return db.select<MessageRow>(
    "SELECT * FROM (SELECT * FROM messages WHERE conversation_id = $1 ORDER BY sequence DESC LIMIT $2) ORDER BY sequence ASC",
    [conversationId, limit],
  );
};

export const insertMessage = async (message: NewMessage): Promise<void> => {
  const db = await getDatabase();
  await db.execute(
    "INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence) VALUES ($1, $2, $3, $4, $5, $6, $7)",
    [
      message.id,
      message.conversation_id,
      message.role,
      message.content,
      message.tool_calls ?? null,
      message.metadata ?? null,
      message.sequence,
    ],
  );
};

// The metadata of a reply still being written: it stays on the row when the app ends before the turn does.
export const INTERRUPTED_METADATA = JSON.stringify({ interrupted: true });

// What an interrupted reply says of itself, on screen and in an export.
export const INTERRUPTED_REPLY = "Interrupted: the app or its page closed before this reply was finished.";

export const isInterrupted = (metadata: string | null | undefined): boolean => {
  if (!metadata) return false;
  try {
    const value: unknown = JSON.parse(metadata);
    return typeof value === "object" && value !== null && (value as { interrupted?: unknown }).interrupted === true;
  } catch {
    return false;
  }
};

// Saves a reply again as it grows; the row is the one its turn inserted when it began.
export const updateMessage = async (
  id: string,
  fields: { content: string; tool_calls: string | null; metadata: string | null },
): Promise<void> => {
  const db = await getDatabase();
  await db.execute("UPDATE messages SET content = $1, tool_calls = $2, metadata = $3 WHERE id = $4", [
    fields.content,
    fields.tool_calls,
    fields.metadata,
    id,
  ]);
};

// Takes back a message whose turn could not begin.
export const deleteMessage = async (id: string): Promise<void> => {
  const db = await getDatabase();
  await db.execute("DELETE FROM messages WHERE id = $1", [id]);
};

export const nextMessageSequence = async (conversationId: string): Promise<number> => {
  const db = await getDatabase();
  const rows = await db.select<{ max_seq: number | null }>(
    "SELECT MAX(sequence) as max_seq FROM messages WHERE conversation_id = $1",
    [conversationId],
  );
  const max = rows[0]?.max_seq;
  return max === null || max === undefined ? 1 : Number(max) + 1;
};

export interface CreateConversationOptions {
  workspacePath?: string | null;
  providerId?: string | null;
  model?: string | null;
  botId?: string | null;
}

interface ConversationState {
  conversations: Conversation[];
  activeConversationId: string | null;
  isLoaded: boolean;
  loadConversations(): Promise<void>;
  createConversation(options?: CreateConversationOptions): Promise<string>;
  selectConversation(id: string | null): void;
  renameConversation(id: string, title: string): Promise<void>;
  deleteConversation(id: string): Promise<void>;
}

export const useConversationStore = create<ConversationState>()((set, get) => ({
  conversations: [],
  activeConversationId: null,
  isLoaded: false,

  loadConversations: async () => {
    const rows = await listConversations();
    set({ conversations: rows.map(toConversation), isLoaded: true });
  },

  createConversation: async (options = {}) => {
    await pruneEmptyConversations(get().activeConversationId);
    const id = newId();
    await insertConversation({
      id,
      workspace_path: options.workspacePath ?? null,
      provider_id: options.providerId ?? null,
      model: options.model ?? null,
      bot_id: options.botId ?? null,
    });
    await get().loadConversations();
    set({ activeConversationId: id });
    return id;
  },

  selectConversation: (id) => set({ activeConversationId: id }),

  renameConversation: async (id, title) => {
    await updateConversation(id, { title });
    await get().loadConversations();
  },

  deleteConversation: async (id) => {
    await deleteConversationRow(id);
    if (get().activeConversationId === id) set({ activeConversationId: null });
    await get().loadConversations();
  },
}));
