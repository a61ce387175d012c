import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let backend: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

vi.mock("./index", () => ({
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    return backend(cmd, args);
  },
  errorText: (e: unknown) => (typeof e === "string" ? e : String(e)),
}));

const { fetch, fromBase64, toBase64 } = await import("./http");

const enc = (text: string) => toBase64(new TextEncoder().encode(text));

// A backend that answers one request with the given head and body chunks.
const scripted = (status: number, hasBody: boolean, chunks: string[]) => {
  const queue = [...chunks];
  return async (cmd: string, _args?: Record<string, unknown>): Promise<unknown> => {
    switch (cmd) {
      case "plugin:http|fetch":
        return 7;
      case "plugin:http|fetch_send":
        return { status, statusText: "S", url: "https://api.example/final", headers: [["x-a", "1"]], hasBody, rid: 7 };
      case "plugin:http|fetch_read_body": {
        const next = queue.shift();
        return next === undefined ? { data: "", done: true } : { data: enc(next), done: false };
      }
      default:
        return null;
    }
  };
};

beforeEach(() => {
  calls.length = 0;
});

describe("fetch through the backend", () => {
  it("fails at once without a backend call when the signal already fired", async () => {
    backend = scripted(200, true, []);
    const controller = new AbortController();
    controller.abort();
    await expect(fetch("https://api.example/", { signal: controller.signal })).rejects.toThrow("Request cancelled");
    expect(calls).toEqual([]);
  });

  it("sends the request with implied headers and streams the body", async () => {
    backend = scripted(200, true, ["data: a\n\n", "data: b\n\n"]);
    const response = await fetch("https://api.example/v1", {
      method: "POST",
      body: "hello",
      headers: { "x-api-key": "k" },
      connectTimeout: 3000,
    });
    const sent = calls[0].args;
    expect(sent.method).toBe("POST");
    expect(sent.url).toBe("https://api.example/v1");
    expect(sent.connectTimeout).toBe(3000);
    expect(sent.headers).toEqual(
      expect.arrayContaining([
        ["x-api-key", "k"],
        ["content-type", "text/plain;charset=UTF-8"],
      ]),
    );
    expect(new TextDecoder().decode(fromBase64(sent.body as string))).toBe("hello");
    expect(response.status).toBe(200);
    expect(response.url).toBe("https://api.example/final");
    expect(response.headers.get("x-a")).toBe("1");
    expect(await response.text()).toBe("data: a\n\ndata: b\n\n");
  });

  it("keeps a caller's content type", async () => {
    backend = scripted(200, false, []);
    await fetch("https://api.example/", {
      method: "POST",
      body: "{}",
      headers: { "Content-Type": "application/json" },
    });
    const headers = calls[0].args.headers as [string, string][];
    expect(headers.filter(([n]) => n === "content-type")).toEqual([["content-type", "application/json"]]);
  });

  it("gives a 204 no body rather than an empty stream", async () => {
    backend = scripted(204, false, []);
    const response = await fetch("https://api.example/");
    expect(response.status).toBe(204);
    expect(response.body).toBeNull();
  });

  it("cancels the backend request when the signal fires during the body", async () => {
    // Like the backend: a read waits for data, and a cancel fails the waiting read.
    let cancelled = false;
    let release: () => void = () => {};
    const base = scripted(200, true, ["first"]);
    let reads = 0;
    backend = async (cmd, args) => {
      if (cmd === "plugin:http|fetch_read_body" && ++reads >= 2) {
        if (cancelled) throw "Request cancelled";
        return new Promise((_, reject) => {
          release = () => reject("Request cancelled");
        });
      }
      if (cmd === "plugin:http|fetch_cancel") {
        cancelled = true;
        release();
      }
      return base(cmd, args);
    };
    const controller = new AbortController();
    const response = await fetch("https://api.example/", { signal: controller.signal });
    const reader = response.body!.getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("first");
    const pending = reader.read();
    controller.abort();
    await expect(pending).rejects.toThrow("Request cancelled");
    expect(calls.some((c) => c.cmd === "plugin:http|fetch_cancel" && c.args.rid === 7)).toBe(true);
  });

  it("rejects with the backend's text as an Error", async () => {
    backend = async (cmd) => {
      if (cmd === "plugin:http|fetch") throw "url not allowed on the configured scope: file:///etc/passwd";
      return null;
    };
    await expect(fetch("file:///etc/passwd")).rejects.toThrow("not allowed on the configured scope");
  });
});
