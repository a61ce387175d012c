import { getDatabase } from "@/db";
import type { PermissionDecision } from "./agentLoop";
import { hostTool } from "./hostTools";
import type { ToolCall } from "./toolCall";

// A built-in tool that does not ask runs at once; every other tool, MCP ones included, asks.
export const isAutoAllowedTool = (name: string): boolean => hostTool(name)?.asks === false;

// A row of the conversation wins over a row for every conversation; "allow" rows still ask.
export const getRememberedPermission = async (
  toolCall: Pick<ToolCall, "name">,
  conversationId: string | null,
): Promise<"allow" | "deny" | null> => {
  const db = await getDatabase();
  const rows = await db.select<{ action: string }>(
    "SELECT action FROM permissions WHERE (conversation_id = $1 OR conversation_id IS NULL) AND tool_name = $2 ORDER BY conversation_id DESC NULLS LAST LIMIT 1",
    [conversationId, toolCall.name],
  );
  const action = rows[0]?.action;
  if (action === "always_allow") return "allow";
  if (action === "deny") return "deny";
  return null;
};

export const rememberPermission = async (
  conversationId: string,
  toolName: string,
  action: PermissionDecision,
): Promise<void> => {
  const db = await getDatabase();
  await db.execute("INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES ($1, $2, $3, $4)", [
    crypto.randomUUID(),
    conversationId,
    toolName,
    action,
  ]);
};

// Auto-allowed tools run; else a remembered decision answers; else the user is asked.
export const decidePermission = async (
  toolCall: ToolCall,
  conversationId: string | null,
  ask: (toolCall: ToolCall) => Promise<PermissionDecision>,
): Promise<PermissionDecision> => {
  if (isAutoAllowedTool(toolCall.name)) return "allow";
  const remembered = await getRememberedPermission(toolCall, conversationId);
  if (remembered) return remembered;
  return ask(toolCall);
};
