import type { StreamEvent } from "./types";

export interface SseItem {
  event: string;
  data: string;
}

// Cuts a server-sent-event buffer into complete events and the unfinished rest. Lines may end in
// "\r\n", "\n" or "\r", as event streams allow; an event ends at an empty line. A "\r" at the very end
// of the buffer may be the first half of a "\r\n" still in transit, so it waits for the next chunk.
// `done`: the stream's own end marker ("[DONE]") was among the events.
export const parseSseChunk = (buffer: string): { items: SseItem[]; remainder: string; done?: boolean } => {
  const items: SseItem[] = [];
  let done = false;
  const lineEnd = /\r\n|\r|\n/g;
  let consumed = 0;
  let lineStart = 0;
  let event = "";
  let data: string[] = [];
  for (let match = lineEnd.exec(buffer); match !== null; match = lineEnd.exec(buffer)) {
    if (match[0] === "\r" && match.index === buffer.length - 1) break;
    const line = buffer.slice(lineStart, match.index);
    lineStart = match.index + match[0].length;
    if (line === "") {
      consumed = lineStart;
      const joined = data.join("");
      if (joined === "[DONE]") done = true;
      else if (data.length > 0) items.push({ event, data: joined });
      event = "";
      data = [];
    } else if (line.startsWith("event:")) event = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).trimStart());
  }
  return { items, remainder: buffer.slice(consumed), ...(done ? { done } : {}) };
};

// Cuts a newline-delimited JSON buffer into parsed objects and the unfinished rest.
export const parseNdjsonChunk = (buffer: string): { items: unknown[]; remainder: string } => {
  const pieces = buffer.split("\n");
  const remainder = pieces.pop() ?? "";
  const items: unknown[] = [];
  for (const piece of pieces) {
    const line = piece.trim();
    if (!line) continue;
    try {
      items.push(JSON.parse(line));
    } catch {
      // A line that is not JSON is skipped; the stream goes on.
    }
  }
  return { items, remainder };
};

export interface ReadOptions<T> {
  response: Response;
  frame: (buffer: string) => { items: T[]; remainder: string; done?: boolean };
  handle: (item: T) => void;
  onEvent: (event: StreamEvent) => void;
  statusError: (status: number, body: string) => string;
  // The turn's own signal: a read failing after it fired is the cancellation, passed on unchanged.
  signal?: AbortSignal;
  // Whether the client saw the provider mark the reply's end (see watchEnd).
  end?: { ended: boolean };
}

// A client's events passed on, noting whether the provider marked the reply's end (a finish reason,
// a stop event, a last chunk: the client then reports message_complete).
export const watchEnd = (onEvent: (event: StreamEvent) => void) => {
  const watch = {
    ended: false,
    onEvent: (event: StreamEvent) => {
      if (event.type === "message_complete" || event.type === "error") watch.ended = true;
      onEvent(event);
    },
  };
  return watch;
};

export const CUT_SHORT = "The provider ended the reply before it was complete.";

// The provider's own message from an error body such as {"error": {"message": "..."}}, {"error": "..."}
// or {"message": "..."}; a body of another shape is kept whole.
export const providerMessage = (body: string): string => {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  const record = asRecord(parsed);
  const error = record?.error;
  const candidates = [asRecord(error)?.message, error, record?.message, record?.detail];
  const found = candidates.find((value): value is string => typeof value === "string" && value.trim() !== "");
  return found ?? body;
};

// The reading loop every client shares: status check, chunked decoding, framing, per-item guard.
export const readStream = async <T>({
  response,
  frame,
  handle,
  onEvent,
  statusError,
  signal,
  end,
}: ReadOptions<T>): Promise<void> => {
  if (!response.ok) {
    const body = await response.text();
    onEvent({ type: "error", message: statusError(response.status, providerMessage(body)) });
    return;
  }
  if (!response.body) {
    onEvent({ type: "error", message: "No response body" });
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  // The stream's own end marker ("[DONE]"), which some providers send in place of a finish.
  let ended = false;
  try {
    for (;;) {
      let part: ReadableStreamReadResult<Uint8Array>;
      try {
        part = await reader.read();
      } catch (error) {
        // The transfer broke off (a closed connection, a body that cannot be decoded): the reply is incomplete.
        if (signal?.aborted) throw error;
        throw new Error(CUT_SHORT, { cause: error });
      }
      const { done, value } = part;
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const framed = frame(buffer);
      buffer = framed.remainder;
      if (framed.done) ended = true;
      for (const item of framed.items) {
        try {
          handle(item);
        } catch {
          // A malformed item is dropped alone.
        }
      }
    }
  } finally {
    reader.releaseLock();
  }
  // A body that ends before the provider marked the reply's end was cut off, however cleanly it closed.
  if (end && !end.ended && !ended && !signal?.aborted) throw new Error(CUT_SHORT);
};

export const asRecord = (value: unknown): Record<string, unknown> | undefined =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;

// Lists ids sorted by character code, as every client's listModels returns them.
export const sortByCodeUnit = (ids: string[]): string[] => [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

export const failureText = (error: unknown): string => {
  if (error instanceof Error) {
    const cause = (error as Error & { cause?: { code?: string; message?: string } }).cause;
    // Node's fetch hides the socket error in `cause`; keep it so connection failures are recognisable.
    if (cause?.code === "ECONNREFUSED") return `${error.message}: Connection refused`;
    return error.message;
  }
  return typeof error === "string" ? error : JSON.stringify(error);
};

export const isConnectFailure = (text: string): boolean =>
  text.includes("error sending request") || text.includes("Connection refused");
