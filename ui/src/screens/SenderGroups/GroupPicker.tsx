import clsx from "clsx";
import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/Button";
import {
  ANYONE_GROUP_ID,
  normalizeBindingGroupIds,
  senderGroupDisplayName,
  type SenderGroup,
} from "@/bots/senderGroups";
import { pickerLabel, toggleGroup, unknownGroupIds } from "./common";

interface GroupPickerProps {
  groups: SenderGroup[];
  selectedGroupIds: string[];
  onChange: (ids: string[]) => void;
  emptyText?: string;
  onOpenSettings?: () => void;
}

// The sender groups a bot admits, chosen from a menu that stays open while toggling.
export const GroupPicker = ({
  groups,
  selectedGroupIds,
  onChange,
  emptyText = "Create a sender group in Security settings first.",
  onOpenSettings,
}: GroupPickerProps) => {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    // Caught on the window before it reaches the dialog around the picker, so Escape closes only the menu.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  if (groups.length === 0) {
    return (
      <div className="rounded-md border border-dashed border-border p-3 text-center text-xs text-muted-foreground">
        <p>{emptyText}</p>
        {onOpenSettings && (
          <Button className="mt-2" onClick={onOpenSettings}>
            Open Settings
          </Button>
        )}
      </div>
    );
  }

  const selected = normalizeBindingGroupIds(selectedGroupIds);
  const label = pickerLabel(selectedGroupIds, groups);
  const anyone = label === "Anyone";
  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`Sender groups: ${label}`}
        onClick={() => setOpen(!open)}
        className="no-drag flex w-full items-center justify-between rounded-md border border-input bg-background px-2.5 py-1.5 text-sm"
      >
        <span className={clsx(anyone && "text-muted-foreground")}>{label}</span>
        <ChevronDown className="size-3.5 text-muted-foreground" />
      </button>
      {open && (
        <div
          role="menu"
          className="absolute right-0 left-0 z-[60] mt-1 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          {groups.map((group) => {
            const checked =
              group.id === ANYONE_GROUP_ID
                ? selected.includes(ANYONE_GROUP_ID)
                : selected.includes(group.id) && !selected.includes(ANYONE_GROUP_ID);
            return (
              <button
                key={group.id}
                type="button"
                role="menuitemcheckbox"
                aria-checked={checked}
                onClick={() => onChange(toggleGroup(selectedGroupIds, group.id))}
                className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-accent"
              >
                <span className="flex size-3.5 items-center justify-center">
                  {checked && <Check className="size-3.5" />}
                </span>
                {senderGroupDisplayName(group)}
              </button>
            );
          })}
          {unknownGroupIds(selectedGroupIds, groups).map((id) => (
            <button
              key={`unknown:${id}`}
              type="button"
              role="menuitemcheckbox"
              aria-checked
              onClick={() => onChange(toggleGroup(selectedGroupIds, id))}
              className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm text-muted-foreground hover:bg-accent"
            >
              <span className="flex size-3.5 items-center justify-center">
                <Check className="size-3.5" />
              </span>
              {id.trim() ? `${id} (unknown group)` : "Unknown group"}
            </button>
          ))}
          {onOpenSettings && (
            <>
              <div className="my-1 h-px bg-border" />
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setOpen(false);
                  onOpenSettings();
                }}
                className="flex w-full items-center rounded px-2 py-1.5 text-left text-sm hover:bg-accent"
              >
                Manage groups
              </button>
            </>
          )}
        </div>
      )}
      <p className="mt-1 text-xs text-muted-foreground">
        {selected.includes(ANYONE_GROUP_ID)
          ? "Anyone in the chat can trigger this bot."
          : "Only people in the selected groups can trigger this bot."}
      </p>
    </div>
  );
};
