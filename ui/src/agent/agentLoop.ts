import type { ChatMessage, ContentBlock, ProviderClient, StreamEvent, ToolDefinition } from "@/providers/types";
import { callMcpTool, listMcpTools } from "./mcpBridge";
import type { Skill } from "./skills";
import { buildSystemPrompt } from "./systemPrompt";
import { botMayUse, mcpToolsToDefinitions, offeredTools, parseMcpToolName } from "./toolCatalogue";
import { errorMessage, type ToolCall } from "./toolCall";
import { BOT_TOOL_REFUSAL, executeTool } from "./toolExecutor";

export const MAX_MODEL_CALLS = 25;
// After the turn is stopped, a running call has this long to answer with what it did (a command
// is ended with what it started and answers at once); then the turn stops waiting for it.
export const STOP_GRACE_MS = 2000;
export const STOPPED_RESULT = "Stopped by the user";

export type PermissionDecision = "allow" | "always_allow" | "deny";

export type AgentEvent =
  | { type: "reasoning_delta"; delta: string }
  | { type: "text_delta"; delta: string }
  | { type: "tool_call_start"; toolCall: ToolCall }
  | { type: "permission_request"; toolCall: ToolCall }
  | { type: "tool_executing"; toolCallId: string }
  | { type: "tool_result"; toolCallId: string; result: string; isError: boolean }
  | { type: "turn_complete" }
  | { type: "error"; message: string };

export interface AgentLoopOptions {
  messages: ChatMessage[];
  provider: ProviderClient;
  model: string;
  signal?: AbortSignal;
  onEvent: (event: AgentEvent) => void;
  requestPermission: (toolCall: ToolCall) => Promise<PermissionDecision>;
  workspacePath?: string | null;
  customInstructions?: string | null;
  skills?: Skill[];
  allowShellAccess?: boolean;
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
  containerBotId?: string;
  botTurn?: boolean;
}

const parseArguments = (text: string | undefined): Record<string, unknown> => {
  try {
    const value: unknown = JSON.parse(text || "{}");
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
};

const buildTools = async (options: AgentLoopOptions): Promise<ToolDefinition[]> => {
  const builtIn = offeredTools(options);
  if (!botMayUse("mcp__", options)) return builtIn;
  try {
    return [...builtIn, ...mcpToolsToDefinitions(await listMcpTools())];
  } catch {
    return builtIn;
  }
};

interface CallAnswer {
  content: string;
  isError: boolean;
}

// Settles STOP_GRACE_MS after `signal` fires, with the answer of a stopped call.
const afterStop = (signal: AbortSignal | undefined): { answer: Promise<CallAnswer>; dispose(): void } => {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onAbort = () => {};
  const answer = new Promise<CallAnswer>((resolve) => {
    onAbort = () => {
      timer = setTimeout(() => resolve({ content: STOPPED_RESULT, isError: true }), STOP_GRACE_MS);
    };
    if (signal?.aborted) onAbort();
    else signal?.addEventListener("abort", onAbort, { once: true });
  });
  return {
    answer,
    dispose: () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    },
  };
};

const runCall = async (call: ToolCall, options: AgentLoopOptions): Promise<CallAnswer> => {
  const { onEvent } = options;
  const mcp = parseMcpToolName(call.name);
  if (!mcp) {
    const result = await executeTool(call, {
      containerBotId: options.containerBotId,
      workspacePath: options.workspacePath,
      allowShellAccess: options.allowShellAccess,
      allowWebAccess: options.allowWebAccess,
      allowWebSearch: options.allowWebSearch,
      botTurn: options.botTurn,
      signal: options.signal,
      askFurther: async (further) => {
        if (options.signal?.aborted) return false;
        const decision = await options.requestPermission(further);
        if (decision === "deny" || options.signal?.aborted) return false;
        onEvent({ type: "tool_executing", toolCallId: call.id });
        return true;
      },
    });
    return { content: result.content, isError: result.isError };
  }
  if (!botMayUse(call.name, options)) return { content: BOT_TOOL_REFUSAL, isError: true };
  try {
    return await callMcpTool(mcp.serverId, mcp.toolName, call.input, options.signal);
  } catch (error) {
    return { content: `MCP tool error: ${errorMessage(error)}`, isError: true };
  }
};

// One turn: model call, permission and execution of each tool call, results back, until a reply without calls.
export const runAgentLoop = async (options: AgentLoopOptions): Promise<{ messages: ChatMessage[] }> => {
  const { provider, model, signal, onEvent } = options;
  const messages = [...options.messages];
  const systemPrompt = buildSystemPrompt(options);
  const tools = await buildTools(options);

  for (let calls = 0; calls < MAX_MODEL_CALLS && !signal?.aborted; calls++) {
    let text = "";
    const finished: ToolCall[] = [];
    const argText = new Map<string, string>();
    const names = new Map<string, string>();

    const handle = (event: StreamEvent): void => {
      switch (event.type) {
        case "reasoning_delta":
          onEvent({ type: "reasoning_delta", delta: event.delta });
          return;
        case "text_delta":
          text += event.delta;
          onEvent({ type: "text_delta", delta: event.delta });
          return;
        case "tool_use_start":
          argText.set(event.id, "");
          names.set(event.id, event.name);
          onEvent({ type: "tool_call_start", toolCall: { id: event.id, name: event.name, input: {} } });
          return;
        case "tool_use_delta":
          argText.set(event.id, (argText.get(event.id) ?? "") + event.delta);
          return;
        case "tool_use_end": {
          const given = event.input && typeof event.input === "object" && Object.keys(event.input).length > 0;
          finished.push({
            id: event.id,
            name: names.get(event.id) ?? "",
            input: given ? event.input : parseArguments(argText.get(event.id)),
          });
          return;
        }
        case "error":
          onEvent({ type: "error", message: event.message });
          return;
        default:
          return;
      }
    };

    await provider.stream({ messages, model, systemPrompt, tools, signal, onEvent: handle });
    if (signal?.aborted) break;

    if (finished.length === 0) {
      messages.push({ role: "assistant", content: text });
      onEvent({ type: "turn_complete" });
      break;
    }

    const assistant: ContentBlock[] = text ? [{ type: "text", text }] : [];
    for (const call of finished) assistant.push({ type: "tool_use", id: call.id, name: call.name, input: call.input });
    messages.push({ role: "assistant", content: assistant });

    const results: ContentBlock[] = [];
    for (const call of finished) {
      if (signal?.aborted) break;
      onEvent({ type: "permission_request", toolCall: call });
      const decision = await options.requestPermission(call);
      if (decision === "deny") {
        results.push({
          type: "tool_result",
          tool_use_id: call.id,
          content: "Permission denied by user",
          is_error: true,
        });
        onEvent({ type: "tool_result", toolCallId: call.id, result: "Permission denied by user", isError: true });
        continue;
      }
      // Stopped while the permission was being given: the call does not start.
      if (signal?.aborted) break;
      onEvent({ type: "tool_executing", toolCallId: call.id });
      const stop = afterStop(signal);
      const { content, isError } = await Promise.race([runCall(call, options), stop.answer]).finally(stop.dispose);
      results.push({ type: "tool_result", tool_use_id: call.id, content, is_error: isError });
      onEvent({ type: "tool_result", toolCallId: call.id, result: content, isError });
    }
    messages.push({ role: "user", content: results });
  }
  return { messages };
};
