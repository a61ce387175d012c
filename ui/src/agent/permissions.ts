import { getDatabase } from "@/db";
import type { PermissionDecision } from "./agentLoop";
import { hostTool } from "./hostTools";
import type { ToolCall } from "./toolCall";

// A built-in tool that does not ask runs at once; every other tool, MCP ones included, asks.
export const isAutoAllowedTool = (name: string): boolean => hostTool(name)?.asks === false;

// The host a call of a tool that asks once a host reaches; null for every other tool.
export const permissionHost = (toolCall: Pick<ToolCall, "name" | "input">): string | null =>
  hostTool(toolCall.name)?.host?.(toolCall.input ?? {}) ?? null;

// A row of the conversation wins over a row for every conversation; "allow" rows still ask. A tool
// that asks once a host takes its host's rows (and rows for the whole tool, after them).
export const getRememberedPermission = async (
  toolCall: Pick<ToolCall, "name"> & Partial<Pick<ToolCall, "input">>,
  conversationId: string | null,
): Promise<"allow" | "deny" | null> => {
  const db = await getDatabase();
  const host = permissionHost({ name: toolCall.name, input: toolCall.input ?? {} });
  const rows =
    host === null
      ? await db.select<{ action: string }>(
          "SELECT action FROM permissions WHERE (conversation_id = $1 OR conversation_id IS NULL) AND tool_name = $2 ORDER BY conversation_id DESC NULLS LAST LIMIT 1",
          [conversationId, toolCall.name],
        )
      : await db.select<{ action: string }>(
          "SELECT action FROM permissions WHERE (conversation_id = $1 OR conversation_id IS NULL) AND tool_name = $2 AND (path_pattern = $3 OR path_pattern IS NULL) ORDER BY conversation_id DESC NULLS LAST, path_pattern IS NULL LIMIT 1",
          [conversationId, toolCall.name, host],
        );
  const action = rows[0]?.action;
  if (action === "always_allow") return "allow";
  if (action === "deny") return "deny";
  return null;
};

// `host` limits the decision to that host (tools that ask once a host).
export const rememberPermission = async (
  conversationId: string,
  toolName: string,
  action: PermissionDecision,
  host: string | null = null,
): Promise<void> => {
  const db = await getDatabase();
  if (host === null) {
    await db.execute("INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES ($1, $2, $3, $4)", [
      crypto.randomUUID(),
      conversationId,
      toolName,
      action,
    ]);
    return;
  }
  await db.execute(
    "INSERT INTO permissions (id, conversation_id, tool_name, path_pattern, action) VALUES ($1, $2, $3, $4, $5)",
    [crypto.randomUUID(), conversationId, toolName, host, action],
  );
};

// Auto-allowed tools run (unless the call must ask); else a remembered decision answers; else the
// user is asked.
export const decidePermission = async (
  toolCall: ToolCall,
  conversationId: string | null,
  ask: (toolCall: ToolCall) => Promise<PermissionDecision>,
): Promise<PermissionDecision> => {
  if (isAutoAllowedTool(toolCall.name) && !toolCall.mustAsk) return "allow";
  const remembered = await getRememberedPermission(toolCall, conversationId);
  if (remembered) return remembered;
  return ask(toolCall);
};
