// @vitest-environment node
import { describe, expect, it } from "vitest";
import { parseNdjsonChunk, parseSseChunk, readStream } from "./stream";
import type { StreamEvent } from "./types";

const responseOf = (chunks: Uint8Array[], init: ResponseInit = {}): Response =>
  new Response(
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const chunk of chunks) controller.enqueue(chunk);
        controller.close();
      },
    }),
    init,
  );

describe("parseSseChunk", () => {
  it("gives no item for [DONE] and says the stream is done", () => {
    expect(parseSseChunk('data: {"x":1}\n\ndata: [DONE]\n\n')).toEqual({
      items: [{ event: "", data: '{"x":1}' }],
      remainder: "",
      done: true,
    });
  });

  it.each([
    ["one complete event", 'event: a\ndata: {"x":1}\n\n', [{ event: "a", data: '{"x":1}' }], ""],
    [
      "two data lines are joined with nothing between",
      'data: {"x":\ndata:  1}\n\n',
      [{ event: "", data: '{"x":1}' }],
      "",
    ],
    ["an unfinished event stays in the remainder", "data: 1\n\ndata: 2", [{ event: "", data: "1" }], "data: 2"],
    ["white-space pieces and pieces without data are skipped", "  \n\nevent: ping\n\n: comment\n\n", [], ""],
    [
      "lines ended by CRLF",
      "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n",
      [
        { event: "a", data: "1" },
        { event: "", data: "2" },
      ],
      "",
    ],
    [
      "lines ended by CR",
      "data: 1\r\rdata: 2\r\rdata: 3",
      [
        { event: "", data: "1" },
        { event: "", data: "2" },
      ],
      "data: 3",
    ],
    [
      "line endings mixed in one stream",
      "data: 1\r\n\ndata: 2\r\rdata: 3\n\r\n",
      [
        { event: "", data: "1" },
        { event: "", data: "2" },
        { event: "", data: "3" },
      ],
      "",
    ],
    ["a white-space line does not end an event", "data: 1\r\n \r\ndata: 2\r\n\r\n", [{ event: "", data: "12" }], ""],
    ["a CR at the end of the buffer waits for its LF", "data: 1\r\n\r", [], "data: 1\r\n\r"],
  ])("%s", (_name, buffer, items, remainder) => {
    expect(parseSseChunk(buffer)).toEqual({ items, remainder });
  });
});

describe("parseNdjsonChunk", () => {
  it("parses complete lines, skips bad and blank ones, keeps the tail", () => {
    expect(parseNdjsonChunk('{"a":1}\n\nnot json\n  {"b":2}  \n{"c":')).toEqual({
      items: [{ a: 1 }, { b: 2 }],
      remainder: '{"c":',
    });
  });
});

describe("readStream", () => {
  const run = async (response: Response) => {
    const events: StreamEvent[] = [];
    const handled: unknown[] = [];
    await readStream({
      response,
      frame: parseSseChunk,
      handle: (item) => {
        const value = JSON.parse(item.data) as { boom?: boolean };
        if (value.boom) throw new Error("handler failure");
        handled.push(value);
      },
      onEvent: (event) => events.push(event),
      statusError: (status, body) => `E ${status}: ${body}`,
    });
    return { events, handled };
  };

  it("decodes a character split across chunks and delivers the event once", async () => {
    const bytes = new TextEncoder().encode('data: {"t":"héllo 🌍"}\n\n');
    const cut = bytes.indexOf(0xf0) + 2; // inside the four-byte emoji
    const { handled } = await run(responseOf([bytes.slice(0, 3), bytes.slice(3, cut), bytes.slice(cut)]));
    expect(handled).toEqual([{ t: "héllo 🌍" }]);
  });

  it("delivers CRLF-framed events whose line ends are split between chunks", async () => {
    const text = 'data: {"n":1}\r\n\r\ndata: {"n":2}\r\n\r\n';
    const bytes = new TextEncoder().encode(text);
    const cuts = [text.indexOf("\r"), text.indexOf("\r\n\r\n") + 3, text.lastIndexOf("\r")];
    const chunks = [0, ...cuts].map((start, i) => bytes.slice(start, [...cuts, bytes.length][i]));
    expect((await run(responseOf(chunks))).handled).toEqual([{ n: 1 }, { n: 2 }]);
  });

  it("drops a malformed or failing item alone and discards an unterminated tail", async () => {
    const text = 'data: {"n":1}\n\ndata: {broken\n\ndata: {"boom":true}\n\ndata: {"n":2}\n\ndata: {"n":3}';
    const { handled, events } = await run(responseOf([new TextEncoder().encode(text)]));
    expect(handled).toEqual([{ n: 1 }, { n: 2 }]);
    expect(events).toEqual([]);
  });

  it("says a body that breaks off ended the reply early, unless the turn was cancelled", async () => {
    const broken = () =>
      new Response(
        new ReadableStream<Uint8Array>({
          pull(controller) {
            controller.error(new Error("transfer closed with outstanding read data remaining"));
          },
        }),
      );
    const read = (signal?: AbortSignal) =>
      readStream({
        response: broken(),
        frame: parseSseChunk,
        handle: () => {},
        onEvent: () => {},
        statusError: String,
        signal,
      });
    await expect(read()).rejects.toThrow(/^The provider ended the reply before it was complete\.$/);
    const controller = new AbortController();
    controller.abort();
    await expect(read(controller.signal)).rejects.toThrow(/^transfer closed/);
  });

  it.each([
    ['{"error":{"message":"Server overloaded","type":"server_error"}}', "Server overloaded"],
    ['{"type":"error","error":{"type":"api_error","message":"Internal error"}}', "Internal error"],
    ['{"error":"model \'x\' not found"}', "model 'x' not found"],
    ['{"message":"Bad gateway"}', "Bad gateway"],
    ['{"error":{"code":500}}', '{"error":{"code":500}}'],
    ["<html>502</html>", "<html>502</html>"],
  ])("gives the provider's own message of the error body %s", async (body, message) => {
    expect((await run(new Response(body, { status: 500 }))).events).toEqual([
      { type: "error", message: `E 500: ${message}` },
    ]);
  });

  it("turns a failure status into one error event carrying the body, and a missing body into its own", async () => {
    expect((await run(new Response("denied", { status: 403 }))).events).toEqual([
      { type: "error", message: "E 403: denied" },
    ]);
    expect((await run(new Response(null, { status: 200 }))).events).toEqual([
      { type: "error", message: "No response body" },
    ]);
  });
});
