import { invoke } from "@/bridge";
import {
  connectMcpServer,
  listConnectedMcpServers,
  listMcpTools,
  readSavedMcpServers,
  removeMcpServer,
  resolveMcpServer,
  serverLabel,
  updateSavedMcpServers,
  type McpServerConfig,
} from "./mcpBridge";
import { baseName, isInsideWorkspace, resolveToolPath } from "./paths";
import { skillsChanged } from "./skills";
import { readWebSearchKey } from "./turnSetup";
import {
  defined,
  errorMessage,
  toolAnswer,
  type ExecutionOptions,
  type ToolCall,
  type ToolExecutionResult,
  type ToolResult,
} from "./toolCall";

interface WebFetchResult {
  success: boolean;
  url: string;
  content: string;
  content_type: string | null;
  format: string;
  truncated: boolean;
  // Where a redirect to another host leads; that host is not fetched from without its own yes.
  redirect?: string;
}

// Redirects to another host one fetch follows, each with its own yes.
export const WEB_FETCH_HOST_CHANGES = 5;

// The parts of the bot and channel store that the channel and bot tools use.
export interface ChannelItem {
  id: string;
  name: string;
  platform: string;
  connected: boolean;
}
export interface BotItem {
  id: string;
  status: string;
  workspace_path?: string | null;
  channel_binding?: { platform?: string } | null;
}
export interface BotChannelState {
  channels: ChannelItem[];
  bots: BotItem[];
  botNames: Record<string, string> | Map<string, string>;
  loadChannels(): Promise<void>;
  addChannel(input: { name: string; platform: string; token?: string }): Promise<{ id: string; name: string }>;
  connectChannel(id: string): Promise<void>;
  disconnectChannel(id: string): Promise<void>;
}
export interface BotChannelStore {
  getState(): BotChannelState;
}

let botChannelStore: BotChannelStore | null = null;
// The bot and channel store registers itself here, so the agent does not import the screens' store graph.
export const setBotChannelStore = (store: BotChannelStore | null): void => {
  botChannelStore = store;
};
const channelStore = (): BotChannelState => {
  if (!botChannelStore) throw new Error("The bot and channel store is not available.");
  return botChannelStore.getState();
};

const WEB_TEXT_LIMIT = 50_000;
const TRUNCATION_NOTE = "\n\n[output truncated]";

export const ok = (id: string, content: string): ToolExecutionResult => ({ toolCallId: id, content, isError: false });
export const fail = (id: string, content: string): ToolExecutionResult => ({ toolCallId: id, content, isError: true });
// Runs a backend tool command with the arguments given and answers with its result.
const command = async (
  id: string,
  name: string,
  args: Record<string, unknown>,
  signal?: AbortSignal,
): Promise<ToolExecutionResult> => toolAnswer(id, await invoke<ToolResult>(name, defined(args), { signal }));

// Runs a reading tool's command. One that answers that the place needs the user's yes (a hidden
// place of the home, in a chat with no folder) asks about this very call and, on a yes, runs again.
const reading = async (
  call: ToolCall,
  options: ExecutionOptions,
  name: string,
  args: Record<string, unknown>,
): Promise<ToolExecutionResult> => {
  const result = await invoke<ToolResult & { needs_yes?: boolean }>(name, defined(args));
  if (!result.needs_yes) return toolAnswer(call.id, result);
  const yes = (await options.askFurther?.({ id: call.id, name: call.name, input: call.input, mustAsk: true })) ?? false;
  if (!yes) return fail(call.id, `Permission denied by user. ${result.output}`);
  return command(call.id, name, { ...args, hiddenAllowed: true });
};

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const compare = (a: string, b: string): number => a.localeCompare(b);

export class OutsideWorkspace extends Error {}

// Resolves a model-given path against the workspace and refuses one that leaves it as written; the
// file tools, glob and grep also get the workspace, and refuse a path whose links lead out of it.
const confine = (path: unknown, workspace: string | null | undefined): string | undefined => {
  if (path === undefined || path === null) return undefined;
  const raw = String(path);
  if (!workspace) return raw;
  const resolved = resolveToolPath(raw, workspace);
  if (!isInsideWorkspace(resolved, workspace)) throw new OutsideWorkspace();
  return resolved;
};

// The article reader and the HTML-to-Markdown converter are fetched on the first web
// page, so the first screen's script does not carry them.
export const extractPage = async (html: string, url: string): Promise<string> => {
  const [{ Readability }, { default: TurndownService }] = await Promise.all([
    import("@mozilla/readability"),
    import("turndown"),
  ]);
  const doc = new DOMParser().parseFromString(html, "text/html");
  try {
    const base = doc.createElement("base");
    base.href = url;
    doc.head?.prepend(base);
    const article = new Readability(doc.cloneNode(true) as Document).parse();
    if (!article) throw new Error("no article");
    const markdown = new TurndownService({ headingStyle: "atx", codeBlockStyle: "fenced" })
      .turndown(article.content ?? "")
      .trim();
    const parts = [
      article.title ? `# ${article.title}` : "",
      article.excerpt ? `> ${article.excerpt}` : "",
      markdown || (article.textContent ?? "").trim(),
    ].filter((part) => part.trim() !== "");
    return parts.join("\n\n");
  } catch {
    return doc.body?.textContent ?? "";
  }
};

export const shapeWebText = (raw: string, truncated: boolean): string => {
  const trimmed = raw.trim();
  if (!trimmed) return "(empty page)";
  if (trimmed.length > WEB_TEXT_LIMIT) return trimmed.slice(0, WEB_TEXT_LIMIT) + TRUNCATION_NOTE;
  return truncated ? trimmed + TRUNCATION_NOTE : trimmed;
};

// The host a fetch reaches, as the URL standard reads it; the text itself when it is no URL. The
// permission question names it.
export const urlHost = (url: unknown): string => {
  const text = String(url ?? "");
  try {
    return new URL(text).hostname;
  } catch {
    return text;
  }
};

export const webFetch = async (call: ToolCall, options: ExecutionOptions): Promise<ToolExecutionResult> => {
  let url = String(call.input.url ?? "");
  // The hosts the user agreed to for this call; a redirect to any other is asked about first.
  const agreed = new Set([urlHost(url)]);
  try {
    let reply: WebFetchResult;
    for (let changes = 0; ; changes++) {
      reply = options.containerBotId
        ? await invoke<WebFetchResult>("container_web_fetch", { botId: options.containerBotId, url })
        : await invoke<WebFetchResult>("tool_web_fetch", { url });
      const target = reply.redirect;
      if (target === undefined) break;
      if (changes === WEB_FETCH_HOST_CHANGES) return fail(call.id, "Too many redirects while fetching the page");
      if (!agreed.has(urlHost(target))) {
        const yes = (await options.askFurther?.({ id: call.id, name: call.name, input: { url: target } })) ?? false;
        if (!yes) return fail(call.id, `${url} redirects to ${target}, on another host; it was not fetched.`);
        agreed.add(urlHost(target));
      }
      url = target;
    }
    if (!reply.success) return fail(call.id, reply.content || `Unable to fetch ${url}.`);
    const body = reply.format === "html" ? await extractPage(reply.content, reply.url || url) : reply.content;
    return ok(call.id, shapeWebText(body, reply.truncated));
  } catch (error) {
    return fail(call.id, `Web fetch failed: ${errorMessage(error)}`);
  }
};

export const webSearch = async (call: ToolCall, options: ExecutionOptions): Promise<ToolExecutionResult> => {
  try {
    const jinaApiKey = await readWebSearchKey();
    if (!jinaApiKey) return fail(call.id, "Web search is not set up yet. Add a Jina key in Settings.");
    const args = defined({ query: call.input.query, numResults: call.input.num_results, jinaApiKey });
    const result = options.containerBotId
      ? await invoke<ToolResult>("container_web_search", { botId: options.containerBotId, ...args })
      : await invoke<ToolResult>("tool_web_search", args);
    return toolAnswer(call.id, result);
  } catch (error) {
    return fail(call.id, `Web search failed: ${errorMessage(error)}`);
  }
};

export const installMcpServer = async (call: ToolCall): Promise<ToolExecutionResult> => {
  const input = call.input;
  const result = await invoke<{ success: boolean; output: string; server?: McpServerConfig | null }>(
    "tool_install_mcp_server_from_github",
    {
      input: defined({
        repo: String(input.repo ?? ""),
        name: input.name,
        server_path: input.server_path,
        command: input.command,
        args: input.args,
        env: input.env,
        token: input.token,
        auto_connect: input.auto_connect,
        save_to_settings: input.save_to_settings,
        overwrite: input.overwrite,
      }),
    },
  );
  if (!result.success || !result.server) return fail(call.id, result.output);
  const server = result.server;
  if (input.save_to_settings !== false) await updateSavedMcpServers((servers) => [...servers, server]);
  if (input.auto_connect === false) return ok(call.id, `${result.output} Saved without auto-connect.`);
  try {
    await connectMcpServer(server);
  } catch (error) {
    return fail(call.id, `${result.output}\nServer saved, but auto-connect failed: ${errorMessage(error)}`);
  }
  return ok(call.id, `${result.output} Server connected.`);
};

export const uninstallMcpServer = async (call: ToolCall): Promise<ToolExecutionResult> => {
  const query = String(call.input.server ?? "");
  const saved = await readSavedMcpServers();
  const resolution = resolveMcpServer(saved, query);
  if ("matches" in resolution)
    return ok(
      call.id,
      `I found multiple MCP servers matching '${query.trim()}': ${resolution.matches.map(serverLabel).join(", ")}. Which one should I remove?`,
    );
  if (!("server" in resolution)) return fail(call.id, resolution.error);
  const removal = await removeMcpServer(resolution.server, { removeFiles: call.input.remove_files !== false });
  return ok(call.id, removal.content);
};

const listMcpServersText = async (): Promise<string> => {
  const saved = await readSavedMcpServers();
  const connected = await listConnectedMcpServers().catch(() => [] as McpServerConfig[]);
  if (saved.length === 0 && connected.length === 0) return "No MCP servers are configured in VaxoTrel.";
  const connectedIds = new Set(connected.map((server) => server.id));
  const line = (server: McpServerConfig, state: string): string => {
    const origin = server.install_path ? " · managed install" : server.cwd ? " · custom path" : "";
    return `- ${serverLabel(server)} · ${state}${origin}`;
  };
  const byName = (a: McpServerConfig, b: McpServerConfig) => compare(a.name, b.name);
  const lines = ["Configured MCP servers:"];
  if (saved.length === 0) lines.push("No MCP servers are saved in settings.");
  for (const server of [...saved].sort(byName))
    lines.push(line(server, connectedIds.has(server.id) ? "connected" : "saved only"));
  const savedIds = new Set(saved.map((server) => server.id));
  const extra = connected.filter((server) => !savedIds.has(server.id)).sort(byName);
  if (extra.length > 0) {
    if (lines.length > 0) lines.push("");
    lines.push("Connected-only MCP servers:");
    for (const server of extra) lines.push(line(server, "connected"));
  }
  return lines.join("\n");
};

const listMcpToolsText = async (): Promise<string> => {
  const pairs = await listMcpTools();
  const connected = await listConnectedMcpServers().catch(() => [] as McpServerConfig[]);
  if (pairs.length === 0) return "No MCP tools are currently available because no MCP servers are connected.";
  const byServer = new Map<string, Set<string>>();
  for (const { serverId, tool } of pairs) {
    if (!byServer.has(serverId)) byServer.set(serverId, new Set());
    byServer.get(serverId)!.add(tool.name);
  }
  const lines = ["Available MCP tools:"];
  for (const serverId of [...byServer.keys()].sort(compare)) {
    const server = connected.find((entry) => entry.id === serverId);
    lines.push(
      `- ${server ? serverLabel(server) : serverId}: ${[...byServer.get(serverId)!].sort(compare).join(", ")}`,
    );
  }
  return lines.join("\n");
};

const botNameOf = (names: BotChannelState["botNames"], id: string): string | undefined =>
  names instanceof Map ? names.get(id) : (names as Record<string, string>)[id];

// One host executor a tool: each gets the call with its input present and the turn's options.
export type HostRun = (call: ToolCall, options: ExecutionOptions) => Promise<ToolExecutionResult>;

const workspaceOf = (options: ExecutionOptions): string | undefined => options.workspacePath || undefined;

export const readFile: HostRun = async (call, options) => {
  const { input } = call;
  const workspace = workspaceOf(options);
  const path = confine(input.path, workspace);
  return reading(call, options, "tool_read_file", {
    path,
    startLine: input.start_line,
    endLine: input.end_line,
    workspace,
  });
};

export const writeFile: HostRun = async ({ id, input }, options) => {
  const workspace = workspaceOf(options);
  return command(id, "tool_write_file", { path: confine(input.path, workspace), content: input.content, workspace });
};

export const editFile: HostRun = async ({ id, input }, options) => {
  const workspace = workspaceOf(options);
  const path = confine(input.path, workspace);
  return command(id, "tool_edit_file", { path, oldText: input.old_text, newText: input.new_text, workspace });
};

export const runBash: HostRun = async ({ id, input }, options) => {
  const workspace = workspaceOf(options);
  const cwd = confine(input.cwd, workspace) ?? workspace;
  return command(id, "tool_bash", { command: input.command, cwd, timeoutMs: input.timeout_ms }, options.signal);
};

export const globFiles: HostRun = async (call, options) => {
  const { input } = call;
  const workspace = workspaceOf(options);
  const cwd = confine(input.cwd, workspace) ?? workspace;
  return reading(call, options, "tool_glob", { pattern: input.pattern, cwd, workspace });
};

export const grepFiles: HostRun = async (call, options) => {
  const { input } = call;
  const workspace = workspaceOf(options);
  return reading(call, options, "tool_grep", {
    pattern: input.pattern,
    path: confine(input.path, workspace) ?? workspace,
    includeGlob: input.include_glob,
    caseInsensitive: input.case_insensitive,
    workspace,
  });
};

export const installSkill: HostRun = async ({ id, input }, options) => {
  const result = await invoke<ToolResult>("tool_install_skill_from_github", {
    input: defined({
      repo: String(input.repo ?? ""),
      name: input.name,
      skill_path: input.skill_path,
      workspace_path: workspaceOf(options),
      token: input.token,
      overwrite: input.overwrite,
    }),
  });
  if (result.success) skillsChanged();
  return toolAnswer(id, result);
};

export const listSavedMcpServers: HostRun = async ({ id }) => ok(id, await listMcpServersText());

export const listConnectedMcpTools: HostRun = async ({ id }) => ok(id, await listMcpToolsText());

export const listChannels: HostRun = async ({ id }) => {
  await channelStore().loadChannels();
  const channels = channelStore().channels;
  if (channels.length === 0) return ok(id, "No channels configured. Use add_channel to add one.");
  return ok(
    id,
    channels
      .map((c) => `- ${c.name} (${c.platform}) [${c.connected ? "connected" : "disconnected"}] id: ${c.id}`)
      .join("\n"),
  );
};

export const addChannel: HostRun = async ({ id, input }) => {
  const channel = await channelStore().addChannel(
    defined({
      name: String(input.name ?? ""),
      platform: String(input.platform ?? ""),
      token: text(input.token),
    }) as {
      name: string;
      platform: string;
      token?: string;
    },
  );
  return ok(id, `Channel "${channel.name}" added (id: ${channel.id}). Use connect_channel to activate it.`);
};

export const connectChannel: HostRun = async ({ id: callId, input }) => {
  const id = String(input.channel_id ?? "");
  try {
    await channelStore().connectChannel(id);
  } catch (error) {
    return fail(callId, `Failed to connect: ${errorMessage(error)}`);
  }
  return ok(callId, `Channel ${id} connected.`);
};

export const disconnectChannel: HostRun = async ({ id: callId, input }) => {
  const id = String(input.channel_id ?? "");
  await channelStore().disconnectChannel(id);
  return ok(callId, `Channel ${id} disconnected.`);
};

export const listBots: HostRun = async ({ id }) => {
  const { bots, botNames } = channelStore();
  if (bots.length === 0) return ok(id, "No active bots.");
  return ok(
    id,
    bots
      .map((bot) => {
        const name =
          botNameOf(botNames, bot.id) || (bot.workspace_path ? baseName(bot.workspace_path) : "") || "Untitled";
        const link = bot.channel_binding ? `via ${bot.channel_binding.platform}` : "not connected";
        return `- ${name} [${bot.status}] ${link} (id: ${bot.id})`;
      })
      .join("\n"),
  );
};
