import { describe, expect, it } from "vitest";
import { BACKEND_GONE, Bridge } from "./core";
import type { GoneReason, IncomingMessage, OutgoingMessage, Transport } from "./transport";
import { readToken, sized } from "./transport";

// A transport that records what the page sends and lets the test answer.
const fakeTransport = () => {
  const sent: OutgoingMessage[] = [];
  let deliver: (m: IncomingMessage) => void = () => {};
  let close: (reason: Promise<GoneReason>) => void = () => {};
  const transport: Transport = {
    send: (m) => sent.push(m),
    onMessage: (h) => {
      deliver = h;
    },
    onClose: (h) => {
      close = h;
    },
  };
  return {
    transport,
    sent,
    deliver: (m: IncomingMessage) => deliver(m),
    close: (reason: Promise<GoneReason>) => close(reason),
  };
};

describe("Bridge", () => {
  it("sends an empty object when a command has no arguments and settles each call by id", async () => {
    const t = fakeTransport();
    const bridge = new Bridge(t.transport);
    const a = bridge.invoke("get_home_dir");
    const b = bridge.invoke("set_workspace", { path: "/x" });
    expect(t.sent).toEqual([
      { kind: "invoke", id: 1, cmd: "get_home_dir", args: {} },
      { kind: "invoke", id: 2, cmd: "set_workspace", args: { path: "/x" } },
    ]);
    t.deliver({ kind: "reject", id: 2, error: "Path is not a directory" });
    t.deliver({ kind: "resolve", id: 1, value: "/home/u" });
    await expect(a).resolves.toBe("/home/u");
    await expect(b).rejects.toBe("Path is not a directory");
  });

  it("delivers events only after listen resolved, keeps throwing handlers, and unlistens", async () => {
    const t = fakeTransport();
    const bridge = new Bridge(t.transport);
    const seen: unknown[] = [];
    const pending = bridge.listen("trel:bot-update", (e) => {
      seen.push(e.payload);
      throw new Error("handler failure");
    });
    t.deliver({ kind: "event", event: "trel:bot-update", payload: "early" });
    const unlisten = await pending;
    t.deliver({ kind: "event", event: "trel:bot-update", payload: 1 });
    t.deliver({ kind: "event", event: "trel:other", payload: 2 });
    t.deliver({ kind: "event", event: "trel:bot-update", payload: 3 });
    expect(seen).toEqual([1, 3]);
    unlisten();
    unlisten();
    t.deliver({ kind: "event", event: "trel:bot-update", payload: 4 });
    expect(seen).toEqual([1, 3]);
    expect(t.sent.filter((m) => m.kind !== "invoke")).toEqual([
      { kind: "listen", event: "trel:bot-update" },
      { kind: "unlisten", event: "trel:bot-update" },
    ]);
  });

  it("once the backend is gone, says why before the waiting calls fail, and fails later calls at once", async () => {
    const t = fakeTransport();
    const bridge = new Bridge(t.transport);
    const order: string[] = [];
    const waiting = bridge
      .invoke("plugin:http|fetch_read_body")
      .catch((e: unknown) => order.push(`call: ${String(e)}`));
    bridge.whenGone((reason) => order.push(`gone: ${reason}`));
    let probed!: (reason: GoneReason) => void;
    t.close(new Promise<GoneReason>((resolve) => (probed = resolve)));
    // Made while the page still asks why: it waits with the others.
    const during = bridge.invoke("plugin:sql|select").catch((e: unknown) => order.push(`during: ${String(e)}`));
    await Promise.resolve();
    expect(order).toEqual([]);
    probed("restarted");
    await Promise.all([waiting, during]);
    expect(order).toEqual(["gone: restarted", `call: ${BACKEND_GONE}`, `during: ${BACKEND_GONE}`]);
    await expect(bridge.invoke("get_home_dir")).rejects.toBe(BACKEND_GONE);
    // A watch that starts late hears it at once.
    const late: GoneReason[] = [];
    bridge.whenGone((reason) => late.push(reason));
    expect(late).toEqual(["restarted"]);
  });

  it("reads the token from the address and remembers it for reloads", () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    };
    expect(readToken("#token=abc123", storage)).toBe("abc123");
    expect(readToken("", storage)).toBe("abc123");
  });

  it("fails a call too large to send alone, in words, and sends the next one", async () => {
    const t = fakeTransport();
    // The envelope of a call of "cmd" with {"v": text} is 52 bytes; the text may have 12 more.
    const limit = 52 + 12;
    t.transport.send = (m) => t.sent.push(JSON.parse(sized(m, limit)) as OutgoingMessage);
    const bridge = new Bridge(t.transport);
    // Each text counted in the bytes the backend reads: one, three or four per character.
    for (const [text, fits] of [
      ["x".repeat(12), true],
      ["x".repeat(13), false],
      ["\u20ac".repeat(4), true],
      ["\u20ac".repeat(4) + "x", false],
      ["\ud83d\ude00".repeat(3), true],
      ["\ud83d\ude00".repeat(3) + "x", false],
    ] as const) {
      const call = bridge.invoke("cmd", { v: text });
      if (fits) expect(t.sent.at(-1)).toMatchObject({ cmd: "cmd", args: { v: text } });
      else await expect(call).rejects.toThrow('The request "cmd" is too large to send: it holds about 1 MB');
    }
    expect(t.sent).toHaveLength(3);
    const next = bridge.invoke("get_home_dir");
    t.deliver({ kind: "resolve", id: (t.sent.at(-1) as { id: number }).id, value: "/home/u" });
    await expect(next).resolves.toBe("/home/u");
  });
});
