import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled, waitFor } from "@/test/waitFor";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("list_channels", () => []);
  backend.handlers.set("disconnect_channel", () => null);
  backend.handlers.set("whatsapp_available", () => false);
  ({ host, root } = mountRoot());
  const { ChannelList } = await import("./ChannelList");
  await act(() => root.render(<ChannelList />));
  // The tab's first load reads the saved channels, then asks the backend for their state.
  await waitFor(() => expect(backend.calls.some((c) => c.cmd === "list_channels")).toBe(true));
  await settled(backend);
});

afterEach(async () => {
  await unmountRoot({ host, root });
  await settled(backend);
  backend.close();
});

const panel = () =>
  [...document.querySelectorAll<HTMLElement>('[role="dialog"]')].find((d) =>
    /Channel$/.test(d.querySelector("h2")?.textContent ?? ""),
  )!;
const field = <T extends HTMLElement = HTMLInputElement>(label: string) =>
  panel().querySelector<T>(`[aria-label="${label}"]`)!;
const click = async (scope: ParentNode, text: string) => {
  await act(async () => [...scope.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!.click());
  await settled(backend);
};
const type = (el: HTMLInputElement | HTMLSelectElement, value: string) =>
  act(() => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
const values = () => ({
  name: field("Name").value,
  platform: field<HTMLSelectElement>("Platform").value,
  token: panel().querySelector<HTMLInputElement>('input[type="password"]')?.value ?? null,
});

describe("settings channel form", () => {
  it("offers no WhatsApp channel where this build cannot connect one, and says so", async () => {
    await click(host, "Add Channel");
    const options = [...field<HTMLSelectElement>("Platform").options].map((o) => [o.value, o.disabled, o.text]);
    expect(options).toEqual([
      ["discord", false, "Discord"],
      ["telegram", false, "Telegram"],
      ["whatsapp", true, "WhatsApp (not available in this version)"],
    ]);
  });

  it("keeps the last values between openings while the tab stays shown, and refills for another channel", async () => {
    await click(host, "Add Channel");
    expect(panel().getAttribute("data-state")).toBe("open");
    await type(field<HTMLSelectElement>("Platform"), "telegram");
    await type(field("Name"), "Ops bot");
    await type(field("Bot Token"), "1:abc");
    await click(panel(), "Cancel");
    expect(panel().getAttribute("data-state")).toBe("closed");

    // Reopened after a cancel, the form still holds what was typed; saved, the next add shows it again.
    await click(host, "Add Channel");
    expect(values()).toEqual({ name: "Ops bot", platform: "telegram", token: "1:abc" });
    await click(panel(), "Add channel");
    await waitFor(() => expect(panel().getAttribute("data-state")).toBe("closed"));
    expect(host.querySelector("[data-channel]")?.textContent).toContain("Ops bot");
    await click(host, "Add");
    expect(panel().querySelector("h2")!.textContent).toBe("New Channel");
    expect(values()).toEqual({ name: "Ops bot", platform: "telegram", token: "1:abc" });
    await click(panel(), "Cancel");

    // Each row's buttons name its channel; editing fills the form from that channel; adding after it starts from the defaults.
    expect(host.querySelector('[aria-label="Remove Ops bot"]')).not.toBeNull();
    await act(async () => host.querySelector<HTMLButtonElement>('[aria-label="Edit Ops bot"]')!.click());
    await settled(backend);
    expect(panel().querySelector("h2")!.textContent).toBe("Edit Channel");
    expect(values()).toEqual({ name: "Ops bot", platform: "telegram", token: "1:abc" });
    await type(field("Name"), "Renamed");
    await click(panel(), "Cancel");
    await click(host, "Add");
    expect(values()).toEqual({ name: "", platform: "discord", token: "" });
  });

  it("edits a channel in place: a new name keeps it connected under its id, a new token connects it again", async () => {
    const connects: Record<string, unknown>[] = [];
    backend.handlers.set("connect_channel", (args) => {
      connects.push(args);
      return {
        id: args.id,
        name: args.name,
        platform: args.platform,
        connected: true,
        bot_name: "ops_bot",
        error: null,
      };
    });
    await click(host, "Add Channel");
    await type(field<HTMLSelectElement>("Platform"), "telegram");
    await type(field("Name"), "Telegram Bot");
    await type(field("Bot Token"), "1:abc");
    await click(panel(), "Add channel");
    await waitFor(() => expect(panel().getAttribute("data-state")).toBe("closed"));
    await click(host, "Connect");
    await waitFor(() => expect(host.querySelector("[data-channel]")?.textContent).toContain("@ops_bot"));
    const [{ id }] = backend.raw().prepare("SELECT id FROM channels").all() as { id: string }[];

    const edit = async (name: string, token: string) => {
      await act(async () => host.querySelector<HTMLButtonElement>('[aria-label^="Edit "]')!.click());
      await settled(backend);
      await type(field("Name"), name);
      await type(field("Bot Token"), token);
      await click(panel(), "Save changes");
      await waitFor(() => expect(panel().getAttribute("data-state")).toBe("closed"));
    };
    await edit("Ops", "1:abc");
    expect(backend.raw().prepare("SELECT id, name FROM channels").all()).toEqual([{ id, name: "Ops" }]);
    expect(backend.calls.filter((c) => c.cmd === "disconnect_channel")).toEqual([]);
    expect(connects).toHaveLength(1);
    expect(host.querySelector("[data-channel]")?.textContent).toContain("@ops_bot");

    await edit("Ops", "2:new");
    await waitFor(() => expect(connects).toHaveLength(2));
    expect(connects[1]).toMatchObject({ id, name: "Ops", token: "2:new" });
    expect(backend.raw().prepare("SELECT id FROM channels").all()).toEqual([{ id }]);
  });
});
