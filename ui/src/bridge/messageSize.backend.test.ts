// Calls far larger than usual between the page and the real backend: a turn sends the whole
// conversation in one call, and a conversation can hold a reply of many megabytes.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHeadlessBackend, type HeadlessBackend } from "@/test/headlessBackend";
import { invoke } from "./index";
import { fetch as backendFetch } from "./http";
import { MESSAGE_LIMIT_BYTES } from "./transport";

let backend: HeadlessBackend;
let server: http.Server;
let url: string;
// The length of each body the loopback server received.
const received: number[] = [];

describe("calls larger than the socket's usual bound", () => {
  beforeAll(async () => {
    backend = await startHeadlessBackend("vt-message-size-");
    server = http.createServer((req, res) => {
      let length = 0;
      req.on("data", (part: Buffer) => (length += part.length));
      req.on("end", () => {
        received.push(length);
        res.writeHead(200, { "content-type": "text/plain" });
        res.end("taken");
      });
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/chat/completions`;
  });
  afterAll(async () => {
    await new Promise((done) => server?.close(done));
    await backend?.stop();
  });

  it("sends a request of 20 MB through the backend to the server", async () => {
    // A conversation holding a reply of 20 MB, as a provider's request carries it.
    const content = 'A long reply line with "quotes" and more.\n'.repeat(500_000);
    const body = JSON.stringify({ model: "m", messages: [{ role: "assistant", content }] });
    const response = await backendFetch(url, { method: "POST", body });
    expect(await response.text()).toBe("taken");
    expect(received.at(-1)).toBe(new TextEncoder().encode(body).length);
  }, 120_000);

  it("refuses a call larger than the backend takes, in words, and keeps the connection", async () => {
    const huge = "x".repeat(MESSAGE_LIMIT_BYTES);
    await expect(invoke("plugin:http|fetch", { method: "POST", url, body: huge })).rejects.toThrow(
      /"plugin:http\|fetch" is too large to send: it holds about 129 MB, and one request can hold at most 128 MB\./,
    );
    const response = await backendFetch(url, { method: "POST", body: "small" });
    expect(await response.text()).toBe("taken");
    expect(received.at(-1)).toBe(5);
  }, 120_000);
});
