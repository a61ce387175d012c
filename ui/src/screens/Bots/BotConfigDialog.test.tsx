import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BotInfo } from "@/bots/botStore";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled, waitFor } from "@/test/waitFor";
import type { BotConfigDialogProps } from "./BotConfigDialog";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;
let Dialog: typeof import("./BotConfigDialog").default;
let channelIds: string[];
// Holds the backend's channel list until the test lets it go, as a slow backend would.
let releaseChannels: () => void;

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("list_channels", () => []);
  backend.handlers.set("detect_container_runtime", () => null);
  releaseChannels = () => {};
  Dialog = (await import("./BotConfigDialog")).default;
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  releaseChannels();
  await unmountRoot({ host, root });
  await settled(backend);
  backend.close();
});

// Two saved channels, and a backend that is slow to list them from then on.
const twoChannelsSlowToList = async () => {
  const { useBotStore } = await import("@/bots/botStore");
  const store = useBotStore.getState();
  channelIds = [
    (await store.addChannel({ name: "Ops", platform: "telegram", token: "1:a" })).id,
    (await store.addChannel({ name: "Team", platform: "telegram", token: "2:b" })).id,
  ];
  await store.loadChannels();
  const held = new Promise<void>((resolve) => (releaseChannels = resolve));
  backend.handlers.set("list_channels", () => held.then(() => []));
};

const field = <T extends HTMLElement>(label: string) => document.querySelector<T>(`[aria-label="${label}"]`);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
const setValue = (el: HTMLInputElement | HTMLSelectElement, value: string) =>
  act(() => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
// Lets the held reload answer and waits until the opening has read everything it reads.
const finishOpening = async () => {
  const detects = backend.calls.filter((c) => c.cmd === "detect_container_runtime").length;
  releaseChannels();
  await waitFor(() =>
    expect(backend.calls.filter((c) => c.cmd === "detect_container_runtime").length).toBeGreaterThan(detects),
  );
  await settled(backend);
};

const render = (props: Partial<BotConfigDialogProps>) =>
  act(() =>
    root.render(
      <Dialog
        open
        onOpenChange={() => {}}
        onOpenSettings={() => {}}
        onCreateBot={() => {}}
        editingBot={null}
        onSaveBot={() => {}}
        {...props}
      />,
    ),
  );

describe("bot dialog opening", () => {
  it("keeps the channel, chat and step a user chose while the wizard was still reloading", async () => {
    await twoChannelsSlowToList();
    await render({});
    await waitFor(() =>
      expect(field("Connected channel")?.querySelector(`option[value="${channelIds[1]}"]`)).toBeTruthy(),
    );
    setValue(field<HTMLSelectElement>("Connected channel")!, channelIds[1]);
    setValue(field<HTMLInputElement>("Chat ID")!, "12345");
    await act(async () => button("Continue").click());
    await finishOpening();

    expect(document.querySelector('[role="dialog"] .text-xs')?.textContent).toBe("Model");
    await act(async () => button("Back").click());
    expect(field<HTMLSelectElement>("Connected channel")!.value).toBe(channelIds[1]);
    expect(field<HTMLInputElement>("Chat ID")!.value).toBe("12345");
  });

  it("fills an edited bot's fields but keeps the name typed before the fill", async () => {
    await twoChannelsSlowToList();
    const bot: BotInfo = {
      id: "b1",
      status: "ready",
      workspace_path: "/srv/project",
      provider_id: "p1",
      model: "m1",
      runtime_id: "host",
      shell_access_enabled: true,
      container_network_enabled: false,
      web_access_enabled: false,
      queue_length: 0,
      channel_binding: {
        channel_id: channelIds[0],
        platform: "telegram",
        chat_id: "tg:777",
        sender_group_ids: ["anyone"],
      },
    };
    await render({ editingBot: bot, editingBotName: "Saved" });
    setValue(field<HTMLInputElement>("Name")!, "Typed");
    await finishOpening();

    expect(field<HTMLInputElement>("Name")!.value).toBe("Typed");
    expect(field<HTMLSelectElement>("Connected channel")!.value).toBe(channelIds[0]);
    expect(field<HTMLInputElement>("Chat ID")!.value).toBe("777");
    expect(field<HTMLInputElement>("Folder path")!.value).toBe("/srv/project");
  });

  it("focuses the new-channel name each time the panel opens, keeping what was typed", async () => {
    await render({});
    await settled(backend);
    const openPanel = async () => {
      await act(async () => button("Add Channel").click());
      await waitFor(() => expect(document.activeElement).toBe(field("Name")));
    };
    await openPanel();
    expect(document.activeElement).toBe(field("Name"));
    setValue(field<HTMLInputElement>("Name")!, "Ops bot");
    const panel = [...document.querySelectorAll('[role="dialog"]')].find(
      (d) => d.querySelector("h2")?.textContent === "New Channel",
    )!;
    await act(async () => [...panel.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!.click());
    await waitFor(() => expect(panel.getAttribute("data-state")).toBe("closed"));
    expect(document.activeElement).not.toBe(field("Name"));

    await openPanel();
    expect(document.activeElement).toBe(field("Name"));
    expect(field<HTMLInputElement>("Name")!.value).toBe("Ops bot");
  });
});

describe("Escape in the wizard", () => {
  const escape = () =>
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(
        new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }),
      );
    });

  it("closes an untouched wizard at once, and asks before it throws away what was filled in", async () => {
    const onOpenChange = vi.fn();
    await twoChannelsSlowToList();
    await render({ onOpenChange });
    await finishOpening();
    escape();
    expect(onOpenChange).toHaveBeenCalledWith(false);
    onOpenChange.mockClear();

    setValue(field<HTMLSelectElement>("Connected channel")!, channelIds[0]);
    const chat = field<HTMLInputElement>("Chat ID")!;
    act(() => chat.focus());
    setValue(chat, "12345");
    escape();
    const ask = document.querySelector('[role="alertdialog"]')!;
    expect(ask.textContent).toContain("Discard this bot?");
    expect(document.activeElement).toBe(button("Keep Editing"));
    // Escape again keeps editing, with the focus back where it was.
    escape();
    await waitFor(() => expect(document.activeElement).toBe(chat));
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(onOpenChange.mock.calls).toEqual([]);
    expect(chat.value).toBe("12345");

    escape();
    await act(async () => button("Discard").click());
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("opens again without the discarded draft, even before the channels are read again", async () => {
    await twoChannelsSlowToList();
    await render({});
    await finishOpening();
    setValue(field<HTMLSelectElement>("Connected channel")!, channelIds[0]);
    setValue(field<HTMLInputElement>("Chat ID")!, "12345");
    await act(async () => button("Continue").click());
    escape();
    await act(async () => button("Discard").click());

    await render({ open: false });
    const held = new Promise<void>((resolve) => (releaseChannels = resolve));
    backend.handlers.set("list_channels", () => held.then(() => []));
    await render({ open: true });
    expect(document.querySelector('[role="dialog"] .text-xs')?.textContent).toBe("Channel");
    expect(field<HTMLSelectElement>("Connected channel")!.value).toBe("");
    expect(field<HTMLInputElement>("Chat ID")?.value ?? "").toBe("");
  });
});

describe("leaving Edit Bot", () => {
  const editedBot = (): BotInfo => ({
    id: "b1",
    status: "ready",
    workspace_path: "/srv/project",
    provider_id: "p1",
    model: "m1",
    runtime_id: "host",
    shell_access_enabled: true,
    container_network_enabled: false,
    web_access_enabled: false,
    queue_length: 0,
    channel_binding: {
      channel_id: channelIds[0],
      platform: "telegram",
      chat_id: "tg:777",
      sender_group_ids: ["anyone"],
    },
  });
  const escape = () =>
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(
        new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }),
      );
    });
  const ask = () => document.querySelector('[role="alertdialog"]');
  // The Edit Bot panel, apart from the closed panels it stacks (sender groups, new channel).
  const panel = () =>
    [...document.querySelectorAll<HTMLElement>('[role="dialog"]')].find((d) => d.textContent?.includes("Edit Bot"))!;
  const click = (el: HTMLElement | null | undefined) => act(() => el!.click());
  const ways: [string, () => unknown][] = [
    ["Escape", escape],
    ["Cancel", () => click([...panel().querySelectorAll("button")].find((b) => b.textContent === "Cancel"))],
    ["Close", () => click(panel().querySelector<HTMLElement>('[aria-label="Close"]'))],
    [
      "the overlay",
      () => click(panel().parentElement!.querySelector<HTMLElement>('[data-testid="side-panel-overlay"]')),
    ],
  ];

  it.each(ways)("by %s closes an unchanged form at once", async (_, leave) => {
    const onOpenChange = vi.fn();
    await twoChannelsSlowToList();
    await render({ editingBot: editedBot(), editingBotName: "Saved", onOpenChange });
    await finishOpening();
    // A change taken back again is no change.
    const name = field<HTMLInputElement>("Name")!;
    setValue(name, "Other");
    setValue(name, "Saved");
    await leave();
    expect(ask()).toBeNull();
    expect(onOpenChange.mock.calls).toEqual([[false]]);
  });

  it.each(ways)("by %s asks before it drops a change, and keeps it on Keep Editing", async (_, leave) => {
    const onOpenChange = vi.fn();
    await twoChannelsSlowToList();
    await render({ editingBot: editedBot(), editingBotName: "Saved", onOpenChange });
    await finishOpening();
    const chat = field<HTMLInputElement>("Chat ID")!;
    act(() => chat.focus());
    setValue(chat, "778");
    await leave();
    expect(ask()?.textContent).toContain("Discard your changes?");
    expect(document.activeElement).toBe(button("Keep Editing"));
    await act(async () => button("Keep Editing").click());
    await waitFor(() => expect(document.activeElement).toBe(chat));
    expect(ask()).toBeNull();
    expect(chat.value).toBe("778");
    expect(onOpenChange.mock.calls).toEqual([]);

    await leave();
    await act(async () => button("Discard").click());
    expect(onOpenChange.mock.calls).toEqual([[false]]);
  });
});
