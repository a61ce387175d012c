import {
  asRecord,
  failureText,
  isConnectFailure,
  parseSseChunk,
  providerMessage,
  readStream,
  sortByCodeUnit,
  type SseItem,
  watchEnd,
} from "./stream";
import type { ChatMessage, HttpFetch, ProviderClient, StreamRequest, ToolDefinition } from "./types";

export const toOpenAIMessages = (messages: ChatMessage[]): Record<string, unknown>[] => {
  const out: Record<string, unknown>[] = [];
  for (const message of messages) {
    if (typeof message.content === "string") {
      out.push({ role: message.role, content: message.content });
      continue;
    }
    const results = message.content.filter((block) => block.type === "tool_result");
    if (results.length > 0) {
      for (const block of results) out.push({ role: "tool", tool_call_id: block.tool_use_id, content: block.content });
      continue;
    }
    const parts: { type: "text"; text: string }[] = [];
    const calls: Record<string, unknown>[] = [];
    for (const block of message.content) {
      if (block.type === "text") parts.push({ type: "text", text: block.text });
      else if (block.type === "tool_use")
        calls.push({
          id: block.id,
          type: "function",
          function: { name: block.name, arguments: JSON.stringify(block.input) },
        });
    }
    const single = parts.length === 1 ? parts[0].text : undefined;
    if (calls.length > 0) out.push({ role: message.role, content: single ?? null, tool_calls: calls });
    else out.push({ role: message.role, content: single ?? parts });
  }
  return out;
};

export const toFunctionTools = (tools: ToolDefinition[]): Record<string, unknown>[] =>
  tools.map((tool) => ({
    type: "function",
    function: { name: tool.name, description: tool.description, parameters: tool.input_schema },
  }));

// True when the last path segment is a version such as v1 or v10.
export const endsInVersionSegment = (baseUrl: string): boolean =>
  /^v\d+$/.test(baseUrl.slice(baseUrl.lastIndexOf("/") + 1));

export const createOpenAIClient = (
  apiKey: string,
  baseUrl: string,
  fetchFn: HttpFetch,
  extraHeaders: Record<string, string> = {},
): ProviderClient => {
  const apiRoot = endsInVersionSegment(baseUrl) ? baseUrl : `${baseUrl}/v1`;
  const fixedHeaders = { Authorization: `Bearer ${apiKey}`, ...extraHeaders };

  const stream = async ({ messages, model, systemPrompt, tools, signal, ...request }: StreamRequest): Promise<void> => {
    const end = watchEnd(request.onEvent);
    const onEvent = end.onEvent;
    const wire = toOpenAIMessages(messages);
    if (systemPrompt) wire.unshift({ role: "system", content: systemPrompt });
    const body: Record<string, unknown> = { model, messages: wire, stream: true };
    if (tools && tools.length > 0) body.tools = toFunctionTools(tools);

    let response: Response;
    try {
      response = await fetchFn(`${apiRoot}/chat/completions`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...fixedHeaders },
        body: JSON.stringify(body),
        signal,
      });
    } catch (error) {
      const text = failureText(error);
      onEvent({
        type: "error",
        message: isConnectFailure(text)
          ? `Cannot connect to the provider at ${baseUrl}. Check your connection and base URL.`
          : text,
      });
      return;
    }

    // Calls in the order they started; each ends once, at the first real finish reason.
    const calls = new Map<string, { name: string; args: string }>();
    const handle = (item: SseItem): void => {
      const chunk = JSON.parse(item.data) as Record<string, unknown>;
      const failure = asRecord(chunk.error);
      if (failure) {
        // A provider's own error object mid-stream is reported, not dropped.
        onEvent({
          type: "error",
          message: typeof failure.message === "string" && failure.message ? failure.message : "Unknown error",
        });
        return;
      }
      const choice = Array.isArray(chunk.choices) ? asRecord(chunk.choices[0]) : undefined;
      const delta = asRecord(choice?.delta);
      if (!choice || !delta) return;
      if (typeof delta.reasoning_content === "string" && delta.reasoning_content)
        onEvent({ type: "reasoning_delta", delta: delta.reasoning_content });
      if (typeof delta.content === "string" && delta.content) onEvent({ type: "text_delta", delta: delta.content });
      if (Array.isArray(delta.tool_calls)) {
        for (const raw of delta.tool_calls) {
          const call = asRecord(raw) ?? {};
          const fn = asRecord(call.function) ?? {};
          const id = typeof call.id === "string" && call.id ? call.id : undefined;
          const key = id ?? (typeof call.index === "number" ? [...calls.keys()][call.index] : undefined);
          if (id && typeof fn.name === "string" && fn.name) {
            calls.set(id, { name: fn.name, args: "" });
            onEvent({ type: "tool_use_start", id, name: fn.name });
          }
          if (typeof fn.arguments === "string" && fn.arguments && key) {
            const entry = calls.get(key);
            if (!entry) throw new Error(`tool call ${key} was never started`);
            entry.args += fn.arguments;
            onEvent({ type: "tool_use_delta", id: key, delta: fn.arguments });
          }
        }
      }
      if (choice.finish_reason === undefined || choice.finish_reason === null) return;
      for (const [id, entry] of calls) {
        let input: Record<string, unknown>;
        try {
          input = asRecord(JSON.parse(entry.args || "{}")) ?? {};
        } catch {
          input = {};
        }
        onEvent({ type: "tool_use_end", id, input });
      }
      calls.clear();
      const usage = asRecord(chunk.usage);
      onEvent(
        usage
          ? {
              type: "message_complete",
              usage: {
                input_tokens: Number(usage.prompt_tokens ?? 0),
                output_tokens: Number(usage.completion_tokens ?? 0),
              },
            }
          : { type: "message_complete" },
      );
    };

    await readStream({
      end,
      response,
      frame: parseSseChunk,
      handle,
      onEvent,
      signal,
      statusError: (status, text) => `OpenAI API error ${status}: ${text}`,
    });
  };

  const listModels = async (): Promise<string[]> => {
    const response = await fetchFn(`${apiRoot}/models`, { method: "GET", headers: fixedHeaders });
    const text = await response.text();
    if (!response.ok)
      throw new Error(`OpenAI API error ${response.status}: ${providerMessage(text) || response.statusText}`);
    const data = asRecord(JSON.parse(text))?.data;
    if (!Array.isArray(data)) return [];
    return sortByCodeUnit(data.map((model) => String(asRecord(model)?.id ?? "")));
  };

  return { stream, listModels };
};
