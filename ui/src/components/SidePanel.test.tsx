import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { SidePanel } from "./SidePanel";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let container: HTMLDivElement;
let root: Root;
beforeEach(() => {
  ({ host: container, root } = mountRoot());
});
afterEach(async () => {
  await unmountRoot({ host: container, root });
});

const dialog = (name: string) =>
  [...document.querySelectorAll<HTMLElement>('[role="dialog"]')].find(
    (d) => d.querySelector("h2")?.textContent === name,
  )!;
// Out of a screen reader's reach: the element or a box around it is hidden.
const hidden = (el: Element) => el.closest('[aria-hidden="true"]') !== null;
const overlayOf = (panel: HTMLElement) =>
  panel.parentElement!.querySelector<HTMLElement>('[data-testid="side-panel-overlay"]')!;
const press = (key: string) =>
  act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));

// A field whose typed value shows whether the panel's body survived closing.
const Field = () => {
  const [value, setValue] = useState("");
  return <input aria-label="Field" value={value} onChange={(e) => setValue(e.target.value)} />;
};

describe("side panel", () => {
  it("stays mounted while closed, hidden and out of reach, and keeps what its body holds", async () => {
    const render = (open: boolean) =>
      act(() =>
        root.render(
          <SidePanel open={open} onClose={() => {}} title="Panel" description="Text">
            <Field />
          </SidePanel>,
        ),
      );
    await render(false);
    const closed = dialog("Panel");
    expect(closed.getAttribute("aria-hidden")).toBe("true");
    expect(closed.hasAttribute("inert")).toBe(true);
    expect(closed.className).toContain("translate-x-full");
    expect(closed.className).toContain("w-[520px]");
    expect(overlayOf(closed).className).toMatch(/pointer-events-none.*opacity-0|opacity-0.*pointer-events-none/);
    // Never opened, it has no way out to show.
    expect(closed.className).not.toContain("animate-");

    // The open panel is the dialog's own, drawn as it opens: it slides in over an overlay that fades in.
    await render(true);
    const panel = dialog("Panel");
    expect(panel.className).toContain("animate-[side-panel-in_300ms_ease-out_backwards]");
    expect(panel.className).toContain("w-[520px]");
    expect(overlayOf(panel).className).toContain("animate-[side-panel-fade-in_200ms_ease-out_backwards]");
    expect(panel.getAttribute("aria-modal")).toBe("true");
    expect(panel.hasAttribute("inert")).toBe(false);
    expect(panel.getAttribute("aria-describedby")).toBe(panel.querySelector("p")!.id);
    expect(panel.querySelector('[data-testid="side-panel-header"]')!.className).toContain("drag-region");
    const field = panel.querySelector("input")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "typed");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await render(false);
    // Closed again, it slides out while its overlay fades.
    expect(dialog("Panel").className).toContain("animate-[side-panel-out_300ms_ease-out]");
    expect(overlayOf(dialog("Panel")).className).toContain("animate-[side-panel-fade-out_200ms_ease-out]");
    expect(dialog("Panel").querySelector("input")!.value).toBe("typed");
    await render(true);
    expect(dialog("Panel").querySelector("input")!.value).toBe("typed");
  });

  it("takes the focus as it opens, on the field marked for it or else itself, and gives it back to the opener", async () => {
    const render = (open: boolean, marked: boolean) =>
      act(() =>
        root.render(
          <>
            <button type="button">Opener</button>
            <SidePanel open={open} onClose={() => {}} title="Panel">
              <input aria-label="First" />
              {marked && <input aria-label="Marked" data-autofocus />}
            </SidePanel>
          </>,
        ),
      );
    await render(false, true);
    const opener = container.querySelector("button")!;
    opener.focus();
    await render(true, true);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Marked");
    await render(false, true);
    await vi.waitFor(() => expect(document.activeElement).toBe(opener), { timeout: 5_000 });
    await render(true, false);
    expect(document.activeElement).toBe(dialog("Panel"));
  });

  it("closes on Escape, the overlay and the close button, the top panel first", async () => {
    const closed: string[] = [];
    // The editor opens over the open base panel, as from a button in it.
    const render = (editorOpen: boolean) =>
      act(() =>
        root.render(
          <>
            <SidePanel open onClose={() => closed.push("base")} title="Base" widthClass="w-[580px] max-w-[96%]">
              <p>base</p>
            </SidePanel>
            <SidePanel stacked open={editorOpen} onClose={() => closed.push("editor")} title="Editor">
              <p>editor</p>
            </SidePanel>
            <SidePanel open={false} onClose={() => closed.push("closed")} title="Closed">
              <p>closed</p>
            </SidePanel>
          </>,
        ),
      );
    await render(false);
    await render(true);
    expect(dialog("Base").className).toContain("max-w-[96%]");
    expect(dialog("Editor").className).toContain("w-[540px]");
    expect(dialog("Editor").className).toContain("max-w-[92%]");
    await press("Escape");
    expect(closed).toEqual(["editor"]);
    await act(() => overlayOf(dialog("Base")).click());
    await act(() => dialog("Base").querySelector<HTMLButtonElement>('[aria-label="Close"]')!.click());
    expect(closed).toEqual(["editor", "base", "base"]);
    // A panel with another opened over it is hidden from assistive technology until it is on top again.
    expect(hidden(dialog("Editor"))).toBe(false);
    expect(hidden(dialog("Base"))).toBe(true);
    await render(false);
    expect(hidden(dialog("Base"))).toBe(false);
  });
  it("keeps the page behind open panels out of reach until the last one closes, and leaves alone what was hidden before or came after", async () => {
    const render = (base: boolean, editor: boolean) =>
      act(() =>
        root.render(
          <>
            <button type="button">Page</button>
            <SidePanel open={base} onClose={() => {}} title="Base">
              <p>base</p>
            </SidePanel>
            <SidePanel stacked open={editor} onClose={() => {}} title="Editor">
              <p>editor</p>
            </SidePanel>
          </>,
        ),
      );
    const page = () => container.querySelector("button")!;
    // Out of reach: hidden from assistive technology, the pointer and the keyboard.
    const outOfReach = () => {
      const before = document.activeElement;
      act(() => page().focus());
      const reached = document.activeElement === page();
      (before as HTMLElement | null)?.focus();
      return hidden(page()) && document.body.style.pointerEvents === "none" && !reached;
    };
    const alreadyHidden = document.body.appendChild(document.createElement("div"));
    alreadyHidden.setAttribute("aria-hidden", "true");
    await render(false, false);
    expect(outOfReach()).toBe(false);

    await render(true, false);
    expect(outOfReach()).toBe(true);
    expect(hidden(dialog("Base"))).toBe(false);
    // A menu the panel opens in the page afterwards is not hidden.
    const menu = document.body.appendChild(document.createElement("div"));
    await render(true, true);
    expect(hidden(dialog("Editor"))).toBe(false);
    await render(false, true);
    expect(outOfReach()).toBe(true);
    expect(hidden(menu)).toBe(true);

    await render(false, false);
    expect(outOfReach()).toBe(false);
    expect(hidden(menu)).toBe(false);
    expect(alreadyHidden.getAttribute("aria-hidden")).toBe("true");
    menu.remove();
    alreadyHidden.remove();
  });

  it("gives Escape to the panel below as soon as the top one is shown closed", async () => {
    const closed: string[] = [];
    const render = (editorOpen: boolean) => (
      <>
        <SidePanel open onClose={() => closed.push("base")} title="Base">
          <p>base</p>
        </SidePanel>
        <SidePanel stacked open={editorOpen} onClose={() => closed.push("editor")} title="Editor">
          <p>editor</p>
        </SidePanel>
      </>
    );
    await act(() => root.render(render(true)));
    // Closed by an update outside any event (as after a saved form): Escape is pressed the
    // moment the page shows the editor closed, before React's deferred work has run.
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    try {
      const pressed = new Promise<void>((resolve) => {
        const observer = new MutationObserver(() => {
          if (dialog("Editor").getAttribute("aria-hidden") !== "true") return;
          observer.disconnect();
          document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
          resolve();
        });
        observer.observe(document.body, { attributes: true, subtree: true });
      });
      root.render(render(false));
      await pressed;
    } finally {
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    }
    // The key's handlers ran while it was dispatched; what React still had queued then may not
    // take the key back.
    await act(async () => {});
    expect(closed).toEqual(["base"]);
  });
});

describe("settings panel", () => {
  let backend: FakeBackend;
  beforeEach(() => {
    vi.resetModules();
    backend = installFakeBackend();
  });
  afterEach(() => backend.close());

  it("reads the shown tab's data while closed and marks a connected server", async () => {
    const { setSetting } = await import("@/db/settings");
    const { default: SettingsDialog } = await import("@/screens/Settings/SettingsDialog");
    const server = (id: string, name: string) => ({ id, name, command: "node", args: ["server.js"], env: {} });
    await setSetting("mcp_servers", [server("s1", "Files"), server("s2", "Notes")]);
    backend.handlers.set("mcp_list_servers", () => [server("s1", "Files")]);
    await act(async () =>
      root.render(<SettingsDialog open={false} onOpenChange={() => {}} tab="mcp" onTabChange={() => {}} />),
    );
    const row = (name: string) => [...document.querySelectorAll("li")].find((li) => li.textContent?.includes(name))!;
    await vi.waitFor(() => expect(row("Files")).toBeDefined(), { timeout: 10_000 });
    expect(dialog("Settings").getAttribute("aria-hidden")).toBe("true");
    await vi.waitFor(
      () => expect(row("Files").querySelector('[data-testid="mcp-status"]')?.textContent).toBe("Connected"),
      { timeout: 10_000 },
    );
    const dot = row("Files").querySelector('[data-testid="mcp-status"] > span[aria-hidden="true"]');
    expect(dot?.className).toContain("bg-green-500");
    expect(row("Notes").querySelector('[data-testid="mcp-status"]')?.textContent).toBe("Disconnected");
  }, 30_000);
});
