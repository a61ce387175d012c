// A tool call the model asks for and the answer it gets back: the records the
// host and container executors share, so neither has to import the other.

export interface ToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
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
