import { describe, expect, it } from "vitest";
import { BACKEND_GONE, Bridge } from "./core";
import type { GoneReason, IncomingMessage, OutgoingMessage, Transport } from "./transport";
import { readToken } from "./transport";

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
});
