import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled, waitFor } from "@/test/waitFor";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;
let release: () => void;

beforeEach(() => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("mcp_list_servers", () => []);
  release = () => {};
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  release();
  await unmountRoot({ host, root });
  await settled(backend);
  backend.close();
});

const keyField = () => document.querySelector<HTMLInputElement>('[aria-label="Jina API key"]')!;
const saveButton = () =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === "Save" || b.textContent === "Saved!")!;
const type = (el: HTMLInputElement, value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });

// The settings dialog's first render loads its tabs and the database: seconds on a busy machine.
describe("tools tab search key", { timeout: 20000 }, () => {
  it("keeps a key typed while the saved one is still being read, and shows a key saved elsewhere", async () => {
    // The saved key's read answers only when the test lets it.
    const select = backend.handlers.get("plugin:sql|select")!;
    const held = new Promise<void>((resolve) => (release = resolve));
    backend.handlers.set("plugin:sql|select", (args) =>
      (args.values as unknown[] | undefined)?.[0] === "jina_api_key" ? held.then(() => select(args)) : select(args),
    );
    const { default: SettingsDialog } = await import("./SettingsDialog");
    await act(() => root.render(<SettingsDialog open onOpenChange={() => {}} tab="mcp" onTabChange={() => {}} />));
    await waitFor(() =>
      expect(backend.calls.some((c) => (c.args.values as unknown[] | undefined)?.[0] === "jina_api_key")).toBe(true),
    );

    await type(keyField(), "jina_typed");
    release();
    // The held read is answered and taken in: the typed key stands.
    await settled(backend);
    expect(keyField().value).toBe("jina_typed");
    expect(saveButton().disabled).toBe(false);

    const { setSetting } = await import("@/db/settings");
    await act(() => setSetting("jina_api_key", "jina_elsewhere"));
    await waitFor(() => expect(keyField().value).toBe("jina_elsewhere"));
  });

  it("shows a key the credential store refuses and keeps nothing; a later save clears the line", async () => {
    const REFUSED = "Failed to write to the credential store: the Secret Service did not answer within 3 minutes";
    const { default: SettingsDialog } = await import("./SettingsDialog");
    await act(() => root.render(<SettingsDialog open onOpenChange={() => {}} tab="mcp" onTabChange={() => {}} />));
    const alertText = () => document.querySelector('[role="alert"]')?.textContent ?? null;
    // The tab has read the saved key (none) before the user types.
    await waitFor(() =>
      expect(
        backend.calls.some(
          (c) => c.cmd === "plugin:sql|select" && (c.args.values as unknown[] | undefined)?.[0] === "jina_api_key",
        ),
      ).toBe(true),
    );
    await settled(backend);
    await type(keyField(), "jina_refused");
    backend.failNext("plugin:credentials|set", REFUSED);
    act(() => saveButton().click());
    await waitFor(() => expect(alertText()).toBe(REFUSED));
    expect(saveButton().textContent).toBe("Save");
    expect(backend.credentials.has("jina_api_key")).toBe(false);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM settings WHERE key = 'jina_api_key'").get()).toEqual({
      n: 0,
    });

    act(() => saveButton().click());
    await waitFor(() => expect(saveButton().textContent).toBe("Saved!"));
    expect(alertText()).toBeNull();
    expect(backend.credentials.get("jina_api_key")).toBe("jina_refused");
  });
});

describe("tools tab servers", () => {
  it("shows a server's whole command line as the tooltip of its cut-off row", async () => {
    const { setSetting } = await import("@/db/settings");
    const args = [
      "-y",
      "@modelcontextprotocol/server-filesystem",
      "/home/me/projects/a-rather-long-folder-name/and-deeper-still",
    ];
    await setSetting("mcp_servers", [{ id: "s1", name: "Files", command: "npx", args, env: {} }]);
    const { default: SettingsDialog } = await import("./SettingsDialog");
    await act(() => root.render(<SettingsDialog open onOpenChange={() => {}} tab="mcp" onTabChange={() => {}} />));
    const line = `npx ${args.join(" ")}`;
    await vi.waitFor(
      () =>
        expect(
          [...document.querySelectorAll<HTMLElement>(".font-mono")].find((el) => el.textContent === line)?.title,
        ).toBe(line),
      { timeout: 10_000 },
    );
  }, 20_000);
});
