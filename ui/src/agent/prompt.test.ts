import { describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("@/bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import {
  applySkillInvocation,
  expandSkillInvocation,
  loadSkills,
  parseSkillFile,
  stripLineNumbers,
  type Skill,
} from "./skills";
import { buildSystemPrompt, type SystemPromptOptions } from "./systemPrompt";
import { getToolDefinitions, mcpToolsToDefinitions, parseMcpToolName } from "./toolCatalogue";

const skill = (over: Partial<Skill>): Skill => ({
  name: "s",
  description: "d",
  userInvocable: true,
  disableModelInvocation: false,
  body: "B",
  dirPath: "/x/s",
  source: "personal",
  ...over,
});

describe("tool catalogue", () => {
  it.each([
    [{}, 18, ["bash", "web_fetch", "web_search"], []],
    [{ allowShellAccess: false }, 17, ["web_fetch"], ["bash"]],
    [{ allowWebAccess: true, allowWebSearch: false }, 17, ["web_fetch", "bash"], ["web_search"]],
    [{ allowWebAccess: false, allowWebSearch: true }, 16, ["bash"], ["web_fetch", "web_search"]],
  ])("switches %j offer %i tools", (options, count, present, absent) => {
    const names = getToolDefinitions(options).map((t) => t.name);
    expect(names).toHaveLength(count);
    for (const name of present) expect(names).toContain(name);
    for (const name of absent) expect(names).not.toContain(name);
  });

  it("keeps the catalogue order and schema shapes", () => {
    const tools = getToolDefinitions();
    expect(tools.map((t) => t.name)).toEqual([
      "install_skill",
      "install_mcp_server",
      "uninstall_mcp_server",
      "list_mcp_servers",
      "list_mcp_tools",
      "read_file",
      "write_file",
      "edit_file",
      "bash",
      "glob",
      "grep",
      "web_fetch",
      "web_search",
      "list_channels",
      "add_channel",
      "connect_channel",
      "disconnect_channel",
      "list_bots",
    ]);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t.input_schema]));
    expect(byName.list_bots).toEqual({ type: "object", properties: {} });
    expect(byName.grep).toMatchObject({ required: ["pattern", "path"] });
    expect(Object.keys(byName.grep.properties as object)).toEqual([
      "pattern",
      "path",
      "include_glob",
      "case_insensitive",
    ]);
    expect((byName.install_mcp_server.properties as Record<string, unknown>).env).toEqual({
      type: "object",
      additionalProperties: { type: "string" },
      description: "Environment variables for the server",
    });
    expect((byName.add_channel.properties as Record<string, { enum?: string[] }>).platform.enum).toEqual([
      "discord",
      "telegram",
      "whatsapp",
    ]);
  });

  it("sends every description word for word, as the model reads them", () => {
    const repo = "GitHub repository URL (https://github.com/owner/repo) or shortcut (owner/repo)";
    // [tool, its description, { parameter: its description }], in catalogue order.
    const expected: [string, string, Record<string, string>][] = [
      [
        "install_skill",
        "Install a skill from a GitHub repo. Use for: repo URL + optional name/path/token. Stores skill in ~/.vaxotrel/skills by default.",
        {
          repo,
          name: "Optional display name and folder name for the skill",
          skill_path: "Relative folder inside the repo containing SKILL.md (optional).",
          workspace_path: "Optional workspace path to install in <workspace>/.vaxotrel/skills",
          token: "GitHub token for private repos, if needed",
          overwrite: "Overwrite existing skill if it already exists (default false)",
        },
      ],
      [
        "install_mcp_server",
        "Install an MCP server from a GitHub repo. Use when you want to add a remote MCP server quickly.",
        {
          repo,
          name: "Display name for the MCP server",
          server_path:
            "Relative folder inside the repo containing the actual MCP server package when the repo has multiple servers.",
          command: "Server command (required unless I can infer it from repo metadata)",
          args: "Command args",
          env: "Environment variables for the server",
          token: "GitHub token for private repo access",
          auto_connect: "Connect immediately after saving (default true)",
          save_to_settings: "Save to MCP settings after install (default true)",
          overwrite: "Overwrite existing MCP server install if it already exists",
        },
      ],
      [
        "uninstall_mcp_server",
        "Remove a saved MCP server by name or id. By default also deletes files if the server was installed into ~/.vaxotrel/mcp_servers. If multiple servers match, ask the user which one to remove.",
        {
          server: "Saved MCP server name or id to remove",
          remove_files: "Delete managed installed files too (default true)",
        },
      ],
      ["list_mcp_servers", "List MCP servers saved in VaxoTrel and whether each one is currently connected.", {}],
      [
        "list_mcp_tools",
        "List MCP tools currently available from connected MCP servers. Use this when asked what MCP tools are installed or available.",
        {},
      ],
      [
        "read_file",
        "Read the contents of a file. Returns the file content with line numbers. Use start_line and end_line to read a specific range.",
        {
          path: "Absolute path to the file to read",
          start_line: "Starting line number (1-based, optional)",
          end_line: "Ending line number (inclusive, optional)",
        },
      ],
      [
        "write_file",
        "Write content to a file. Creates the file and any parent directories if they don't exist. Overwrites existing content.",
        { path: "Absolute path to the file to write", content: "The content to write to the file" },
      ],
      [
        "edit_file",
        "Edit a file by finding an exact string match and replacing it. The old_text must appear exactly once in the file.",
        {
          path: "Absolute path to the file to edit",
          old_text: "The exact text to find and replace",
          new_text: "The replacement text",
        },
      ],
      [
        "bash",
        "Execute a shell command and return its output. Use for running tests, git commands, builds, and other CLI operations.",
        {
          command: "The shell command to execute",
          cwd: "Working directory for the command (optional)",
          timeout_ms: "Timeout in milliseconds (default: 30000)",
        },
      ],
      [
        "glob",
        "Find files matching a glob pattern. Returns relative paths from the working directory.",
        { pattern: 'Glob pattern (e.g., "**/*.ts", "src/**/*.tsx")', cwd: "Base directory to search from (optional)" },
      ],
      [
        "grep",
        "Search file contents using a regular expression. Returns matching lines with file paths and line numbers.",
        {
          pattern: "Regular expression pattern to search for",
          path: "Directory or file to search in",
          include_glob: 'File name pattern filter (e.g., "*.ts")',
          case_insensitive: "Enable case-insensitive search",
        },
      ],
      [
        "web_fetch",
        "Fetch a public web page or text resource and return the useful content. Use this for docs, articles, GitHub pages, API references, and public web pages.",
        { url: "The public HTTP or HTTPS URL to fetch" },
      ],
      [
        "web_search",
        "Search the public web and return ranked results with snippets. Use this to find documentation, guides, current references, and public information.",
        { query: "The search query", num_results: "Number of results to return (default: 5, max: 10)" },
      ],
      [
        "list_channels",
        "List all configured messaging channels (Discord, Telegram, WhatsApp) and their connection status.",
        {},
      ],
      [
        "add_channel",
        "Add a new messaging channel (Discord, Telegram, or WhatsApp bot). After adding, use connect_channel to activate it.",
        {
          name: "A friendly name for this channel (e.g. 'My Discord Bot')",
          platform: "The platform type",
          token: "Bot token (required for Discord and Telegram, not needed for WhatsApp)",
        },
      ],
      [
        "connect_channel",
        "Connect/activate a previously added channel by its ID. Use list_channels to see available channel IDs.",
        { channel_id: "The channel ID to connect" },
      ],
      ["disconnect_channel", "Disconnect an active channel by its ID.", { channel_id: "The channel ID to disconnect" }],
      ["list_bots", "List all active bots with their workspace, channel binding, and status.", {}],
    ];
    const actual = getToolDefinitions().map((t) => [
      t.name,
      t.description,
      Object.fromEntries(
        Object.entries(t.input_schema.properties as Record<string, { description: string }>).map(([k, v]) => [
          k,
          v.description,
        ]),
      ),
    ]);
    expect(actual).toEqual(expected);
  });

  it.each([
    ["mcp__a1b2c3d4__read_file", { serverId: "a1b2c3d4", toolName: "read_file" }],
    ["mcp__a1b2c3d4__get__item", { serverId: "a1b2c3d4__get", toolName: "item" }],
    ["mcp_files", null],
    ["read_file", null],
    ["mcp__srv__", null],
    ["mcp___x__y", null],
  ])("parses the tool name %s", (name, parsed) => {
    expect(parseMcpToolName(name)).toEqual(parsed);
  });

  it("prefixes MCP tools so they never collide with built-ins", () => {
    const [def] = mcpToolsToDefinitions([
      { serverId: "s1", tool: { name: "read_file", description: "Reads", input_schema: { type: "object" } } },
    ]);
    expect(def).toEqual({
      name: "mcp__s1__read_file",
      description: "[MCP: s1] Reads",
      input_schema: { type: "object" },
    });
    expect(parseMcpToolName(def.name)).toEqual({ serverId: "s1", toolName: "read_file" });
  });
});

describe("system prompt", () => {
  it("ends with the no-workspace sentence when there is nothing else", () => {
    const prompt = buildSystemPrompt({});
    expect(prompt.startsWith("You are VaxoTrel, an expert AI coding assistant.")).toBe(true);
    expect(
      prompt.endsWith(
        "\n\nNo workspace is set. You can still have conversations, answer questions, and help with general tasks. If the user asks about code, ask them which directory to work in.",
      ),
    ).toBe(true);
    expect(prompt).toContain("- **bash**: Execute shell commands\n");
    expect(prompt).toContain("- **web_search**: Search the public web for current information\n");
  });

  it("assembles workspace, switches, instructions and skills in order", () => {
    const prompt = buildSystemPrompt({
      workspacePath: "/w",
      customInstructions: "Line one\nLine two",
      allowShellAccess: false,
      allowWebAccess: false,
      skills: [
        skill({ name: "deploy", description: "Ship it" }),
        skill({ name: "hidden", disableModelInvocation: true }),
        skill({ name: "deploy", description: "Project" }),
      ],
    });
    expect(prompt).not.toContain("**bash**");
    expect(prompt).not.toContain("**web_fetch**");
    expect(prompt).not.toContain("**web_search**");
    const tail = prompt.slice(prompt.indexOf("- If uninstall_mcp_server returns"));
    expect(tail.split("\n").slice(1)).toEqual([
      "- Only access files within the workspace directory",
      "",
      "## Workspace",
      "Working directory: /w",
      "",
      "Note: You do not have terminal command access in this session.",
      "",
      "Note: Web access is not enabled for this session.",
      "",
      "## Custom Instructions",
      "Line one",
      "Line two",
      "",
      "## Available Skills",
      "In addition to tools, you have these skills (specialized workflows). When asked what you can do, include these. When a user's request matches a skill, follow that skill's full instructions.",
      "- **/deploy**: Ship it",
      "- **/deploy**: Project",
    ]);
  });

  it.each<[string, SystemPromptOptions, boolean]>([
    ["the window chat", {}, true],
    ["a host bot with the shell", { botTurn: true, allowShellAccess: true }, true],
    ["a host bot without the shell", { botTurn: true, allowShellAccess: false }, false],
    ["a container bot", { botTurn: true, allowShellAccess: true, containerBotId: "b1" }, false],
  ])("names the installers and the MCP tool listing to %s only when it may call them", (_who, options, installers) => {
    const prompt = buildSystemPrompt(options);
    const named = [...prompt.matchAll(/^- \*\*(\w+)\*\*: /gm)].map((m) => m[1]);
    const always = [
      "read_file",
      "write_file",
      "edit_file",
      "list_mcp_servers",
      "glob",
      "grep",
      "web_fetch",
      "web_search",
    ];
    const gated = ["install_skill", "install_mcp_server", "uninstall_mcp_server", "list_mcp_tools"];
    expect(new Set(named)).toEqual(
      new Set([...always, ...(installers ? gated : []), ...(options.allowShellAccess === false ? [] : ["bash"])]),
    );
    expect(prompt.includes("uninstall_mcp_server")).toBe(installers);
  });

  it("keeps the skills heading when every skill opts out", () => {
    expect(
      buildSystemPrompt({ skills: [skill({ disableModelInvocation: true })] }).endsWith(
        "follow that skill's full instructions.\n",
      ),
    ).toBe(true);
  });
});

describe("skills", () => {
  it.each([
    [
      "no front matter",
      "Do the review.\n",
      "/s/review",
      { name: "review", description: "", userInvocable: true, disableModelInvocation: false, body: "Do the review." },
    ],
    [
      "quoted values, later keys win, extra colons kept",
      "---\nname: \"first\"\nname: 'deploy'\ndescription: Ship: fast\nargument-hint: <env>\nuser-invocable: false\ndisable-model-invocation: true\nnested:\n  - x\n---\n\n Body text \n",
      "/s/folder",
      {
        name: "deploy",
        description: "Ship: fast",
        argumentHint: "<env>",
        userInvocable: false,
        disableModelInvocation: true,
        body: "Body text",
      },
    ],
    ["empty name falls back to the folder", "---\nname:\n---\nB", "C:\\skills\\lint", { name: "lint", body: "B" }],
    [
      "only front matter without a final line break",
      "---\nname: x\n---",
      "/s/only",
      { name: "only", body: "---\nname: x\n---" },
    ],
    [
      "user-invocable other than false stays true",
      "---\nuser-invocable: no\ndisable-model-invocation: yes\n---\nB",
      "/s/a",
      { userInvocable: true, disableModelInvocation: false },
    ],
  ])("parses %s", (_n, text, dir, expected) => {
    const parsed = parseSkillFile(text, dir.replace(/\\/g, "/"), "project");
    expect(parsed).toMatchObject({ ...expected, source: "project" });
    if (!("argumentHint" in expected)) expect(parsed).not.toHaveProperty("argumentHint");
  });

  it.each([
    ["Fix $ARGUMENTS[0] using $ARGUMENTS[1:main] ($ARGUMENTS)", "issue42", "Fix issue42 using main (issue42)"],
    ["Review $0 then $1", "a.ts b.ts", "Review a.ts then b.ts"],
    ["Use $ARGUMENTS[2] and $ARGUMENTS[0:x]", "  p   q ", "Use  and p"],
    ["Price $0 / $ARGUMENTS", "$&x $1", "Price $&x / $&x $1"],
    ["No args: $ARGUMENTS.", "", "No args: ."],
  ])("expands %j with %j", (body, args, out) => {
    expect(expandSkillInvocation(body, args.trim() === args ? args : args)).toBe(out);
  });

  it("expands a slash command only for the first user-invocable skill of that name", () => {
    const skills = [
      skill({ name: "deploy", body: "personal $0", source: "personal" }),
      skill({ name: "deploy", body: "project", source: "project" }),
      skill({ name: "quiet", userInvocable: false }),
    ];
    expect(applySkillInvocation("/deploy  prod ", skills)).toBe("personal prod");
    expect(applySkillInvocation("/quiet now", skills)).toBe("/quiet now");
    expect(applySkillInvocation("/deploy a\nb", skills)).toBe("/deploy a\nb");
    expect(applySkillInvocation("please /deploy", skills)).toBe("please /deploy");
    expect(applySkillInvocation("/unknown", skills)).toBe("/unknown");
  });

  it("strips only the numbering that reads add", () => {
    expect(stripLineNumbers("     1\t\tindented\n2\tplain\n\tno number\n12 not a tab")).toBe(
      "\tindented\nplain\n\tno number\n12 not a tab",
    );
  });

  it("loads personal then project skills through the tool commands, dropping what fails", async () => {
    const files: Record<string, string> = {
      "/home/u/.vaxotrel/skills/review/SKILL.md":
        "1\t---\n2\tname: review\n3\tdescription: Reviews\n4\t---\n5\t\tTabbed body",
      "/w/.vaxotrel/skills/deploy/SKILL.md": "1\tShip it",
    };
    invoke.mockImplementation(async (cmd: string, args: Record<string, string>) => {
      if (cmd === "get_home_dir") return "/home/u";
      if (cmd === "tool_glob") {
        if (args.cwd === "/home/u/.vaxotrel/skills")
          return { success: true, output: "review/SKILL.md\nbroken/SKILL.md\n" };
        if (args.cwd === "/w/.vaxotrel/skills") return { success: true, output: "deploy/SKILL.md" };
      }
      if (cmd === "tool_read_file") {
        if (args.path in files) return { success: true, output: files[args.path] };
        return { success: false, output: "File not found" };
      }
      throw new Error(`unexpected ${cmd}`);
    });
    const skills = await loadSkills("/w");
    expect(skills.map((s) => [s.name, s.source, s.dirPath, s.body])).toEqual([
      ["review", "personal", "/home/u/.vaxotrel/skills/review", "Tabbed body"],
      ["deploy", "project", "/w/.vaxotrel/skills/deploy", "Ship it"],
    ]);
    // A project's files are read confined to its workspace, the user's own are not.
    expect(invoke).toHaveBeenCalledWith("tool_read_file", {
      path: "/w/.vaxotrel/skills/deploy/SKILL.md",
      workspace: "/w",
    });
    expect(invoke).toHaveBeenCalledWith("tool_read_file", { path: "/home/u/.vaxotrel/skills/review/SKILL.md" });
    invoke.mockRejectedValue("Command get_home_dir not found");
    expect(await loadSkills(null)).toEqual([]);
  });
});
