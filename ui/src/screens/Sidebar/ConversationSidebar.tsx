import * as ContextMenu from "@radix-ui/react-context-menu";
import { Bot, ChevronRight, Download, MessageSquare, Pen, Plus, Search, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import { Button, IconButton } from "@/components/Button";
import { filterRows, groupRows, type SidebarRow } from "./common";

interface SidebarProps {
  conversations: SidebarRow[];
  activeConversationId: string | null;
  onSelectConversation: (id: string) => void;
  onNewConversation: () => void;
  onRenameConversation: (id: string, title: string) => void;
  onDeleteConversation: (id: string) => void;
  onExportConversation: (id: string) => void;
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
interface RowProps {
  row: SidebarRow;
  active: boolean;
  props: SidebarProps;
  // The row shown after this one (else before it): it takes the focus when this one is deleted.
  neighbour: string | null;
  focusLater: (target: FocusTarget) => void;
  focusPending: RefObject<FocusTarget | null>;
}

const Row = ({ row, active, props, neighbour, focusLater, focusPending }: RowProps) => {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return (
      <div className="px-2 py-1">
        <RenameField
          title={row.title}
          onDone={(title) => {
            setEditing(false);
            // Renamed or not, the focus goes back to the row (which a new title may move up).
            focusLater(row.id);
            if (title !== null && title.trim() !== "") props.onRenameConversation(row.id, title.trim());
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
          onClick={() => props.onSelectConversation(row.id)}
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
            onSelect={() => props.onExportConversation(row.id)}
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-accent"
          >
            <Download className="size-3.5" /> Export
          </ContextMenu.Item>
          <ContextMenu.Item
            onSelect={() => {
              focusLater(neighbour ?? "new-chat");
              props.onDeleteConversation(row.id);
            }}
            // Highlighted, it takes the destructive fill and its own label colour.
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-destructive-ink outline-none data-[highlighted]:bg-destructive data-[highlighted]:text-destructive-foreground"
          >
            <Trash2 className="size-3.5" /> Delete
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
};

export const ConversationSidebar = (props: SidebarProps) => {
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [now, setNow] = useState(() => new Date());
  useEffect(() => setNow(new Date()), [props.conversations]);
  // The focus a rename, a deletion or a closed search leaves: it goes to its target once that is
  // drawn, and again after the list reloads (a reload moves or removes rows), unless the user has
  // put it elsewhere meanwhile.
  const pane = useRef<HTMLDivElement>(null);
  const focusPending = useRef<FocusTarget | null>(null);
  const requestedWith = useRef<SidebarRow[] | null>(null);
  const [focusRequests, setFocusRequests] = useState(0);
  const focusLater = (target: FocusTarget) => {
    focusPending.current = target;
    requestedWith.current = props.conversations;
    setFocusRequests((n) => n + 1);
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
    if (element && free) element.focus();
    else if (!free) focusPending.current = null;
    if (requestedWith.current !== props.conversations) focusPending.current = null;
  }, [focusRequests, props.conversations]);

  const closeSearch = () => {
    setSearchOpen(false);
    setSearch("");
    focusLater("search");
  };
  const groups = groupRows(filterRows(props.conversations, search), now);
  const shownRows = groups.flatMap((g) => (collapsed.has(g.label) ? [] : g.rows));
  const neighbourOf = (id: string): string | null => {
    const at = shownRows.findIndex((r) => r.id === id);
    return shownRows[at + 1]?.id ?? shownRows[at - 1]?.id ?? null;
  };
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
              onChange={(e) => setSearch(e.target.value)}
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
            <IconButton aria-label="Search" data-sidebar-search onClick={() => setSearchOpen(true)}>
              <Search className="size-3.5" />
            </IconButton>
          </>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {groups.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">No conversations</div>
        ) : (
          groups.map((group) => {
            const isCollapsed = collapsed.has(group.label);
            return (
              <div key={group.label} className="mb-2">
                <button
                  type="button"
                  aria-expanded={!isCollapsed}
                  className="flex w-full items-center gap-1 px-1 py-1 text-[0.65rem] font-medium tracking-wide text-muted-foreground uppercase"
                  onClick={() => {
                    const next = new Set(collapsed);
                    if (isCollapsed) next.delete(group.label);
                    else next.add(group.label);
                    setCollapsed(next);
                  }}
                >
                  <ChevronRight className={`size-3 transition-transform ${isCollapsed ? "" : "rotate-90"}`} />
                  {group.label}
                </button>
                {!isCollapsed &&
                  group.rows.map((row) => (
                    <Row
                      key={row.id}
                      row={row}
                      active={row.id === props.activeConversationId}
                      props={props}
                      neighbour={neighbourOf(row.id)}
                      focusLater={focusLater}
                      focusPending={focusPending}
                    />
                  ))}
              </div>
            );
          })
        )}
      </div>
    </div>
  );
};
