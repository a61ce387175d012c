import { invoke } from "@/bridge";
import { oneAtATime } from "@/bridge/oneAtATime";
import { getSetting, setSetting, type McpServerConfig } from "@/db/settings";

export type { McpServerConfig } from "@/db/settings";

export interface McpToolDef {
  name: string;
  description: string;
  input_schema: Record<string, unknown>;
}

export interface McpToolPair {
  serverId: string;
  tool: McpToolDef;
}

export interface McpFlatResult {
  content: string;
  isError: boolean;
}

export type McpResolution =
  { server: McpServerConfig } | { matches: McpServerConfig[]; error: string } | { error: string };

export interface McpRemoval {
  server: McpServerConfig;
  removedFiles: boolean;
  content: string;
}

interface UninstallResult {
  success: boolean;
  output: string;
  removed_path?: string | null;
}

export const serverLabel = (server: Pick<McpServerConfig, "id" | "name">): string => `${server.name} (${server.id})`;

export const readSavedMcpServers = (): Promise<McpServerConfig[]> => getSetting("mcp_servers");

// Read-change-write of the saved list runs one at a time so two turns installing at once both land.
const savedListChange = oneAtATime();
export const updateSavedMcpServers = (change: (servers: McpServerConfig[]) => McpServerConfig[]): Promise<void> =>
  savedListChange(async () => {
    const servers = await readSavedMcpServers();
    await setSetting("mcp_servers", change(servers));
  });

export const connectMcpServer = (config: McpServerConfig): Promise<McpToolDef[]> =>
  invoke<McpToolDef[]>("mcp_connect", { config });

export const disconnectMcpServer = async (serverId: string): Promise<void> => {
  await invoke("mcp_disconnect", { serverId });
};

export const uninstallMcpServerFiles = (installPath: string | undefined): Promise<UninstallResult> =>
  invoke<UninstallResult>("tool_uninstall_mcp_server", { input: { install_path: installPath } });

export const listMcpTools = async (): Promise<McpToolPair[]> => {
  const pairs = await invoke<[string, McpToolDef][]>("mcp_list_tools");
  return (pairs ?? []).map(([serverId, tool]) => ({ serverId, tool }));
};

export const listConnectedMcpServers = async (): Promise<McpServerConfig[]> =>
  (await invoke<McpServerConfig[]>("mcp_list_servers")) ?? [];

export const flattenMcpResult = (result: {
  content?: { type: string; text?: string }[];
  is_error?: boolean;
}): McpFlatResult => {
  const text = (result.content ?? [])
    .filter((item) => item.type === "text")
    .map((item) => item.text ?? "")
    .join("\n");
  return { content: text || "(no output)", isError: result.is_error === true };
};

// With a signal, Stop ends the backend's wait for the server at once (the call is named so it can be stopped).
export const callMcpTool = async (
  serverId: string,
  toolName: string,
  args: Record<string, unknown>,
  signal?: AbortSignal,
): Promise<McpFlatResult> => {
  if (!signal) return flattenMcpResult(await invoke("mcp_call_tool", { serverId, toolName, arguments: args }));
  const callId = crypto.randomUUID();
  const stop = () => {
    invoke("mcp_cancel_call", { callId }).catch(() => undefined);
  };
  signal.addEventListener("abort", stop, { once: true });
  if (signal.aborted) stop();
  try {
    return flattenMcpResult(await invoke("mcp_call_tool", { serverId, toolName, arguments: args, callId }));
  } finally {
    signal.removeEventListener("abort", stop);
  }
};

export const resolveMcpServer = (saved: McpServerConfig[], query: string): McpResolution => {
  const trimmed = query.trim();
  const key = trimmed.toLowerCase();
  if (!key) return { error: "Provide an MCP server name or id." };
  const byId = saved.find((server) => server.id === trimmed);
  if (byId) return { server: byId };
  const named = (server: McpServerConfig) => (server.name ?? "").trim().toLowerCase();
  const exact = saved.filter((server) => named(server) === key);
  if (exact.length === 1) return { server: exact[0] };
  if (exact.length > 1)
    return { matches: exact, error: `Multiple MCP servers share that name: ${exact.map(serverLabel).join(", ")}` };
  const partial = saved.filter((server) => named(server).includes(key));
  if (partial.length === 1) return { server: partial[0] };
  if (partial.length > 1)
    return { matches: partial, error: `Multiple MCP servers match '${query}': ${partial.map(serverLabel).join(", ")}` };
  if (saved.length === 0) return { error: "No MCP servers are configured." };
  return { error: `No MCP server matched '${query}'. Available: ${saved.map((server) => server.name).join(", ")}` };
};

export const removeMcpServer = async (
  server: McpServerConfig,
  options: { removeFiles?: boolean; savedServers?: McpServerConfig[] } = {},
): Promise<McpRemoval> => {
  try {
    await disconnectMcpServer(server.id);
  } catch {
    // A server that was never connected is removed all the same.
  }
  if (options.savedServers) {
    await setSetting(
      "mcp_servers",
      options.savedServers.filter((entry) => entry.id !== server.id),
    );
  } else {
    await updateSavedMcpServers((servers) => servers.filter((entry) => entry.id !== server.id));
  }
  const messages = [`Removed MCP server '${server.name}' from settings.`];
  let removedFiles = false;
  if (options.removeFiles !== false) {
    const result = await uninstallMcpServerFiles(server.install_path ?? server.cwd);
    removedFiles = Boolean(result?.removed_path);
    if (result?.output) messages.push(result.output);
  }
  return { server, removedFiles, content: messages.join(" ") };
};
