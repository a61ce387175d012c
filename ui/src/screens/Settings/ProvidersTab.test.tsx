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
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
  backend.close();
});

const DELETE_REFUSED = "Failed to delete from the credential store: the Secret Service did not answer within 3 minutes";
const WRITE_REFUSED = "Failed to write to the credential store: the Secret Service did not answer within 3 minutes";
const alertText = () => document.querySelector('[role="alert"]')?.textContent ?? null;
const button = (label: string) => document.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`)!;
const cards = () =>
  [...document.querySelectorAll('[data-testid="provider-card"]')].map(
    (c) => c.querySelector(".font-medium")?.textContent,
  );

const renderWithProvider = async () => {
  const { useProviderStore } = await import("@/stores/providerStore");
  await useProviderStore.getState().addProvider({
    id: "p1",
    name: "Work",
    type: "openai",
    apiKey: "sk-work-1",
    baseUrl: "http://127.0.0.1:9/v1",
    customModels: [],
  });
  const { ProvidersTab } = await import("./ProvidersTab");
  await act(() => root.render(<ProvidersTab />));
  return useProviderStore;
};

describe("providers tab failures", { timeout: 20_000 }, () => {
  it("shows a removal the credential store refuses and keeps the provider whole; removing again clears the line", async () => {
    await renderWithProvider();
    backend.failNext("plugin:credentials|delete", DELETE_REFUSED);
    act(() => button("Delete Work").click());
    await vi.waitFor(() => expect(alertText()).toBe(DELETE_REFUSED), { timeout: 20_000 });
    expect(cards()).toEqual(["Work"]);
    expect(backend.raw().prepare("SELECT id FROM providers").all()).toEqual([{ id: "p1" }]);
    expect(backend.credentials.get("p1")).toBe("sk-work-1");

    act(() => button("Delete Work").click());
    await vi.waitFor(() => expect(cards()).toEqual([]), { timeout: 20_000 });
    expect(alertText()).toBeNull();
    expect(backend.credentials.has("p1")).toBe(false);
    expect(backend.raw().prepare("SELECT count(*) AS n FROM providers").get()).toEqual({ n: 0 });
  });

  it("shows a changed key the credential store refuses in the open form, which stays open with what was typed", async () => {
    const store = await renderWithProvider();
    act(() => button("Edit Work").click());
    const key = await vi.waitFor(
      () => {
        const field = document.querySelector<HTMLInputElement>('[aria-label="API Key"]');
        expect(field).not.toBeNull();
        return field!;
      },
      { timeout: 20_000 },
    );
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(key, "sk-work-2");
      key.dispatchEvent(new Event("input", { bubbles: true }));
    });
    backend.failNext("plugin:credentials|set", WRITE_REFUSED);
    const save = [...document.querySelectorAll("button")].find((b) => b.textContent === "Save changes")!;
    act(() => save.click());
    await vi.waitFor(() => expect(alertText()).toBe(WRITE_REFUSED), { timeout: 20_000 });
    expect(key.isConnected).toBe(true);
    expect(key.value).toBe("sk-work-2");
    expect(backend.credentials.get("p1")).toBe("sk-work-1");
    expect(store.getState().providers[0].apiKey).toBe("sk-work-1");
  });
});

// What the backend answers for a key kept in a keyring whose unlock prompt was cancelled.
const KEYRING_LOCKED =
  "Failed to read from the credential store: the system keyring is locked (its unlock prompt was cancelled or could not be shown)";

describe("provider card key line", { timeout: 20_000 }, () => {
  it("tells a key held back by a locked keyring from a missing one", async () => {
    const { useProviderStore } = await import("@/stores/providerStore");
    const add = (id: string, name: string, apiKey: string) =>
      useProviderStore.getState().addProvider({ id, name, type: "anthropic", apiKey, baseUrl: "", customModels: [] });
    await add("locked", "Locked", "sk-ant-locked-1");
    await add("empty", "Empty", "");
    await add("kept", "Kept", "sk-ant-kept-1234");
    backend.failNext("plugin:credentials|get", KEYRING_LOCKED, (args) => args.key === "locked");
    await useProviderStore.getState().loadProviders();
    const { ProvidersTab } = await import("./ProvidersTab");
    await act(() => root.render(<ProvidersTab />));

    const keyLines = Object.fromEntries(
      [...document.querySelectorAll('[data-testid="provider-card"]')].map((card) => [
        card.querySelector(".font-medium")?.textContent,
        card.querySelector(".text-xs.text-muted-foreground:not(.font-mono)")?.textContent,
      ]),
    );
    expect(keyLines).toEqual({
      Locked:
        "Keyring locked: the API key is kept but could not be read. Reopen VaxoTrel and unlock the system keyring (often called “login”) when it asks.",
      Empty: "API key missing",
      Kept: "sk-a****1234",
    });
  });

  it("says where a stored key was kept when it reads as missing", async () => {
    const { useProviderStore } = await import("@/stores/providerStore");
    const add = (id: string, name: string, apiKey: string) =>
      useProviderStore.getState().addProvider({ id, name, type: "anthropic", apiKey, baseUrl: "", customModels: [] });
    await add("in-keyring", "InKeyring", "sk-ant-keyring-1");
    await add("in-file", "InFile", "sk-ant-file-1");
    await add("empty", "Empty", "");
    // The stores that held the keys no longer give them: only the record of where they went is left.
    backend.credentials.clear();
    backend.credentialPlaces.set("in-file", "file");
    const { ProvidersTab } = await import("./ProvidersTab");
    const keyLines = () =>
      Object.fromEntries(
        [...document.querySelectorAll('[data-testid="provider-card"]')].map((card) => [
          card.querySelector(".font-medium")?.textContent,
          card.querySelector(".text-xs.text-muted-foreground:not(.font-mono)")?.textContent,
        ]),
      );
    const cases = [
      {
        serving: "file",
        lines: {
          InKeyring:
            "API key missing: it was kept in the system keyring, which is not available now. Start VaxoTrel where the keyring runs, or enter the key again.",
          InFile:
            "API key missing: it was kept in VaxoTrel’s own credentials file, which no longer holds it. Enter the key again.",
          Empty: "API key missing",
        },
      },
      {
        serving: "keyring",
        lines: {
          InKeyring:
            "API key missing: it was kept in the system keyring, which no longer holds it. Enter the key again.",
          InFile:
            "API key missing: it was kept in VaxoTrel’s own credentials file, which is not read while the system keyring serves. Enter the key again.",
          Empty: "API key missing",
        },
      },
    ];
    for (const { serving, lines } of cases) {
      backend.handlers.set("plugin:credentials|kept_in", (args) => ({
        keptIn: backend.credentialPlaces.get(String(args.key)) ?? null,
        serving,
      }));
      await useProviderStore.getState().loadProviders();
      await act(() => root.render(<ProvidersTab />));
      expect(keyLines(), serving).toEqual(lines);
    }
  });
});
