import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled, waitFor } from "@/test/waitFor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;
let release: () => void;

beforeEach(() => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("mcp_list_servers", () => []);
  release = () => {};
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(async () => {
  release();
  act(() => root.unmount());
  await settled(backend);
  host.remove();
  backend.close();
});

const keyField = () => document.querySelector<HTMLInputElement>('[aria-label="Jina API key"]')!;
const saveButton = () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Save" || b.textContent === "Saved!")!;
const type = (el: HTMLInputElement, value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("tools tab search key", () => {
  it("keeps a key typed while the saved one is still being read, and shows a key saved elsewhere", async () => {
    // The saved key's read answers only when the test lets it.
    const select = backend.handlers.get("plugin:sql|select")!;
    const held = new Promise<void>((resolve) => (release = resolve));
    backend.handlers.set("plugin:sql|select", (args) =>
      (args.values as unknown[] | undefined)?.[0] === "jina_api_key" ? held.then(() => select(args)) : select(args),
    );
    const { default: SettingsDialog } = await import("./SettingsDialog");
    await act(() => root.render(<SettingsDialog open onOpenChange={() => {}} tab="mcp" onTabChange={() => {}} />));
    await waitFor(() => expect(backend.calls.some((c) => (c.args.values as unknown[] | undefined)?.[0] === "jina_api_key")).toBe(true));

    await type(keyField(), "jina_typed");
    release();
    // The held read is answered and taken in: the typed key stands.
    await settled(backend);
    expect(keyField().value).toBe("jina_typed");
    expect(saveButton().disabled).toBe(false);

    const { setSetting } = await import("@/stores/settings");
    await act(() => setSetting("jina_api_key", "jina_elsewhere"));
    await waitFor(() => expect(keyField().value).toBe("jina_elsewhere"));
  });
});
