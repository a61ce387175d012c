import { Check, Cloud, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "@/bridge";
import { fetch as pluginFetch } from "@/bridge/http";
import { Button, inputClass } from "@/components/Button";
import { newId } from "@/db";
import { getProviderTypeInfo } from "@/providers/catalogue";
import { createProviderClient } from "@/providers/llmClients";
import type { HttpFetch } from "@/providers/types";
import { useProviderStore } from "@/stores/providerStore";
import { CLOUD_CHOICES, cloudErrorText, keyStoreFailureText, type CloudChoice } from "./common";

// The provider step's cloud cards, and the form of the one chosen: its key checked before it is added.
export const CloudProviders = ({
  choice,
  setChoice,
  busy,
  setBusy,
  added,
  markAdded,
}: {
  choice: CloudChoice | null;
  setChoice: (choice: CloudChoice | null) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  added: ReadonlySet<string>;
  markAdded: (url: string) => void;
}) => {
  const [key, setKey] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [cloudError, setCloudError] = useState<string | null>(null);
  // A refused key store leaves nothing to add anyway.
  const [keyStoreRefused, setKeyStoreRefused] = useState(false);

  const cloudTarget = (c: CloudChoice) => {
    const info = getProviderTypeInfo(c.type);
    return {
      type: c.type,
      url: c.key === "compatible" ? endpoint.trim() : info.defaultUrl,
      name: c.key === "compatible" ? "OpenAI Compatible" : info.defaultName,
    };
  };

  const addCloud = async (c: CloudChoice) => {
    const t = cloudTarget(c);
    await useProviderStore
      .getState()
      .addProvider({ id: newId(), name: t.name, type: t.type, apiKey: key.trim(), baseUrl: t.url, customModels: [] });
    markAdded(t.url);
    setChoice(null);
    setKey("");
    setEndpoint("");
    setCloudError(null);
  };

  // Busy while `work` runs; a failure (a refused key store among them) ends in the cloud error box.
  const whileBusy = async (work: () => Promise<void>) => {
    setBusy(true);
    setCloudError(null);
    setKeyStoreRefused(false);
    try {
      await work();
    } catch (failure) {
      const refused = keyStoreFailureText(errorText(failure));
      setKeyStoreRefused(refused !== null);
      setCloudError(refused ?? errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const connectCloud = (c: CloudChoice) =>
    whileBusy(async () => {
      const t = cloudTarget(c);
      try {
        const client = createProviderClient(
          { id: "verify", name: t.name, type: t.type, apiKey: key.trim(), baseUrl: t.url, customModels: [] },
          pluginFetch as HttpFetch,
        );
        await client.listModels();
      } catch (error) {
        setCloudError(cloudErrorText(errorText(error)));
        return;
      }
      await addCloud(c);
    });

  const canConnect = key.trim() !== "" && !busy && (choice?.key !== "compatible" || endpoint.trim() !== "");

  // Cancel or Escape closes the cloud form, and the focus goes back to the card that opened it.
  const cloudCards = useRef<HTMLDivElement>(null);
  const cancelledChoice = useRef<string | null>(null);
  const cancelCloud = () => {
    cancelledChoice.current = choice?.key ?? null;
    setChoice(null);
    setKey("");
    setEndpoint("");
    setCloudError(null);
  };
  useEffect(() => {
    const key = cancelledChoice.current;
    if (choice !== null || key === null) return;
    cancelledChoice.current = null;
    cloudCards.current?.querySelector<HTMLElement>(`[data-cloud-choice="${key}"]`)?.focus();
  }, [choice]);

  return (
    <section>
      <h2 className="mb-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">Cloud</h2>
      {!choice ? (
        <div ref={cloudCards} className="grid grid-cols-2 gap-2">
          {CLOUD_CHOICES.map((c) => {
            const url = c.key === "compatible" ? null : getProviderTypeInfo(c.type).defaultUrl;
            const connected = url !== null && added.has(url);
            return (
              <button
                key={c.key}
                type="button"
                disabled={connected}
                data-cloud-choice={c.key}
                onClick={() => setChoice(c)}
                className={`flex items-center gap-2 rounded-lg border p-3 text-left ${connected ? "border-green-500/40 bg-green-500/10" : "border-border bg-card hover:bg-accent"}`}
              >
                {connected ? <Check className="size-4 text-green-500" /> : <Cloud className="size-4" />}
                <div>
                  <div className="text-sm font-medium">{c.label}</div>
                  <div className="text-xs text-muted-foreground">{connected ? "Connected" : c.subtitle}</div>
                </div>
              </button>
            );
          })}
        </div>
      ) : (
        <div
          role="group"
          aria-label={choice.label}
          className="space-y-2 rounded-lg border border-border bg-card p-3"
          onKeyDown={(e) => {
            if (e.key !== "Escape" || busy) return;
            e.preventDefault();
            cancelCloud();
          }}
        >
          <div className="flex items-center gap-2 text-sm font-medium">
            <Cloud className="size-4" /> {choice.label}
          </div>
          {choice.key === "compatible" && (
            <input
              autoFocus
              aria-label="Endpoint"
              value={endpoint}
              placeholder="https://api.example.com/v1"
              onChange={(e) => setEndpoint(e.target.value)}
              className={`${inputClass} font-mono`}
            />
          )}
          <input
            autoFocus={choice.key !== "compatible"}
            aria-label="API key"
            type="password"
            value={key}
            placeholder="Paste your API key"
            onChange={(e) => setKey(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && canConnect && void connectCloud(choice)}
            className={inputClass}
          />
          {cloudError && (
            <div className="rounded border border-destructive/40 bg-destructive/10 p-2 text-xs text-destructive-ink">
              {cloudError}
              {!keyStoreRefused && (
                <Button
                  variant="quiet"
                  className="ml-2"
                  disabled={busy}
                  onClick={() => void whileBusy(() => addCloud(choice))}
                >
                  Add anyway
                </Button>
              )}
            </div>
          )}
          <div className="flex justify-end gap-2">
            <Button variant="quiet" onClick={cancelCloud}>
              Cancel
            </Button>
            <Button variant="primary" disabled={!canConnect} onClick={() => void connectCloud(choice)}>
              {busy && <Loader2 className="size-3.5 animate-spin" />} Connect
            </Button>
          </div>
        </div>
      )}
    </section>
  );
};
