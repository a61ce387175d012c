import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProviderClient, StreamRequest } from "@/providers/types";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";

let backend: FakeBackend;
let permissions: typeof import("./permissions");

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  permissions = await import("./permissions");
  const { getDatabase } = await import("@/db");
  const db = await getDatabase();
  for (const id of ["A", "B"]) await db.execute("INSERT INTO conversations (id, title) VALUES ($1, 'x')", [id]);
});
afterEach(() => backend.close());

const rows = (values: [string | null, string, string][]) => {
  const insert = backend
    .raw()
    .prepare("INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES (?, ?, ?, ?)");
  values.forEach(([conversation, tool, action], i) => insert.run(`r${i}`, conversation, tool, action));
};

describe("tool permissions", () => {
  it.each([
    ["no row", [], "A", null],
    ["an always_allow row of the conversation", [["A", "bash", "always_allow"]], "A", "allow"],
    ["a row of another conversation", [["A", "bash", "always_allow"]], "B", null],
    ["a deny row", [["A", "bash", "deny"]], "A", "deny"],
    ["an allow row, which still asks", [["A", "bash", "allow"]], "A", null],
    ["a row for every conversation", [[null, "bash", "deny"]], "B", "deny"],
    [
      "the conversation's row over the general one",
      [
        [null, "bash", "deny"],
        ["A", "bash", "always_allow"],
      ],
      "A",
      "allow",
    ],
  ] as const)("%s gives %s", async (_n, given, conversation, expected) => {
    rows(given as unknown as [string | null, string, string][]);
    expect(await permissions.getRememberedPermission({ name: "bash" }, conversation)).toBe(expected);
  });

  it("never asks for auto-allowed tools and asks otherwise", async () => {
    rows([["A", "write_file", "deny"]]);
    const ask = vi.fn(async () => "always_allow" as const);
    const call = (name: string) => permissions.decidePermission({ id: "1", name, input: {} }, "A", ask);
    expect(await call("read_file")).toBe("allow");
    expect(await call("list_bots")).toBe("allow");
    expect(await call("write_file")).toBe("deny");
    expect(ask).not.toHaveBeenCalled();
    expect(await call("mcp__s__t")).toBe("always_allow");
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it("asks the question a reading call asks before a hidden place of the home, unless an always answers it", async () => {
    const ask = vi.fn(async () => "allow" as const);
    const hidden = (name: string, conversation: string) =>
      permissions.decidePermission({ id: "1", name, input: { path: "~/.config/x" }, mustAsk: true }, conversation, ask);
    for (const name of ["read_file", "glob", "grep"]) expect(await hidden(name, "A")).toBe("allow");
    expect(ask).toHaveBeenCalledTimes(3);
    rows([["A", "read_file", "always_allow"]]);
    expect(await hidden("read_file", "A")).toBe("allow");
    expect(ask).toHaveBeenCalledTimes(3);
  });

  it("asks once a host for the web tools, and remembers an always for that host alone", async () => {
    const ask = vi.fn(async () => "allow" as const);
    const fetch = (conversation: string, url: string) =>
      permissions.decidePermission({ id: "1", name: "web_fetch", input: { url } }, conversation, ask);
    const search = (conversation: string) =>
      permissions.decidePermission({ id: "1", name: "web_search", input: { query: "secret" } }, conversation, ask);
    // Nothing runs unasked, the search included.
    expect(await fetch("A", "https://Docs.Example.com/a?q=1")).toBe("allow");
    expect(await search("A")).toBe("allow");
    expect(ask).toHaveBeenCalledTimes(2);
    // "Allow once" is not remembered.
    await fetch("A", "https://docs.example.com/b");
    expect(ask).toHaveBeenCalledTimes(3);

    expect(permissions.permissionHost({ name: "web_fetch", input: { url: "https://Docs.Example.com:8443/x" } })).toBe(
      "docs.example.com",
    );
    expect(permissions.permissionHost({ name: "web_search", input: {} })).toBe("s.jina.ai");
    expect(permissions.permissionHost({ name: "bash", input: { command: "ls" } })).toBeNull();
    await permissions.rememberPermission("A", "web_fetch", "always_allow", "docs.example.com");
    ask.mockClear();
    expect(await fetch("A", "http://docs.example.com/other/page")).toBe("allow");
    expect(ask).not.toHaveBeenCalled();
    // Another host, another tool or another conversation still asks.
    await fetch("A", "https://evil.example.net/?data=x");
    await fetch("A", "https://docs.example.com.evil.example.net/");
    await search("A");
    await fetch("B", "https://docs.example.com/a");
    expect(ask).toHaveBeenCalledTimes(4);
    // A remembered denial of the host's own wins over a decision for the whole tool.
    rows([["A", "web_search", "always_allow"]]);
    await permissions.rememberPermission("A", "web_search", "deny", "s.jina.ai");
    expect(await search("A")).toBe("deny");
  });

  it("rejects when the lookup fails", async () => {
    backend.failNext("plugin:sql|select", "database is locked");
    await expect(
      permissions.decidePermission({ id: "1", name: "bash", input: {} }, "A", async () => "allow"),
    ).rejects.toBe("database is locked");
  });
});

describe("title generation", () => {
  const client = (reply: string | Error): ProviderClient & { requests: StreamRequest[] } => {
    const requests: StreamRequest[] = [];
    return {
      requests,
      listModels: async () => [],
      stream: async (req) => {
        requests.push(req);
        if (reply instanceof Error) throw reply;
        if (reply.startsWith("ERR")) return req.onEvent({ type: "error", message: reply });
        for (const piece of [reply.slice(0, 3), reply.slice(3)]) req.onEvent({ type: "text_delta", delta: piece });
      },
    };
  };
  const title = async (reply: string | Error, userMessage = "How do I fix the parser?") => {
    const { generateTitle } = await import("./titleGenerator");
    return generateTitle({ provider: client(reply), model: "m", userMessage, assistantMessage: "Like this." });
  };

  it.each([
    ['  "Fixing The Parser Bug"\n', "Fixing The Parser Bug"],
    ["'Parser Fix'", "Parser Fix"],
    ["x".repeat(80), "How do I fix the parser?"],
    ["   ", "How do I fix the parser?"],
    ["ERR bad key", "How do I fix the parser?"],
    [new Error("Connection refused"), "How do I fix the parser?"],
  ])("answer %j gives %j", async (reply, expected) => {
    expect(await title(reply)).toBe(expected);
  });

  it("cuts a long first message to 40 characters with an ellipsis", async () => {
    const message = "a".repeat(41);
    expect(await title("", message)).toBe(`${"a".repeat(40)}…`);
    expect(await title("", "b".repeat(40))).toBe("b".repeat(40));
  });

  it("asks with the fixed prompt and the first 200 characters of each side", async () => {
    const { generateTitle } = await import("./titleGenerator");
    const c = client("T");
    await generateTitle({ provider: c, model: "m", userMessage: "u".repeat(300), assistantMessage: "r".repeat(300) });
    expect(c.requests[0].systemPrompt).toBe(
      "You generate very short conversation titles. Respond with ONLY the title, nothing else. 3-5 words max.",
    );
    expect(c.requests[0].tools).toBeUndefined();
    expect(c.requests[0].messages).toEqual([
      {
        role: "user",
        content: `Generate a very short title (3-5 words, no quotes, no punctuation at the end) for this conversation:\n\nUser: ${"u".repeat(200)}\nAssistant: ${"r".repeat(200)}`,
      },
    ]);
  });
});
