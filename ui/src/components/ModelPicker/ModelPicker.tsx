import { useEffect, useRef, useState, type KeyboardEvent } from "react";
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

interface SectionProps {
  provider: ProviderRecord;
  search: string;
  selectedProviderId?: string | null;
  selectedModel?: string | null;
  onChoose: (selection: ModelSelection) => void;
}

const ProviderSection = ({ provider, search, selectedProviderId, selectedModel, onChoose }: SectionProps) => {
  const { models, isLoading, isRefreshing, isAvailable, isCached, refetch } = useProviderModels(provider);
  const failed = !isAvailable;
  const busy = isLoading || isRefreshing;
  const needle = search.trim().toLowerCase();
  const rows = failed ? [] : models.filter((id) => id.toLowerCase().includes(needle));
  const state = failed ? "unavailable" : isCached ? "cached" : "";
  let status = "";
  if (!failed) {
    if (isRefreshing) status = "Checking…";
    else if (isLoading) status = "Loading models…";
    else if (models.length > 0) status = `${models.length} ${models.length === 1 ? "model" : "models"}`;
    else status = "No models cached";
  }
  let empty = "";
  if (rows.length === 0) {
    if (isLoading) empty = "Loading models…";
    else if (!failed) empty = needle ? "No matching models" : "No models available";
  }

  return (
    <section className="model-picker__section" aria-label={provider.name}>
      <header className="model-picker__section-header">
        <div>
          <div className="model-picker__provider-name">{provider.name}</div>
          <div className="model-picker__provider-host">
            {hostOf(provider.baseUrl || "")}
            {state ? ` · ${state}` : ""}
          </div>
          {status ? <div className="model-picker__provider-status">{status}</div> : null}
        </div>
        <button
          type="button"
          className={busy ? "model-picker__refresh is-spinning" : "model-picker__refresh"}
          title={`Refresh ${provider.name} models`}
          aria-label={`Refresh ${provider.name} models`}
          disabled={busy}
          onClick={refetch}
        >
          ↻
        </button>
      </header>
      <ul className="model-picker__rows" role="listbox" aria-label={`${provider.name} models`}>
        {rows.map((id) => {
          const selected = provider.id === selectedProviderId && id === selectedModel;
          return (
            <li key={id} role="option" aria-selected={selected}>
              <button type="button" className="model-picker__row" title={id} onClick={() => onChoose({ providerId: provider.id, model: id })}>
                <span>{shortModelName(id)}</span>
                {selected ? <span aria-hidden="true">✓</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
      {empty ? <div className="model-picker__empty">{empty}</div> : null}
    </section>
  );
};

export const ModelPicker = ({ providers, selectedProviderId, selectedModel, onSelect, placeholder = "Choose model", variant = "field" }: ModelPickerProps) => {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  const close = () => {
    setOpen(false);
    setSearch("");
  };

  useEffect(() => {
    if (!open) return;
    searchField.current?.focus();
    const onPointer = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", onPointer);
    return () => document.removeEventListener("mousedown", onPointer);
  }, [open]);

  // Keys typed into the search stay there; Escape closes the popover.
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === "Escape") close();
  };

  const compact = variant === "compact";
  const label = selectedModel ? shortModelName(selectedModel) : placeholder;
  return (
    <div ref={root} className={`model-picker model-picker--${variant}`} style={{ position: "relative", width: compact ? undefined : "100%" }}>
      <button
        type="button"
        className="model-picker__trigger"
        title={selectedModel ?? undefined}
        aria-haspopup="dialog"
        aria-expanded={open}
        style={compact ? { minWidth: "12.5rem" } : { width: "100%" }}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {label}
      </button>
      {open ? (
        <div className="model-picker__popover" role="dialog" aria-label="Choose a model" style={{ position: "absolute", zIndex: 50, width: compact ? "22.5rem" : "25rem" }}>
          <input
            ref={searchField}
            className="model-picker__search"
            placeholder="Search models"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            onKeyDown={onSearchKey}
          />
          {providers.length === 0 ? <div className="model-picker__empty">No providers configured</div> : null}
          {providers.map((provider) => (
            <ProviderSection
              key={provider.id}
              provider={provider}
              search={search}
              selectedProviderId={selectedProviderId}
              selectedModel={selectedModel}
              onChoose={(selection) => {
                onSelect(selection);
                close();
              }}
            />
          ))}
        </div>
      ) : null}
    </div>
  );
};
