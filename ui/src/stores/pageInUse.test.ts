import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";

let backend: FakeBackend;
let store: typeof import("./pageInUse");
let bridge: typeof import("@/bridge");

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  store = await import("./pageInUse");
  bridge = await import("@/bridge");
  return () => backend.close();
});

const claimed = (page: number, generation: number) => backend.emit("trel:page-claimed", { page, generation });

describe("the page in use", () => {
  it("is the page of the latest claim, however the claims are heard of", async () => {
    // The fake backend answers this page's claims as page 1, numbered 1, 2, …
    await store.usePageInUse.getState().claim();
    expect(store.pageInUse()).toBe(true);
    claimed(2, 5);
    await vi.waitFor(() => expect(store.pageInUse()).toBe(false), { timeout: 10_000 });
    // An older claim heard late changes nothing: a listener opened after the store's hears it
    // after the store has.
    const heard: unknown[] = [];
    await bridge.listen("trel:page-claimed", ({ payload }) => void heard.push(payload));
    claimed(1, 1);
    await vi.waitFor(() => expect(heard).toHaveLength(1), { timeout: 10_000 });
    expect(store.pageInUse()).toBe(false);
    // Taken back: the backend numbers the claim after the others.
    backend.handlers.set("claim_page", () => ({ page: 1, generation: 6 }));
    await store.usePageInUse.getState().claim();
    expect(store.pageInUse()).toBe(true);
  });

  it("is not in use when a later claim was heard before its own answer", async () => {
    backend.handlers.set("claim_page", () => {
      claimed(3, 8);
      return new Promise((resolve) => setTimeout(() => resolve({ page: 1, generation: 7 }), 5));
    });
    await store.usePageInUse.getState().claim();
    expect(store.pageInUse()).toBe(false);
  });
});
