import { asRecord, parseSseChunk, providerMessage, readStream, sortByCodeUnit, type SseItem, watchEnd } from "./stream";
import type { HttpFetch, ProviderClient, StreamRequest } from "./types";

const API_VERSION = "2023-06-01";

export const createAnthropicClient = (apiKey: string, baseUrl: string, fetchFn: HttpFetch): ProviderClient => {
  const authHeaders = {
    "x-api-key": apiKey,
    "anthropic-version": API_VERSION,
    "anthropic-dangerous-direct-browser-access": "true",
  };

  const stream = async ({ messages, model, systemPrompt, tools, signal, ...request }: StreamRequest): Promise<void> => {
    const end = watchEnd(request.onEvent);
    const onEvent = end.onEvent;
    // The API refuses messages without content; an earlier empty reply would otherwise break every later turn.
    const sendable = messages.filter((m) =>
      typeof m.content === "string" ? m.content.trim() !== "" : m.content.length > 0,
    );
    const body: Record<string, unknown> = { model, messages: sendable, max_tokens: 8192, stream: true };
    if (systemPrompt) body.system = systemPrompt;
    if (tools && tools.length > 0) body.tools = tools;
    // Connection failures are left to the caller: this client does not turn them into events.
    const response = await fetchFn(`${baseUrl}/v1/messages`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...authHeaders },
      body: JSON.stringify(body),
      signal,
    });

    const idsByIndex = new Map<number, string>();
    let currentId = "";
    const callId = (event: Record<string, unknown>): string | undefined =>
      (typeof event.index === "number" ? idsByIndex.get(event.index) : undefined) ?? (currentId || undefined);

    const handle = (item: SseItem): void => {
      const event = JSON.parse(item.data) as Record<string, unknown>;
      switch (event.type) {
        case "content_block_start": {
          const block = asRecord(event.content_block);
          if (block?.type !== "tool_use") return;
          const id = String(block.id);
          currentId = id;
          if (typeof event.index === "number") idsByIndex.set(event.index, id);
          onEvent({ type: "tool_use_start", id, name: String(block.name) });
          return;
        }
        case "content_block_delta": {
          const delta = asRecord(event.delta);
          if (delta?.type === "text_delta") {
            onEvent({ type: "text_delta", delta: String(delta.text ?? "") });
          } else if (delta?.type === "input_json_delta") {
            const id = callId(event);
            if (id) onEvent({ type: "tool_use_delta", id, delta: String(delta.partial_json ?? "") });
          }
          return;
        }
        case "content_block_stop": {
          const id = callId(event);
          if (!id) return;
          onEvent({ type: "tool_use_end", id, input: {} });
          if (typeof event.index === "number") idsByIndex.delete(event.index);
          if (currentId === id) currentId = "";
          return;
        }
        case "message_delta": {
          const usage = asRecord(event.usage);
          if (usage) {
            onEvent({
              type: "message_complete",
              usage: { input_tokens: Number(usage.input_tokens ?? 0), output_tokens: Number(usage.output_tokens ?? 0) },
            });
          }
          return;
        }
        case "message_stop":
          onEvent({ type: "message_complete" });
          return;
        case "error": {
          const message = asRecord(event.error)?.message;
          onEvent({ type: "error", message: typeof message === "string" && message ? message : "Unknown error" });
          return;
        }
        default:
          return;
      }
    };

    await readStream({
      end,
      response,
      frame: parseSseChunk,
      handle,
      onEvent,
      signal,
      statusError: (status, text) => `Anthropic API error ${status}: ${text}`,
    });
  };

  const listModels = async (): Promise<string[]> => {
    const response = await fetchFn(`${baseUrl}/v1/models`, { method: "GET", headers: authHeaders });
    const text = await response.text();
    if (!response.ok)
      throw new Error(`Anthropic API error ${response.status}: ${providerMessage(text) || response.statusText}`);
    const data = asRecord(JSON.parse(text))?.data;
    if (!Array.isArray(data)) return [];
    return sortByCodeUnit(data.map((model) => String(asRecord(model)?.id ?? "")));
  };

  return { stream, listModels };
};
