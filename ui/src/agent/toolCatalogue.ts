import type { ToolDefinition } from "@/providers/types";

export interface AccessSwitches {
  allowShellAccess?: boolean;
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
}

// What a bot turn is allowed beyond the access switches.
export interface BotGate {
  // Set for turns that answer a chat-bot prompt, where nobody is asked before a tool runs.
  botTurn?: boolean;
  containerBotId?: string;
  allowShellAccess?: boolean;
}

// Tools that change what runs on the host, and the MCP tools with their listing: a bot turn gets
// them only on the host with shell access on, so a bot is never shown MCP tools it cannot call.
const GATED_FOR_BOTS = new Set([
  "install_skill",
  "install_mcp_server",
  "uninstall_mcp_server",
  "add_channel",
  "connect_channel",
  "disconnect_channel",
  "list_mcp_tools",
]);

export const botMayUse = (name: string, gate: BotGate): boolean => {
  if (!gate.botTurn) return true;
  if (!GATED_FOR_BOTS.has(name) && !name.startsWith("mcp__")) return true;
  return !gate.containerBotId && gate.allowShellAccess !== false;
};

// The built-in tools a turn is offered: the access switches, then the bot gate.
export const offeredTools = (options: AccessSwitches & BotGate): ToolDefinition[] =>
  getToolDefinitions(options).filter((tool) => botMayUse(tool.name, options));

export interface McpToolDef {
  name: string;
  description: string;
  input_schema: Record<string, unknown>;
}

export interface McpToolPair {
  serverId: string;
  tool: McpToolDef;
}

type Param = { type: "string" | "number" | "boolean" | "array" | "object"; description: string; enum?: string[] };

const str = (description: string): Param => ({ type: "string", description });
const num = (description: string): Param => ({ type: "number", description });
const bool = (description: string): Param => ({ type: "boolean", description });

const schemaOf = (properties: Record<string, Param>, required: string[] = []): Record<string, unknown> => {
  const props: Record<string, unknown> = {};
  for (const [key, param] of Object.entries(properties)) {
    if (param.type === "array")
      props[key] = { type: "array", items: { type: "string" }, description: param.description };
    else if (param.type === "object")
      props[key] = { type: "object", additionalProperties: { type: "string" }, description: param.description };
    else
      props[key] = param.enum
        ? { type: param.type, enum: param.enum, description: param.description }
        : { type: param.type, description: param.description };
  }
  return required.length > 0 ? { type: "object", properties: props, required } : { type: "object", properties: props };
};

const tool = (
  name: string,
  description: string,
  properties: Record<string, Param> = {},
  required: string[] = [],
): ToolDefinition => ({
  name,
  description,
  input_schema: schemaOf(properties, required),
});

const REPO_DESCRIPTION = "GitHub repository URL (https://github.com/owner/repo) or shortcut (owner/repo)";

export const BUILT_IN_TOOLS: readonly ToolDefinition[] = [
  tool(
    "install_skill",
    "Install a skill from a GitHub repo. Use for: repo URL + optional name/path/token. Stores skill in ~/.vaxotrel/skills by default.",
    {
      repo: str(REPO_DESCRIPTION),
      name: str("Optional display name and folder name for the skill"),
      skill_path: str("Relative folder inside the repo containing SKILL.md (optional)."),
      workspace_path: str("Optional workspace path to install in <workspace>/.vaxotrel/skills"),
      token: str("GitHub token for private repos, if needed"),
      overwrite: bool("Overwrite existing skill if it already exists (default false)"),
    },
    ["repo"],
  ),
  tool(
    "install_mcp_server",
    "Install an MCP server from a GitHub repo. Use when you want to add a remote MCP server quickly.",
    {
      repo: str(REPO_DESCRIPTION),
      name: str("Display name for the MCP server"),
      server_path: str(
        "Relative folder inside the repo containing the actual MCP server package when the repo has multiple servers.",
      ),
      command: str("Server command (required unless I can infer it from repo metadata)"),
      args: { type: "array", description: "Command args" },
      env: { type: "object", description: "Environment variables for the server" },
      token: str("GitHub token for private repo access"),
      auto_connect: bool("Connect immediately after saving (default true)"),
      save_to_settings: bool("Save to MCP settings after install (default true)"),
      overwrite: bool("Overwrite existing MCP server install if it already exists"),
    },
    ["repo"],
  ),
  tool(
    "uninstall_mcp_server",
    "Remove a saved MCP server by name or id. By default also deletes files if the server was installed into ~/.vaxotrel/mcp_servers. If multiple servers match, ask the user which one to remove.",
    {
      server: str("Saved MCP server name or id to remove"),
      remove_files: bool("Delete managed installed files too (default true)"),
    },
    ["server"],
  ),
  tool("list_mcp_servers", "List MCP servers saved in VaxoTrel and whether each one is currently connected."),
  tool(
    "list_mcp_tools",
    "List MCP tools currently available from connected MCP servers. Use this when asked what MCP tools are installed or available.",
  ),
  tool(
    "read_file",
    "Read the contents of a file. Returns the file content with line numbers. Use start_line and end_line to read a specific range.",
    {
      path: str("Absolute path to the file to read"),
      start_line: num("Starting line number (1-based, optional)"),
      end_line: num("Ending line number (inclusive, optional)"),
    },
    ["path"],
  ),
  tool(
    "write_file",
    "Write content to a file. Creates the file and any parent directories if they don't exist. Overwrites existing content.",
    { path: str("Absolute path to the file to write"), content: str("The content to write to the file") },
    ["path", "content"],
  ),
  tool(
    "edit_file",
    "Edit a file by finding an exact string match and replacing it. The old_text must appear exactly once in the file.",
    {
      path: str("Absolute path to the file to edit"),
      old_text: str("The exact text to find and replace"),
      new_text: str("The replacement text"),
    },
    ["path", "old_text", "new_text"],
  ),
  tool(
    "bash",
    "Execute a shell command and return its output. Use for running tests, git commands, builds, and other CLI operations.",
    {
      command: str("The shell command to execute"),
      cwd: str("Working directory for the command (optional)"),
      timeout_ms: num("Timeout in milliseconds (default: 30000)"),
    },
    ["command"],
  ),
  tool(
    "glob",
    "Find files matching a glob pattern. Returns relative paths from the working directory.",
    {
      pattern: str('Glob pattern (e.g., "**/*.ts", "src/**/*.tsx")'),
      cwd: str("Base directory to search from (optional)"),
    },
    ["pattern"],
  ),
  tool(
    "grep",
    "Search file contents using a regular expression. Returns matching lines with file paths and line numbers.",
    {
      pattern: str("Regular expression pattern to search for"),
      path: str("Directory or file to search in"),
      include_glob: str('File name pattern filter (e.g., "*.ts")'),
      case_insensitive: bool("Enable case-insensitive search"),
    },
    ["pattern", "path"],
  ),
  tool(
    "web_fetch",
    "Fetch a public web page or text resource and return the useful content. Use this for docs, articles, GitHub pages, API references, and public web pages.",
    { url: str("The public HTTP or HTTPS URL to fetch") },
    ["url"],
  ),
  tool(
    "web_search",
    "Search the public web and return ranked results with snippets. Use this to find documentation, guides, current references, and public information.",
    { query: str("The search query"), num_results: num("Number of results to return (default: 5, max: 10)") },
    ["query"],
  ),
  tool(
    "list_channels",
    "List all configured messaging channels (Discord, Telegram, WhatsApp) and their connection status.",
  ),
  tool(
    "add_channel",
    "Add a new messaging channel (Discord, Telegram, or WhatsApp bot). After adding, use connect_channel to activate it.",
    {
      name: str("A friendly name for this channel (e.g. 'My Discord Bot')"),
      platform: { type: "string", enum: ["discord", "telegram", "whatsapp"], description: "The platform type" },
      token: str("Bot token (required for Discord and Telegram, not needed for WhatsApp)"),
    },
    ["name", "platform"],
  ),
  tool(
    "connect_channel",
    "Connect/activate a previously added channel by its ID. Use list_channels to see available channel IDs.",
    { channel_id: str("The channel ID to connect") },
    ["channel_id"],
  ),
  tool(
    "disconnect_channel",
    "Disconnect an active channel by its ID.",
    { channel_id: str("The channel ID to disconnect") },
    ["channel_id"],
  ),
  tool("list_bots", "List all active bots with their workspace, channel binding, and status."),
];

export const getToolDefinitions = (options: AccessSwitches = {}): ToolDefinition[] =>
  BUILT_IN_TOOLS.filter((definition) => {
    if (definition.name === "bash") return options.allowShellAccess !== false;
    if (definition.name === "web_fetch") return options.allowWebAccess !== false;
    if (definition.name === "web_search") return options.allowWebAccess !== false && options.allowWebSearch !== false;
    return true;
  });

export const mcpToolsToDefinitions = (pairs: McpToolPair[]): ToolDefinition[] =>
  pairs.map(({ serverId, tool: def }) => ({
    name: `mcp__${serverId}__${def.name}`,
    description: `[MCP: ${serverId}] ${def.description}`,
    input_schema: def.input_schema,
  }));

const MCP_NAME = /^mcp__[^_]+(?:__[^_]+)*__.+$/;

export const parseMcpToolName = (name: string): { serverId: string; toolName: string } | null => {
  if (!MCP_NAME.test(name)) return null;
  const last = name.lastIndexOf("__");
  return { serverId: name.slice(5, last), toolName: name.slice(last + 2) };
};
