import { Check, Cpu, MessagesSquare, Moon, Sparkles, Sun, Wrench } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, invoke } from "@/bridge";
import { Button } from "@/components/Button";
import { ConfettiOverlay } from "@/components/ConfettiOverlay";
import { setSetting } from "@/db/settings";
import { useThemeStore } from "@/stores/themeStore";
import { useUnavailablePlatforms } from "@/bots/platformAvailability";
import { shortcutTip } from "../AppRoot/shortcuts";
import { isMacPlatform } from "../PromptBox/common";
import { PRODUCT_PAGE } from "../Settings/SettingsDialog";
import { ChannelStep } from "./ChannelStep";
import { connectablePlatformsText } from "./common";
import { ProviderStep } from "./ProviderStep";

const openProductPage = () => invoke("plugin:opener|open_url", { url: PRODUCT_PAGE });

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
