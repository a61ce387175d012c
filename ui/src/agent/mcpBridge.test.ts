import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
// The settings store reaches the SQLite stand-in through the real bridge; every other command goes to the test's invoke.
vi.mock("@/bridge", async (importOriginal) => {
  const bridge = await importOriginal<typeof import("@/bridge")>();
  return {
    ...bridge,
    invoke: (cmd: string, ...rest: [Record<string, unknown>?]) =>
      /^plugin:(sql|credentials)\|/.test(cmd) ? bridge.invoke(cmd, ...rest) : invoke(cmd, ...rest),
  };
});

import { getDatabase } from "@/db";
import { getSetting, setSetting } from "@/db/settings";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import {
  flattenMcpResult,
  listMcpTools,
  removeMcpServer,
  resolveMcpServer,
  updateSavedMcpServers,
  type McpServerConfig,
} from "./mcpBridge";

const srv = (id: string, name: string, extra: Partial<McpServerConfig> = {}): McpServerConfig => ({
  id,
  name,
  command: "node",
  args: [],
  env: {},
  ...extra,
});

let backend: FakeBackend;
beforeAll(() => {
  backend = installFakeBackend();
});
afterAll(() => backend.close());

beforeEach(async () => {
  await (await getDatabase()).execute("DELETE FROM settings");
  backend.credentials.clear();
  invoke.mockReset();
});

describe("MCP bridge", () => {
  it.each([
    [
      [
        { type: "text", text: "a" },
        { type: "image", data: "x" },
        { type: "text", text: "b" },
      ],
      false,
      { content: "a\nb", isError: false },
    ],
    [[{ type: "image" }], true, { content: "(no output)", isError: true }],
    [[], undefined, { content: "(no output)", isError: false }],
  ])("flattens %j", (content, isError, expected) => {
    expect(flattenMcpResult({ content, is_error: isError })).toEqual(expected);
  });

  const saved = [
    srv("f1", " files "),
    srv("g1", "GitHub"),
    srv("g2", "github"),
    srv("w1", "web-tools"),
    srv("w2", "web-search"),
  ];
  it.each([
    ["Files", { server: saved[0] }],
    ["fil", { server: saved[0] }],
    ["g2", { server: saved[2] }],
    ["G2", { error: "No MCP server matched 'G2'. Available:  files , GitHub, github, web-tools, web-search" }],
    [
      "GitHub",
      { matches: [saved[1], saved[2]], error: "Multiple MCP servers share that name: GitHub (g1), github (g2)" },
    ],
    [
      " web ",
      { matches: [saved[3], saved[4]], error: "Multiple MCP servers match ' web ': web-tools (w1), web-search (w2)" },
    ],
    ["   ", { error: "Provide an MCP server name or id." }],
  ])("resolves %j", (query, expected) => {
    expect(resolveMcpServer(saved, query)).toEqual(expected);
  });

  it("has its own message when nothing is saved", () => {
    expect(resolveMcpServer([], "x")).toEqual({ error: "No MCP servers are configured." });
  });

  it("removes a never-connected server from settings and leaves files when asked", async () => {
    await setSetting("mcp_servers", [srv("a", "one", { install_path: "/i/one" }), srv("b", "two")]);
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "mcp_disconnect") throw "Server a is not connected";
      throw `unexpected ${cmd}`;
    });
    const removal = await removeMcpServer(srv("a", "one", { install_path: "/i/one" }), { removeFiles: false });
    expect(removal).toEqual({
      server: srv("a", "one", { install_path: "/i/one" }),
      removedFiles: false,
      content: "Removed MCP server 'one' from settings.",
    });
    expect(await getSetting("mcp_servers")).toEqual([srv("b", "two")]);
  });

  it("serialises concurrent changes of the saved list", async () => {
    await setSetting("mcp_servers", []);
    await Promise.all([
      updateSavedMcpServers((s) => [...s, srv("a", "a")]),
      updateSavedMcpServers((s) => [...s, srv("b", "b")]),
    ]);
    expect((await getSetting("mcp_servers"))!.map((s) => s.id)).toEqual(["a", "b"]);
  });

  it("turns the listing pairs into tool pairs in order", async () => {
    invoke.mockResolvedValue([["s1", { name: "t", description: "d", input_schema: {} }]]);
    expect(await listMcpTools()).toEqual([{ serverId: "s1", tool: { name: "t", description: "d", input_schema: {} } }]);
  });
});
