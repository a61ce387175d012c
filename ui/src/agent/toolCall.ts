// A tool call the model asks for and the answer it gets back: the records the
// host and container executors share, so neither has to import the other.

export interface ToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
  // Set on the question a running call asks before it goes where its tool may go only with a yes
  // (a hidden place of the home): the tool's own auto-allow does not answer it.
  mustAsk?: true;
}

export interface ToolExecutionResult {
  toolCallId: string;
  content: string;
  isError: boolean;
}

// The text of a thrown value, for an error answer.
export const errorMessage = (error: unknown): string => {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return JSON.stringify(error) ?? "Unknown error";
};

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

export interface ExecutionOptions extends AccessSwitches, BotGate {
  workspacePath?: string | null;
  // The turn's: once fired, a running command is stopped with what it started.
  signal?: AbortSignal;
  // Asks about a further step of a running call (a fetch redirected to another host) as about a
  // call of its own, `further` being that call; true on a yes. Unset, no such step is taken.
  askFurther?: (further: ToolCall) => Promise<boolean>;
}

// What the backend's tool commands answer.
export interface ToolResult {
  success: boolean;
  output: string;
}

export const toolAnswer = (id: string, result: ToolResult): ToolExecutionResult => ({
  toolCallId: id,
  content: result.output,
  isError: !result.success,
});

// The entries whose value is given, for a command's arguments.
export const defined = (entries: Record<string, unknown>): Record<string, unknown> =>
  Object.fromEntries(Object.entries(entries).filter(([, value]) => value !== undefined));
