import { act, type ComponentProps } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationSidebar } from "./ConversationSidebar";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

// Every conversation row draws this icon once: its count is the rows drawn.
const rowRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("lucide-react", async (importOriginal) => {
  const original = await importOriginal<typeof import("lucide-react")>();
  const Counted = (props: ComponentProps<typeof original.MessageSquare>) => {
    rowRenders.count += 1;
    return <original.MessageSquare {...props} />;
  };
  return { ...original, MessageSquare: Counted };
});

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
});

const noop = () => {};

describe("conversation sidebar", () => {
  it("gives each row its full title as a tooltip and tells whether a group is expanded", () => {
    const title = "Refactor the channel bridge so that every adapter reports its status the same way";
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={[{ id: "c1", title, updatedAt: new Date(), botId: null }]}
          activeConversationId="c1"
          onSelectConversation={noop}
          onNewConversation={noop}
          onRenameConversation={noop}
          onDeleteConversation={noop}
          onExportConversation={noop}
        />,
      ),
    );
    expect(host.querySelector<HTMLElement>("[data-testid=conversation-row]")!.title).toBe(title);
    const today = [...host.querySelectorAll("button")].find((b) => b.textContent === "Today")!;
    expect(today.getAttribute("aria-expanded")).toBe("true");
    act(() => today.click());
    expect(today.getAttribute("aria-expanded")).toBe("false");
    expect(host.querySelector("[data-testid=conversation-row]")).toBeNull();
  });
});

describe("focus after sidebar actions", () => {
  const rows = [
    { id: "c1", title: "First", updatedAt: new Date(), botId: null },
    { id: "c2", title: "Second", updatedAt: new Date(), botId: null },
  ];
  const show = (conversations = rows) =>
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={conversations}
          activeConversationId="c1"
          onSelectConversation={noop}
          onNewConversation={noop}
          onRenameConversation={noop}
          onDeleteConversation={noop}
          onExportConversation={noop}
        />,
      ),
    );
  const byLabel = (label: string) => host.querySelector<HTMLElement>(`[aria-label="${label}"]`);

  it("Escape in the search gives the focus back to the Search button", () => {
    show();
    act(() => byLabel("Search")!.click());
    const field = byLabel("Search conversations")!;
    expect(document.activeElement).toBe(field);
    act(() => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(document.activeElement).toBe(byLabel("Search"));
  });
});

describe("a long conversation list", () => {
  const hourAgo = (n: number) => new Date(Date.now() - n * 3600_000);
  const many = Array.from({ length: 3000 }, (_, i) => ({
    id: `c${i + 1}`,
    title: `Conversation ${i + 1}`,
    updatedAt: hourAgo(i + 1),
    botId: null,
  }));
  const show = (conversations: typeof many, loading = false) =>
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={conversations}
          loading={loading}
          activeConversationId={null}
          onSelectConversation={noop}
          onNewConversation={noop}
          onRenameConversation={noop}
          onDeleteConversation={noop}
          onExportConversation={noop}
        />,
      ),
    );
  const rowTitles = () =>
    [...host.querySelectorAll<HTMLElement>("[data-testid=conversation-row]")].map((row) => row.title);

  it("says it is loading, not that there are none, until the list is read", () => {
    show([], true);
    expect(host.textContent).toContain("Loading conversations");
    expect(host.textContent).not.toContain("No conversations");
    show([], false);
    expect(host.textContent).toContain("No conversations");
  });

  it("draws only the first rows of 3,000, and a search finds one deep in the list", () => {
    show(many);
    const drawn = rowTitles();
    expect(drawn[0]).toBe("Conversation 1");
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "conversation 2987");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(rowTitles()).toEqual(["Conversation 2987"]);
  });

  it("draws again only the rows a search key changes, and a row still calls the latest handlers", () => {
    const type = (text: string) =>
      act(() => {
        const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    show(many);
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    const inView = rowTitles();
    // Keys that keep every conversation shown draw no row again.
    rowRenders.count = 0;
    for (const text of ["c", "co", "con", "conv", "conversation"]) type(text);
    expect(rowTitles()).toEqual(inView);
    expect(rowRenders.count).toBe(0);
    // A key that changes what is shown draws at most the rows now in view.
    type("conversation 29");
    expect(rowTitles()[0]).toBe("Conversation 29");
    expect(rowRenders.count).toBeLessThanOrEqual(rowTitles().length);
    // The parent's new handlers reach rows that were not drawn again.
    const chosen: string[] = [];
    rowRenders.count = 0;
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={many}
          activeConversationId={null}
          onSelectConversation={(id) => chosen.push(id)}
          onNewConversation={noop}
          onRenameConversation={noop}
          onDeleteConversation={noop}
          onExportConversation={noop}
        />,
      ),
    );
    expect(rowRenders.count).toBe(0);
    act(() => host.querySelector<HTMLElement>("[data-testid=conversation-row]")!.click());
    expect(chosen).toEqual(["c29"]);
  });
});
