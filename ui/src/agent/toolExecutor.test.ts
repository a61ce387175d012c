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
import { executeTool, setBotChannelStore, type BotChannelState, type ExecutionOptions } from "./toolExecutor";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const commands = () => invoke.mock.calls.map((c) => [c[0], c[1]]);

let backend: FakeBackend;
beforeAll(() => {
  backend = installFakeBackend();
});
afterAll(() => backend.close());

beforeEach(async () => {
  await (await getDatabase()).execute("DELETE FROM settings");
  backend.credentials.clear();
  handlers = {
    tool_read_file: () => ({ success: true, output: "1\tx" }),
    tool_write_file: () => ({ success: true, output: "Successfully wrote 1 bytes" }),
    tool_edit_file: () => ({ success: false, output: "old_text not found in file" }),
    tool_bash: () => ({ success: true, output: "(no output)" }),
    tool_glob: () => ({ success: true, output: "a.ts" }),
    tool_grep: () => ({ success: true, output: "No matches found" }),
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  });
});

const exec = (name: string, input: Record<string, unknown>, options: ExecutionOptions = {}) =>
  executeTool({ id: "t1", name, input }, options);

describe("workspace confinement", () => {
  it.each([
    ["read_file", { path: "src/a.ts" }, "tool_read_file", { path: "/w/src/a.ts", workspace: "/w" }],
    ["read_file", { path: "/w", start_line: 2 }, "tool_read_file", { path: "/w", startLine: 2, workspace: "/w" }],
    [
      "write_file",
      { path: "/w/./n.txt", content: "x" },
      "tool_write_file",
      { path: "/w/./n.txt", content: "x", workspace: "/w" },
    ],
    [
      "edit_file",
      { path: "b.ts", old_text: "a", new_text: "b" },
      "tool_edit_file",
      { path: "/w/b.ts", oldText: "a", newText: "b", workspace: "/w" },
    ],
    ["bash", { command: "make", cwd: "sub" }, "tool_bash", { command: "make", cwd: "/w/sub" }],
    ["bash", { command: "make", timeout_ms: 5 }, "tool_bash", { command: "make", cwd: "/w", timeoutMs: 5 }],
    ["glob", { pattern: "*.ts" }, "tool_glob", { pattern: "*.ts", cwd: "/w", workspace: "/w" }],
    ["glob", { pattern: "*", cwd: "docs" }, "tool_glob", { pattern: "*", cwd: "/w/docs", workspace: "/w" }],
    [
      "grep",
      { pattern: "x", include_glob: "*.ts", case_insensitive: true },
      "tool_grep",
      { pattern: "x", path: "/w", includeGlob: "*.ts", caseInsensitive: true, workspace: "/w" },
    ],
    ["grep", { pattern: "x", path: "docs" }, "tool_grep", { pattern: "x", path: "/w/docs", workspace: "/w" }],
  ])("%s %j runs %s with the resolved path", async (name, input, cmd, args) => {
    expect((await exec(name, input, { workspacePath: "/w" })).isError).toBe(name === "edit_file");
    expect(commands()).toEqual([[cmd, args]]);
  });

  it.each([
    ["read_file", { path: "/w2/a.ts" }],
    ["read_file", { path: "/etc/hosts" }],
    ["read_file", { path: "/w/../etc/hosts" }],
    ["write_file", { path: "../x", content: "" }],
    ["bash", { command: "ls", cwd: "/" }],
    ["glob", { pattern: "*", cwd: "../.." }],
    ["grep", { pattern: "k", path: "/home" }],
  ])("%s %j is refused before any command", async (name, input) => {
    expect(await exec(name, input, { workspacePath: "/w/" })).toEqual({
      toolCallId: "t1",
      content: "Access denied: path is outside the workspace",
      isError: true,
    });
    expect(invoke).not.toHaveBeenCalled();
  });

  it("passes paths unchanged without a workspace", async () => {
    await exec("read_file", { path: "/etc/hosts" });
    await exec("bash", { command: "ls" });
    expect(commands()).toEqual([
      ["tool_read_file", { path: "/etc/hosts" }],
      ["tool_bash", { command: "ls" }],
    ]);
  });
});

describe("switches and failures", () => {
  it.each([
    ["bash", { allowShellAccess: false }, "Terminal commands are turned off for this bot."],
    ["web_fetch", { allowWebAccess: false }, "Web access is turned off for this bot."],
    ["web_search", { allowWebAccess: false }, "Web access is turned off for this bot."],
    ["web_search", { allowWebSearch: false }, "Web search is not available for this bot."],
    ["web_search", {}, "Web search is not set up yet. Add a Jina key in Settings."],
    ["install_skill", { botTurn: true, containerBotId: "b" }, "This tool is not available for this bot."],
    ["connect_channel", { botTurn: true, allowShellAccess: false }, "This tool is not available for this bot."],
    ["list_mcp_tools", { botTurn: true, containerBotId: "b" }, "This tool is not available for this bot."],
    ["nope", {}, "Unknown tool: nope"],
  ])("%s with %j gives %j", async (name, options, content) => {
    expect(await exec(name, { command: "x", query: "q" }, options as ExecutionOptions)).toEqual({
      toolCallId: "t1",
      content,
      isError: true,
    });
    expect(invoke).not.toHaveBeenCalled();
  });

  it("turns a rejected or throwing command into an error result", async () => {
    handlers.tool_glob = () => {
      throw "invalid args `pattern` for command `tool_glob`: missing";
    };
    expect(await exec("glob", {})).toEqual({
      toolCallId: "t1",
      content: "Tool execution error: invalid args `pattern` for command `tool_glob`: missing",
      isError: true,
    });
    handlers.tool_bash = () => {
      throw new Error("socket closed");
    };
    expect((await exec("bash", { command: "x" })).content).toBe("Tool execution error: socket closed");
  });
});

describe("reading a hidden place of the home", () => {
  const HIDDEN = "Asks first: the path lies in a hidden file or folder of the home folder";
  it.each([
    ["read_file", { path: "/h/.config/app.toml" }, "tool_read_file"],
    ["glob", { pattern: "*.toml", cwd: "/h/.config" }, "tool_glob"],
    ["grep", { pattern: "token", path: "/h/.config" }, "tool_grep"],
  ])("%s asks about the call itself, and runs again only after a yes", async (name, input, cmd) => {
    handlers[cmd] = (args) =>
      args.hiddenAllowed ? { success: true, output: "found" } : { success: false, output: HIDDEN, needs_yes: true };
    for (const yes of [true, false]) {
      invoke.mockClear();
      const asked: unknown[] = [];
      const askFurther = async (further: unknown) => {
        asked.push(further);
        return yes;
      };
      const result = await exec(name, input, { askFurther });
      expect(asked).toEqual([{ id: "t1", name, input, mustAsk: true }]);
      expect(result).toEqual(
        yes
          ? { toolCallId: "t1", content: "found", isError: false }
          : { toolCallId: "t1", content: `Permission denied by user. ${HIDDEN}`, isError: true },
      );
      expect(commands().map(([, args]) => (args as { hiddenAllowed?: boolean }).hiddenAllowed)).toEqual(
        yes ? [undefined, true] : [undefined],
      );
    }
    // With no one to ask, the place stays closed.
    expect(await exec(name, input)).toMatchObject({ isError: true, content: `Permission denied by user. ${HIDDEN}` });
  });
});

describe("web tools", () => {
  const page = (body: string) =>
    `<html><head><title>Guide</title><meta name="description" content="All about it"></head><body><article><h1>Guide</h1>${body}</article></body></html>`;

  it("extracts an HTML page to Markdown with title and description", async () => {
    handlers.tool_web_fetch = () => ({
      success: true,
      url: "https://docs.example/guide",
      content: page(`<p>${"Readable paragraph text. ".repeat(20)}</p><p>See <a href="/next">next</a>.</p>`),
      content_type: "text/html",
      format: "html",
      truncated: false,
    });
    const result = await exec("web_fetch", { url: "https://docs.example/guide" });
    expect(result.isError).toBe(false);
    expect(result.content.startsWith("# Guide\n\n> All about it\n\n")).toBe(true);
    expect(result.content).toContain("[next](https://docs.example/next)");
  });

  it.each([
    ["an 80000-character page", "x".repeat(80000), "text", false, "x".repeat(50000) + "\n\n[output truncated]"],
    ["a JSON document", '  {"a":1}\n', "text", false, '{"a":1}'],
    ["a body the backend cut", "abc", "text", true, "abc\n\n[output truncated]"],
    ["an empty page", "   ", "text", false, "(empty page)"],
  ])("shapes %s", async (_n, content, format, truncated, expected) => {
    handlers.tool_web_fetch = () => ({ success: true, url: "u", content, content_type: null, format, truncated });
    expect(await exec("web_fetch", { url: "u" })).toEqual({ toolCallId: "t1", content: expected, isError: false });
  });

  it("reports fetch refusals and failures, and uses the container command for container bots", async () => {
    handlers.container_web_fetch = () => ({
      success: false,
      url: "u",
      content: "",
      content_type: null,
      format: "text",
      truncated: false,
    });
    expect(await exec("web_fetch", { url: "http://10.0.0.1/" }, { containerBotId: "b1" })).toEqual({
      toolCallId: "t1",
      content: "Unable to fetch http://10.0.0.1/.",
      isError: true,
    });
    expect(commands()).toEqual([["container_web_fetch", { botId: "b1", url: "http://10.0.0.1/" }]]);
    handlers.tool_web_fetch = () => {
      throw "Failed to build HTTP client";
    };
    expect((await exec("web_fetch", { url: "x" })).content).toBe("Web fetch failed: Failed to build HTTP client");
  });

  it("searches with the trimmed key, on the host or through the container", async () => {
    await setSetting("jina_api_key", "  jk  ");
    handlers.tool_web_search = () => ({ success: true, output: "1. result" });
    handlers.container_web_search = () => {
      throw "No container for bot 'b1'";
    };
    expect(await exec("web_search", { query: "q", num_results: 3 })).toEqual({
      toolCallId: "t1",
      content: "1. result",
      isError: false,
    });
    expect((await exec("web_search", { query: "q" }, { containerBotId: "b1" })).content).toBe(
      "Web search failed: No container for bot 'b1'",
    );
    expect(commands()).toEqual([
      ["tool_web_search", { query: "q", numResults: 3, jinaApiKey: "jk" }],
      ["container_web_search", { botId: "b1", query: "q", jinaApiKey: "jk" }],
    ]);
  });
});

describe("installers and MCP management", () => {
  const server = {
    id: "s9",
    name: "files",
    command: "node",
    args: ["index.js"],
    env: {},
    install_path: "/h/.vaxotrel/mcp_servers/files",
  };

  it("passes the turn's workspace to the skill installer, not the model's", async () => {
    handlers.tool_install_skill_from_github = () => ({ success: true, output: "Installed skill review" });
    await exec("install_skill", { repo: "o/r", workspace_path: "/elsewhere", token: "ghp_x" }, { workspacePath: "/w" });
    expect(commands()).toEqual([
      ["tool_install_skill_from_github", { input: { repo: "o/r", workspace_path: "/w", token: "ghp_x" } }],
    ]);
  });

  it.each([
    [{}, "Installed. Server connected.", false, [server]],
    [{ save_to_settings: false }, "Installed. Server connected.", false, []],
    [{ auto_connect: false }, "Installed. Saved without auto-connect.", false, [server]],
  ])("installs an MCP server with %j", async (flags, content, isError, saved) => {
    await setSetting("mcp_servers", []);
    handlers.tool_install_mcp_server_from_github = () => ({ success: true, output: "Installed.", server });
    handlers.mcp_connect = () => [];
    expect(await exec("install_mcp_server", { repo: "o/r", ...flags })).toEqual({ toolCallId: "t1", content, isError });
    expect(await getSetting("mcp_servers")).toEqual(saved);
    expect(commands().some(([cmd]) => cmd === "mcp_connect")).toBe(!("auto_connect" in flags));
  });

  it("keeps a saved server whose connect failed and says so", async () => {
    handlers.tool_install_mcp_server_from_github = () => ({ success: true, output: "Installed.", server });
    handlers.mcp_connect = () => {
      throw "spawn failed";
    };
    expect(await exec("install_mcp_server", { repo: "o/r" })).toEqual({
      toolCallId: "t1",
      content: "Installed.\nServer saved, but auto-connect failed: spawn failed",
      isError: true,
    });
    expect(await getSetting("mcp_servers")).toEqual([server]);
    handlers.tool_install_mcp_server_from_github = () => ({ success: false, output: "Already installed" });
    expect(await exec("install_mcp_server", { repo: "o/r" })).toEqual({
      toolCallId: "t1",
      content: "Already installed",
      isError: true,
    });
  });

  it("asks which server to remove when a name matches two, and removes a single match", async () => {
    const a = { ...server, id: "a1", name: "GitHub Issues" };
    const b = { ...server, id: "b2", name: "GitHub PRs", install_path: undefined, cwd: "/h/.vaxotrel/mcp_servers/prs" };
    await setSetting("mcp_servers", [a, b]);
    handlers.mcp_disconnect = () => null;
    handlers.tool_uninstall_mcp_server = () => ({
      success: true,
      output: "Deleted /h/.vaxotrel/mcp_servers/prs",
      removed_path: "/h/.vaxotrel/mcp_servers/prs",
    });
    expect(await exec("uninstall_mcp_server", { server: " github " })).toEqual({
      toolCallId: "t1",
      content:
        "I found multiple MCP servers matching 'github': GitHub Issues (a1), GitHub PRs (b2). Which one should I remove?",
      isError: false,
    });
    expect(await getSetting("mcp_servers")).toHaveLength(2);
    expect(await exec("uninstall_mcp_server", { server: "prs" })).toEqual({
      toolCallId: "t1",
      content: "Removed MCP server 'GitHub PRs' from settings. Deleted /h/.vaxotrel/mcp_servers/prs",
      isError: false,
    });
    expect(await getSetting("mcp_servers")).toEqual([a]);
    expect(commands().at(-1)).toEqual([
      "tool_uninstall_mcp_server",
      { input: { install_path: "/h/.vaxotrel/mcp_servers/prs" } },
    ]);
    expect(await exec("uninstall_mcp_server", { server: "zzz" })).toEqual({
      toolCallId: "t1",
      content: "No MCP server matched 'zzz'. Available: GitHub Issues",
      isError: true,
    });
  });

  it("lists saved and connected servers and their tools", async () => {
    const saved = [
      { ...server, id: "z", name: "zeta", install_path: undefined },
      { ...server, id: "a", name: "alpha", install_path: undefined, cwd: "/src/alpha" },
      { ...server, id: "m", name: "Mid" },
    ];
    await setSetting("mcp_servers", saved);
    handlers.mcp_list_servers = () => [saved[1], { ...server, id: "x", name: "extra", install_path: undefined }];
    handlers.mcp_list_tools = () => [
      ["x", { name: "b", description: "", input_schema: {} }],
      ["a", { name: "write", description: "", input_schema: {} }],
      ["x", { name: "a", description: "", input_schema: {} }],
      ["a", { name: "write", description: "", input_schema: {} }],
      ["gone", { name: "q", description: "", input_schema: {} }],
    ];
    expect((await exec("list_mcp_servers", {})).content).toBe(
      [
        "Configured MCP servers:",
        "- alpha (a) · connected · custom path",
        "- Mid (m) · saved only · managed install",
        "- zeta (z) · saved only",
        "",
        "Connected-only MCP servers:",
        "- extra (x) · connected",
      ].join("\n"),
    );
    expect((await exec("list_mcp_tools", {})).content).toBe(
      ["Available MCP tools:", "- alpha (a): write", "- gone: q", "- extra (x): a, b"].join("\n"),
    );
  });

  it("tells when nothing is configured or connected", async () => {
    handlers.mcp_list_servers = () => {
      throw "manager down";
    };
    handlers.mcp_list_tools = () => [];
    expect((await exec("list_mcp_servers", {})).content).toBe("No MCP servers are configured in VaxoTrel.");
    expect((await exec("list_mcp_tools", {})).content).toBe(
      "No MCP tools are currently available because no MCP servers are connected.",
    );
    handlers.mcp_list_servers = () => [{ ...server, id: "c", name: "conn" }];
    expect((await exec("list_mcp_servers", {})).content).toBe(
      "Configured MCP servers:\nNo MCP servers are saved in settings.\n\nConnected-only MCP servers:\n- conn (c) · connected · managed install",
    );
  });
});

describe("channel and bot tools", () => {
  const state: BotChannelState = {
    channels: [],
    bots: [],
    botNames: {},
    loadChannels: vi.fn(async () => {
      state.channels = [
        { id: "c1", name: "Team", platform: "telegram", connected: true },
        { id: "c2", name: "Ops", platform: "discord", connected: false },
      ];
    }),
    addChannel: vi.fn(async ({ name }) => ({ id: "ab12cd34", name })),
    connectChannel: vi.fn(async (id: string) => {
      if (id === "bad") throw "Unauthorized";
    }),
    disconnectChannel: vi.fn(async () => undefined),
  };
  beforeEach(() => setBotChannelStore({ getState: () => state }));

  it("answers from the store", async () => {
    expect((await exec("list_channels", {})).content).toBe(
      "- Team (telegram) [connected] id: c1\n- Ops (discord) [disconnected] id: c2",
    );
    expect((await exec("add_channel", { name: "New", platform: "telegram", token: "123:abc" })).content).toBe(
      'Channel "New" added (id: ab12cd34). Use connect_channel to activate it.',
    );
    expect(state.addChannel).toHaveBeenCalledWith({ name: "New", platform: "telegram", token: "123:abc" });
    expect(await exec("connect_channel", { channel_id: "c2" })).toMatchObject({
      content: "Channel c2 connected.",
      isError: false,
    });
    expect(await exec("connect_channel", { channel_id: "bad" })).toMatchObject({
      content: "Failed to connect: Unauthorized",
      isError: true,
    });
    expect((await exec("disconnect_channel", { channel_id: "c1" })).content).toBe("Channel c1 disconnected.");
  });

  it("names bots by stored name, else workspace folder, else Untitled", async () => {
    expect((await exec("list_bots", {})).content).toBe("No active bots.");
    state.bots = [
      { id: "b1", status: "ready", workspace_path: "/w/alpha", channel_binding: { platform: "telegram" } },
      { id: "b2", status: "processing", workspace_path: "/data/workspaces/beta/", channel_binding: null },
      { id: "b3", status: "stopped", workspace_path: null },
    ];
    state.botNames = { b1: "Helper" };
    expect((await exec("list_bots", {})).content).toBe(
      [
        "- Helper [ready] via telegram (id: b1)",
        "- beta [processing] not connected (id: b2)",
        "- Untitled [stopped] not connected (id: b3)",
      ].join("\n"),
    );
  });
});
