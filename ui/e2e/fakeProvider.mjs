// A loopback stand-in for an OpenAI-compatible service: lists one model and
// answers chat requests from a script of streamed replies, one per request.
import { createServer } from "node:http";

const sse = (res, chunks) => {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const chunk of chunks) res.write(`data: ${JSON.stringify(chunk)}\n\n`);
  res.end("data: [DONE]\n\n");
};

const delta = (d, finish = null) => ({ id: "c", object: "chat.completion.chunk", choices: [{ index: 0, delta: d, finish_reason: finish }] });

export const textReply = (text, pieceLength = 6) => [
  delta({ role: "assistant", content: "" }),
  ...text.match(new RegExp(`.{1,${pieceLength}}`, "gs")).map((piece) => delta({ content: piece })),
  delta({}, "stop"),
];

export const toolReply = (id, name, input, text = "") => [
  delta({ role: "assistant", content: text }),
  delta({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: "" } }] }),
  delta({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(input) } }] }),
  delta({}, "tool_calls"),
];

export const startFakeProvider = async (script) => {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.url.endsWith("/models")) {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ object: "list", data: [{ id: "fake-model", object: "model" }] }));
      }
      if (req.url.endsWith("/chat/completions")) {
        const parsed = JSON.parse(body);
        requests.push(parsed);
        // Title requests are answered aside, not from the script.
        const system = JSON.stringify(parsed.messages?.[0] ?? "");
        if (system.includes("conversation titles")) return sse(res, textReply("Listing files"));
        const reply = script.shift() ?? textReply("(no more replies)");
        return sse(res, reply);
      }
      res.writeHead(404).end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
};
