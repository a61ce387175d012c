import { useEffect, useState } from "react";
import { fetch as pluginFetch } from "@/bridge/http";
import { createProviderClient } from "@/providers/llmClients";
import type { HttpFetch, ProviderRecord } from "@/providers/types";
import type { Provider } from "@/stores/providerStore";

interface ModelPickerProps {
  providers: Provider[];
  providerId: string;
  model: string;
  onChange: (choice: { providerId: string; model: string }) => void;
  placeholder?: string;
}

const SEP = "\u0000";

// Each provider's hand-entered models first, then what its service lists.
export const ModelPicker = ({ providers, providerId, model, onChange, placeholder = "Choose model" }: ModelPickerProps) => {
  const [listed, setListed] = useState<Record<string, string[]>>({});
  useEffect(() => {
    let live = true;
    for (const provider of providers) {
      const client = createProviderClient(provider as unknown as ProviderRecord, pluginFetch as HttpFetch);
      client
        ?.listModels()
        .then((models) => live && setListed((prev) => ({ ...prev, [provider.id]: models })))
        .catch((error: unknown) => console.warn(`[model-picker] could not list models of ${provider.name}`, error));
    }
    return () => {
      live = false;
    };
  }, [providers]);
  const value = providerId && model ? `${providerId}${SEP}${model}` : "";
  return (
    <select
      aria-label="Model"
      value={value}
      onChange={(e) => {
        const [p, m] = e.target.value.split(SEP);
        onChange({ providerId: p ?? "", model: m ?? "" });
      }}
      className="no-drag max-w-[16rem] truncate rounded-md bg-transparent px-1.5 py-1 text-xs text-muted-foreground hover:bg-accent"
    >
      <option value="">{placeholder}</option>
      {providers.map((provider) => {
        const ids = [...new Set([...provider.customModels.map((m) => m.modelId), ...(listed[provider.id] ?? [])])];
        if (value && provider.id === providerId && !ids.includes(model)) ids.unshift(model);
        return (
          <optgroup key={provider.id} label={provider.name}>
            {ids.map((id) => (
              <option key={id} value={`${provider.id}${SEP}${id}`}>
                {id}
              </option>
            ))}
          </optgroup>
        );
      })}
    </select>
  );
};
