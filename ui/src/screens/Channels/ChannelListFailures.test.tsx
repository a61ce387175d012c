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
  backend.handlers.set("list_channels", () => []);
  backend.handlers.set("disconnect_channel", () => null);
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  // The list's event listeners end on a later turn of the unmount.
  await unmountRoot({ host, root });
  backend.close();
});

const DELETE_REFUSED = "Failed to delete from the credential store: the Secret Service did not answer within 3 minutes";
const WRITE_REFUSED = "Failed to write to the credential store: the Secret Service did not answer within 3 minutes";
const rows = () => [...document.querySelectorAll<HTMLElement>("[data-channel]")];
const alertIn = (scope: ParentNode) => scope.querySelector('[role="alert"]')?.textContent ?? null;
const type = (el: HTMLInputElement, value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });

const renderList = async () => {
  const { ChannelList } = await import("./ChannelList");
  await act(() => root.render(<ChannelList />));
};

describe("channel list failures", { timeout: 20_000 }, () => {
  it("shows a removal the credential store refuses on the channel's row and keeps the channel whole; removing again takes it away", async () => {
    const { useBotStore } = await import("@/bots/botStore");
    const { id } = await useBotStore.getState().addChannel({ name: "Ops", platform: "telegram", token: "1:a" });
    await renderList();
    await vi.waitFor(() => expect(rows()).toHaveLength(1), { timeout: 20_000 });

    backend.failNext("plugin:credentials|delete", DELETE_REFUSED);
    act(() => document.querySelector<HTMLButtonElement>('[aria-label="Remove Ops"]')!.click());
    await vi.waitFor(() => expect(rows()[0]?.textContent).toContain(DELETE_REFUSED), { timeout: 20_000 });
    expect(backend.credentials.get(`channel-token:${id}`)).toBe("1:a");
    expect(backend.raw().prepare("SELECT id FROM channels").all()).toEqual([{ id }]);

    act(() => document.querySelector<HTMLButtonElement>('[aria-label="Remove Ops"]')!.click());
    await vi.waitFor(() => expect(rows()).toHaveLength(0), { timeout: 20_000 });
    expect(backend.credentials.has(`channel-token:${id}`)).toBe(false);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM channels").get()).toEqual({ n: 0 });
  });

  it("shows a new channel whose token the credential store refuses in the open form", async () => {
    await renderList();
    // The tab's first load has read the saved channels (none) before the user adds one.
    await vi.waitFor(() => expect(backend.calls.some((c) => c.cmd === "list_channels")).toBe(true), {
      timeout: 20_000,
    });
    const add = await vi.waitFor(
      () => {
        const found = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Add Channel");
        expect(found).toBeDefined();
        return found!;
      },
      { timeout: 20_000 },
    );
    act(() => add.click());
    const form = await vi.waitFor(
      () => {
        const found = document.querySelector("form");
        expect(found).not.toBeNull();
        return found!;
      },
      { timeout: 20_000 },
    );
    await type(form.querySelector<HTMLInputElement>('[aria-label="Name"]')!, "Ops");
    await type(form.querySelector<HTMLInputElement>('input[type="password"]')!, "1:a");
    backend.failNext("plugin:credentials|set", WRITE_REFUSED);
    act(() => [...form.querySelectorAll("button")].find((b) => b.textContent === "Add channel")!.click());
    await vi.waitFor(() => expect(alertIn(form)).toBe(WRITE_REFUSED), { timeout: 20_000 });
    expect(rows()).toHaveLength(0);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM channels").get()).toEqual({ n: 0 });
  });
});
