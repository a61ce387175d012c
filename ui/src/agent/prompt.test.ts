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
import { PLATFORMS } from "@/bots/platformCatalogue";
import { HOST_TOOLS } from "./hostTools";
import {
  botMayUse,
  getToolDefinitions,
  mcpToolsToDefinitions,
  offeredTools,
  parseMcpToolName,
  type AccessSwitches,
  type BotGate,
} from "./toolCatalogue";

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

// The tools behind the access switches, and what each needs on.
const SWITCHED = { bash: "shell", web_fetch: "web", web_search: "web and search" } as const;

describe("tool catalogue", () => {
  const names = (options: AccessSwitches & BotGate = {}): string[] => offeredTools(options).map((t) => t.name);
  const unswitched = HOST_TOOLS.filter((t) => t.access === null).map((t) => t.definition.name);

  it("offers every built-in tool when nothing is off, each named so that it reads as no MCP tool", () => {
    const tools = getToolDefinitions();
    expect(new Set(tools.map((t) => t.name))).toEqual(new Set(HOST_TOOLS.map((t) => t.definition.name)));
    expect(tools.length).toBe(HOST_TOOLS.length);
    for (const tool of tools) {
      // The providers' rule for a tool's name.
      expect(tool.name).toMatch(/^[a-zA-Z0-9_-]{1,64}$/);
      expect(parseMcpToolName(tool.name)).toBeNull();
      expect(tool.description.trim()).not.toBe("");
    }
  });

  // shell, web, web search: the three switches, each on (true), off (false) or unset (undefined).
  it.each<[boolean | undefined, boolean | undefined, boolean | undefined, Record<keyof typeof SWITCHED, boolean>]>([
    [undefined, undefined, undefined, { bash: true, web_fetch: true, web_search: true }],
    [false, undefined, undefined, { bash: false, web_fetch: true, web_search: true }],
    [true, false, undefined, { bash: true, web_fetch: false, web_search: false }],
    [true, false, true, { bash: true, web_fetch: false, web_search: false }],
    [true, true, false, { bash: true, web_fetch: true, web_search: false }],
    [undefined, undefined, false, { bash: true, web_fetch: true, web_search: false }],
    [false, false, false, { bash: false, web_fetch: false, web_search: false }],
    [true, true, true, { bash: true, web_fetch: true, web_search: true }],
  ])(
    "with shell %s, web %s and search %s offers a switched tool only when its switches are on",
    (shell, web, search, offered) => {
      const options = { allowShellAccess: shell, allowWebAccess: web, allowWebSearch: search };
      const got = getToolDefinitions(options).map((t) => t.name);
      for (const [name, on] of Object.entries(offered))
        expect(got.includes(name), `${name} needs ${SWITCHED[name as keyof typeof SWITCHED]}`).toBe(on);
      // The tools behind no switch stay, and nothing else comes or goes.
      for (const name of unswitched) expect(got).toContain(name);
      expect(got.filter((name) => !unswitched.includes(name)).sort()).toEqual(
        Object.keys(offered)
          .filter((name) => offered[name as keyof typeof SWITCHED])
          .sort(),
      );
    },
  );

  it("offers no tool whose switch is off to a bot turn either", () => {
    for (const botGate of [{ botTurn: true }, { botTurn: true, containerBotId: "b1" }]) {
      expect(names({ ...botGate, allowShellAccess: false })).not.toContain("bash");
      expect(names({ ...botGate, allowWebAccess: false })).not.toContain("web_fetch");
      expect(names({ ...botGate, allowWebSearch: false })).not.toContain("web_search");
    }
  });

  it.each<[string, BotGate, boolean]>([
    ["the window chat", {}, true],
    ["a host bot with the shell", { botTurn: true, allowShellAccess: true }, true],
    ["a host bot without the shell", { botTurn: true, allowShellAccess: false }, false],
    ["a container bot", { botTurn: true, allowShellAccess: true, containerBotId: "b1" }, false],
  ])(
    "offers the tools that change the host, and MCP tools, to %s only when it may run them",
    (_who, gate, hostChanges) => {
      const offered = names(gate);
      for (const tool of HOST_TOOLS.filter((t) => t.botGated))
        expect(offered.includes(tool.definition.name)).toBe(hostChanges);
      for (const name of ["install_skill", "install_mcp_server", "uninstall_mcp_server"])
        expect(offered.includes(name)).toBe(hostChanges);
      expect(botMayUse("mcp__s1__read_file", gate)).toBe(hostChanges);
      // The file tools serve every turn.
      for (const name of ["read_file", "write_file", "edit_file", "glob", "grep"]) expect(offered).toContain(name);
    },
  );

  it("lets the model add a channel of exactly the platforms the app connects", () => {
    const addChannel = getToolDefinitions().find((t) => t.name === "add_channel")!;
    const platform = (addChannel.input_schema.properties as Record<string, { enum?: string[] }>).platform;
    expect(new Set(platform.enum)).toEqual(new Set(PLATFORMS));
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
  const listed = (prompt: string): string[] => [...prompt.matchAll(/^- \*\*(\w+)\*\*: /gm)].map((m) => m[1]);

  it("lists each tool the turn is offered by its line, the file tools first, and no other", () => {
    for (const options of [{}, { allowShellAccess: false }, { allowWebAccess: false }, { allowWebSearch: false }]) {
      const prompt = buildSystemPrompt(options);
      const offered = new Set(offeredTools(options).map((t) => t.name));
      const withLines = HOST_TOOLS.filter((t) => t.prompt !== null && offered.has(t.definition.name));
      for (const tool of withLines) expect(prompt).toContain(`- **${tool.definition.name}**: ${tool.prompt!.line}\n`);
      const names = listed(prompt);
      expect(new Set(names)).toEqual(new Set(withLines.map((t) => t.definition.name)));
      const leading = withLines.filter((t) => t.prompt!.leads).map((t) => t.definition.name);
      expect(names.slice(0, leading.length)).toEqual(leading);
    }
  });

  it("tells the model what the turn lacks, and places workspace, instructions and skills in that order", () => {
    const bare = buildSystemPrompt({});
    expect(bare).toMatch(/No workspace is set\..*ask them which directory to work in\.$/);
    expect(bare).not.toContain("## Workspace");
    expect(bare).not.toContain("Note:");
    expect(bare).not.toContain("## Custom Instructions");
    expect(bare).not.toContain("## Available Skills");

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
    expect(prompt).not.toContain("No workspace is set");
    const at = (text: string): number => {
      expect(prompt).toContain(text);
      return prompt.indexOf(text);
    };
    const order = [
      at("- Only access files within the workspace directory"),
      at("## Workspace\nWorking directory: /w\n"),
      at("Note: You do not have terminal command access"),
      at("Note: Web access is not enabled"),
      at("## Custom Instructions\nLine one\nLine two\n"),
      at("## Available Skills\n"),
      at("- **/deploy**: Ship it\n- **/deploy**: Project"),
    ];
    expect(order).toEqual([...order].sort((a, b) => a - b));
    // A skill that opts out of the model is not listed.
    expect(prompt).not.toContain("/hidden");
    expect(prompt.endsWith("- **/deploy**: Project")).toBe(true);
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
