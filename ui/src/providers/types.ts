import type { ProviderType } from "./catalogue";

// The model-neutral conversation form and stream records shared by every provider client.

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "tool_use"; id: string; name: string; input: Record<string, unknown> }
  | { type: "tool_result"; tool_use_id: string; content: string; is_error: boolean };

export interface ChatMessage {
  role: "user" | "assistant";
  content: string | ContentBlock[];
}

export interface ToolDefinition {
  name: string;
  description: string;
  input_schema: Record<string, unknown>;
}

export interface Usage {
  input_tokens: number;
  output_tokens: number;
}

export type StreamEvent =
  | { type: "reasoning_delta"; delta: string }
  | { type: "text_delta"; delta: string }
  | { type: "tool_use_start"; id: string; name: string }
  | { type: "tool_use_delta"; id: string; delta: string }
  | { type: "tool_use_end"; id: string; input: Record<string, unknown> }
  | { type: "message_complete"; usage?: Usage }
  | { type: "error"; message: string };

export interface StreamRequest {
  messages: ChatMessage[];
  model: string;
  systemPrompt?: string;
  tools?: ToolDefinition[];
  signal?: AbortSignal;
  onEvent: (event: StreamEvent) => void;
}

export interface ProviderClient {
  stream(request: StreamRequest): Promise<void>;
  listModels(): Promise<string[]>;
}

// The standard fetch signature plus the HTTP plugin's connect time-out.
export type HttpRequestInit = RequestInit & { connectTimeout?: number };
export type HttpFetch = (url: string, init?: HttpRequestInit) => Promise<Response>;

export type { ProviderType };

// The fields of a stored provider that the clients and the model lists read.
export interface ProviderRecord {
  id: string;
  name: string;
  type: ProviderType;
  apiKey: string;
  baseUrl: string;
  customModels: { modelId: string }[];
  // The key is kept in a keyring that stayed locked, so `apiKey` is empty.
  keyLocked?: boolean;
}
