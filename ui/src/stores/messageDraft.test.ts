import { describe, expect, it, vi } from "vitest";
import { createDraftKeeper } from "./messageDraft";

describe("the unsent message's keeper", () => {
  it("writes the text once the typing pauses, only when it changed, and tries a failed write again", async () => {
    vi.useFakeTimers();
    try {
      const writes: string[] = [];
      let failing = false;
      const keeper = createDraftKeeper(
        {
          read: async () => "old",
          write: async (text) => {
            if (failing) throw new Error("disk full");
            writes.push(text);
          },
        },
        100,
      );
      expect(await keeper.load()).toBe("old");
      keeper.save("o");
      keeper.save("old");
      await vi.advanceTimersByTimeAsync(150);
      expect(writes).toEqual([]);
      failing = true;
      keeper.save("new");
      await vi.advanceTimersByTimeAsync(150);
      failing = false;
      keeper.save("new text");
      await vi.advanceTimersByTimeAsync(150);
      expect(writes).toEqual(["new text"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
