import { create } from "zustand";
import { getDatabase, newId, type Database, type SqlValue } from "../db";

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

const LIST_COLUMNS = "id, title, workspace_path, provider_id, model, created_at, updated_at, bot_id";
type ListedRow = Omit<ConversationRow, "system_prompt">;

// The newest `limit` conversations, with the columns the list shows and opens a conversation with
// (the system prompt is read by no view). The index on updated_at makes this cost the page, not the list.
export const listConversations = async (limit: number): Promise<ListedRow[]> => {
  const db = await getDatabase();
  return db.select<ListedRow>(`SELECT ${LIST_COLUMNS} FROM conversations ORDER BY updated_at DESC, id DESC LIMIT $1`, [
    limit,
  ]);
};

export const countConversations = async (): Promise<number> => {
  const db = await getDatabase();
  const rows = await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM conversations");
  return Number(rows[0]?.n ?? 0);
};

export const readConversation = async (id: string): Promise<ListedRow | null> => {
  const db = await getDatabase();
  const rows = await db.select<ListedRow>(`SELECT ${LIST_COLUMNS} FROM conversations WHERE id = $1`, [id]);
  return rows[0] ?? null;
};

// A GLOB pattern that holds `search` anywhere, each letter in every case that lower-cases as it
// does, so that the database matches as `title.toLowerCase().includes(search.toLowerCase())`.
export const titleGlob = (search: string): string => {
  let pattern = "*";
  for (const char of search) {
    const lower = char.toLowerCase();
    const forms = [...new Set([char, lower, char.toUpperCase(), lower.toUpperCase()])].filter(
      (form) => [...form].length === 1 && form.toLowerCase() === lower,
    );
    // "]" and "^" are plain inside a class only where they cannot open or close it.
    if (forms.length > 1) pattern += `[${forms.join("")}]`;
    else if (char === "*" || char === "?" || char === "[") pattern += `[${char}]`;
    else pattern += char;
  }
  return `${pattern}*`;
};

// A LIKE pattern that holds `search` anywhere, for a text of ASCII characters only (LIKE folds
// their case, as toLowerCase does): "%", "_" and the backslash are taken literally.
export const titleLike = (search: string): string => `%${search.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;

// How the database matches a title that holds `search` in any case: LIKE (the cheaper of the two)
// where the text is ASCII, else the GLOB pattern that lists each letter's cases.
const titleMatch = (search: string): { condition: string; pattern: string } =>
  [...search].every((char) => char.charCodeAt(0) < 0x80)
    ? { condition: "title LIKE $1 ESCAPE '\\'", pattern: titleLike(search) }
    : { condition: "title GLOB $1", pattern: titleGlob(search) };

// The newest `limit` conversations whose title holds `search` (in any case), and how many hold it.
export const searchConversations = async (
  search: string,
  limit: number,
): Promise<{ rows: ListedRow[]; total: number }> => {
  const db = await getDatabase();
  const { condition, pattern } = titleMatch(search);
  // One statement: the count is worked out once, and carried by each row (no row: no match).
  const rows = await db.select<ListedRow & { matches: number }>(
    `SELECT ${LIST_COLUMNS}, (SELECT COUNT(*) FROM conversations WHERE ${condition}) AS matches
     FROM conversations WHERE ${condition} ORDER BY updated_at DESC, id DESC LIMIT $2`,
    [pattern, limit],
  );
  return { rows: rows.map(({ matches: _, ...row }) => row), total: Number(rows[0]?.matches ?? 0) };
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

// A message's whole text: its content and then the pieces a reply saved while it streamed, which only
// a reply whose turn did not end still holds (the aggregate takes them in the order it is fed).
const WHOLE_TEXT = `content || COALESCE((SELECT group_concat(text, '') FROM
  (SELECT text FROM message_parts WHERE message_id = messages.id ORDER BY seq)), '')`;

// A message's columns as read, its text whole.
const MESSAGE_COLUMNS = `id, conversation_id, role, ${WHOLE_TEXT} AS content, tool_calls, metadata, sequence, created_at,
  EXISTS (SELECT 1 FROM message_parts WHERE message_id = messages.id) AS has_parts`;

// Folds the pieces of a conversation's unfinished replies into their content, so later loads read
// plain rows. One statement: the trigger on the content drops the pieces it took in with it.
const FOLD_PARTS = `UPDATE messages SET content = ${WHOLE_TEXT}
  WHERE conversation_id = $1 AND id IN (SELECT message_id FROM message_parts)`;

// The rows read whole; when some still had pieces they are folded. A fold that fails (a database
// opened to read only, a full disk) changes nothing and is tried by the next load.
const wholeMessages = async (
  db: Database,
  conversationId: string,
  rows: (MessageRow & { has_parts: number })[],
): Promise<MessageRow[]> => {
  if (rows.some((row) => row.has_parts)) await db.execute(FOLD_PARTS, [conversationId]).catch(() => undefined);
  return rows.map(({ has_parts: _, ...row }) => row);
};

export const listMessages = async (conversationId: string): Promise<MessageRow[]> => {
  const db = await getDatabase();
  const rows = await db.select<MessageRow & { has_parts: number }>(
    `SELECT ${MESSAGE_COLUMNS} FROM messages WHERE conversation_id = $1 ORDER BY sequence ASC`,
    [conversationId],
  );
  return wholeMessages(db, conversationId, rows);
};

// The last `limit` messages of a conversation, in sequence order.
export const listRecentMessages = async (conversationId: string, limit: number): Promise<MessageRow[]> => {
  const db = await getDatabase();
  const rows = await db.select<MessageRow & { has_parts: number }>(
    `SELECT * FROM (SELECT ${MESSAGE_COLUMNS} FROM messages WHERE conversation_id = $1 ORDER BY sequence DESC LIMIT $2) ORDER BY sequence ASC`,
    [conversationId, limit],
  );
  return wholeMessages(db, conversationId, rows);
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

// Writes a reply whole: the row is the one its turn inserted when it began. The pieces saved while it
// streamed go with the content they are part of.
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

// Saves the text a streaming reply gained since its last save as its piece `seq` (1, 2, ...), after
// the pieces before it: a save costs what came, however long the reply has grown.
export const appendMessagePart = async (messageId: string, seq: number, text: string): Promise<void> => {
  const db = await getDatabase();
  await db.execute("INSERT INTO message_parts (message_id, seq, text) VALUES ($1, $2, $3)", [messageId, seq, text]);
};

// Saves the tool calls of a reply that is still streaming, its text left as it is.
export const updateToolCalls = async (id: string, toolCalls: string | null): Promise<void> => {
  const db = await getDatabase();
  await db.execute("UPDATE messages SET tool_calls = $1 WHERE id = $2", [toolCalls, id]);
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

// The conversations the list reads at first, and how many more each step further down reads.
export const CONVERSATION_PAGE = 100;

interface ConversationState {
  // The newest conversations, as far down as the list has been scrolled.
  conversations: Conversation[];
  // How many there are in all.
  total: number;
  // The open conversation, also when it is further down than the rows read.
  active: Conversation | null;
  activeConversationId: string | null;
  isLoaded: boolean;
  loadConversations(): Promise<void>;
  // Reads the next page of older conversations, when there are more.
  loadMore(): Promise<void>;
  createConversation(options?: CreateConversationOptions): Promise<string>;
  selectConversation(id: string | null): void;
  renameConversation(id: string, title: string): Promise<void>;
  deleteConversation(id: string): Promise<void>;
}

// A conversation by its id: among those read, or the open one.
export const findConversation = (
  state: Pick<ConversationState, "conversations" | "active">,
  id: string | null,
): Conversation | undefined => {
  if (id === null) return undefined;
  if (state.active?.id === id) return state.active;
  return state.conversations.find((c) => c.id === id);
};

export const useConversationStore = create<ConversationState>()((set, get) => {
  // How many rows the list holds now; a reload reads as many again, so the list keeps its length.
  let limit = CONVERSATION_PAGE;
  let reading: Promise<void> | null = null;
  // The open conversation when it is not among the rows read (null: it is gone).
  const readActive = async (rows: Conversation[]): Promise<Conversation | null> => {
    const id = get().activeConversationId;
    if (id === null) return null;
    const listed = rows.find((c) => c.id === id);
    if (listed) return listed;
    const row = await readConversation(id);
    return row ? toConversation(row) : null;
  };
  const load = async () => {
    const [rows, total] = await Promise.all([listConversations(limit), countConversations()]);
    const conversations = rows.map(toConversation);
    const active = await readActive(conversations);
    set({ conversations, total, active, isLoaded: true });
  };
  return {
    conversations: [],
    total: 0,
    active: null,
    activeConversationId: null,
    isLoaded: false,

    loadConversations: () => {
      const next = (reading ?? Promise.resolve()).catch(() => undefined).then(load);
      reading = next;
      return next;
    },

    loadMore: async () => {
      const { conversations, total, isLoaded } = get();
      if (!isLoaded || conversations.length >= total || conversations.length < limit) return;
      limit += CONVERSATION_PAGE;
      await get().loadConversations();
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
      get().selectConversation(id);
      return id;
    },

    selectConversation: (id) => {
      const active = findConversation(get(), id) ?? null;
      set({ activeConversationId: id, active });
      // One found by a search, further down than the rows read, is read by itself.
      if (id !== null && active === null)
        void readActive(get().conversations)
          .then((found) => {
            if (get().activeConversationId === id) set({ active: found });
          })
          .catch(() => undefined);
    },

    renameConversation: async (id, title) => {
      await updateConversation(id, { title });
      await get().loadConversations();
    },

    deleteConversation: async (id) => {
      await deleteConversationRow(id);
      if (get().activeConversationId === id) set({ activeConversationId: null, active: null });
      await get().loadConversations();
    },
  };
});
