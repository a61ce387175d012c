import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { platformCatalogue } from "@/bots/platformCatalogue";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled, waitFor } from "@/test/waitFor";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

const TELEGRAM_REFUSED = "Unauthorized";
const WHATSAPP_MISSING = "WhatsApp channels are not available in this version of VaxoTrel";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;
let onNext: ReturnType<typeof vi.fn>;

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("connect_channel", (args) => ({
    id: args.id,
    name: args.name,
    platform: args.platform,
    connected: args.platform !== "whatsapp",
    bot_name: null,
    error: null,
  }));
  // The canvas of the QR view draws nothing under jsdom; its console line is expected.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  ({ host, root } = mountRoot());
  onNext = vi.fn();
  const { ChannelStep } = await import("./ChannelStep");
  act(() => root.render(<ChannelStep onNext={onNext} />));
});

afterEach(async () => {
  await unmountRoot({ host, root });
  // Let the subscriptions end before the backend goes.
  await settled(backend);
  backend.close();
  vi.restoreAllMocks();
});

// Waits for the screen to reach a state; the store's first database use takes a while.
const until = (check: () => boolean, what: string) =>
  waitFor(() => {
    if (!check()) throw new Error(`no ${what} yet; screen: ${host.textContent}`);
  });
// Delivers a backend event; its handlers and the renders they cause are done on return.
const emit = (event: string, payload: unknown) => act(() => backend.emit(event, payload));
const buttons = () => [...host.querySelectorAll("button")];
const button = (text: string) => buttons().find((b) => b.textContent?.trim() === text);
const click = async (text: string | RegExp) => {
  const target = buttons().find((b) =>
    typeof text === "string" ? b.textContent?.trim() === text : text.test(b.textContent ?? ""),
  );
  if (!target)
    throw new Error(
      `no button ${text}; have ${buttons()
        .map((b) => b.textContent)
        .join(" | ")}`,
    );
  act(() => target.click());
  await settled(backend);
};
const tokenField = () => host.querySelector<HTMLInputElement>('input[aria-label="Bot Token"]');
const type = (input: HTMLInputElement, value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
const alertText = () => host.querySelector('[role="alert"]')?.textContent ?? null;
const connects = () => backend.calls.filter((c) => c.cmd === "connect_channel").map((c) => c.args);
const savedChannels = () => backend.raw().prepare("SELECT name, platform FROM channels ORDER BY created_at").all();

describe("first-run channel step", () => {
  it("lists the platforms with drawn icons and hints, and connects Telegram with the trimmed token", async () => {
    const cards = buttons().filter((b) => b.querySelector("svg"));
    expect(cards.map((c) => c.textContent)).toEqual(
      Object.values(platformCatalogue).map((p) => `${p.label}${p.onboardingHint}`),
    );
    expect(cards.map((c) => c.querySelector("svg")!.getAttribute("class"))).toEqual([
      expect.stringContaining("lucide-hash"),
      expect.stringContaining("lucide-message-circle"),
      expect.stringContaining("lucide-smartphone"),
    ]);

    await click(/^Telegram/);
    expect([...host.querySelectorAll("ol li")].map((li) => li.textContent)).toEqual(
      platformCatalogue.telegram.onboardingInstructions,
    );
    expect(tokenField()!.placeholder).toBe("@BotFather → /newbot → copy token");
    expect(document.activeElement).toBe(tokenField());
    expect(button("Connect")!.disabled).toBe(true);
    expect(button("Skip this step")).toBeUndefined();
    type(tokenField()!, "   ");
    expect(button("Connect")!.disabled).toBe(true);

    type(tokenField()!, "  123:abc  ");
    await act(() => tokenField()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await until(() => host.textContent!.includes("connected!"), "the success view");
    expect(connects()).toEqual([
      expect.objectContaining({ name: "Telegram Bot", platform: "telegram", token: "123:abc" }),
    ]);
    expect(savedChannels()).toEqual([{ name: "Telegram Bot", platform: "telegram" }]);
    expect(host.querySelector("h1")!.textContent).toBe("Telegram connected!");
    expect(host.textContent).toContain("You can configure channels anytime in Settings.");
    await click("Continue");
    expect(onNext).toHaveBeenCalledTimes(1);
  });

  it("shows a refused connect above the button, and Back clears the form but keeps the channel", async () => {
    await click(/^Telegram/);
    type(tokenField()!, "bad-token");
    backend.failNext("connect_channel", TELEGRAM_REFUSED);
    await click("Connect");
    await until(() => alertText() !== null, "the error line");
    expect(alertText()).toMatch(/^Unauthorized: Telegram did not accept this bot token\./);
    const alert = host.querySelector('[role="alert"]')!;
    expect(alert.compareDocumentPosition(button("Connect")!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(button("Connect")!.disabled).toBe(false);

    await click("Back");
    expect(button("Skip this step")).toBeDefined();
    await click(/^Telegram/);
    expect(tokenField()!.value).toBe("");
    expect(alertText()).toBeNull();
    expect(savedChannels()).toEqual([{ name: "Telegram Bot", platform: "telegram" }]);
  });

  it("a retry on the same platform, also after Back, reuses the channel the failed attempt saved", async () => {
    await click(/^Telegram/);
    type(tokenField()!, "bad-token");
    backend.failNext("connect_channel", TELEGRAM_REFUSED);
    await click("Connect");
    await until(() => alertText() !== null, "the error line");
    type(tokenField()!, "still-bad");
    backend.failNext("connect_channel", TELEGRAM_REFUSED);
    await click("Connect");
    await until(
      () => connects().length === 2 && alertText() !== null && !button("Connect")!.disabled,
      "the second refusal",
    );
    await click("Back");
    await click(/^Telegram/);
    type(tokenField()!, "123:good");
    await click("Connect");
    await until(() => host.textContent!.includes("connected!"), "the success view");

    const ids = connects().map((c) => c.id);
    expect(new Set(ids).size).toBe(1);
    expect(connects().map((c) => c.token)).toEqual(["bad-token", "still-bad", "123:good"]);
    expect(savedChannels()).toEqual([{ name: "Telegram Bot", platform: "telegram" }]);
    expect(backend.credentials.get(`channel-token:${String(ids[0])}`)).toBe("123:good");
  });

  it("a token the credential store refuses ends the connect with its text and stores no channel", async () => {
    const REFUSED =
      "Failed to write to the credential store: Object does not exist at path /org/freedesktop/secrets/collection/login";
    // The database as the app has it by now, so a row would have somewhere to go.
    await (await import("@/db")).getDatabase();
    await click(/^Telegram/);
    type(tokenField()!, "123:abc");
    backend.failNext("plugin:credentials|set", REFUSED);
    await click("Connect");
    await until(() => alertText() !== null, "the error line");
    expect(alertText()).toBe(REFUSED);
    expect(button("Connect")!.disabled).toBe(false);
    expect(host.querySelector(".animate-spin")).toBeNull();
    expect(savedChannels()).toEqual([]);
    expect(connects()).toEqual([]);
    expect(backend.credentials.size).toBe(0);
  });

  it("ignores the answer to a connect left with Back", async () => {
    let answer: ((value: unknown) => void) | null = null;
    backend.handlers.set(
      "connect_channel",
      (args) => new Promise((resolve) => (answer = () => resolve({ id: args.id, connected: true }))),
    );
    await click(/^Discord/);
    type(tokenField()!, "discord-token");
    // The connect stays unanswered until the test answers it.
    act(() => button("Connect")!.click());
    expect(button("Connect")!.disabled).toBe(true);
    await until(() => answer !== null, "the connect call at the backend");
    act(() => button("Back")!.click());
    answer!(null);
    // The held connect is answered and its answer taken in.
    await settled(backend);
    expect(button("Skip this step")).toBeDefined();
    await click(/^Discord/);
    expect(host.textContent).not.toContain("connected!");
    expect(button("Connect")!.disabled).toBe(true);
  });

  it("pairs WhatsApp: code, then waiting for the scan, then connected", async () => {
    await click(/^WhatsApp/);
    expect(tokenField()).toBeNull();
    await click("Show QR Code");
    await until(() => connects().length === 1, "the connect call");
    await settled(backend);
    expect(connects()).toEqual([expect.objectContaining({ name: "WhatsApp", platform: "whatsapp", token: null })]);
    expect(button("Show QR Code")!.disabled).toBe(true);
    expect(host.querySelector("canvas")).toBeNull();

    emit("trel:whatsapp-qr", "pairing-code-1");
    expect(host.querySelector("canvas")).not.toBeNull();
    expect(button("Waiting for scan...")!.disabled).toBe(false);
    // Another channel's news changes nothing here.
    emit("trel:channel-status", { id: "other", platform: "telegram", connected: true });
    expect(host.querySelector("canvas")).not.toBeNull();

    emit("trel:channel-status", {
      id: String(connects()[0].id),
      platform: "whatsapp",
      connected: true,
      bot_name: "WhatsApp",
      error: null,
    });
    expect(host.querySelector("h1")!.textContent).toBe("WhatsApp connected!");
    expect(host.querySelector("canvas")).toBeNull();
  });

  it("shows the backend's WhatsApp refusal above the button and allows another try", async () => {
    await click(/^WhatsApp/);
    backend.failNext("connect_channel", WHATSAPP_MISSING);
    await click("Show QR Code");
    await until(() => alertText() !== null, "the error line");
    expect(alertText()).toBe(WHATSAPP_MISSING);
    expect(button("Show QR Code")!.disabled).toBe(false);
  });

  it("says before the user starts that this build cannot connect WhatsApp, and adds no channel for it", async () => {
    act(() => root.unmount());
    vi.resetModules();
    backend.handlers.set("whatsapp_available", () => false);
    root = createRoot(host);
    const { ChannelStep } = await import("./ChannelStep");
    act(() => root.render(<ChannelStep onNext={onNext} />));
    await until(() => host.textContent?.includes("Not available in this version") === true, "the WhatsApp notice");
    const card = buttons().find((b) => b.dataset.platform === "whatsapp")!;
    expect(card.disabled).toBe(true);
    expect(card.textContent).not.toContain("QR");
    act(() => card.click());
    await settled(backend);
    expect(button("Show QR Code")).toBeUndefined();
    expect(buttons().find((b) => b.dataset.platform === "telegram")!.disabled).toBe(false);
    expect(connects()).toEqual([]);
  });

  it("Skip this step moves on without adding a channel", async () => {
    await click("Skip this step");
    expect(onNext).toHaveBeenCalledTimes(1);
    expect(connects()).toEqual([]);
  });
});
