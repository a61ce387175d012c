import * as ContextMenu from "@radix-ui/react-context-menu";
import { Bot, ChevronRight, Download, MessageSquare, Pen, Plus, Search, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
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

const Row = ({ row, active, props }: { row: SidebarRow; active: boolean; props: SidebarProps }) => {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return (
      <div className="px-2 py-1">
        <RenameField
          title={row.title}
          onDone={(title) => {
            setEditing(false);
            if (title !== null && title.trim() !== "") props.onRenameConversation(row.id, title.trim());
          }}
        />
      </div>
    );
  }
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <button
          type="button"
          data-testid="conversation-row"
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
        <ContextMenu.Content className="z-50 min-w-36 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg">
          <ContextMenu.Item
            onSelect={() => setEditing(true)}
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
            onSelect={() => props.onDeleteConversation(row.id)}
            className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-destructive-ink outline-none data-[highlighted]:bg-accent"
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
  const closeSearch = () => {
    setSearchOpen(false);
    setSearch("");
  };
  const groups = groupRows(filterRows(props.conversations, search), now);
  return (
    <div className="flex h-full w-[260px] flex-col text-sidebar-foreground">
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
            <Button variant="secondary" className="flex-1" onClick={props.onNewConversation}>
              <Plus className="size-3.5" /> New Chat
            </Button>
            <IconButton aria-label="Search" onClick={() => setSearchOpen(true)}>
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
                    <Row key={row.id} row={row} active={row.id === props.activeConversationId} props={props} />
                  ))}
              </div>
            );
          })
        )}
      </div>
    </div>
  );
};
