import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { waitFor } from "../test/waitFor";
import type { ToolCallRecord } from "./conversationStore";

let backend: FakeBackend;
let conv: typeof import("./conversationStore");
const state = () => conv.useConversationStore.getState();

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  conv = await import("./conversationStore");
});

afterEach(() => backend.close());

const addMessage = async (
  conversationId: string,
  role: "user" | "assistant",
  content: string,
  calls?: ToolCallRecord[],
) =>
  conv.insertMessage({
    id: `${conversationId}-${content}`,
    conversation_id: conversationId,
    role,
    content,
    tool_calls: conv.encodeToolCalls(calls),
    sequence: await conv.nextMessageSequence(conversationId),
  });

const titles = () => state().conversations.map((c) => c.title);

describe("conversation rows and messages", () => {
  it("round-trips a conversation with messages and tool calls", async () => {
    expect(await conv.listConversations(10)).toEqual([]);
    expect(await conv.nextMessageSequence("none")).toBe(1);
    const id = await state().createConversation({ workspacePath: "/w", providerId: "p1", model: "m" });
    const calls: ToolCallRecord[] = [
      { id: "t1", name: "bash", input: { command: "ls" }, status: "completed", result: "a\nb", isError: false },
      { id: "t2", name: "mcp__fs__read", input: {}, status: "failed" },
    ];
    await addMessage(id, "user", "hello");
    await addMessage(id, "assistant", "done", calls);
    await addMessage(id, "assistant", "plain");
    const rows = await conv.listMessages(id);
    expect(rows.map((r) => [r.role, r.content, r.sequence, r.metadata])).toEqual([
      ["user", "hello", 1, null],
      ["assistant", "done", 2, null],
      ["assistant", "plain", 3, null],
    ]);
    expect(rows[1].tool_calls).toBe(
      '[{"id":"t1","name":"bash","input":{"command":"ls"},"status":"completed","result":"a\\nb","isError":false},{"id":"t2","name":"mcp__fs__read","input":{},"status":"failed"}]',
    );
    expect(conv.decodeToolCalls(rows[1].tool_calls)).toEqual(calls);
    expect(rows[2].tool_calls).toBeNull();
    expect(state().conversations[0]).toMatchObject({
      id,
      title: "New Conversation",
      workspacePath: "/w",
      providerId: "p1",
      model: "m",
      botId: null,
    });
  });

  it("changes updated_at only through updateConversation, with only the fields given", async () => {
    const id = await state().createConversation();
    const raw = backend.raw();
    raw.prepare("UPDATE conversations SET updated_at = '2000-01-01 00:00:00', workspace_path = '/w'").run();
    await addMessage(id, "user", "hi");
    await conv.updateConversation(id, {});
    expect(raw.prepare("SELECT updated_at FROM conversations").get()).toEqual({ updated_at: "2000-01-01 00:00:00" });
    const before = backend.calls.length;
    await conv.updateConversation(id, { title: "T" });
    expect(backend.calls.slice(before).map((c) => [c.args.query, c.args.values])).toEqual([
      ["UPDATE conversations SET title = $1, updated_at = datetime('now') WHERE id = $2", ["T", id]],
    ]);
    await conv.updateConversation(id, { workspace_path: null, model: "m2" });
    expect(
      raw
        .prepare(
          "SELECT title, workspace_path, model, updated_at != '2000-01-01 00:00:00' AS touched FROM conversations",
        )
        .get(),
    ).toEqual({
      title: "T",
      workspace_path: null,
      model: "m2",
      touched: 1,
    });
  });

  it("puts only known column names into the statement", async () => {
    const id = await state().createConversation();
    const before = backend.calls.length;
    await conv.updateConversation(id, { "title = 'x', bot_id": "evil" } as never);
    expect(backend.calls.length).toBe(before);
  });
});

describe("conversationStore", () => {
  it("prunes untitled empty conversations when creating one, keeping the active one", async () => {
    const raw = backend.raw();
    const a = await state().createConversation();
    state().selectConversation(null);
    const b = await state().createConversation();
    expect(state().conversations.map((c) => c.id)).toEqual([b]);
    // b stays active and empty: it survives the next creation, another empty one does not.
    raw.prepare("INSERT INTO conversations (id) VALUES ('stray')").run();
    const c = await state().createConversation();
    expect(new Set(state().conversations.map((x) => x.id))).toEqual(new Set([b, c]));
    expect(a).not.toBe(b);
    // A conversation renamed back to the default title and left empty is pruned as well; one with messages stays.
    await state().renameConversation(b, "New Conversation");
    await addMessage(c, "user", "hi");
    state().selectConversation(c);
    await state().createConversation();
    expect(state().conversations.map((x) => x.id)).not.toContain(b);
    expect(state().conversations.map((x) => x.id)).toContain(c);
  });

  it("renames and deletes, clearing the active id only when the active one goes", async () => {
    const first = await state().createConversation();
    await state().renameConversation(first, "First");
    const second = await state().createConversation();
    await state().renameConversation(second, "Second");
    await addMessage(second, "user", "x");
    expect(state().activeConversationId).toBe(second);
    await state().deleteConversation(first);
    expect(state().activeConversationId).toBe(second);
    expect(titles()).toEqual(["Second"]);
    await state().deleteConversation(second);
    expect(state().activeConversationId).toBeNull();
    expect(titles()).toEqual([]);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM messages").get()).toEqual({ n: 0 });
  });

  it("leaves the state as it was when a statement fails", async () => {
    const id = await state().createConversation();
    backend.failNext("plugin:sql|execute", "error returned from database: database is locked", (a) =>
      String(a.query).startsWith("DELETE FROM conversations WHERE id"),
    );
    await expect(state().deleteConversation(id)).rejects.toBe("error returned from database: database is locked");
    expect(state().activeConversationId).toBe(id);
    expect(state().conversations.map((c) => c.id)).toEqual([id]);
  });
});

describe("a long conversation list", () => {
  // `count` conversations, one a minute back from the newest ("Conversation 1").
  const fill = async (count: number, title = (i: number) => `Conversation ${i}`) => {
    // The page opens the database (and makes its tables) first.
    await conv.countConversations();
    const insert = backend
      .raw()
      .prepare(
        "INSERT INTO conversations (id, title, updated_at) VALUES (?, ?, datetime('2026-06-01 12:00:00', '-' || ? || ' minutes'))",
      );
    for (let i = 1; i <= count; i++) insert.run(`c-${i}`, title(i), i);
  };
  // Counts the rows the page receives from its SELECTs from now on.
  const countRowsRead = () => {
    const select = backend.handlers.get("plugin:sql|select")!;
    const seen = { rows: 0 };
    backend.handlers.set("plugin:sql|select", async (args, stopped) => {
      const rows = await select(args, stopped);
      if (Array.isArray(rows)) seen.rows += rows.length;
      return rows;
    });
    return seen;
  };

  it.each([300, 3000])(
    "opening reads one page of the newest conversations and a count, whether there are 300 or 3,000 (%i)",
    async (count) => {
      await fill(count);
      const read = countRowsRead();
      await state().loadConversations();
      expect(titles().slice(0, 2)).toEqual(["Conversation 1", "Conversation 2"]);
      expect(state().conversations).toHaveLength(conv.CONVERSATION_PAGE);
      expect(state().total).toBe(count);
      // The page of rows and the one row of the count.
      expect(read.rows).toBe(conv.CONVERSATION_PAGE + 1);
      // The database walks its index instead of sorting every conversation.
      const plan = backend
        .raw()
        .prepare("EXPLAIN QUERY PLAN SELECT id FROM conversations ORDER BY updated_at DESC, id DESC LIMIT 100")
        .all() as { detail: string }[];
      expect(plan.map((step) => step.detail).join("; ")).not.toMatch(/TEMP B-TREE/);
      // Scrolled down, the list reads the next page; a reload keeps its length.
      await state().loadMore();
      expect(titles()).toHaveLength(2 * conv.CONVERSATION_PAGE);
      expect(titles()[2 * conv.CONVERSATION_PAGE - 1]).toBe(`Conversation ${2 * conv.CONVERSATION_PAGE}`);
      await state().renameConversation(`c-${count}`, "Renamed");
      expect(titles().slice(0, 2)).toEqual(["Renamed", "Conversation 1"]);
      expect(titles()).toHaveLength(2 * conv.CONVERSATION_PAGE);
    },
  );

  it("the search finds every match in the database, in any case, its characters taken literally", async () => {
    const special = ["Ärger mit 50% *Sternen*", "ärger [x] ?", "Unrelated", "ÄRGER_MIT"];
    await fill(3000, (i) => (i > 2990 ? special[(i - 2991) % special.length] : `Conversation ${i}`));
    await state().loadConversations();
    const search = async (text: string, limit = 10) => {
      const found = await conv.searchConversations(text, limit);
      return { titles: found.rows.map((row) => row.title), total: found.total };
    };
    expect(await search("conversation 2987")).toEqual({ titles: ["Conversation 2987"], total: 1 });
    expect(await search("ärger", 5)).toEqual({
      titles: ["Ärger mit 50% *Sternen*", "ärger [x] ?", "ÄRGER_MIT", "Ärger mit 50% *Sternen*", "ärger [x] ?"],
      total: 8,
    });
    expect((await search("conversation 1", 3)).total).toBe(1 + 10 + 100 + 1000);
    expect((await search("conversation 1", 3)).titles).toEqual([
      "Conversation 1",
      "Conversation 10",
      "Conversation 11",
    ]);
    expect((await search("50% *STERN")).total).toBe(3);
    expect((await search("[X] ?")).total).toBe(3);
    expect((await search("r_m")).total).toBe(2);
    expect((await search("*")).total).toBe(3);
    expect((await search("50%x")).total).toBe(0);
  });

  it("a conversation opened from a search further down than the rows read is known to the store", async () => {
    await fill(3000);
    await state().loadConversations();
    state().selectConversation("c-2987");
    await waitFor(() => expect(state().active?.title).toBe("Conversation 2987"));
    expect(conv.findConversation(state(), "c-2987")?.title).toBe("Conversation 2987");
    await state().renameConversation("c-2500", "Other");
    expect(state().active?.id).toBe("c-2987");
    await state().deleteConversation("c-2987");
    expect(state().active).toBeNull();
  });
});
