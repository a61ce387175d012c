import * as Popover from "@radix-ui/react-popover";
import clsx from "clsx";
import { ChevronDown, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { PopoverContent } from "@/components/Popover";
import { resolveBaseUrl } from "@/providers/llmClients";
import type { ProviderRecord } from "@/providers/types";
import { useProviderModels } from "./useProviderModels";

export interface ModelSelection {
  providerId: string;
  model: string;
}

export interface ModelPickerProps {
  providers: ProviderRecord[];
  selectedProviderId?: string | null;
  selectedModel?: string | null;
  onSelect: (selection: ModelSelection) => void;
  placeholder?: string;
  variant?: "field" | "compact";
  // Where the focus goes once a model is chosen; without it, back to the picker's button.
  focusAfterChoice?: () => void;
}

export const shortModelName = (id: string): string => {
  const trimmed = id.trim();
  const slash = trimmed.lastIndexOf("/");
  return slash >= 0 ? trimmed.slice(slash + 1) : trimmed;
};

export const hostOf = (url: string): string => {
  try {
    return new URL(url).host;
  } catch {
    return url.replace(/^https?:\/\//, "").replace(/\/+$/, "");
  }
};

// A listing the service refused for its credentials: the key, not the service, is what to fix.
const keyRefused = (error: string | null): boolean => error !== null && /\berror (401|403):/.test(error);

interface SectionProps {
  provider: ProviderRecord;
  search: string;
  selectedProviderId?: string | null;
  selectedModel?: string | null;
  // The row that the keyboard highlights, and the prefix of the rows' element ids.
  highlighted: string | null;
  idPrefix: string;
  onRows: (providerId: string, rows: string[]) => void;
  onChoose: (selection: ModelSelection) => void;
}

const ProviderSection = ({
  provider,
  search,
  selectedProviderId,
  selectedModel,
  highlighted,
  idPrefix,
  onRows,
  onChoose,
}: SectionProps) => {
  const { models, isLoading, isRefreshing, isAvailable, isCached, error, refetch } = useProviderModels(provider);
  const failed = !isAvailable;
  const busy = isLoading || isRefreshing;
  const needle = search.trim().toLowerCase();
  const rows = failed ? [] : models.filter((id) => id.toLowerCase().includes(needle));
  // A key kept in a keyring that stayed locked is not missing: the keyring is what to unlock.
  const locked = provider.keyLocked === true;
  const state = locked ? "keyring locked" : failed ? "unavailable" : isCached ? "cached" : "";
  let status: string;
  if (locked) status = "Unlock the system keyring, then reopen VaxoTrel";
  else if (failed) status = keyRefused(error) ? "Invalid API key" : "";
  else if (isRefreshing) status = "Checking…";
  else if (isLoading) status = "Loading models…";
  else if (models.length > 0) status = `${models.length} ${models.length === 1 ? "model" : "models"}`;
  else status = "No models cached";
  // The picker walks the rows of every section with the arrow keys, so it learns each section's rows.
  const rowKey = rows.join("\n");
  useEffect(() => onRows(provider.id, rowKey === "" ? [] : rowKey.split("\n")), [onRows, provider.id, rowKey]);
  let empty = "";
  if (rows.length === 0) {
    if (isLoading) empty = "Loading models…";
    else if (!failed) empty = needle ? "No matching models" : "No models available";
  }

  return (
    <section className="border-t border-border py-1.5 first-of-type:border-t-0" aria-label={provider.name}>
      <header className="flex items-start gap-2 px-2.5 pb-1">
        <div className="min-w-0 flex-1">
          <div className="truncate text-xs font-semibold">{provider.name}</div>
          <div className="truncate text-[0.7rem] text-muted-foreground">
            {hostOf(resolveBaseUrl(provider))}
            {state ? ` · ${state}` : ""}
          </div>
          {status ? <div className="text-[0.7rem] text-muted-foreground">{status}</div> : null}
        </div>
        <button
          type="button"
          className="no-drag inline-flex size-6 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-accent disabled:opacity-50"
          title={`Refresh ${provider.name} models`}
          aria-label={`Refresh ${provider.name} models`}
          disabled={busy}
          onClick={refetch}
        >
          <RefreshCw className={clsx("size-3", busy && "animate-spin")} />
        </button>
      </header>
      {/* The rows are the search field's options: the field keeps the focus and names the highlighted
          row, the pointer chooses a row by clicking it. */}
      <ul id={`${idPrefix}-list`} className="px-1" role="listbox" aria-label={`${provider.name} models`}>
        {rows.map((id, index) => {
          const selected = provider.id === selectedProviderId && id === selectedModel;
          return (
            <li
              key={id}
              id={`${idPrefix}-${index}`}
              role="option"
              aria-selected={selected}
              title={id}
              className={clsx(
                "flex w-full cursor-default items-center gap-2 rounded px-2 py-1 text-left text-xs hover:bg-accent",
                selected && "text-primary-ink",
                id === highlighted && "bg-accent",
              )}
              onClick={() => onChoose({ providerId: provider.id, model: id })}
            >
              <span className="min-w-0 flex-1 truncate">{shortModelName(id)}</span>
              {selected ? <span aria-hidden="true">✓</span> : null}
            </li>
          );
        })}
      </ul>
      {empty ? <div className="px-2.5 py-1 text-xs text-muted-foreground">{empty}</div> : null}
    </section>
  );
};

export const ModelPicker = ({
  providers,
  selectedProviderId,
  selectedModel,
  onSelect,
  placeholder = "Choose model",
  variant = "field",
  focusAfterChoice,
}: ModelPickerProps) => {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [rowsBy, setRowsBy] = useState<Record<string, string[]>>({});
  const [active, setActive] = useState<ModelSelection | null>(null);
  const idBase = useId();
  const trigger = useRef<HTMLButtonElement>(null);
  const chosen = useRef(false);

  const close = () => {
    setOpen(false);
    setSearch("");
    setActive(null);
  };

  // Every shown row in the order of the popover; the keyboard moves through them as one list.
  const shown = providers.flatMap((provider, p) =>
    (rowsBy[provider.id] ?? []).map((model, index) => ({
      providerId: provider.id,
      model,
      elementId: `${idBase}-${p}-${index}`,
    })),
  );
  const activeIndex = active
    ? shown.findIndex((row) => row.providerId === active.providerId && row.model === active.model)
    : -1;
  // A search highlights its first match until the arrow keys move on.
  const highlight = activeIndex >= 0 ? activeIndex : search.trim() !== "" && shown.length > 0 ? 0 : -1;
  const highlightedRow = highlight >= 0 ? shown[highlight] : null;

  const onRows = useCallback(
    (providerId: string, rows: string[]) =>
      setRowsBy((prev) =>
        prev[providerId]?.join("\n") === rows.join("\n") && prev[providerId] ? prev : { ...prev, [providerId]: rows },
      ),
    [],
  );

  const choose = (selection: ModelSelection) => {
    chosen.current = true;
    onSelect(selection);
    close();
  };
  // The popover's search field, which had the focus, goes with it.
  const onCloseAutoFocus = (event: Event) => {
    event.preventDefault();
    const afterChoice = chosen.current;
    chosen.current = false;
    if (afterChoice && focusAfterChoice) focusAfterChoice();
    else trigger.current?.focus();
  };

  const highlightedId = highlightedRow?.elementId;
  useEffect(() => {
    if (highlightedId) document.getElementById(highlightedId)?.scrollIntoView?.({ block: "nearest" });
  }, [highlightedId]);

  // Keys typed into the search stay there; the arrow keys move the highlight, Enter chooses it.
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && shown.length > 0) {
      event.preventDefault();
      const next =
        highlight < 0 ? 0 : Math.min(Math.max(highlight + (event.key === "ArrowDown" ? 1 : -1), 0), shown.length - 1);
      setActive({ providerId: shown[next].providerId, model: shown[next].model });
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (highlightedRow) choose({ providerId: highlightedRow.providerId, model: highlightedRow.model });
    }
  };

  const compact = variant === "compact";
  const label = selectedModel ? shortModelName(selectedModel) : placeholder;
  return (
    <Popover.Root open={open} onOpenChange={(next) => (next ? setOpen(true) : close())}>
      {/* In the toolbar it gives way to the send shortcut beside it: its name is cut, not drawn over. */}
      <div className={compact ? "min-w-0" : "w-full"}>
        <Popover.Trigger
          ref={trigger}
          className={clsx(
            "no-drag flex items-center gap-1.5 rounded-md text-left",
            compact
              ? // Under the pointer or open, the trigger's text takes the accent's own ink.
                "w-full px-2 py-1 text-xs text-muted-foreground hover:bg-accent hover:text-accent-foreground data-[state=open]:bg-accent data-[state=open]:text-accent-foreground"
              : "w-full border border-input bg-background px-2.5 py-1.5 text-sm",
          )}
          title={selectedModel ?? undefined}
        >
          <span className={clsx("min-w-0 flex-1 truncate", selectedModel ? "font-mono" : undefined)}>{label}</span>
          <ChevronDown className="size-3 shrink-0" />
        </Popover.Trigger>
        <PopoverContent
          aria-label="Choose a model"
          onCloseAutoFocus={onCloseAutoFocus}
          // The toolbar sits at the bottom of the window, so its popover opens upwards.
          side={compact ? "top" : "bottom"}
          align="start"
          sideOffset={4}
          // Low in a panel, it opens upwards instead, and never runs past the window's edge.
          avoidCollisions
          collisionPadding={8}
          // The search field, first in the popover, takes the focus as it opens.
          className={clsx(
            "z-50 flex max-h-[min(60vh,var(--radix-popover-content-available-height))] max-w-[90vw] flex-col overflow-hidden rounded-md border border-border bg-popover text-popover-foreground shadow-lg",
            compact ? "w-[360px]" : "w-[400px]",
          )}
        >
          <input
            className="m-1.5 rounded-md border border-input bg-background px-2 py-1 text-xs outline-none placeholder:text-muted-foreground focus:border-ring"
            placeholder="Search models"
            role="combobox"
            aria-expanded={providers.length > 0}
            aria-controls={providers.map((_, p) => `${idBase}-${p}-list`).join(" ") || undefined}
            aria-label="Search models"
            aria-activedescendant={highlightedRow?.elementId}
            value={search}
            onChange={(event) => {
              setSearch(event.target.value);
              setActive(null);
            }}
            onKeyDown={onSearchKey}
          />
          <div className="min-h-0 flex-1 overflow-y-auto">
            {providers.length === 0 ? (
              <div className="px-2.5 py-1 text-xs text-muted-foreground">No providers configured</div>
            ) : null}
            {providers.map((provider, p) => (
              <ProviderSection
                key={provider.id}
                provider={provider}
                search={search}
                selectedProviderId={selectedProviderId}
                selectedModel={selectedModel}
                highlighted={highlightedRow?.providerId === provider.id ? highlightedRow.model : null}
                idPrefix={`${idBase}-${p}`}
                onRows={onRows}
                onChoose={choose}
              />
            ))}
          </div>
        </PopoverContent>
      </div>
    </Popover.Root>
  );
};
