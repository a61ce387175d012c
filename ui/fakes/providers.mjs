// Loopback stand-ins for the three model-provider API families. Each streams its
// replies in the wire format of the real service (event framing, chunk objects,
// usage, in-stream errors, HTTP errors), cut into writes of odd sizes so that
// events and multi-byte characters straddle chunk boundaries.
//
// A reply is described once and rendered per family:
//   { text?, reasoning?, toolCalls?: [{ id?, name, input }], usage?: { input, output },
//     status?, errorMessage?, streamError?, hold?, cut?, pieceSize? }
// `status` with `errorMessage` answers with an HTTP error; `streamError` ends the
// stream with the family's own error object; `hold` keeps the connection open after
// the text until the client goes away (for cancellation); `cut` drops the connection
// there, mid-body, as a server or proxy that fails half-way does. `pieceSize` sets the
// characters per text delta (4 by default). The option `eventDelayMs` writes one
// whole event per write with that pause between them, as a model streaming in real
// time does, instead of the odd-size slices.
//
// The Ollama stand-in is also the local model service of the first-run wizard: it lists its
// models, pulls one (streamed progress lines, then the model is listed) and, given `port`,
// listens where the app probes for such a service.

import http from "node:http";

const DEFAULT_CHUNKS = [7, 13, 3, 29, 5, 17, 1, 11];

const readBody = (req) =>
  new Promise((resolve) => {
    const parts = [];
    req.on("data", (part) => parts.push(part));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });

// Writes the payload in slices of cycling sizes, yielding between writes.
const writeSliced = async (res, payload, sizes) => {
  const bytes = Buffer.from(payload, "utf8");
  let offset = 0;
  let i = 0;
  while (offset < bytes.length) {
    if (res.destroyed) return;
    const size = sizes[i++ % sizes.length];
    res.write(bytes.subarray(offset, offset + size));
    offset += size;
    await new Promise((resolve) => setImmediate(resolve));
  }
};

const writePaced = async (res, payload, separator, delayMs) => {
  const events = payload.split(separator).filter((event) => event !== "");
  for (const event of events) {
    if (res.destroyed) return;
    res.write(event + separator);
    await new Promise((resolve) => setTimeout(resolve, delayMs));
  }
};

// Sends one part of a streamed body in the way the server's options ask for.
const writeBody = (res, payload, state, separator) =>
  state.eventDelayMs !== undefined
    ? writePaced(res, payload, separator, state.eventDelayMs)
    : writeSliced(res, payload, state.chunkSizes);

const hold = (res) => new Promise((resolve) => res.on("close", resolve));

const splitText = (text, size = 4) => {
  const pieces = [];
  const chars = [...text];
  for (let i = 0; i < chars.length; i += size) pieces.push(chars.slice(i, i + size).join(""));
  return pieces;
};

const splitJson = (value) => {
  const text = JSON.stringify(value ?? {});
  const pieces = [];
  for (let i = 0; i < text.length; i += 5) pieces.push(text.slice(i, i + 5));
  return pieces;
};

const startServer = async (name, route, options) => {
  const requests = [];
  const queue = [];
  const state = {
    models: options.models ?? [],
    respond: options.respond,
    chunkSizes: options.chunkSizes ?? DEFAULT_CHUNKS,
    eventDelayMs: options.eventDelayMs,
  };
  let counter = 0;
  const handle = async (req, res) => {
    const raw = await readBody(req);
    let body;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const url = new URL(req.url, "http://127.0.0.1");
    const record = { method: req.method, path: url.pathname, headers: req.headers, body };
    requests.push(record);
    // The responder answers first; when it returns nothing the queued replies are used in order.
    const reply = () => state.respond?.(record, requests.length) ?? queue.shift() ?? { text: "OK" };
    try {
      await route({ req, res, record, reply, state, nextId: () => `${++counter}` });
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { "content-type": "text/plain" });
      res.end(String(error));
    }
  };
  // A failure while answering (a body that is no JSON, say) answers 500 instead of going unhandled.
  const server = http.createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (!res.headersSent) res.writeHead(500, { "content-type": "text/plain" });
      res.end(String(error));
    });
  });
  // `port` fixes the port where the code under test knows only one (a local model service's).
  const host = options.host ?? "127.0.0.1";
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, host, resolve);
  });
  const { port } = server.address();
  return {
    name,
    url: `http://${host}:${port}`,
    requests,
    enqueue: (...replies) => queue.push(...replies),
    setModels: (models) => {
      state.models = models;
    },
    setResponder: (respond) => {
      state.respond = respond;
    },
    reset: () => {
      queue.length = 0;
      requests.length = 0;
      state.respond = options.respond;
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
};

const sendJsonError = (res, status, body) => {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
};

// ---------------------------------------------------------------- Anthropic Messages

const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

const renderAnthropic = (spec, model, id) => {
  const usage = spec.usage ?? { input: 12, output: 34 };
  let out = sse("message_start", {
    type: "message_start",
    message: {
      id: `msg_fake${id}`,
      type: "message",
      role: "assistant",
      model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: {
        input_tokens: usage.input,
        cache_creation_input_tokens: 0,
        cache_read_input_tokens: 0,
        output_tokens: 1,
      },
    },
  });
  out += sse("ping", { type: "ping" });
  let index = 0;
  if (spec.reasoning) {
    out += sse("content_block_start", {
      type: "content_block_start",
      index,
      content_block: { type: "thinking", thinking: "", signature: "" },
    });
    for (const piece of splitText(spec.reasoning))
      out += sse("content_block_delta", {
        type: "content_block_delta",
        index,
        delta: { type: "thinking_delta", thinking: piece },
      });
    out += sse("content_block_delta", {
      type: "content_block_delta",
      index,
      delta: { type: "signature_delta", signature: "c2lnbmF0dXJl" },
    });
    out += sse("content_block_stop", { type: "content_block_stop", index });
    index++;
  }
  const head = out;
  let body = "";
  if (spec.text) {
    body += sse("content_block_start", {
      type: "content_block_start",
      index,
      content_block: { type: "text", text: "" },
    });
    for (const piece of splitText(spec.text, spec.pieceSize))
      body += sse("content_block_delta", {
        type: "content_block_delta",
        index,
        delta: { type: "text_delta", text: piece },
      });
    body += sse("content_block_stop", { type: "content_block_stop", index });
    index++;
  }
  let tail = "";
  (spec.toolCalls ?? []).forEach((call, n) => {
    const callId = call.id ?? `toolu_fake${id}_${n}`;
    tail += sse("content_block_start", {
      type: "content_block_start",
      index,
      content_block: { type: "tool_use", id: callId, name: call.name, input: {} },
    });
    tail += sse("content_block_delta", {
      type: "content_block_delta",
      index,
      delta: { type: "input_json_delta", partial_json: "" },
    });
    for (const piece of splitJson(call.input))
      tail += sse("content_block_delta", {
        type: "content_block_delta",
        index,
        delta: { type: "input_json_delta", partial_json: piece },
      });
    tail += sse("content_block_stop", { type: "content_block_stop", index });
    index++;
  });
  if (spec.streamError) {
    tail += sse("error", { type: "error", error: { type: "overloaded_error", message: spec.streamError } });
    return { head: head + body, tail };
  }
  tail += sse("message_delta", {
    type: "message_delta",
    delta: { stop_reason: spec.toolCalls?.length ? "tool_use" : "end_turn", stop_sequence: null },
    usage: { output_tokens: usage.output },
  });
  tail += sse("message_stop", { type: "message_stop" });
  return { head: head + body, tail };
};

export const startFakeAnthropic = (options = {}) =>
  startServer(
    "anthropic",
    async ({ res, record, reply, state, nextId }) => {
      if (record.method === "GET" && record.path === "/v1/models") {
        if (!record.headers["x-api-key"])
          return sendJsonError(res, 401, {
            type: "error",
            error: { type: "authentication_error", message: "x-api-key header is required" },
          });
        const data = state.models.map((id) => ({
          type: "model",
          id,
          display_name: id,
          created_at: "2025-01-01T00:00:00Z",
        }));
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(
          JSON.stringify({ data, has_more: false, first_id: data[0]?.id ?? null, last_id: data.at(-1)?.id ?? null }),
        );
      }
      if (record.method !== "POST" || record.path !== "/v1/messages")
        return sendJsonError(res, 404, { type: "error", error: { type: "not_found_error", message: "Not found" } });
      const spec = reply();
      if (spec.status)
        return sendJsonError(res, spec.status, {
          type: "error",
          error: { type: "api_error", message: spec.errorMessage ?? "error" },
        });
      const { head, tail } = renderAnthropic(spec, record.body?.model ?? "", nextId());
      res.writeHead(200, {
        "content-type": "text/event-stream",
        "cache-control": "no-cache",
        "request-id": `req_fake${nextId()}`,
      });
      await writeBody(res, head, state, "\n\n");
      if (spec.hold) return hold(res);
      if (spec.cut) return res.socket?.destroy();
      await writeBody(res, tail, state, "\n\n");
      res.end();
    },
    options,
  );

// ---------------------------------------------------------------- OpenAI chat completions

const renderOpenAI = (spec, model, id) => {
  const base = {
    id: `chatcmpl-fake${id}`,
    object: "chat.completion.chunk",
    created: 1735689600,
    model,
    system_fingerprint: "fp_fake",
  };
  const chunk = (delta, finish = null, extra = {}) =>
    `data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }], ...extra })}\n\n`;
  let head = chunk({ role: "assistant", content: "", refusal: null });
  for (const piece of splitText(spec.reasoning ?? "")) head += chunk({ reasoning_content: piece });
  for (const piece of splitText(spec.text ?? "", spec.pieceSize)) head += chunk({ content: piece });
  let tail = "";
  (spec.toolCalls ?? []).forEach((call, n) => {
    const callId = call.id ?? `call_fake${id}_${n}`;
    tail += chunk({
      tool_calls: [{ index: n, id: callId, type: "function", function: { name: call.name, arguments: "" } }],
    });
    for (const piece of splitJson(call.input))
      tail += chunk({ tool_calls: [{ index: n, function: { arguments: piece } }] });
  });
  if (spec.streamError) {
    tail += `data: ${JSON.stringify({ error: { message: spec.streamError, type: "server_error", param: null, code: null } })}\n\n`;
    return { head, tail };
  }
  const usage = spec.usage ?? { input: 12, output: 34 };
  tail += chunk({}, spec.toolCalls?.length ? "tool_calls" : "stop", {
    usage: { prompt_tokens: usage.input, completion_tokens: usage.output, total_tokens: usage.input + usage.output },
  });
  tail += "data: [DONE]\n\n";
  return { head, tail };
};

// `versioned` is the path prefix the server answers under ("/v1" for OpenAI, "/api/v1" for OpenRouter).
export const startFakeOpenAI = (options = {}) => {
  const prefix = options.prefix ?? "/v1";
  return startServer(
    "openai",
    async ({ res, record, reply, state, nextId }) => {
      // With `apiKey` set only that key is let in, as a real service checks it.
      const authorised =
        typeof record.headers.authorization === "string" &&
        record.headers.authorization.startsWith("Bearer ") &&
        (options.apiKey === undefined || record.headers.authorization === `Bearer ${options.apiKey}`);
      if (record.method === "GET" && record.path === `${prefix}/models`) {
        if (!authorised)
          return sendJsonError(res, 401, {
            error: {
              message: "Missing bearer authentication in header",
              type: "invalid_request_error",
              param: null,
              code: null,
            },
          });
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(
          JSON.stringify({
            object: "list",
            data: state.models.map((id) => ({ id, object: "model", created: 1735689600, owned_by: "fake" })),
          }),
        );
      }
      if (record.method !== "POST" || record.path !== `${prefix}/chat/completions`)
        return sendJsonError(res, 404, {
          error: {
            message: `Unknown path ${record.path}`,
            type: "invalid_request_error",
            param: null,
            code: "unknown_url",
          },
        });
      // A responder may answer later (a promise), as a model slow to begin does.
      const spec = await reply();
      if (spec.status)
        return sendJsonError(res, spec.status, {
          error: { message: spec.errorMessage ?? "error", type: "invalid_request_error", param: null, code: null },
        });
      // `lineEnding` ends the event lines as some compatible servers do ("\r\n" or "\r").
      const ending = options.lineEnding ?? "\n";
      const rendered = renderOpenAI(spec, record.body?.model ?? "", nextId());
      const [head, tail] = [rendered.head, rendered.tail].map((part) => part.replaceAll("\n", ending));
      res.writeHead(200, { "content-type": "text/event-stream; charset=utf-8", "cache-control": "no-cache" });
      await writeBody(res, head, state, ending + ending);
      if (spec.hold) return hold(res);
      if (spec.cut) return res.socket?.destroy();
      await writeBody(res, tail, state, ending + ending);
      res.end();
    },
    options,
  );
};

// ---------------------------------------------------------------- Ollama chat

const renderOllama = (spec, model) => {
  const at = "2025-01-01T00:00:00.000000000Z";
  const line = (message, extra = {}) =>
    `${JSON.stringify({ model, created_at: at, message: { role: "assistant", ...message }, done: false, ...extra })}\n`;
  let head = "";
  for (const piece of splitText(spec.reasoning ?? "")) head += line({ content: "", thinking: piece });
  for (const piece of splitText(spec.text ?? "", spec.pieceSize)) head += line({ content: piece });
  let tail = "";
  if (spec.toolCalls?.length)
    tail += line({
      content: "",
      tool_calls: spec.toolCalls.map((call) => ({ function: { name: call.name, arguments: call.input ?? {} } })),
    });
  if (spec.streamError) return { head, tail: tail + `${JSON.stringify({ error: spec.streamError })}\n` };
  const usage = spec.usage ?? { input: 12, output: 34 };
  tail += `${JSON.stringify({
    model,
    created_at: at,
    message: { role: "assistant", content: "" },
    done_reason: "stop",
    done: true,
    total_duration: 1000,
    load_duration: 10,
    prompt_eval_count: usage.input,
    prompt_eval_duration: 100,
    eval_count: usage.output,
    eval_duration: 800,
  })}\n`;
  return { head, tail };
};

export const startFakeOllama = (options = {}) =>
  startServer(
    "ollama",
    async ({ res, record, reply, state }) => {
      if (record.method === "GET" && record.path === "/api/tags") {
        res.writeHead(200, { "content-type": "application/json; charset=utf-8" });
        const models = state.models.map((name) => ({
          name,
          model: name,
          modified_at: "2025-01-01T00:00:00Z",
          size: 1,
          digest: "0",
          details: { format: "gguf", family: "fake" },
        }));
        return res.end(JSON.stringify({ models }));
      }
      if (record.method === "GET" && record.path === "/api/version") {
        res.writeHead(200, { "content-type": "application/json; charset=utf-8" });
        return res.end(JSON.stringify({ version: "0.0.0-fake" }));
      }
      // A pull streams its layers' progress, then the model is listed.
      if (record.method === "POST" && record.path === "/api/pull") {
        const model = String(record.body?.name ?? record.body?.model ?? "");
        res.writeHead(200, { "content-type": "application/x-ndjson" });
        const layer = { status: "pulling 6a0746a1ec1a", digest: "sha256:6a0746a1ec1a", total: 4096 };
        const lines = [
          { status: "pulling manifest" },
          { ...layer, completed: 1024 },
          { ...layer, completed: 4096 },
          { status: "verifying sha256 digest" },
          { status: "writing manifest" },
          { status: "success" },
        ];
        await writeBody(res, lines.map((line) => `${JSON.stringify(line)}\n`).join(""), state, "\n");
        if (!state.models.includes(model)) state.models = [...state.models, model];
        return res.end();
      }
      if (record.method !== "POST" || record.path !== "/api/chat")
        return sendJsonError(res, 404, { error: "404 page not found" });
      const spec = reply();
      if (spec.status) return sendJsonError(res, spec.status, { error: spec.errorMessage ?? "error" });
      const { head, tail } = renderOllama(spec, record.body?.model ?? "");
      res.writeHead(200, { "content-type": "application/x-ndjson" });
      await writeBody(res, head, state, "\n");
      if (spec.hold) return hold(res);
      if (spec.cut) return res.socket?.destroy();
      await writeBody(res, tail, state, "\n");
      res.end();
    },
    options,
  );
