import { describe, expect, it, vi } from "vitest";
import { oneAtATime } from "./oneAtATime";

// A step that starts when the queue calls it and ends when the test settles it.
const gatedStep = (name: string, log: string[]) => {
  let settle: (ok: boolean) => void = () => {};
  const step = () =>
    new Promise<string>((resolve, reject) => {
      log.push(`start ${name}`);
      settle = (ok) => (ok ? resolve(name) : reject(new Error(name)));
    });
  return { step, settle: (ok: boolean) => settle(ok) };
};

describe("oneAtATime", () => {
  it("starts each step once the one before has settled, in the order handed in, a failure included", async () => {
    const log: string[] = [];
    const inOrder = oneAtATime();
    const [a, b, c] = ["a", "b", "c"].map((name) => gatedStep(name, log));
    const runs = [inOrder(a.step), inOrder(b.step), inOrder(c.step)];
    const settled = runs.map((run) => run.then((v) => `ok ${v}`).catch((e: Error) => `failed ${e.message}`));
    await Promise.resolve();
    expect(log).toEqual(["start a"]);
    a.settle(false);
    await expect(settled[0]).resolves.toBe("failed a");
    await vi.waitFor(() => expect(log).toHaveLength(2), { timeout: 20_000 });
    expect(log).toEqual(["start a", "start b"]);
    b.settle(true);
    await vi.waitFor(() => expect(log).toHaveLength(3), { timeout: 20_000 });
    c.settle(true);
    expect(await Promise.all(settled)).toEqual(["failed a", "ok b", "ok c"]);
  });

  it("keeps separate queues apart", async () => {
    const log: string[] = [];
    const first = oneAtATime();
    const second = oneAtATime();
    const held = gatedStep("held", log);
    void first(held.step);
    await expect(second(async () => "free")).resolves.toBe("free");
    held.settle(true);
  });
});
