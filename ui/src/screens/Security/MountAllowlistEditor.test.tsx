import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("set_mount_allowlist", () => null);
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
  backend.close();
});

const STORED = {
  allowedRoots: [{ path: "/data", readWrite: false, description: "" }],
  blockedPatterns: [".ssh"],
};
const folders = () => [...document.querySelectorAll('[data-testid="mount-roots"] li')].map((li) => li.textContent);
const input = () => document.querySelector<HTMLInputElement>('[aria-label="Folder to allow"]')!;
const typeAndEnter = (value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input(), value);
    input().dispatchEvent(new Event("input", { bubbles: true }));
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  });
const stored = () =>
  JSON.parse(
    (backend.raw().prepare("SELECT value FROM settings WHERE key = 'mount_allowlist'").get() as { value: string })
      .value,
  ) as typeof STORED;

describe("the folders bots may use", { timeout: 20_000 }, () => {
  it("takes no change before the stored list is read, then adds to the stored list, quick adds one after another", async () => {
    const { setSetting } = await import("@/db/settings");
    await setSetting("mount_allowlist", STORED);
    // The editor's read of the stored list waits until the test lets it go.
    const select = backend.handlers.get("plugin:sql|select")!;
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    backend.handlers.set("plugin:sql|select", async (args, stop) => {
      if (JSON.stringify(args).includes("FROM settings")) await held;
      return select(args, stop);
    });

    const { MountAllowlistEditor } = await import("./MountAllowlistEditor");
    await act(() => root.render(<MountAllowlistEditor />));
    expect(input().disabled).toBe(true);
    expect(folders()).toEqual([]);
    typeAndEnter("/early");

    release();
    await vi.waitFor(() => expect(input().disabled).toBe(false), { timeout: 20_000 });
    expect(folders()).toEqual(["/dataRead-only access."]);

    // Two adds before the page draws the first one: both are kept.
    act(() => {
      for (const path of ["/srv/a", "/srv/b"]) {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input(), path);
        input().dispatchEvent(new Event("input", { bubbles: true }));
        input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      }
    });
    await vi.waitFor(() => expect(stored().allowedRoots.map((r) => r.path)).toEqual(["/data", "/srv/a", "/srv/b"]), {
      timeout: 20_000,
    });
    expect(folders()).toEqual([
      "/dataRead-only access.",
      "/srv/aRead and write access.",
      "/srv/bRead and write access.",
    ]);
    expect(stored().blockedPatterns).toEqual([".ssh"]);
  });
});
