import { labelsInWords, PLATFORMS, platformDescriptors } from "@/bridge/chatPlatforms";
import type { ToolDefinition } from "@/providers/types";
import {
  containerBash,
  containerEditFile,
  containerGlob,
  containerGrep,
  containerReadFile,
  containerWriteFile,
  type ContainerRun,
} from "./containerToolExecutor";
import {
  addChannel,
  connectChannel,
  disconnectChannel,
  editFile,
  globFiles,
  grepFiles,
  installMcpServer,
  installSkill,
  listBots,
  listChannels,
  listConnectedMcpTools,
  listSavedMcpServers,
  readFile,
  runBash,
  uninstallMcpServer,
  urlHost,
  webFetch,
  webSearch,
  writeFile,
  type HostRun,
} from "./hostToolRuns";

// Everything the app knows of one built-in tool lives in its descriptor here: adding a tool is
// adding a descriptor (and the backend command its executors call).

export type ToolIconName = "file-text" | "file-output" | "file-pen" | "code" | "folder" | "search" | "shield";

type Input = Record<string, unknown>;

const TOKEN_PLATFORMS = PLATFORMS.filter((p) => platformDescriptors[p].requiresToken);
const PAIRED_PLATFORMS = PLATFORMS.filter((p) => platformDescriptors[p].pairsByCode);

// How a call of the tool shows on screen.
export interface ToolCard {
  // The icon of its card and permission prompt; null for the plain one.
  icon: ToolIconName | null;
  // The card's one-line title.
  summary: (input: Input, name: string) => string;
  // What the permission prompt says the call will touch.
  detail: (input: Input, name: string) => string;
  // The call's line in the activity list.
  target: (input: Input, name: string) => string;
  // The permission prompt's warning.
  badge: { label: string; tone: "red" | "amber" } | null;
}

export interface HostTool {
  definition: ToolDefinition;
  // Its line in the system prompt's tool list (the file tools lead the list); null for none.
  prompt: { line: string; leads: boolean } | null;
  // Whether the user is asked before it runs.
  asks: boolean;
  // For a tool that sends what it is given to a host: that host. The user is asked once a host, and
  // an "always" is remembered for that host alone.
  host?: (input: Input) => string;
  // The access switch that must be on for a turn to be offered it.
  access: "shell" | "web" | "search" | null;
  // Offered to a bot turn only on the host with shell access on.
  botGated: boolean;
  run: HostRun;
  // How a container bot runs it; null where the host executor serves container bots too.
  runInContainer: ContainerRun | null;
  card: ToolCard;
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

const textOf = (v: unknown): string => String(v ?? "");

// Where the backend's web search sends the query.
export const WEB_SEARCH_HOST = "s.jina.ai";

// How long a shell command runs when the model names no time-out; the backend applies it.
export const SHELL_TIMEOUT_DEFAULT_MS = 30_000;

const isText = (v: unknown): v is string => typeof v === "string";

// A call shown by its tool's name and its input as JSON.
export const PLAIN_CARD: ToolCard = {
  icon: null,
  summary: (_input, name) => name,
  detail: (input) => JSON.stringify(input),
  target: (_input, name) => name,
  badge: null,
};

const fileCard = (verb: string, icon: ToolIconName, badge: ToolCard["badge"]): ToolCard => ({
  icon,
  summary: (input) => `${verb} ${textOf(input.path)}`,
  detail: (input) => textOf(input.path),
  target: (input, name) => (isText(input.path) ? input.path : name),
  badge,
});

const MODIFIES_FILES = { label: "Modifies files", tone: "amber" } as const;

// What most tools are: they ask first, need no switch, are open to bots, serve a container bot from
// the host and show by their name.
const usual = { asks: true, access: null, botGated: false, runInContainer: null, card: PLAIN_CARD } as const;

export const HOST_TOOLS: readonly HostTool[] = [
  {
    ...usual,
    definition: tool(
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
    prompt: { line: "Install a GitHub skill into ~/.vaxotrel/skills", leads: false },
    botGated: true,
    run: installSkill,
  },
  {
    ...usual,
    definition: tool(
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
    prompt: { line: "Install and configure an MCP server from GitHub", leads: false },
    botGated: true,
    run: installMcpServer,
  },
  {
    ...usual,
    definition: tool(
      "uninstall_mcp_server",
      "Remove a saved MCP server by name or id. By default also deletes files if the server was installed into ~/.vaxotrel/mcp_servers. If multiple servers match, ask the user which one to remove.",
      {
        server: str("Saved MCP server name or id to remove"),
        remove_files: bool("Delete managed installed files too (default true)"),
      },
      ["server"],
    ),
    prompt: { line: "Remove a saved MCP server and its managed install files", leads: false },
    botGated: true,
    run: uninstallMcpServer,
  },
  {
    ...usual,
    definition: tool(
      "list_mcp_servers",
      "List MCP servers saved in VaxoTrel and whether each one is currently connected.",
    ),
    prompt: { line: "List MCP servers saved in VaxoTrel and their connection status", leads: false },
    run: listSavedMcpServers,
  },
  {
    ...usual,
    definition: tool(
      "list_mcp_tools",
      "List MCP tools currently available from connected MCP servers. Use this when asked what MCP tools are installed or available.",
    ),
    prompt: { line: "List MCP tools available from currently connected MCP servers", leads: false },
    botGated: true,
    run: listConnectedMcpTools,
  },
  {
    ...usual,
    definition: tool(
      "read_file",
      "Read the contents of a file. Returns the file content with line numbers. Use start_line and end_line to read a specific range.",
      {
        path: str("Absolute path to the file to read"),
        start_line: num("Starting line number (1-based, optional)"),
        end_line: num("Ending line number (inclusive, optional)"),
      },
      ["path"],
    ),
    prompt: { line: "Read file contents with line numbers", leads: true },
    asks: false,
    run: readFile,
    runInContainer: containerReadFile,
    card: fileCard("Read", "file-text", null),
  },
  {
    ...usual,
    definition: tool(
      "write_file",
      "Write content to a file. Creates the file and any parent directories if they don't exist. Overwrites existing content.",
      { path: str("Absolute path to the file to write"), content: str("The content to write to the file") },
      ["path", "content"],
    ),
    prompt: { line: "Create or overwrite files", leads: true },
    run: writeFile,
    runInContainer: containerWriteFile,
    card: fileCard("Write", "file-output", MODIFIES_FILES),
  },
  {
    ...usual,
    definition: tool(
      "edit_file",
      "Edit a file by finding an exact string match and replacing it. The old_text must appear exactly once in the file.",
      {
        path: str("Absolute path to the file to edit"),
        old_text: str("The exact text to find and replace"),
        new_text: str("The replacement text"),
      },
      ["path", "old_text", "new_text"],
    ),
    prompt: { line: "Make surgical find-and-replace edits in files", leads: true },
    run: editFile,
    runInContainer: containerEditFile,
    card: fileCard("Edit", "file-pen", MODIFIES_FILES),
  },
  {
    ...usual,
    definition: tool(
      "bash",
      "Execute a shell command and return its output. Use for running tests, git commands, builds, and other CLI operations.",
      {
        command: str("The shell command to execute"),
        cwd: str("Working directory for the command (optional)"),
        timeout_ms: num(`Timeout in milliseconds (default: ${SHELL_TIMEOUT_DEFAULT_MS})`),
      },
      ["command"],
    ),
    prompt: { line: "Execute shell commands", leads: false },
    access: "shell",
    run: runBash,
    runInContainer: containerBash,
    card: {
      icon: "code",
      summary: (input) => `$ ${textOf(input.command)}`,
      detail: (input) => textOf(input.command),
      target: (input, name) => (isText(input.command) ? input.command : name),
      badge: { label: "Runs command", tone: "red" },
    },
  },
  {
    ...usual,
    definition: tool(
      "glob",
      "Find files matching a glob pattern. Returns relative paths from the working directory.",
      {
        pattern: str('Glob pattern (e.g., "**/*.ts", "src/**/*.tsx")'),
        cwd: str("Base directory to search from (optional)"),
      },
      ["pattern"],
    ),
    prompt: { line: "Find files matching patterns", leads: false },
    asks: false,
    run: globFiles,
    runInContainer: containerGlob,
    card: {
      icon: "folder",
      summary: (input) => `Glob ${textOf(input.pattern)}`,
      detail: (input) =>
        input.cwd !== undefined ? `${textOf(input.pattern)} in ${String(input.cwd)}` : textOf(input.pattern),
      target: (input, name) => (isText(input.pattern) ? input.pattern : name),
      badge: null,
    },
  },
  {
    ...usual,
    definition: tool(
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
    prompt: { line: "Search file contents with regex", leads: false },
    asks: false,
    run: grepFiles,
    runInContainer: containerGrep,
    card: {
      icon: "search",
      summary: (input) => `Grep /${textOf(input.pattern)}/`,
      detail: (input) => `/${textOf(input.pattern)}/ in ${textOf(input.path)}`,
      target: (input, name) => (isText(input.pattern) ? `/${input.pattern}/` : name),
      badge: null,
    },
  },
  {
    ...usual,
    definition: tool(
      "web_fetch",
      "Fetch a public web page or text resource and return the useful content. Use this for docs, articles, GitHub pages, API references, and public web pages.",
      { url: str("The public HTTP or HTTPS URL to fetch") },
      ["url"],
    ),
    prompt: { line: "Read public web pages and text resources", leads: false },
    asks: true,
    host: (input) => urlHost(input.url),
    access: "web",
    run: webFetch,
  },
  {
    ...usual,
    definition: tool(
      "web_search",
      "Search the public web and return ranked results with snippets. Use this to find documentation, guides, current references, and public information.",
      { query: str("The search query"), num_results: num("Number of results to return (default: 5, max: 10)") },
      ["query"],
    ),
    prompt: { line: "Search the public web for current information", leads: false },
    asks: true,
    host: () => WEB_SEARCH_HOST,
    access: "search",
    run: webSearch,
  },
  {
    ...usual,
    definition: tool(
      "list_channels",
      `List all configured messaging channels (${PLATFORMS.map((p) => platformDescriptors[p].label).join(", ")}) and their connection status.`,
    ),
    prompt: null,
    asks: false,
    run: listChannels,
  },
  {
    ...usual,
    definition: tool(
      "add_channel",
      `Add a new messaging channel (${labelsInWords(PLATFORMS, "or")} bot). After adding, use connect_channel to activate it.`,
      {
        name: str("A friendly name for this channel (e.g. 'My Discord Bot')"),
        platform: { type: "string", enum: [...PLATFORMS], description: "The platform type" },
        token: str(
          `Bot token (required for ${labelsInWords(TOKEN_PLATFORMS, "and")}, not needed for ${labelsInWords(PAIRED_PLATFORMS, "or")})`,
        ),
      },
      ["name", "platform"],
    ),
    prompt: null,
    botGated: true,
    run: addChannel,
  },
  {
    ...usual,
    definition: tool(
      "connect_channel",
      "Connect/activate a previously added channel by its ID. Use list_channels to see available channel IDs.",
      { channel_id: str("The channel ID to connect") },
      ["channel_id"],
    ),
    prompt: null,
    botGated: true,
    run: connectChannel,
  },
  {
    ...usual,
    definition: tool(
      "disconnect_channel",
      "Disconnect an active channel by its ID.",
      { channel_id: str("The channel ID to disconnect") },
      ["channel_id"],
    ),
    prompt: null,
    botGated: true,
    run: disconnectChannel,
  },
  {
    ...usual,
    definition: tool("list_bots", "List all active bots with their workspace, channel binding, and status."),
    prompt: null,
    asks: false,
    run: listBots,
  },
];

const byName = new Map(HOST_TOOLS.map((entry) => [entry.definition.name, entry]));

// The descriptor of a built-in tool; undefined for any other name (an MCP tool's, a made-up one).
export const hostTool = (name: string): HostTool | undefined => byName.get(name);
