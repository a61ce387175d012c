import { act, type ComponentProps } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConversationSidebar } from "./ConversationSidebar";
import type { SidebarRow } from "./common";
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

// The store's search over a list: its first `limit` rows whose title holds the text in any case,
// and how many hold it. One function per list, as the page keeps one while its inputs stay.
const searches = new WeakMap<
  SidebarRow[],
  (text: string, limit: number) => Promise<{ rows: SidebarRow[]; total: number }>
>();
const searchIn = (rows: SidebarRow[]) => {
  let search = searches.get(rows);
  if (!search) {
    search = (text, limit) => {
      const found = rows.filter((row) => row.title.toLowerCase().includes(text.toLowerCase()));
      return Promise.resolve({ rows: found.slice(0, limit), total: found.length });
    };
    searches.set(rows, search);
  }
  return search;
};
const NO_ROWS: SidebarRow[] = [];

describe("conversation sidebar", () => {
  it("gives each row its full title as a tooltip and tells whether a group is expanded", () => {
    const title = "Refactor the channel bridge so that every adapter reports its status the same way";
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={[{ id: "c1", title, updatedAt: new Date(), botId: null }]}
          searchConversations={searchIn(NO_ROWS)}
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
          searchConversations={searchIn(conversations)}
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
          searchConversations={searchIn(conversations)}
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

  it("draws only the first rows of 3,000, and a search finds one deep in the list", async () => {
    show(many);
    const drawn = rowTitles();
    expect(drawn[0]).toBe("Conversation 1");
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "conversation 2987");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(rowTitles()).toEqual(["Conversation 2987"]);
  });

  it("draws again only the rows a search key changes, and a row still calls the latest handlers", async () => {
    const type = (text: string) =>
      act(async () => {
        const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    show(many);
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    const inView = rowTitles();
    // Keys that keep every conversation shown draw no row again.
    rowRenders.count = 0;
    for (const text of ["c", "co", "con", "conv", "conversation"]) await type(text);
    expect(rowTitles()).toEqual(inView);
    expect(rowRenders.count).toBe(0);
    // A key that changes what is shown draws at most the rows now in view.
    await type("conversation 29");
    expect(rowTitles()[0]).toBe("Conversation 29");
    expect(rowRenders.count).toBeLessThanOrEqual(rowTitles().length);
    // The parent's new handlers reach rows that were not drawn again.
    const chosen: string[] = [];
    rowRenders.count = 0;
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={many}
          searchConversations={searchIn(many)}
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

describe("where a screen-reader and keyboard user is in a long list", () => {
  const hourAgo = (n: number) => new Date(Date.now() - n * 3600_000);
  const many = Array.from({ length: 3000 }, (_, i) => ({
    id: `c${i + 1}`,
    title: `Conversation ${i + 1}`,
    updatedAt: hourAgo(i + 1),
    botId: null,
  }));
  const show = (onExport: (id: string) => Promise<string | null> | void = noop) =>
    act(() =>
      root.render(
        <ConversationSidebar
          conversations={many}
          searchConversations={searchIn(many)}
          activeConversationId={null}
          onSelectConversation={noop}
          onNewConversation={noop}
          onRenameConversation={noop}
          onDeleteConversation={noop}
          onExportConversation={onExport}
        />,
      ),
    );
  const type = (text: string) =>
    act(async () => {
      const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const list = () => host.querySelector<HTMLElement>("[data-testid=conversation-list]")!;
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("rows are list items that say their place among all rows shown, and the search says how many match", async () => {
    show();
    expect(host.querySelector('[role="list"]')?.getAttribute("aria-label")).toBe("Conversations");
    const items = [...host.querySelectorAll<HTMLElement>('[role="listitem"]')].filter((item) =>
      item.querySelector("[data-testid=conversation-row]"),
    );
    expect(
      items.slice(0, 2).map((item) => [item.getAttribute("aria-posinset"), item.getAttribute("aria-setsize")]),
    ).toEqual([
      ["1", "3000"],
      ["2", "3000"],
    ]);
    const matches = host.querySelector<HTMLElement>("[data-testid=search-matches]")!;
    expect(matches.getAttribute("role")).toBe("status");
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    expect(matches.textContent).toBe("");
    await type("conversation 298");
    expect(matches.textContent).toBe("11 conversations match");
    await type("conversation 2987");
    expect(matches.textContent).toBe("1 conversation matches");
    const found = host.querySelector<HTMLElement>('[role="listitem"][aria-posinset]')!;
    expect([found.getAttribute("aria-posinset"), found.getAttribute("aria-setsize")]).toEqual(["1", "1"]);
    await type("nothing like it");
    expect(matches.textContent).toBe("0 conversations match");
  });

  it("closing the search puts the list back where it was scrolled", async () => {
    // A list that scrolls, as it does in a window: its view is 600 px high.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    show();
    list().scrollTop = 4000;
    act(() => void list().dispatchEvent(new Event("scroll")));
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    await type("conversation 2987");
    list().scrollTop = 0;
    act(() => host.querySelector<HTMLElement>('[aria-label="Close search"]')!.click());
    expect(list().scrollTop).toBe(4000);
    expect(host.querySelector<HTMLElement>("[data-testid=conversation-row]")).not.toBeNull();
  });

  it("a row moved by a rename is brought into view with the focus", () => {
    // jsdom has no CSS.escape; the ids here need no escaping.
    if (typeof CSS === "undefined") vi.stubGlobal("CSS", { escape: (text: string) => text });
    const seen: Element[] = [];
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
      seen.push(this);
    });
    const renamed: string[] = [];
    const render = (conversations: typeof many) =>
      act(() =>
        root.render(
          <ConversationSidebar
            conversations={conversations}
            searchConversations={searchIn(conversations)}
            activeConversationId={null}
            onSelectConversation={noop}
            onNewConversation={noop}
            onRenameConversation={(id) => renamed.push(id)}
            onDeleteConversation={noop}
            onExportConversation={noop}
          />,
        ),
      );
    render(many);
    const row = host.querySelector<HTMLElement>('[data-row-id="c12"]')!;
    act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    const rename = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((item) =>
      item.textContent?.includes("Rename"),
    )!;
    act(() => rename.click());
    const field = host.querySelector<HTMLInputElement>('[aria-label="Conversation title"]')!;
    act(() => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(renamed).toEqual(["c12"]);
    // The list reloads with the renamed conversation first.
    seen.length = 0;
    render([{ ...many[11], updatedAt: new Date() }, ...many.filter((c) => c.id !== "c12")]);
    const moved = host.querySelector<HTMLElement>('[data-row-id="c12"]')!;
    expect(document.activeElement).toBe(moved);
    expect(seen).toContain(moved);
  });

  it("an export says where the file went", async () => {
    show(() => Promise.resolve("/home/u/Downloads/Conversation 1.md"));
    const row = host.querySelector<HTMLElement>('[data-row-id="c1"]')!;
    act(() => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    const item = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((i) =>
      i.textContent?.includes("Export"),
    )!;
    await act(async () => item.click());
    const notice = [...host.querySelectorAll('[role="status"]')].find((s) => s.textContent?.includes("Exported"));
    expect(notice?.textContent).toBe("Exported to /home/u/Downloads/Conversation 1.md");
  });
});

describe("a list read a page at a time", () => {
  const hourAgo = (n: number) => new Date(Date.now() - n * 3600_000);
  const all = Array.from({ length: 3000 }, (_, i) => ({
    id: `c${i + 1}`,
    title: `Conversation ${i + 1}`,
    updatedAt: hourAgo(i + 1),
    botId: null,
  }));
  const read = all.slice(0, 100);
  afterEach(() => vi.restoreAllMocks());

  it("counts every conversation in the rows' places, and asks for more (once) and for more matches at the end", async () => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    const needMore = vi.fn();
    const asked: [string, number][] = [];
    const search = (text: string, limit: number) => {
      asked.push([text, limit]);
      return searchIn(all)(text, limit);
    };
    const show = () =>
      act(() =>
        root.render(
          <ConversationSidebar
            conversations={read}
            total={all.length}
            onNeedMore={needMore}
            searchConversations={search}
            activeConversationId={null}
            onSelectConversation={noop}
            onNewConversation={noop}
            onRenameConversation={noop}
            onDeleteConversation={noop}
            onExportConversation={noop}
          />,
        ),
      );
    show();
    const list = host.querySelector<HTMLElement>("[data-testid=conversation-list]")!;
    const first = host.querySelector<HTMLElement>('[role="listitem"][aria-posinset]')!;
    expect([first.getAttribute("aria-posinset"), first.getAttribute("aria-setsize")]).toEqual(["1", "3000"]);
    expect(needMore).not.toHaveBeenCalled();
    // Scrolled to the last row read: the next page is asked for, once until it comes.
    const scrollToEnd = () =>
      act(() => {
        list.scrollTop = 100 * 32 + 5 * 32;
        list.dispatchEvent(new Event("scroll"));
      });
    scrollToEnd();
    show();
    expect(needMore).toHaveBeenCalledTimes(1);
    expect([...host.querySelectorAll<HTMLElement>("[data-testid=conversation-row]")].map((row) => row.title)).toContain(
      "Conversation 100",
    );
    // A search over all of them: its matches a page at a time, and the next page at their end.
    act(() => {
      list.scrollTop = 0;
      list.dispatchEvent(new Event("scroll"));
    });
    act(() => host.querySelector<HTMLElement>('[aria-label="Search"]')!.click());
    const field = host.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "conversation 2");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(asked).toEqual([["conversation 2", 100]]);
    expect(host.querySelector("[data-testid=search-matches]")!.textContent).toBe("1,111 conversations match");
    expect(host.querySelector('[role="listitem"][aria-posinset]')!.getAttribute("aria-setsize")).toBe("1111");
    await act(async () => {
      list.scrollTop = 100 * 32 + 5 * 32;
      list.dispatchEvent(new Event("scroll"));
    });
    expect(asked).toEqual([
      ["conversation 2", 100],
      ["conversation 2", 200],
    ]);
    expect(list.getAttribute("data-results-for")).toBe("conversation 2");
  });
});
