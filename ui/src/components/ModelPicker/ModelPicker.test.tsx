import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeOllama, startFakeOpenAI, type FakeProvider } from "../../../fakes/providers.mjs";
import { setProviderFetch } from "@/providers/providerFetch";
import { writeCachedModels } from "@/providers/modelCache";
import type { ProviderRecord } from "@/providers/types";
import { ModelPicker } from "./ModelPicker";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let openai: FakeProvider;
let downUrl: string;
let container: HTMLDivElement;
let root: Root;

beforeAll(async () => {
  openai = await startFakeOpenAI({ models: ["openai/gpt-x", "openai/o-mini"] });
  const ollama = await startFakeOllama();
  downUrl = ollama.url;
  await ollama.close();
  setProviderFetch(fetch);
});
afterAll(() => openai.close());
beforeEach(() => {
  localStorage.clear();
  ({ host: container, root } = mountRoot());
});
afterEach(async () => {
  await unmountRoot({ host: container, root });
});

const providers = (): ProviderRecord[] => [
  {
    id: "o1",
    name: "Router",
    type: "openai",
    apiKey: "k",
    baseUrl: `${openai.url}/v1`,
    customModels: [{ modelId: "my/custom" }],
  },
  { id: "l1", name: "Local AI", type: "ollama", apiKey: "", baseUrl: downUrl, customModels: [{ modelId: "llama3" }] },
];
const text = () => container.textContent ?? "";
const button = (label: string) =>
  [...container.querySelectorAll("button")].find((b) => b.textContent === label || b.title === label)!;

describe("ModelPicker", () => {
  it("lists each provider's models, shows an unavailable one without rows, searches and selects by full id", async () => {
    writeCachedModels(providers()[1], ["cached-model"]);
    const onSelect = vi.fn();
    await act(async () =>
      root.render(
        <ModelPicker
          providers={providers()}
          selectedProviderId="o1"
          selectedModel="openai/gpt-x"
          onSelect={onSelect}
          variant="compact"
        />,
      ),
    );
    expect(button("gpt-x").title).toBe("openai/gpt-x");
    await act(async () => button("gpt-x").click());
    expect(document.activeElement?.getAttribute("placeholder")).toBe("Search models");
    await vi.waitFor(() => expect(text()).toContain("3 models"), { timeout: 20_000 });
    await vi.waitFor(() => expect(text()).toContain(`${new URL(downUrl).host} · unavailable`), { timeout: 20_000 });
    expect(container.querySelectorAll('[aria-label="Local AI models"] li')).toHaveLength(0);
    expect(container.querySelector('[aria-label="Router models"] [aria-selected="true"]')?.textContent).toContain(
      "gpt-x",
    );

    const search = container.querySelector("input")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(search, "GPT");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect([...container.querySelectorAll('[aria-label="Router models"] li')].map((li) => li.textContent)).toEqual([
      "gpt-x✓",
    ]);
    // The row is an option of the search field, with no control of its own inside.
    expect(container.querySelectorAll('[role="option"] button')).toHaveLength(0);
    expect(search.getAttribute("aria-controls")?.split(" ")).toContain(
      container.querySelector('[aria-label="Router models"]')!.id,
    );
    await act(async () =>
      container.querySelector<HTMLElement>('[aria-label="Router models"] [role="option"]')!.click(),
    );
    expect(onSelect).toHaveBeenCalledWith({ providerId: "o1", model: "openai/gpt-x" });
    expect(container.querySelector("input")).toBeNull();
  });

  it("names the default host of a provider whose base URL is empty", async () => {
    // No request may leave the machine: every listing fails here.
    setProviderFetch(() => Promise.reject(new Error("offline")));
    try {
      const anthropic: ProviderRecord = {
        id: "a1",
        name: "Claude",
        type: "anthropic",
        apiKey: "k",
        baseUrl: "",
        customModels: [],
      };
      await act(async () => root.render(<ModelPicker providers={[anthropic]} onSelect={() => {}} />));
      await act(async () => button("Choose model").click());
      await vi.waitFor(
        () =>
          expect(container.querySelector('[aria-label="Claude"] header')?.textContent).toContain(
            "api.anthropic.com · unavailable",
          ),
        { timeout: 20_000 },
      );
    } finally {
      setProviderFetch(fetch);
    }
  });

  it("says why a provider whose key was refused is unavailable", async () => {
    const guarded = await startFakeOpenAI({ apiKey: "right", models: ["m"] });
    try {
      const refused: ProviderRecord = {
        ...providers()[0],
        id: "r1",
        name: "Keyed",
        apiKey: "wrong",
        baseUrl: guarded.url,
      };
      await act(async () => root.render(<ModelPicker providers={[refused, providers()[1]]} onSelect={() => {}} />));
      await act(async () => button("Choose model").click());
      const section = (name: string) => container.querySelector(`[aria-label="${name}"] header`)?.textContent ?? "";
      await vi.waitFor(() => expect(section("Keyed")).toContain("unavailableInvalid API key"), { timeout: 20_000 });
      await vi.waitFor(() => expect(section("Local AI")).toMatch(/unavailable$/), { timeout: 20_000 });
    } finally {
      await guarded.close();
    }
  });

  it("says the keyring is locked for a provider whose key could not be read", async () => {
    const locked: ProviderRecord = { ...providers()[0], id: "k1", name: "Locked", apiKey: "", keyLocked: true };
    await act(async () => root.render(<ModelPicker providers={[locked]} onSelect={() => {}} />));
    await act(async () => button("Choose model").click());
    const section = () => container.querySelector('[aria-label="Locked"] header')?.textContent ?? "";
    await vi.waitFor(
      () => expect(section()).toMatch(/ · keyring lockedUnlock the system keyring, then reopen VaxoTrel$/),
      {
        timeout: 20_000,
      },
    );
  });

  it("shows the placeholder and the empty notice", async () => {
    await act(async () => root.render(<ModelPicker providers={[]} onSelect={() => {}} />));
    expect(button("Choose model")).toBeDefined();
    await act(async () => button("Choose model").click());
    expect(text()).toContain("No providers configured");
  });
});

describe("ModelPicker keys", () => {
  const key = (k: string) =>
    act(async () => {
      container
        .querySelector("input")!
        .dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    });
  const highlighted = () => {
    const id = container.querySelector("input")!.getAttribute("aria-activedescendant");
    const row = id ? document.getElementById(id) : null;
    return row ? `${row.closest("section")!.getAttribute("aria-label")}: ${row.textContent}` : null;
  };
  const twoProviders = (): ProviderRecord[] => [
    providers()[0],
    { ...providers()[0], id: "o2", name: "Second", customModels: [] },
  ];

  it("moves the highlight across the sections with the arrow keys and chooses it with Enter", async () => {
    const onSelect = vi.fn();
    await act(async () => root.render(<ModelPicker providers={twoProviders()} onSelect={onSelect} />));
    await act(async () => button("Choose model").click());
    await vi.waitFor(() => expect(container.querySelectorAll('[aria-label="Second models"] li')).toHaveLength(2), {
      timeout: 20_000,
    });
    expect(highlighted()).toBeNull();
    await key("ArrowUp");
    expect(highlighted()).toBe("Router: custom");
    for (const expected of ["Router: gpt-x", "Router: o-mini", "Second: gpt-x", "Second: o-mini", "Second: o-mini"]) {
      await key("ArrowDown");
      expect(highlighted()).toBe(expected);
    }
    await key("ArrowUp");
    await key("ArrowUp");
    expect(highlighted()).toBe("Router: o-mini");
    await key("Enter");
    expect(onSelect).toHaveBeenCalledWith({ providerId: "o1", model: "openai/o-mini" });
    expect(container.querySelector("input")).toBeNull();
  });

  it("highlights the first match of a search, and Enter without a match chooses nothing", async () => {
    const onSelect = vi.fn();
    await act(async () => root.render(<ModelPicker providers={twoProviders()} onSelect={onSelect} />));
    await act(async () => button("Choose model").click());
    await vi.waitFor(() => expect(container.querySelectorAll('[aria-label="Second models"] li')).toHaveLength(2), {
      timeout: 20_000,
    });
    const search = (value: string) =>
      act(async () => {
        const field = container.querySelector("input")!;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await search("zzz");
    await key("Enter");
    expect(onSelect).not.toHaveBeenCalled();
    await search("GPT");
    expect(highlighted()).toBe("Router: gpt-x");
    await key("ArrowDown");
    await key("Enter");
    expect(onSelect).toHaveBeenCalledWith({ providerId: "o2", model: "openai/gpt-x" });
  });
});
