import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { mountRoot, unmountRoot, type Root } from "@/test/render";
import { settled, waitFor } from "@/test/waitFor";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;

const OFFER = { rid: 7, version: "0.2.0", currentVersion: "0.1.8", date: null, body: null };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.resetModules();
  backend = installFakeBackend();
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
  backend.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const mount = async () => {
  const { TitleBar } = await import("./TitleBar");
  act(() => root.render(<TitleBar sidebarCollapsed={false} onToggleSidebar={() => {}} onOpenSettings={() => {}} />));
};
const checks = () => backend.calls.filter((c) => c.cmd === "plugin:updater|check").length;
const updateButton = () =>
  [...host.querySelectorAll("button")].find((b) => ["Update", "Updating..."].includes(b.textContent ?? ""));

describe("TitleBar update check", () => {
  it.each([
    ["an offered update shows the button", OFFER, true],
    ["no offer shows nothing", null, false],
  ])("checks once, 5 seconds after the bar shows: %s", async (_name, offer, shown) => {
    backend.handlers.set("plugin:updater|check", () => offer);
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(4990));
    expect(checks()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(20));
    await settled(backend);
    expect(checks()).toBe(1);
    expect(Boolean(updateButton())).toBe(shown);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(checks()).toBe(1);
  });

  it("does not check when the bar goes before the delay, and ignores a failed check", async () => {
    backend.handlers.set("plugin:updater|check", () => OFFER);
    await mount();
    act(() => root.unmount());
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(checks()).toBe(0);

    root = createRoot(host);
    backend.failNext("plugin:updater|check", "error sending request");
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(5010));
    await settled(backend);
    expect(checks()).toBe(1);
    expect(updateButton()).toBeUndefined();
  });

  it("installs and restarts on click; a failed install is logged and the button can be used again", async () => {
    backend.handlers.set("plugin:updater|check", () => OFFER);
    backend.handlers.set("plugin:process|restart", () => null);
    backend.handlers.set("plugin:updater|download_and_install", () => null);
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(5010));
    await waitFor(() => expect(updateButton()).toBeDefined());

    backend.failNext("plugin:updater|download_and_install", "signature does not match");
    act(() => updateButton()!.click());
    expect(updateButton()!.textContent).toBe("Updating...");
    expect(updateButton()!.disabled).toBe(true);
    await settled(backend);
    expect(logged).toHaveBeenCalledWith("Update failed:", "signature does not match");
    expect(updateButton()!.textContent).toBe("Update");
    expect(backend.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(false);

    act(() => updateButton()!.click());
    await settled(backend);
    expect(backend.calls.filter((c) => c.cmd === "plugin:updater|download_and_install").map((c) => c.args)).toEqual([
      { rid: 7 },
      { rid: 7 },
    ]);
    expect(backend.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(true);
  });
});
