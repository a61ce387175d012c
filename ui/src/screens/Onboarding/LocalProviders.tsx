import { Check, Cpu, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen } from "@/bridge";
import { fetch as pluginFetch } from "@/bridge/http";
import { Button } from "@/components/Button";
import { newId } from "@/db";
import type { HttpFetch } from "@/providers/types";
import { useProviderStore } from "@/stores/providerStore";
import { focusLost, isDefaultOllama, LOCAL_ENDPOINTS, localModelCatalogue, serviceDescription } from "./common";

interface FoundService {
  name: string;
  baseUrl: string;
  models: string[];
  description: string;
}

interface SetupProgress {
  stage: string;
  progress: number;
  message: string;
}

// Probes the local model services; an endpoint that does not answer is left out, and one whose
// port another account holds is told of in `refused` (the backend's sentence).
export const scanLocalServices = async (
  fetchFn: HttpFetch = pluginFetch as HttpFetch,
  refused: string[] = [],
): Promise<FoundService[]> => {
  const found: FoundService[] = [];
  for (const endpoint of LOCAL_ENDPOINTS) {
    try {
      const response = await fetchFn(`${endpoint.baseUrl}/api/tags`, { method: "GET", connectTimeout: 3000 });
      if (!response.ok) continue;
      const body = (await response.json()) as { models?: { name?: string }[] };
      const models = (body.models ?? [])
        .map((m) => String(m.name ?? ""))
        .filter(Boolean)
        .sort();
      found.push({
        name: endpoint.name,
        baseUrl: endpoint.baseUrl,
        models,
        description: serviceDescription(endpoint.kind, models.length),
      });
    } catch (error) {
      // Not running: not listed. Another account's listener: not listed, and said.
      const text = errorText(error);
      const held = /Port \d+ is held by another account on this computer/.exec(text);
      if (held) refused.push(held[0]);
    }
  }
  return found;
};

// The provider step's local services: those found running, and the offer to set up Local AI when
// none is. It stays mounted while a cloud form hides it, so what it found and its set-up are kept.
export const LocalProviders = ({
  hidden,
  busy,
  setBusy,
  added,
  markAdded,
}: {
  hidden: boolean;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  added: ReadonlySet<string>;
  markAdded: (url: string) => void;
}) => {
  const [scanning, setScanning] = useState(true);
  const [services, setServices] = useState<FoundService[]>([]);
  const [setupOpen, setSetupOpen] = useState(false);
  const [localModel, setLocalModel] = useState(localModelCatalogue[0].id);
  const [progress, setProgress] = useState<SetupProgress | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const [refusals, setRefusals] = useState<string[]>([]);
  const [setupDone, setSetupDone] = useState(false);

  useEffect(() => {
    const refused: string[] = [];
    void scanLocalServices(undefined, refused).then((list) => {
      setServices(list);
      setRefusals(refused);
      setScanning(false);
    });
  }, []);

  useEffect(() => {
    if (!setupOpen) return;
    let stop: (() => void) | null = null;
    void listen<SetupProgress>("local-ai:progress", (e) => setProgress(e.payload)).then((un) => (stop = un));
    return () => stop?.();
  }, [setupOpen]);

  // The offer that opens the set-up panel, and the button that starts it, go away under the
  // focus: it moves to the chosen model when the panel opens, and back to the button after a failure.
  const setupPanel = useRef<HTMLDivElement>(null);
  const installButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (setupOpen && focusLost()) setupPanel.current?.querySelector<HTMLElement>('[aria-pressed="true"]')?.focus();
  }, [setupOpen]);
  useEffect(() => {
    if (setupError !== null && focusLost()) installButton.current?.focus();
  }, [setupError]);

  const addLocal = async (service: FoundService) => {
    setBusy(true);
    setLocalError(null);
    try {
      await useProviderStore.getState().addProvider({
        id: newId(),
        name: service.name,
        type: "ollama",
        apiKey: "",
        baseUrl: service.baseUrl,
        customModels: [],
      });
      markAdded(service.baseUrl);
    } catch (error) {
      setLocalError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const runLocalSetup = async () => {
    setSetupError(null);
    setProgress({ stage: "detect", progress: 0, message: "Checking Local AI..." });
    try {
      const detected = await invoke<{ services: { endpoint: string }[]; has_binary: boolean }>("detect_local_ai");
      if (!detected.services.some((s) => isDefaultOllama(s.endpoint)) && !detected.has_binary)
        await invoke("install_local_ai");
      setProgress({ stage: "start", progress: 0.6, message: "Starting Local AI..." });
      await invoke("start_local_ai");
      await invoke("pull_local_ai_model", { model: localModel });
      await useProviderStore.getState().addProvider({
        id: newId(),
        name: "Local AI",
        type: "ollama",
        apiKey: "",
        baseUrl: "http://localhost:11434",
        customModels: [],
      });
      markAdded("http://localhost:11434");
      setSetupDone(true);
      setProgress(null);
    } catch (error) {
      setSetupError(errorText(error));
      setProgress(null);
    }
  };

  // the focus goes back to the offer that opened it.
  const setupOffer = useRef<HTMLButtonElement>(null);
  const [setupClosed, setSetupClosed] = useState(0);
  const closeSetup = () => {
    setSetupOpen(false);
    setSetupError(null);
    setSetupClosed((n) => n + 1);
  };
  useEffect(() => {
    if (setupClosed > 0) setupOffer.current?.focus();
  }, [setupClosed]);

  if (hidden) return null;
  return (
    <section>
      <h2 className="mb-2 flex items-center gap-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">
        {scanning ? (
          <>
            <Loader2 className="size-3 animate-spin" /> Scanning...
          </>
        ) : (
          "Local"
        )}
      </h2>
      <div className="space-y-2">
        {services.map((s) => {
          const isAdded = added.has(s.baseUrl);
          return (
            <button
              key={s.baseUrl}
              type="button"
              disabled={busy || isAdded}
              onClick={() => void addLocal(s)}
              className={`flex w-full items-center gap-3 rounded-lg border p-3 text-left ${isAdded ? "border-green-500/40 bg-green-500/10" : "border-border bg-card hover:bg-accent"}`}
            >
              {isAdded ? <Check className="size-5 text-green-500" /> : <Cpu className="size-5" />}
              <div className="min-w-0 flex-1">
                <div className="text-sm font-medium">{s.name}</div>
                <div className="text-xs text-muted-foreground">{s.description}</div>
                <div className="mt-1 flex flex-wrap gap-1">
                  {s.models.slice(0, 3).map((m) => (
                    <span key={m} className="rounded bg-secondary px-1.5 text-[0.65rem]">
                      {m}
                    </span>
                  ))}
                  {s.models.length > 3 && (
                    <span className="text-[0.65rem] text-muted-foreground">+{s.models.length - 3} more</span>
                  )}
                </div>
              </div>
              {!isAdded && <span className="text-xs text-primary-ink">Add</span>}
            </button>
          );
        })}
        {refusals.map((text) => (
          <p key={text} role="status" className="text-xs text-destructive-ink">
            {text}
          </p>
        ))}
        {localError && <p className="text-xs text-destructive-ink">{localError}</p>}
        {!scanning && services.length === 0 && !setupOpen && !setupDone && (
          <button
            ref={setupOffer}
            type="button"
            onClick={() => setSetupOpen(true)}
            className="w-full rounded-lg border border-dashed border-border p-3 text-left hover:bg-accent"
          >
            <div className="text-sm font-medium">Set up Local AI</div>
            <div className="text-xs text-muted-foreground">Free, private, no API key needed</div>
          </button>
        )}
        {setupOpen && !setupDone && (
          <div
            ref={setupPanel}
            role="group"
            aria-label="Set up Local AI"
            className="rounded-lg border border-border bg-card p-3"
            onKeyDown={(e) => {
              if (e.key !== "Escape" || progress) return;
              e.preventDefault();
              closeSetup();
            }}
          >
            <div className="text-sm font-medium">Set up Local AI</div>
            {progress ? (
              <div className="mt-2 space-y-1.5">
                <div className="text-xs">{progress.message}</div>
                <div
                  role="progressbar"
                  aria-label="Local AI set-up"
                  aria-valuemin={0}
                  aria-valuemax={1}
                  aria-valuenow={progress.progress}
                  aria-valuetext={progress.message}
                  className="h-1.5 overflow-hidden rounded bg-muted"
                >
                  <div
                    className="h-full bg-primary transition-[width] duration-300"
                    style={{ width: `${Math.round(progress.progress * 100)}%` }}
                  />
                </div>
              </div>
            ) : (
              <>
                <p className="mt-1 text-xs text-muted-foreground">
                  Pick a model to start with. Smaller ones download faster.
                </p>
                <ul className="mt-2 space-y-1">
                  {localModelCatalogue.map((m) => (
                    <li key={m.id}>
                      <button
                        type="button"
                        aria-pressed={localModel === m.id}
                        onClick={() => setLocalModel(m.id)}
                        className={`flex w-full justify-between rounded px-2 py-1 text-left text-xs ${localModel === m.id ? "bg-accent ring-1 ring-ring" : "hover:bg-accent"}`}
                      >
                        <span>{m.label}</span>
                        <span className="text-muted-foreground">{`${m.context} · ${m.size}`}</span>
                      </button>
                    </li>
                  ))}
                </ul>
                <div className="mt-2 flex gap-2">
                  <Button ref={installButton} variant="primary" onClick={() => void runLocalSetup()}>
                    Install & Set Up
                  </Button>
                  <Button variant="quiet" onClick={closeSetup}>
                    Cancel
                  </Button>
                </div>
              </>
            )}
            {setupError && <p className="mt-2 text-xs text-destructive-ink">{setupError}</p>}
          </div>
        )}
        {setupDone && (
          <div className="rounded-lg border border-green-500/40 bg-green-500/10 p-3 text-sm">
            <div className="font-medium">Local AI ready</div>
            <div className="text-xs text-muted-foreground">{localModel} is installed and running</div>
          </div>
        )}
      </div>
    </section>
  );
};
