import { toFunctionTools } from "./openai";
import {
  asRecord,
  failureText,
  isConnectFailure,
  parseNdjsonChunk,
  providerMessage,
  readStream,
  sortByCodeUnit,
  watchEnd,
} from "./stream";
import type { ChatMessage, HttpFetch, ProviderClient, StreamRequest } from "./types";

export const toOllamaMessages = (messages: ChatMessage[], systemPrompt?: string): Record<string, unknown>[] => {
  const out: Record<string, unknown>[] = [];
  if (systemPrompt) out.push({ role: "system", content: systemPrompt });
  for (const message of messages) {
    if (typeof message.content === "string") {
      out.push({ role: message.role, content: message.content });
      continue;
    }
    const text = message.content
      .filter((block) => block.type === "text")
      .map((block) => block.text)
      .join("\n");
    if (text) out.push({ role: message.role, content: text });
    // The service takes no call ids, so earlier calls are not replayed; only their results are.
    for (const block of message.content) {
      if (block.type === "tool_result") out.push({ role: "tool", content: block.content });
    }
  }
  return out;
};

export const createOllamaClient = (
  baseUrl: string,
  fetchFn: HttpFetch,
  newUuid: () => string = () => crypto.randomUUID(),
): ProviderClient => {
  const connectionMessage = (text: string): string | undefined => {
    if (isConnectFailure(text))
      return `Cannot connect to Ollama at ${baseUrl}. Make sure Ollama is running (ollama serve).`;
    if (text.includes("not allowed on the configured scope"))
      return `URL not allowed: ${baseUrl}. Check your Ollama base URL in provider settings.`;
    return undefined;
  };

  const stream = async ({ messages, model, systemPrompt, tools, signal, ...request }: StreamRequest): Promise<void> => {
    const end = watchEnd(request.onEvent);
    const onEvent = end.onEvent;
    const body: Record<string, unknown> = { model, messages: toOllamaMessages(messages, systemPrompt), stream: true };
    if (tools && tools.length > 0) body.tools = toFunctionTools(tools);
    let response: Response;
    try {
      response = await fetchFn(`${baseUrl}/api/chat`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal,
      });
    } catch (error) {
      const text = failureText(error);
      onEvent({ type: "error", message: connectionMessage(text) ?? text });
      return;
    }

    const handle = (item: unknown): void => {
      const chunk = asRecord(item) ?? {};
      const message = asRecord(chunk.message);
      if (typeof message?.content === "string" && message.content)
        onEvent({ type: "text_delta", delta: message.content });
      if (Array.isArray(message?.tool_calls)) {
        for (const raw of message.tool_calls) {
          const fn = asRecord(asRecord(raw)?.function) ?? {};
          const id = newUuid();
          onEvent({ type: "tool_use_start", id, name: String(fn.name ?? "") });
          onEvent({ type: "tool_use_end", id, input: asRecord(fn.arguments) ?? {} });
        }
      }
      if (chunk.done === true) {
        onEvent({
          type: "message_complete",
          usage: { input_tokens: Number(chunk.prompt_eval_count ?? 0), output_tokens: Number(chunk.eval_count ?? 0) },
        });
      }
    };

    await readStream({
      end,
      response,
      frame: parseNdjsonChunk,
      handle,
      onEvent,
      signal,
      statusError: (status, text) => `Ollama error ${status}: ${text}`,
    });
  };

  const listModels = async (): Promise<string[]> => {
    let response: Response;
    try {
      response = await fetchFn(`${baseUrl}/api/tags`, { method: "GET" });
    } catch (error) {
      const message = connectionMessage(failureText(error));
      if (message) throw new Error(message, { cause: error });
      throw error;
    }
    const text = await response.text();
    if (!response.ok)
      throw new Error(`Ollama error ${response.status}: ${providerMessage(text) || response.statusText}`);
    const models = asRecord(JSON.parse(text))?.models;
    if (!Array.isArray(models)) return [];
    return sortByCodeUnit(models.map((model) => String(asRecord(model)?.name ?? "")));
  };

  return { stream, listModels };
};
