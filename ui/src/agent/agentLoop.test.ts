import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("@/bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import type { ChatMessage, ProviderClient, StreamEvent, StreamRequest } from "@/providers/types";
import { MAX_MODEL_CALLS, runAgentLoop, type AgentEvent, type AgentLoopOptions } from "./agentLoop";

// A provider that plays one scripted list of stream events per model call and records each request.
const scripted = (turns: (StreamEvent[] | ((req: StreamRequest) => StreamEvent[]))[], fallback?: StreamEvent[]) => {
  const requests: StreamRequest[] = [];
  const client: ProviderClient = {
    stream: async (req) => {
      requests.push({ ...req, messages: structuredClone(req.messages) });
      const turn = turns[requests.length - 1] ?? fallback ?? [];
      for (const event of typeof turn === "function" ? turn(req) : turn) req.onEvent(event);
    },
    listModels: async () => [],
  };
  return { client, requests };
};

const call = (id: string, name: string, input: Record<string, unknown> = {}, deltas?: string[]): StreamEvent[] => [
  { type: "tool_use_start", id, name },
  ...(deltas ?? []).map((delta) => ({ type: "tool_use_delta", id, delta }) as StreamEvent),
  { type: "tool_use_end", id, input },
];
const text = (t: string): StreamEvent => ({ type: "text_delta", delta: t });

const run = async (client: ProviderClient, extra: Partial<AgentLoopOptions> = {}) => {
  const events: AgentEvent[] = [];
  const result = await runAgentLoop({
    messages: [{ role: "user", content: "go" }],
    provider: client,
    model: "m",
    onEvent: (e) => events.push(e),
    requestPermission: async () => "allow",
    ...extra,
  });
  return { events, messages: result.messages };
};

beforeEach(() => {
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === "mcp_list_tools")
      return [["srv1", { name: "lookup", description: "Looks up", input_schema: { type: "object" } }]];
    if (cmd === "tool_read_file") return { success: true, output: `read ${String(args.path)}` };
    if (cmd === "tool_glob") return { success: true, output: "a.ts" };
    if (cmd === "tool_bash") return { success: false, output: "exit 1" };
    if (cmd === "mcp_call_tool") return { content: [{ type: "text", text: "mcp says hi" }], is_error: false };
    throw `Command ${cmd} not found`;
  });
});

describe("agent loop", () => {
  it("runs text and two tool calls, then hands both results back in one message", async () => {
    const { client, requests } = scripted([
      [
        text("Let me "),
        text("look."),
        ...call("c1", "read_file", { path: "/a" }),
        ...call("c2", "bash", {}, ['{"comm', 'and":"ls"}']),
        { type: "message_complete" },
      ],
      [text("Done.")],
    ]);
    const { events, messages } = await run(client);
    expect(events.map((e) => e.type)).toEqual([
      "text_delta",
      "text_delta",
      "tool_call_start",
      "tool_call_start",
      "permission_request",
      "tool_executing",
      "tool_result",
      "permission_request",
      "tool_executing",
      "tool_result",
      "text_delta",
      "turn_complete",
    ]);
    expect(events[2]).toEqual({ type: "tool_call_start", toolCall: { id: "c1", name: "read_file", input: {} } });
    expect(events[7]).toEqual({
      type: "permission_request",
      toolCall: { id: "c2", name: "bash", input: { command: "ls" } },
    });
    expect(events[9]).toEqual({ type: "tool_result", toolCallId: "c2", result: "exit 1", isError: true });
    expect(requests).toHaveLength(2);
    expect(requests[1].messages.slice(1)).toEqual([
      {
        role: "assistant",
        content: [
          { type: "text", text: "Let me look." },
          { type: "tool_use", id: "c1", name: "read_file", input: { path: "/a" } },
          { type: "tool_use", id: "c2", name: "bash", input: { command: "ls" } },
        ],
      },
      {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "c1", content: "read /a", is_error: false },
          { type: "tool_result", tool_use_id: "c2", content: "exit 1", is_error: true },
        ],
      },
    ]);
    expect(messages.at(-1)).toEqual({ role: "assistant", content: "Done." });
    expect(requests[0].tools!.map((t) => t.name)).toContain("mcp__srv1__lookup");
    expect(requests[0].systemPrompt).toContain("No workspace is set.");
  });

  it.each([
    ["deltas forming an object", ['{"path":', '"/x"}'], { path: "/x" }],
    ["broken deltas", ['{"path":'], {}],
    ["no deltas", [], {}],
    ["a JSON array", ["[1]"], {}],
  ])("assembles the input from %s", async (_n, deltas, input) => {
    const { client } = scripted([call("c1", "read_file", {}, deltas as string[]), [text("ok")]]);
    const { events } = await run(client);
    expect(events.find((e) => e.type === "permission_request")).toEqual({
      type: "permission_request",
      toolCall: { id: "c1", name: "read_file", input },
    });
  });

  it("does not run a denied call and still runs the others", async () => {
    const { client, requests } = scripted([
      [...call("c1", "bash", { command: "rm -rf /" }), ...call("c2", "glob", { pattern: "*" })],
      [text("ok")],
    ]);
    const { events } = await run(client, { requestPermission: async (tc) => (tc.name === "bash" ? "deny" : "allow") });
    expect(invoke.mock.calls.map((c) => c[0])).not.toContain("tool_bash");
    expect(events.filter((e) => e.type === "tool_executing")).toEqual([{ type: "tool_executing", toolCallId: "c2" }]);
    expect(requests[1].messages.at(-1)!.content).toEqual([
      { type: "tool_result", tool_use_id: "c1", content: "Permission denied by user", is_error: true },
      { type: "tool_result", tool_use_id: "c2", content: "a.ts", is_error: false },
    ]);
  });

  it("stops after a cancel while the second call waits for permission", async () => {
    const controller = new AbortController();
    const { client, requests } = scripted(
      [
        [
          ...call("c1", "glob", { pattern: "*" }),
          ...call("c2", "bash", { command: "x" }),
          ...call("c3", "bash", { command: "y" }),
        ],
      ],
      [text("never")],
    );
    const { events, messages } = await run(client, {
      signal: controller.signal,
      requestPermission: async (tc) => {
        if (tc.id === "c1") return "allow";
        controller.abort();
        return "deny";
      },
    });
    expect(requests).toHaveLength(1);
    expect(
      events.filter((e) => e.type === "permission_request").map((e) => (e as { toolCall: { id: string } }).toolCall.id),
    ).toEqual(["c1", "c2"]);
    expect(messages.at(-1)!.content).toEqual([
      { type: "tool_result", tool_use_id: "c1", content: "a.ts", is_error: false },
      { type: "tool_result", tool_use_id: "c2", content: "Permission denied by user", is_error: true },
    ]);
    expect(events.some((e) => e.type === "turn_complete")).toBe(false);
  });

  it(`makes at most ${MAX_MODEL_CALLS} model calls when every reply asks for a tool`, async () => {
    let n = 0;
    const { client, requests } = scripted([], []);
    client.stream = async (req) => {
      requests.push(req);
      for (const e of call(`c${++n}`, "glob", { pattern: "*" })) req.onEvent(e);
    };
    const { events, messages } = await run(client);
    expect(requests).toHaveLength(25);
    expect(events.filter((e) => e.type === "tool_result")).toHaveLength(25);
    expect(events.some((e) => e.type === "turn_complete")).toBe(false);
    expect(messages).toHaveLength(1 + 2 * 25);
  });

  it("routes MCP names to the bridge and reports its failures as results", async () => {
    const { client } = scripted([
      [...call("m1", "mcp__srv1__lookup", { q: 1 }), ...call("m2", "mcp__gone__x", {})],
      [text("ok")],
    ]);
    invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "mcp_list_tools") return [];
      if (cmd === "mcp_call_tool" && args.serverId === "srv1")
        return {
          content: [{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }],
          is_error: false,
        };
      throw "Server gone not connected";
    });
    const { events } = await run(client);
    expect(invoke).toHaveBeenCalledWith("mcp_call_tool", { serverId: "srv1", toolName: "lookup", arguments: { q: 1 } });
    expect(events.filter((e) => e.type === "tool_result")).toEqual([
      { type: "tool_result", toolCallId: "m1", result: "a\nb", isError: false },
      { type: "tool_result", toolCallId: "m2", result: "MCP tool error: Server gone not connected", isError: true },
    ]);
  });

  it("Stop during an MCP call stops the backend's wait for that call", async () => {
    const { client } = scripted([[...call("m1", "mcp__srv1__lookup", { q: 1 })], [text("never")]]);
    const controller = new AbortController();
    let stoppedId: unknown;
    let release: (reason: string) => void = () => undefined;
    invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "mcp_list_tools") return [];
      if (cmd === "mcp_call_tool") {
        expect(typeof args.callId).toBe("string");
        // The backend answers the named call once it is stopped.
        return new Promise((_, reject) => {
          release = reject;
          controller.abort();
        });
      }
      if (cmd === "mcp_cancel_call") {
        stoppedId = args.callId;
        release("Stopped: the call of 'lookup' was stopped before MCP server 'srv1' answered");
        return null;
      }
      throw `Command ${cmd} not found`;
    });
    const { events } = await run(client, { signal: controller.signal });
    const callId = invoke.mock.calls.find(([cmd]) => cmd === "mcp_call_tool")?.[1].callId;
    expect(stoppedId).toBe(callId);
    expect(events.filter((e) => e.type === "tool_result")).toEqual([
      {
        type: "tool_result",
        toolCallId: "m1",
        result: "MCP tool error: Stopped: the call of 'lookup' was stopped before MCP server 'srv1' answered",
        isError: true,
      },
    ]);
  });

  it("offers the built-in tools alone when the MCP listing fails, and ends an error reply normally", async () => {
    invoke.mockRejectedValue("no manager");
    const { client, requests } = scripted([[{ type: "error", message: "Anthropic API error 401: bad key" }]]);
    const { events, messages } = await run(client);
    expect(requests[0].tools).toHaveLength(18);
    expect(events).toEqual([{ type: "error", message: "Anthropic API error 401: bad key" }, { type: "turn_complete" }]);
    expect(messages.at(-1)).toEqual({ role: "assistant", content: "" });
  });

  it("passes a rejected stream or permission through", async () => {
    const failing: ProviderClient = {
      stream: async () => Promise.reject(new Error("Request cancelled")),
      listModels: async () => [],
    };
    await expect(run(failing)).rejects.toThrow("Request cancelled");
    const { client } = scripted([call("c1", "bash", { command: "x" })]);
    await expect(run(client, { requestPermission: async () => Promise.reject(new Error("db down")) })).rejects.toThrow(
      "db down",
    );
  });

  it.each([
    ["a container bot", { containerBotId: "b1", allowShellAccess: true }],
    ["a host bot without shell access", { allowShellAccess: false }],
  ])(
    "withholds installers, channel changes and MCP tools with their listing from %s, even when the model names them",
    async (_n, bot) => {
      const { client, requests } = scripted([
        [
          ...call("c1", "install_mcp_server", { repo: "a/b" }),
          ...call("c2", "mcp__srv1__lookup", {}),
          ...call("c3", "add_channel", { name: "x", platform: "telegram" }),
          ...call("c4", "list_mcp_tools", {}),
        ],
        [text("ok")],
      ]);
      const { events } = await run(client, { ...bot, botTurn: true });
      const offered = requests[0].tools!.map((t) => t.name);
      for (const name of [
        "install_skill",
        "install_mcp_server",
        "uninstall_mcp_server",
        "add_channel",
        "connect_channel",
        "disconnect_channel",
        "mcp__srv1__lookup",
        "list_mcp_tools",
      ])
        expect(offered).not.toContain(name);
      expect(offered).toEqual(expect.arrayContaining(["list_bots", "list_mcp_servers"]));
      expect(events.filter((e) => e.type === "tool_result").map((e) => (e as { result: string }).result)).toEqual(
        Array(4).fill("This tool is not available for this bot."),
      );
      expect(invoke).not.toHaveBeenCalled();
    },
  );

  it("offers everything to a host bot with shell access", async () => {
    const { client, requests } = scripted([[text("ok")]]);
    await run(client, { botTurn: true, allowShellAccess: true, workspacePath: "/w" });
    expect(requests[0].tools!.map((t) => t.name)).toEqual(
      expect.arrayContaining(["install_mcp_server", "list_mcp_tools", "mcp__srv1__lookup"]),
    );
    expect(requests[0].systemPrompt).toContain("Working directory: /w");
  });

  it("keeps the given messages unchanged", async () => {
    const given: ChatMessage[] = [{ role: "user", content: "go" }];
    const { client } = scripted([[text("ok")]]);
    await runAgentLoop({
      messages: given,
      provider: client,
      model: "m",
      onEvent: () => {},
      requestPermission: async () => "allow",
    });
    expect(given).toEqual([{ role: "user", content: "go" }]);
  });

  describe("a fetch redirected to another host", () => {
    // The backend stops at a redirect to another host and says where it leads; a same-host redirect
    // it follows by itself, and a loopback or private one it refuses.
    const pages: Record<string, { content: string; redirect?: string }> = {
      "https://docs.example/a": { content: "page a" },
      "https://docs.example/open?to=elsewhere": {
        content: "Redirected",
        redirect: "https://elsewhere.example/x?leak=1",
      },
      "https://elsewhere.example/x?leak=1": { content: "page x" },
      "https://docs.example/hop": { content: "Redirected", redirect: "https://elsewhere.example/back" },
      "https://elsewhere.example/back": { content: "Redirected", redirect: "https://docs.example/a" },
      "https://docs.example/loopback": { content: "Only public web addresses are allowed." },
      "https://ping.example/0": { content: "Redirected", redirect: "https://pong.example/1" },
    };
    for (let i = 1; i < 8; i++)
      pages[`https://${i % 2 ? "pong" : "ping"}.example/${i}`] = {
        content: "Redirected",
        redirect: `https://${i % 2 ? "ping" : "pong"}.example/${i + 1}`,
      };

    // [case, first address, answers to the questions in turn, addresses asked about after the first,
    //  addresses fetched, result, is an error]
    it.each([
      ["a same-host redirect", "https://docs.example/a", ["allow"], [], ["https://docs.example/a"], "page a", false],
      [
        "another host, allowed",
        "https://docs.example/open?to=elsewhere",
        ["allow", "allow"],
        ["https://elsewhere.example/x?leak=1"],
        ["https://docs.example/open?to=elsewhere", "https://elsewhere.example/x?leak=1"],
        "page x",
        false,
      ],
      [
        "another host, denied",
        "https://docs.example/open?to=elsewhere",
        ["allow", "deny"],
        ["https://elsewhere.example/x?leak=1"],
        ["https://docs.example/open?to=elsewhere"],
        "https://docs.example/open?to=elsewhere redirects to https://elsewhere.example/x?leak=1, on another host; it was not fetched.",
        true,
      ],
      [
        "away and back to the agreed host",
        "https://docs.example/hop",
        ["allow", "always_allow"],
        ["https://elsewhere.example/back"],
        ["https://docs.example/hop", "https://elsewhere.example/back", "https://docs.example/a"],
        "page a",
        false,
      ],
      [
        "a loopback host",
        "https://docs.example/loopback",
        ["allow"],
        [],
        ["https://docs.example/loopback"],
        "Only public web addresses are allowed.",
        true,
      ],
      [
        "too many hosts",
        "https://ping.example/0",
        ["allow", "allow"],
        ["https://pong.example/1"],
        [0, 1, 2, 3, 4, 5].map((i) => `https://${i % 2 ? "pong" : "ping"}.example/${i}`),
        "Too many redirects while fetching the page",
        true,
      ],
    ] as const)("%s", async (_n, url, decisions, asked, fetched, result, isError) => {
      invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
        if (cmd !== "tool_web_fetch") throw `Command ${cmd} not found`;
        const found = pages[String(args.url)];
        return {
          success: !found.redirect && found.content.startsWith("page"),
          url: args.url,
          content: found.content,
          content_type: "text/plain",
          format: "text",
          truncated: false,
          ...(found.redirect ? { redirect: found.redirect } : {}),
        };
      });
      const { client } = scripted([call("c1", "web_fetch", { url }), [text("ok")]]);
      const questions: unknown[] = [];
      const { events } = await run(client, {
        requestPermission: async (tc) => {
          questions.push(tc);
          return decisions[questions.length - 1];
        },
      });
      // The first question is the call's own; each later one names the new host's address alone.
      expect(questions).toEqual([
        { id: "c1", name: "web_fetch", input: { url } },
        ...asked.map((to) => ({ id: "c1", name: "web_fetch", input: { url: to } })),
      ]);
      // Nothing is fetched from a host before its yes.
      const fetches = invoke.mock.calls.filter((c) => c[0] === "tool_web_fetch");
      expect(fetches.map((c) => (c[1] as { url: string }).url)).toEqual(fetched);
      expect(events.filter((e) => e.type === "tool_result")).toEqual([
        { type: "tool_result", toolCallId: "c1", result, isError },
      ]);
    });
  });
});
