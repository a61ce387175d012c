import { hostTool } from "./hostTools";
import { fail, OutsideWorkspace } from "./hostToolRuns";
import { botMayUse } from "./toolCatalogue";
import { errorMessage, type ExecutionOptions, type ToolCall, type ToolExecutionResult } from "./toolCall";

export type { ExecutionOptions } from "./toolCall";
export {
  extractPage,
  setBotChannelStore,
  shapeWebText,
  type BotChannelState,
  type BotChannelStore,
  type BotItem,
  type ChannelItem,
} from "./hostToolRuns";

export const BOT_TOOL_REFUSAL = "This tool is not available for this bot.";

const unknownTool = (call: ToolCall): ToolExecutionResult => fail(call.id, `Unknown tool: ${call.name}`);

// The refusal a turn gets for a tool its access switches keep from it.
const switchedOff = (call: ToolCall, options: ExecutionOptions): string | null => {
  const access = hostTool(call.name)?.access ?? null;
  if (access === "shell" && options.allowShellAccess === false) return "Terminal commands are turned off for this bot.";
  if ((access === "web" || access === "search") && options.allowWebAccess === false)
    return "Web access is turned off for this bot.";
  if (access === "search" && options.allowWebSearch === false) return "Web search is not available for this bot.";
  return null;
};

// Carries out one built-in tool call; every refusal and failure comes back as an error result.
export const executeTool = async (call: ToolCall, options: ExecutionOptions = {}): Promise<ToolExecutionResult> => {
  const refusal = switchedOff(call, options);
  if (refusal) return fail(call.id, refusal);
  if (!botMayUse(call.name, options)) return fail(call.id, BOT_TOOL_REFUSAL);
  const entry = hostTool(call.name);
  try {
    if (options.containerBotId && entry?.runInContainer)
      return await entry.runInContainer(call, options.containerBotId, options.workspacePath, options.signal);
    if (!entry) return unknownTool(call);
    return await entry.run({ ...call, input: call.input ?? {} }, options);
  } catch (error) {
    if (error instanceof OutsideWorkspace) return fail(call.id, "Access denied: path is outside the workspace");
    return fail(call.id, `Tool execution error: ${errorMessage(error)}`);
  }
};
