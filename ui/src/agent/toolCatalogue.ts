import type { ToolDefinition } from "@/providers/types";
import { HOST_TOOLS, hostTool, type HostTool } from "./hostTools";
import type { McpToolPair } from "./mcpBridge";
import type { AccessSwitches, BotGate } from "./toolCall";

export type { AccessSwitches, BotGate } from "./toolCall";

// Tools that change what runs on the host, and the MCP tools with their listing: a bot turn gets
// them only on the host with shell access on, so a bot is never shown MCP tools it cannot call.
export const botMayUse = (name: string, gate: BotGate): boolean => {
  if (!gate.botTurn) return true;
  if (!hostTool(name)?.botGated && !name.startsWith("mcp__")) return true;
  return !gate.containerBotId && gate.allowShellAccess !== false;
};

// Whether the turn's access switches let it be offered the tool.
export const switchesAllow = (access: HostTool["access"], options: AccessSwitches): boolean => {
  if (access === "shell") return options.allowShellAccess !== false;
  if (access === "web") return options.allowWebAccess !== false;
  if (access === "search") return options.allowWebAccess !== false && options.allowWebSearch !== false;
  return true;
};

// The built-in tools a turn is offered: the access switches, then the bot gate.
export const offeredTools = (options: AccessSwitches & BotGate): ToolDefinition[] =>
  getToolDefinitions(options).filter((tool) => botMayUse(tool.name, options));

export const getToolDefinitions = (options: AccessSwitches = {}): ToolDefinition[] =>
  HOST_TOOLS.filter((entry) => switchesAllow(entry.access, options)).map((entry) => entry.definition);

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
