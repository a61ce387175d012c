import * as ContextMenu from "@radix-ui/react-context-menu";
import { Bot, ChevronRight, Download, MessageSquare, Pen, Plus, Search, Trash2, X } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { Button, IconButton } from "@/components/Button";
import { groupRows, type DateGroup, type SidebarRow } from "./common";

// What a search found: the newest `limit` matching rows and how many match in all.
export interface SearchResult {
  rows: SidebarRow[];
  total: number;
}

interface SidebarProps {
  // The newest conversations, as many as have been read; `total` counts them all (default: these).
  conversations: SidebarRow[];
  total?: number;
  // The list was scrolled to the last row read while there are more.
  onNeedMore?: () => void;
  // Finds the newest `limit` conversations whose title holds the text, in any case.
  searchConversations: (text: string, limit: number) => Promise<SearchResult>;
  // The list has not been read yet: the pane says so rather than that there are no conversations.
  loading?: boolean;
  activeConversationId: string | null;
  onSelectConversation: (id: string) => void;
  onNewConversation: () => void;
  onRenameConversation: (id: string, title: string) => void;
  onDeleteConversation: (id: string) => void;
  // Resolves with where the file was saved (null when the save was cancelled).
  onExportConversation: (id: string) => Promise<string | null> | void;
}

const RenameField = ({ title, onDone }: { title: string; onDone: (title: string | null) => void }) => {
  const [value, setValue] = useState(title);
  const done = useRef(false);
  const finish = (result: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(result);
  };
  return (
    <input
      autoFocus
      aria-label="Conversation title"
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(value);
        if (e.key === "Escape") finish(null);
      }}
      onBlur={() => finish(value)}
      className="w-full rounded border border-input bg-background px-1.5 py-0.5 text-sm outline-none"
    />
  );
};

// Where the focus goes after an action took its control away: a row (by id), "new-chat" or "search".
type FocusTarget = string;
// What a row does, the same object for every render of the sidebar (each call reaches its latest
// props), so that a row is drawn again only when its own conversation or state changes.
interface RowActions {
  select: (id: string) => void;
  rename: (id: string, title: string) => void;
  remove: (id: string) => void;
  exportRow: (id: string) => void;
  focusLater: (target: FocusTarget) => void;
}
interface RowProps {
  row: SidebarRow;
  active: boolean;
  actions: RowActions;
  focusPending: RefObject<FocusTarget | null>;
}

const Row = memo(function Row({ row, active, actions, focusPending }: RowProps) {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return (
      <div className="px-2 py-0.5">
        <RenameField
          title={row.title}
          onDone={(title) => {
            setEditing(false);
            // Renamed or not, the focus goes back to the row (which a new title may move up).
            actions.focusLater(row.id);
            if (title !== null && title.trim() !== "") actions.rename(row.id, title.trim());
          }}
        />
      </div>
    );
  }
  return (
    // Not modal: the page behind stays in the accessibility tree (its controls stay focusable), and
    // the menu still closes on Escape or a click outside it.
    <ContextMenu.Root modal={false}>
      <ContextMenu.Trigger asChild>
        <button
          type="button"
          data-testid="conversation-row"
          data-row-id={row.id}
          aria-current={active ? "true" : undefined}
          title={row.title}
          onClick={() => actions.select(row.id)}
          className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${
            active ? "bg-sidebar-accent text-sidebar-accent-foreground" : "hover:bg-sidebar-accent/60"
          }`}
        >
          {row.botId ? <Bot className="size-3.5 shrink-0" /> : <MessageSquare className="size-3.5 shrink-0" />}
          <span className="min-w-0 flex-1 truncate">{row.title}</span>
          {row.waiting && (
            <span title="Permission needed" className="flex shrink-0 items-center">
              <span aria-hidden className="size-2 animate-pulse rounded-full bg-orange-500" />
              <span className="sr-only">Permission needed</span>
            </span>
          )}
        </button>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content
          // An item that moves the focus on (rename, delete) keeps it from going back to the row.
          onCloseAutoFocus={(e) => {
            if (focusPending.current !== null) e.preventDefault();
          }}
          className="z-50 min-w-36 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
        >
          <ContextMenu.Item
            onSelect={() => {
              focusPending.current = "rename";
              setEditing(true);
            }}
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-accent"
          >
            <Pen className="size-3.5" /> Rename
          </ContextMenu.Item>
          <ContextMenu.Item
            onSelect={() => actions.exportRow(row.id)}
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-accent"
          >
            <Download className="size-3.5" /> Export
          </ContextMenu.Item>
          <ContextMenu.Item
            onSelect={() => actions.remove(row.id)}
            // Highlighted, it takes the destructive fill and its own label colour.
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-destructive-ink outline-none data-[highlighted]:bg-destructive data-[highlighted]:text-destructive-foreground"
          >
            <Trash2 className="size-3.5" /> Delete
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
});

// Fixed heights, so that only the items in view are drawn however long the list is.
const HEADER_HEIGHT = 24;
const ROW_HEIGHT = 32;
const GROUP_GAP = 8;
// Drawn beyond each edge of the view, so that Tab and a quick scroll find the next rows drawn.
const OVERSCAN_PX = 320;
// The scroll position is followed in steps of this many pixels (less than the overscan).
const SCROLL_STEP = 128;
// The view's height before the pane is laid out.
const UNMEASURED_HEIGHT = 1000;
// How many matches a search reads at first, and how many more each step further down.
const SEARCH_PAGE = 100;

interface Found extends SearchResult {
  text: string;
}

// The rows of a new answer that show as before keep their objects, so that they are not drawn again.
const keepSame = (rows: SidebarRow[], before: SidebarRow[][]): SidebarRow[] => {
  const known = new Map<string, SidebarRow>();
  for (const list of before) for (const row of list) known.set(row.id, row);
  return rows.map((row) => {
    const old = known.get(row.id);
    const same =
      old !== undefined &&
      old.title === row.title &&
      old.updatedAt.getTime() === row.updatedAt.getTime() &&
      old.botId === row.botId &&
      Boolean(old.waiting) === Boolean(row.waiting);
    return same ? old : row;
  });
};

type Item =
  | { kind: "header"; key: string; top: number; height: number; label: DateGroup; collapsed: boolean }
  // `neighbour`: the row shown after this one (else before it), which takes the focus when this one is deleted.
  | { kind: "row"; key: string; top: number; height: number; row: SidebarRow; neighbour: string | null };

// The groups as one list of headers and rows with their places; the gap after a group is left out.
const layoutItems = (groups: { label: DateGroup; rows: SidebarRow[] }[], collapsed: Set<string>) => {
  const items: Item[] = [];
  let top = 0;
  for (const group of groups) {
    const isCollapsed = collapsed.has(group.label);
    items.push({
      kind: "header",
      key: `h:${group.label}`,
      top,
      height: HEADER_HEIGHT,
      label: group.label,
      collapsed: isCollapsed,
    });
    top += HEADER_HEIGHT;
    if (!isCollapsed)
      for (const row of group.rows) {
        items.push({ kind: "row", key: `r:${row.id}`, top, height: ROW_HEIGHT, row, neighbour: null });
        top += ROW_HEIGHT;
      }
    top += GROUP_GAP;
  }
  // A deleted row hands the focus to the row shown after it, else to the one before it.
  let previous: Extract<Item, { kind: "row" }> | null = null;
  for (const item of items) {
    if (item.kind !== "row") continue;
    if (previous) previous.neighbour = item.row.id;
    item.neighbour = previous?.row.id ?? null;
    previous = item;
  }
  return { items, height: top };
};

// The first item whose bottom lies below `y`.
const firstBelow = (items: Item[], y: number): number => {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (items[mid].top + items[mid].height <= y) low = mid + 1;
    else high = mid;
  }
  return low;
};

export const ConversationSidebar = (props: SidebarProps) => {
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  // Where the last export was saved: a save without a display chose the folder itself.
  const [exported, setExported] = useState<string | null>(null);
  const [now, setNow] = useState(() => new Date());
  useEffect(() => setNow(new Date()), [props.conversations]);
  // The focus a rename, a deletion or a closed search leaves: it goes to its target once that is
  // drawn, and again after the list reloads (a reload moves or removes rows), unless the user has
  // put it elsewhere meanwhile.
  const pane = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const focusPending = useRef<FocusTarget | null>(null);
  const requestedWith = useRef<SidebarRow[] | null>(null);
  const [focusRequests, setFocusRequests] = useState(0);
  const scrollTried = useRef(false);
  const focusLater = (target: FocusTarget) => {
    focusPending.current = target;
    scrollTried.current = false;
    requestedWith.current = props.conversations;
    setFocusRequests((n) => n + 1);
  };
  // The list's place when the search opened, taken back when it closes.
  const scrollBeforeSearch = useRef(0);
  const restoreScroll = useRef<number | null>(null);
  const openSearch = () => {
    scrollBeforeSearch.current = list.current?.scrollTop ?? 0;
    setSearchOpen(true);
  };
  const closeSearch = () => {
    restoreScroll.current = scrollBeforeSearch.current;
    setSearchOpen(false);
    setSearch("");
    setSearchLimit(SEARCH_PAGE);
    focusLater("search");
  };
  // The search asks for the matches among all conversations, not only those read; the rows shown
  // stay until the answer for the latest text comes.
  const [searchLimit, setSearchLimit] = useState(SEARCH_PAGE);
  const [found, setFound] = useState<Found | null>(null);
  const query = searchOpen && search.trim() !== "" ? search : "";
  const { searchConversations, conversations } = props;
  useEffect(() => {
    if (query === "") {
      setFound(null);
      return;
    }
    let current = true;
    searchConversations(query, searchLimit).then(
      (result) => {
        if (!current) return;
        setFound((before) => ({
          text: query,
          total: result.total,
          rows: keepSame(result.rows, before ? [conversations, before.rows] : [conversations]),
        }));
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [query, searchLimit, searchConversations, conversations]);
  const searching = query !== "" && found !== null;
  const shown = searching ? found.rows : props.conversations;
  // Rows that exist below those read (older than all of them).
  const unread = searching
    ? Math.max(0, found.total - found.rows.length)
    : Math.max(0, (props.total ?? props.conversations.length) - props.conversations.length);
  // Grouped once per list; a list holds the rows read, never all conversations.
  const groups = useMemo(() => groupRows(shown, now), [shown, now]);
  const { items, height } = useMemo(() => layoutItems(groups, collapsed), [groups, collapsed]);
  // Each row's place among the rows shown, for "12 of 3,000".
  const { positions, rowCount } = useMemo(() => {
    const at = new Map<string, number>();
    for (const item of items) if (item.kind === "row") at.set(item.key, at.size + 1);
    const lastGroup = groups[groups.length - 1];
    const tailShown = lastGroup === undefined || !collapsed.has(lastGroup.label);
    return { positions: at, rowCount: at.size + (tailShown ? unread : 0) };
  }, [items, groups, collapsed, unread]);
  const announced = query !== "" && found?.text === query ? found.total : null;
  // The rows' actions read this render's props and items when they run.
  const latest = useRef({ props, items, focusLater });
  useLayoutEffect(() => {
    latest.current = { props, items, focusLater };
  });
  const rowActions = useMemo<RowActions>(
    () => ({
      select: (id) => latest.current.props.onSelectConversation(id),
      rename: (id, title) => latest.current.props.onRenameConversation(id, title),
      exportRow: (id) =>
        void latest.current.props
          .onExportConversation(id)
          ?.then((path) => path && setExported(path))
          .catch(() => undefined),
      focusLater: (target) => latest.current.focusLater(target),
      remove: (id) => {
        const item = latest.current.items.find((i) => i.key === `r:${id}`);
        latest.current.focusLater((item?.kind === "row" ? item.neighbour : null) ?? "new-chat");
        latest.current.props.onDeleteConversation(id);
      },
    }),
    [],
  );

  // The part of the list in view, followed in steps; the row holding the focus (or its menu or
  // rename field) stays drawn when it scrolls away.
  const [view, setView] = useState({ top: 0, height: 0 });
  const [held, setHeld] = useState<string | null>(null);
  const measure = () => {
    const el = list.current;
    if (!el) return;
    const top = Math.floor(el.scrollTop / SCROLL_STEP) * SCROLL_STEP;
    const viewHeight = el.clientHeight;
    setView((v) => (v.top === top && v.height === viewHeight ? v : { top, height: viewHeight }));
  };
  useLayoutEffect(() => {
    measure();
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    const el = list.current;
    if (searchOpen || restoreScroll.current === null || !el) return;
    el.scrollTop = restoreScroll.current;
    restoreScroll.current = null;
    measure();
  }, [searchOpen]);
  const first = firstBelow(items, view.top - OVERSCAN_PX);
  const last = firstBelow(items, view.top + (view.height || UNMEASURED_HEIGHT) + OVERSCAN_PX + SCROLL_STEP);
  const drawn = items.slice(first, Math.min(items.length, last + 1));
  // The end of the rows read is near the view: the next ones are read, once per length reached.
  const endReached =
    unread === 0 || last < items.length
      ? null
      : searching
        ? { mark: `s:${found.text}:${found.rows.length}`, limit: found.rows.length + SEARCH_PAGE }
        : { mark: `l:${props.conversations.length}`, limit: null };
  const endMark = endReached?.mark ?? null;
  const nextLimit = endReached?.limit ?? null;
  useEffect(() => {
    if (endMark === null) return;
    if (nextLimit !== null) setSearchLimit(nextLimit);
    else latest.current.props.onNeedMore?.();
  }, [endMark, nextLimit]);
  const heldAt = held === null ? -1 : items.findIndex((item) => item.key === `r:${held}`);
  if (heldAt >= 0 && (heldAt < first || heldAt > last)) {
    if (heldAt < first) drawn.unshift(items[heldAt]);
    else drawn.push(items[heldAt]);
  }
  // Brings a row that is not drawn into view; the focus effect then finds it.
  const [scrolledTo, setScrolledTo] = useState(0);
  const scrollToRow = (id: string): boolean => {
    const item = items.find((i) => i.key === `r:${id}`);
    const el = list.current;
    if (!item || !el) return false;
    el.scrollTop = Math.max(0, item.top - ROW_HEIGHT);
    measure();
    setScrolledTo((n) => n + 1);
    return true;
  };
  useEffect(() => {
    const target = focusPending.current;
    if (target === null || target === "rename") return;
    const selector =
      target === "new-chat"
        ? "[data-sidebar-new-chat]"
        : target === "search"
          ? "[data-sidebar-search]"
          : `[data-row-id="${CSS.escape(target)}"]`;
    const element = pane.current?.querySelector<HTMLElement>(selector) ?? null;
    const active = document.activeElement;
    // Still in the sidebar or its row menu, or nowhere: not put elsewhere by the user.
    const free =
      active === null ||
      active === document.body ||
      !active.isConnected ||
      pane.current?.contains(active) === true ||
      active.closest('[role="menu"]') !== null;
    if (element && free) {
      element.focus();
      // A row the list moved (a rename brings it to the top) is brought into view with the focus.
      if (target !== "new-chat" && target !== "search") element.scrollIntoView?.({ block: "nearest" });
    } else if (!free) focusPending.current = null;
    else if (!element && target !== "new-chat" && target !== "search" && !scrollTried.current) {
      // Once a request: a row the list moved out of what is drawn is scrolled to, then focused.
      scrollTried.current = true;
      if (scrollToRow(target)) return;
    }
    if (requestedWith.current !== props.conversations) focusPending.current = null;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- scrollToRow reads this render's items
  }, [focusRequests, props.conversations, scrolledTo]);
  return (
    <div ref={pane} className="flex h-full w-[260px] flex-col text-sidebar-foreground">
      <div className="flex items-center gap-1.5 p-2">
        {searchOpen ? (
          <div className="flex flex-1 items-center gap-1.5 rounded-md border border-input bg-background px-2 py-1">
            <Search className="size-3.5 text-muted-foreground" />
            <input
              autoFocus
              value={search}
              placeholder="Search..."
              aria-label="Search conversations"
              onChange={(e) => {
                setSearch(e.target.value);
                setSearchLimit(SEARCH_PAGE);
              }}
              onKeyDown={(e) => e.key === "Escape" && closeSearch()}
              className="min-w-0 flex-1 bg-transparent text-sm outline-none"
            />
            <IconButton aria-label="Close search" onClick={closeSearch} className="size-4">
              <X className="size-3" />
            </IconButton>
          </div>
        ) : (
          <>
            <Button variant="secondary" className="flex-1" data-sidebar-new-chat onClick={props.onNewConversation}>
              <Plus className="size-3.5" /> New Chat
            </Button>
            <IconButton aria-label="Search" data-sidebar-search onClick={openSearch}>
              <Search className="size-3.5" />
            </IconButton>
          </>
        )}
      </div>
      <div role="status" className="sr-only" data-testid="search-matches">
        {announced !== null
          ? `${announced.toLocaleString()} ${announced === 1 ? "conversation matches" : "conversations match"}`
          : ""}
      </div>
      <div
        ref={list}
        onScroll={measure}
        data-testid="conversation-list"
        // The search text whose matches are shown ("" for the whole list).
        data-results-for={searching ? found.text : ""}
        className="min-h-0 flex-1 overflow-y-auto px-2 pb-2"
      >
        {items.length === 0 ? (
          <div role="status" className="flex h-full items-center justify-center text-sm text-muted-foreground">
            {props.loading ? "Loading conversations…" : "No conversations"}
          </div>
        ) : (
          <div role="list" aria-label="Conversations" className="relative" style={{ height }}>
            {drawn.map((item) => (
              <div
                key={item.key}
                role="listitem"
                aria-setsize={item.kind === "row" ? rowCount : undefined}
                aria-posinset={item.kind === "row" ? positions.get(item.key) : undefined}
                className="absolute inset-x-0"
                style={{ top: item.top, height: item.height }}
                // Focus inside a row, its menu (drawn elsewhere, inside it for events) or its rename
                // field keeps that row drawn while it is scrolled away.
                onFocus={item.kind === "row" ? () => setHeld(item.row.id) : undefined}
              >
                {item.kind === "header" ? (
                  <button
                    type="button"
                    aria-expanded={!item.collapsed}
                    className="flex w-full items-center gap-1 px-1 py-1 text-[0.65rem] font-medium tracking-wide text-muted-foreground uppercase"
                    onClick={() => {
                      const next = new Set(collapsed);
                      if (item.collapsed) next.delete(item.label);
                      else next.add(item.label);
                      setCollapsed(next);
                    }}
                  >
                    <ChevronRight className={`size-3 transition-transform ${item.collapsed ? "" : "rotate-90"}`} />
                    {item.label}
                  </button>
                ) : (
                  <Row
                    row={item.row}
                    active={item.row.id === props.activeConversationId}
                    actions={rowActions}
                    focusPending={focusPending}
                  />
                )}
              </div>
            ))}
          </div>
        )}
      </div>
      <div role="status">
        {exported !== null && (
          <div className="m-2 flex items-start gap-1.5 rounded-md border border-border bg-background p-2 text-xs">
            <span className="min-w-0 flex-1 break-all select-text">
              Exported to <span className="font-mono">{exported}</span>
            </span>
            <IconButton aria-label="Dismiss export notice" onClick={() => setExported(null)} className="size-4">
              <X className="size-3" />
            </IconButton>
          </div>
        )}
      </div>
    </div>
  );
};
