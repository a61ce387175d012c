import { Check, Cloud, Cpu, Loader2, MessagesSquare, Moon, Sparkles, Sun, Wrench } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen } from "@/bridge";
import { fetch as pluginFetch } from "@/bridge/http";
import { Button, inputClass } from "@/components/Button";
import { ConfettiOverlay } from "@/components/ConfettiOverlay";
import { newId } from "@/db";
import { getProviderTypeInfo } from "@/providers/catalogue";
import { createProviderClient } from "@/providers/llmClients";
import type { HttpFetch } from "@/providers/types";
import { useProviderStore } from "@/stores/providerStore";
import { setSetting } from "@/db/settings";
import { useThemeStore } from "@/stores/themeStore";
import { useUnavailablePlatforms } from "@/bots/platformAvailability";
import { shortcutTip } from "../AppRoot/shortcuts";
import { isMacPlatform } from "../PromptBox/common";
import { PRODUCT_PAGE } from "../Settings/SettingsDialog";
import { ChannelStep } from "./ChannelStep";
import {
  CLOUD_CHOICES,
  cloudErrorText,
  connectablePlatformsText,
  isDefaultOllama,
  keyStoreFailureText,
  LOCAL_ENDPOINTS,
  localModelCatalogue,
  serviceDescription,
  type CloudChoice,
} from "./common";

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

// True when the control that had the focus went away, leaving it to the page.
const focusLost = () => document.activeElement === null || document.activeElement === document.body;

const openProductPage = () => invoke("plugin:opener|open_url", { url: PRODUCT_PAGE });

const ProviderStep = ({ onContinue }: { onContinue: () => void }) => {
  const [scanning, setScanning] = useState(true);
  const [services, setServices] = useState<FoundService[]>([]);
  const [choice, setChoice] = useState<CloudChoice | null>(null);
  const [key, setKey] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [busy, setBusy] = useState(false);
  const [added, setAdded] = useState<Set<string>>(new Set());
  const [cloudError, setCloudError] = useState<string | null>(null);
  // A refused key store leaves nothing to add anyway.
  const [keyStoreRefused, setKeyStoreRefused] = useState(false);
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

  const markAdded = (url: string) => setAdded((prev) => new Set(prev).add(url));
  // Once a provider is added, the focus that the closed form or the clicked card left goes to Continue.
  const continueButton = useRef<HTMLButtonElement>(null);
  const someAdded = added.size > 0;
  useEffect(() => {
    if (someAdded && focusLost()) continueButton.current?.focus();
  }, [someAdded, added]);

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

  // Cancel or Escape closes the Local AI panel before its set-up starts (or after it failed), and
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

  return (
    <div className="rise-in w-full max-w-xl space-y-6">
      <div className="text-center">
        <h1 className="text-2xl font-semibold">Connect a provider</h1>
        <p className="mt-1 text-sm text-muted-foreground">
          Add at least one provider to get started. You can add more later in Settings.
        </p>
      </div>
      {!choice && (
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
      )}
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
      {added.size > 0 && (
        <div className="flex justify-end">
          <Button ref={continueButton} variant="primary" onClick={onContinue}>
            Continue
          </Button>
        </div>
      )}
    </div>
  );
};

const OnboardingWizard = ({ onComplete }: { onComplete: () => void }) => {
  const unavailablePlatforms = useUnavailablePlatforms();
  const [step, setStep] = useState(0);
  // A new step takes the focus on its first control; the button that led to it is gone.
  const stepArea = useRef<HTMLDivElement>(null);
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    stepArea.current
      ?.querySelector<HTMLElement>("button:not([disabled]), input:not([disabled])")
      ?.focus({ preventScroll: true });
  }, [step]);
  const [version, setVersion] = useState<string | null>(null);
  const mode = useThemeStore((s) => s.mode);
  const finishing = useRef(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const [linkError, setLinkError] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => undefined);
  }, []);
  const finish = async () => {
    if (finishing.current) return;
    finishing.current = true;
    setFinishError(null);
    try {
      await setSetting("onboarding_complete", true);
      onComplete();
    } catch (error) {
      setFinishError(errorText(error));
    } finally {
      finishing.current = false;
    }
  };
  return (
    <div className="flex h-screen flex-col bg-background text-foreground" data-testid="onboarding">
      <div className="drag-region flex h-[3rem] shrink-0 items-center justify-end px-3">
        <button
          type="button"
          aria-label={mode === "dark" ? "Switch to light mode" : "Switch to dark mode"}
          onClick={() => void useThemeStore.getState().setMode(mode === "dark" ? "light" : "dark")}
          className="no-drag rounded p-1.5 text-muted-foreground hover:bg-accent"
        >
          {mode === "dark" ? <Sun className="size-4" /> : <Moon className="size-4" />}
        </button>
      </div>
      {step < 3 && (
        <div className="flex justify-center gap-1.5">
          {[0, 1, 2, 3].map((i) => (
            <span
              key={i}
              className={`h-1.5 rounded-full ${i === step ? "w-[1.5rem] bg-primary" : i < step ? "w-1.5 bg-primary/40" : "w-1.5 bg-muted"}`}
            />
          ))}
        </div>
      )}
      {/* Centred while the step fits; a taller step scrolls from its top (auto margins never go below zero). */}
      <div ref={stepArea} className="flex min-h-0 flex-1 overflow-y-auto px-6 py-8" data-testid="wizard-scroll">
        <div className="m-auto flex w-full justify-center">
          {step === 0 && (
            <div className="rise-in flex max-w-xl flex-col items-center gap-5 text-center">
              <div className="flex size-[5rem] items-center justify-center rounded-3xl bg-primary/10 text-primary">
                <Sparkles className="size-10" />
              </div>
              <h1 className="text-3xl font-semibold">Welcome to VaxoTrel</h1>
              <p className="text-muted-foreground">
                Your personal assistant that thinks, builds, and ships — right from your desktop. Connect{" "}
                {connectablePlatformsText(unavailablePlatforms)} and let it do the heavy lifting.
              </p>
              <Button variant="primary" className="px-6 py-2.5 text-base" onClick={() => setStep(1)}>
                Get Started
              </Button>
              <div className="flex gap-6 text-xs text-muted-foreground">
                <span className="flex items-center gap-1.5">
                  <Cpu className="size-3.5" /> Local + Cloud Models
                </span>
                <span className="flex items-center gap-1.5">
                  <MessagesSquare className="size-3.5" /> Multi Channels
                </span>
                <span className="flex items-center gap-1.5">
                  <Wrench className="size-3.5" /> Agentic Tools
                </span>
              </div>
              {version && (
                <a
                  href={PRODUCT_PAGE}
                  onClick={(e) => {
                    e.preventDefault();
                    setLinkError(null);
                    openProductPage().catch((error: unknown) => setLinkError(errorText(error)));
                  }}
                  className="text-xs underline text-muted-foreground"
                >
                  v{version}
                </a>
              )}
              {linkError && <p className="text-xs text-destructive-ink">{linkError}</p>}
            </div>
          )}
          {step === 1 && <ProviderStep onContinue={() => setStep(2)} />}
          {step === 2 && <ChannelStep onNext={() => setStep(3)} />}
          {step === 3 && (
            <div className="rise-in flex max-w-xl flex-col items-center gap-5 text-center">
              <ConfettiOverlay variant="celebration" />
              <div className="flex size-[5rem] items-center justify-center rounded-3xl bg-green-500/15 text-green-500">
                <Check className="size-10" />
              </div>
              <h1 className="text-3xl font-semibold">You're in</h1>
              <p className="text-muted-foreground">
                Your bots, your channels, your rules — all in one place.
                <br />
                Tweak anything anytime from Settings.
              </p>
              <Button variant="primary" className="px-6 py-2.5 text-base" onClick={() => void finish()}>
                Let's Go
              </Button>
              {finishError && <p className="text-xs text-destructive-ink">{finishError}</p>}
              <p className="text-xs text-muted-foreground">{shortcutTip(isMacPlatform(navigator.platform))}</p>
            </div>
          )}
        </div>
      </div>
    </div>
  );
};

export default OnboardingWizard;
