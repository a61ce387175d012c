import * as Dialog from "@radix-ui/react-dialog";
import clsx from "clsx";
import { Check, FolderOpen, MessageSquare, Sparkles, Users } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { Button } from "@/components/Button";
import { useSenderGroupStore } from "@/bots/senderGroups";
import type { ChannelItem } from "@/bots/botStore";
import type { Provider } from "@/stores/providerStore";
import { ReviewStep } from "./BotReviewStep";
import { WorkspaceStep, type RuntimeAvailability } from "./BotWorkspaceStep";
import { WIZARD_STEPS, stepValid, summaryRows, type BotForm } from "./botForm";

export interface BotWizardProps {
  open: boolean;
  focusAfterClose?: () => HTMLElement | null;
  form: BotForm;
  edit: (update: (form: BotForm) => BotForm) => void;
  channels: ChannelItem[];
  providers: Provider[];
  runtime: RuntimeAvailability;
  step: number;
  // Counts the entries into a step, so entering the same one again starts it anew.
  stepEntry: number;
  goTo: (index: number) => void;
  // The steps the advanced form shows too, as the dialog builds them.
  channelStep: ReactNode;
  modelStep: ReactNode;
  access: ReactNode;
  valid: boolean;
  // Shown in place of the footer while a way out asks first.
  discardQuestion: ReactNode | null;
  onOpenChange: (open: boolean) => void;
  onClose: () => void;
  onAdvanced: () => void;
  onSubmit: () => void;
}

const STEP_ICONS = [MessageSquare, Sparkles, FolderOpen, Users, Check];

// A new bot, one step at a time.
export const BotWizard = ({
  open,
  focusAfterClose,
  form,
  edit,
  channels,
  providers,
  runtime,
  step,
  stepEntry,
  goTo,
  channelStep,
  modelStep,
  access,
  valid,
  discardQuestion,
  onOpenChange,
  onClose,
  onAdvanced,
  onSubmit,
}: BotWizardProps) => {
  const formProps = { form, edit };

  // The access step shows the groups as they are now, also after a change made elsewhere.
  const accessShown = open && WIZARD_STEPS[step].step === "access";
  useEffect(() => {
    if (accessShown)
      void useSenderGroupStore
        .getState()
        .loadSenderGroups()
        .catch(() => undefined);
  }, [accessShown, stepEntry]);

  // A new step whose Continue is not enabled yet would leave the focus on a disabled button (or on
  // the page): it goes to the step's first control instead.
  const stepBody = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const active = document.activeElement;
    const lost =
      active === null || active === document.body || !active.isConnected || (active as HTMLButtonElement).disabled;
    if (!lost) return;
    stepBody.current
      ?.querySelector<HTMLElement>("button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea")
      ?.focus();
  }, [step, stepEntry]);

  const onEscape = (e: KeyboardEvent) => {
    e.preventDefault();
    onClose();
  };

  const current = WIZARD_STEPS[step];
  const Icon = STEP_ICONS[step];
  const last = step === WIZARD_STEPS.length - 1;
  const rows = summaryRows(form, channels, providers);
  const body = (() => {
    switch (current.step) {
      case "channel":
        return channelStep;
      case "model":
        return modelStep;
      case "workspace":
        return <WorkspaceStep {...formProps} runtime={runtime} />;
      case "access":
        return access;
      case "review":
        return (
          <ReviewStep
            {...formProps}
            rows={rows}
            onEditRow={(r) => goTo(WIZARD_STEPS.findIndex((s) => s.step === r.step))}
          />
        );
    }
  })();

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={onEscape}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            const active = document.activeElement;
            if (active === null || active === document.body) focusAfterClose?.()?.focus({ preventScroll: true });
          }}
          className="fixed top-1/2 left-1/2 z-40 flex w-[640px] max-w-[96vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border border-border bg-background text-foreground shadow-2xl"
        >
          <div className="flex items-start justify-between gap-3 px-6 pt-5">
            <div>
              <Dialog.Title className="text-base font-semibold">Create a Bot</Dialog.Title>
              <div className="text-xs text-muted-foreground">{current.label}</div>
              <Dialog.Description className="sr-only">Step-by-step bot creation wizard</Dialog.Description>
            </div>
            <Button variant="quiet" onClick={onAdvanced}>
              Advanced
            </Button>
          </div>
          <div className="flex gap-1.5 px-6 pt-3">
            {WIZARD_STEPS.map((s, i) => (
              <div key={s.step} className="group relative flex-1">
                <button
                  type="button"
                  aria-label={`Step ${i + 1}: ${s.label}`}
                  disabled={i > step}
                  onClick={() => goTo(i)}
                  className={clsx(
                    "relative block h-1.5 w-full overflow-hidden rounded-full",
                    i < step && "bg-primary",
                    i === step && "wizard-shimmer-bg bg-primary/60",
                    i > step && "bg-muted",
                  )}
                />
                {i <= step && (
                  <span
                    aria-hidden="true"
                    data-testid="step-label"
                    className="pointer-events-none absolute bottom-full left-1/2 mb-1.5 -translate-x-1/2 rounded bg-foreground px-1.5 py-0.5 text-[10px] whitespace-nowrap text-background opacity-0 transition-opacity group-hover:opacity-100"
                  >
                    {s.label}
                  </span>
                )}
              </div>
            ))}
          </div>
          <div className="max-h-[min(60vh,480px)] overflow-y-auto px-6 py-5">
            <div ref={stepBody} key={`${step}-${stepEntry}`} className="wizard-step-enter space-y-4">
              {(current.step !== "channel" || channels.length > 0) && (
                <div className="flex items-start gap-3">
                  <span className="flex size-8 items-center justify-center rounded-lg bg-primary/10 text-primary">
                    <Icon className="size-4" />
                  </span>
                  <div>
                    <h3 className="text-sm font-semibold">{current.title}</h3>
                    <p className="text-xs text-muted-foreground">{current.description}</p>
                  </div>
                </div>
              )}
              {body}
            </div>
          </div>
          {discardQuestion ? (
            <div className="flex items-center justify-end gap-2 border-t border-border bg-muted/50 px-6 py-3">
              {discardQuestion}
            </div>
          ) : (
            <div className="flex items-center justify-end gap-2 border-t border-border px-6 py-3">
              <Button onClick={onClose}>Cancel</Button>
              {step > 0 && <Button onClick={() => goTo(step - 1)}>Back</Button>}
              {last ? (
                <Button
                  variant="primary"
                  disabled={!valid}
                  className={clsx(valid && "wizard-cta-glow")}
                  onClick={onSubmit}
                >
                  Create Bot
                </Button>
              ) : (
                <Button
                  variant="primary"
                  disabled={!stepValid(current.step, form, channels)}
                  onClick={() => goTo(step + 1)}
                >
                  Continue
                </Button>
              )}
            </div>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};
