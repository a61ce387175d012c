export interface FakeToolCall {
  id?: string;
  name: string;
  input?: Record<string, unknown>;
}

export interface FakeReply {
  text?: string;
  reasoning?: string;
  toolCalls?: FakeToolCall[];
  usage?: { input: number; output: number };
  status?: number;
  errorMessage?: string;
  streamError?: string;
  hold?: boolean;
  cut?: boolean;
  pieceSize?: number;
}

export interface FakeRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: any;
}

export interface FakeOptions {
  models?: string[];
  // OpenAI-compatible fake only: the one key its model list lets in.
  apiKey?: string;
  // OpenAI-compatible fake only: the end of each event line, "\n" by default.
  lineEnding?: string;
  // Answers first; returning undefined falls through to the queued replies.
  respond?: (request: FakeRequest, count: number) => FakeReply | undefined;
  chunkSizes?: number[];
  prefix?: string;
  eventDelayMs?: number;
  // Where to listen; by default a free port on 127.0.0.1.
  host?: string;
  port?: number;
}

export interface FakeProvider {
  name: string;
  url: string;
  requests: FakeRequest[];
  enqueue(...replies: FakeReply[]): void;
  setModels(models: string[]): void;
  setResponder(respond: (request: FakeRequest, count: number) => FakeReply | undefined): void;
  reset(): void;
  close(): Promise<void>;
}

export function startFakeAnthropic(options?: FakeOptions): Promise<FakeProvider>;
export function startFakeOpenAI(options?: FakeOptions): Promise<FakeProvider>;
export function startFakeOllama(options?: FakeOptions): Promise<FakeProvider>;
