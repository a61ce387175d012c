import * as Dialog from "@radix-ui/react-dialog";
import clsx from "clsx";
import { Check, FolderOpen, MessageSquare, Sparkles, Users } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "@/bridge";
import { Button, inputClass } from "@/components/Button";
import { SidePanel, useOpenedOnce } from "@/components/SidePanel";
import { useSenderGroupStore } from "@/bots/senderGroups";
import { useBotStore, type BotInfo } from "@/bots/botStore";
import { useProviderStore } from "@/stores/providerStore";
import { getSetting, setSetting } from "@/db/settings";
import { ChannelForm } from "../Channels/ChannelList";
import { SenderGroupPanel } from "../SenderGroups/SenderGroupList";
import { AccessStep } from "./BotAccessStep";
import { ChannelStep } from "./BotChannelStep";
import { ChoiceCard, Label } from "./BotFormParts";
import { ModelStep } from "./BotModelStep";
import { InstructionsField, ReviewStep } from "./BotReviewStep";
import { FolderRow, RuntimeCards, WorkspaceStep, type RuntimeAvailability } from "./BotWorkspaceStep";
import {
  WIZARD_STEPS,
  changedFields,
  editBotForm,
  formValid,
  formValues,
  keepUserChanges,
  newBotForm,
  stepValid,
  summaryRows,
  type BotForm,
  type BotFormValues,
} from "./botForm";
import type { SettingsTab } from "../Settings/common";
import "./bots.css";

export interface BotConfigDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  // Where the focus goes when the dialog closes, as what opened it (the bots popover) has closed.
  focusAfterClose?: () => HTMLElement | null;
  onOpenSettings: (tab?: SettingsTab) => void;
  onCreateBot: (values: BotFormValues) => void;
  editingBot: BotInfo | null;
  editingBotName?: string;
  onSaveBot: (botId: string, values: BotFormValues) => void;
}

const STEP_ICONS = [MessageSquare, Sparkles, FolderOpen, Users, Check];

// A numbered block of the advanced view.
const Section = ({ n, title, children }: { n: number; title: string; children: ReactNode }) => (
  <section className="space-y-3 border-b border-border px-5 py-4 last:border-b-0">
    <h3 className="flex items-center gap-2 text-sm font-semibold">
      <span className="flex size-5 items-center justify-center rounded-full bg-muted text-[11px]">{n}</span>
      {title}
    </h3>
    {children}
  </section>
);

export const BotConfigDialog = ({
  open,
  onOpenChange,
  focusAfterClose,
  onOpenSettings,
  onCreateBot,
  editingBot,
  editingBotName,
  onSaveBot,
}: BotConfigDialogProps) => {
  const channels = useBotStore((s) => s.channels);
  const inbound = useBotStore((s) => s.inboundMessages);
  const groups = useSenderGroupStore((s) => s.senderGroups);
  const providers = useProviderStore((s) => s.providers);
  const [form, setForm] = useState<BotForm>(() => newBotForm([]));
  const [mode, setMode] = useState<"wizard" | "advanced">("wizard");
  const [step, setStep] = useState(0);
  const [stepEntry, setStepEntry] = useState(0);
  const [runtime, setRuntime] = useState<RuntimeAvailability>({ state: "unknown" });
  const [groupPanel, setGroupPanel] = useState(false);
  const [channelPanel, setChannelPanel] = useState(false);
  // Escape over a wizard the user has filled in asks first; the focus it had comes back on "Keep Editing".
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const focusBeforeDiscard = useRef<HTMLElement | null>(null);
  const openRef = useRef(open);
  openRef.current = open;
  const editing = editingBot !== null;
  // What the user did since this opening began: the fill that follows the reloads keeps it.
  const touched = useRef({ fields: new Set<keyof BotForm>(), mode: false, step: false });
  const edit = (update: (form: BotForm) => BotForm) =>
    setForm((shown) => {
      const next = update(shown);
      for (const key of changedFields(shown, next)) touched.current.fields.add(key);
      return next;
    });

  // Each opening starts at once from the edited bot, or an empty form, on the first step: a
  // discarded or cancelled draft does not show again while the lists below are read anew.
  useLayoutEffect(() => {
    if (!open) return;
    const list = useBotStore.getState().channels;
    setForm(editingBot ? editBotForm(editingBot, editingBotName, list) : newBotForm(list));
    setStep(0);
    // As below, the edited bot's id decides, not each update of its record.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the record and its name are read as they are at the opening
  }, [open, editingBot?.id]);

  useEffect(() => {
    if (!open) return;
    setConfirmDiscard(false);
    const opening = { fields: new Set<keyof BotForm>(), mode: false, step: false };
    touched.current = opening;
    void (async () => {
      try {
        await Promise.all([useBotStore.getState().loadChannels(), useSenderGroupStore.getState().loadSenderGroups()]);
        const [savedMode, detected] = await Promise.all([
          getSetting<string>("bot_setup_mode"),
          invoke<string | null>("detect_container_runtime"),
        ]);
        if (!openRef.current || touched.current !== opening) return;
        const list = useBotStore.getState().channels;
        if (!opening.mode) setMode(editingBot || savedMode === "advanced" ? "advanced" : "wizard");
        if (!opening.step) setStep(0);
        setRuntime({ state: "known", name: detected ?? null });
        const filled = editingBot ? editBotForm(editingBot, editingBotName, list) : newBotForm(list);
        setForm((shown) => keepUserChanges(filled, shown, opening.fields));
      } catch {
        // A failed read keeps the form of the previous opening.
      }
    })();
    // The edited bot's id decides a refill, not each update of its record.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the record and its name are read as they are at the refill
  }, [open, editingBot?.id]);

  // The access step shows the groups as they are now, also after a change made elsewhere.
  const accessShown = open && mode === "wizard" && !editing && WIZARD_STEPS[step].step === "access";
  useEffect(() => {
    if (accessShown)
      void useSenderGroupStore
        .getState()
        .loadSenderGroups()
        .catch(() => undefined);
  }, [accessShown, stepEntry]);

  const switchMode = (next: "wizard" | "advanced") => {
    touched.current.mode = true;
    setMode(next);
    void setSetting("bot_setup_mode", next).catch(() => undefined);
  };
  const goTo = (index: number) => {
    touched.current.step = true;
    setStep(index);
    setStepEntry((n) => n + 1);
  };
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

  const submit = () => {
    if (!formValid(form, channels)) return;
    const values = formValues(form, channels);
    if (editingBot) onSaveBot(editingBot.id, values);
    else onCreateBot(values);
    onOpenChange(false);
  };
  const addChannel = async (values: { name: string; platform: string; token?: string; triggerWord?: string }) => {
    await useBotStore.getState().addChannel(values);
    setChannelPanel(false);
    await useBotStore.getState().loadChannels();
  };
  const closeChannelPanel = () => {
    setChannelPanel(false);
    void useBotStore.getState().loadChannels();
  };

  const formProps = { form, edit };
  const access = <AccessStep {...formProps} groups={groups} onNewGroup={() => setGroupPanel(true)} />;
  const channelStep = (withTrigger: boolean, withAccess: boolean) => (
    <ChannelStep
      {...formProps}
      channels={channels}
      inbound={inbound}
      withTrigger={withTrigger}
      access={withAccess ? access : undefined}
      onAddChannel={() => setChannelPanel(true)}
    />
  );
  const modelStep = (
    <ModelStep {...formProps} providers={providers} onOpenProviders={() => onOpenSettings("providers")} />
  );
  const runtimeCards = <RuntimeCards {...formProps} runtime={runtime} />;

  const valid = formValid(form, channels);
  // The channel form is filled once, when first shown, and keeps its values between openings.
  const channelPanelOpened = useOpenedOnce(channelPanel);
  const subPanels = (
    <>
      <SenderGroupPanel open={groupPanel} onClose={() => setGroupPanel(false)} />
      <SidePanel
        stacked
        open={channelPanel}
        onClose={closeChannelPanel}
        title="New Channel"
        description="Connect a messaging platform so people can reach your bots."
      >
        {channelPanelOpened && (
          <ChannelForm
            mode="add"
            initial={null}
            shown={channelPanel}
            onSave={addChannel}
            onCancel={closeChannelPanel}
          />
        )}
      </SidePanel>
    </>
  );

  const keepEditing = () => {
    setConfirmDiscard(false);
    const back = focusBeforeDiscard.current;
    requestAnimationFrame(() => {
      if (back?.isConnected) back.focus();
    });
  };
  // Every way out of a new bot's form the user has filled in (Cancel, Escape, the panel's Close and
  // its overlay) asks first; asked already, the same way out keeps the draft.
  const requestClose = () => {
    if (confirmDiscard) return keepEditing();
    if (!editing && (touched.current.fields.size > 0 || step > 0)) {
      focusBeforeDiscard.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      return setConfirmDiscard(true);
    }
    onOpenChange(false);
  };
  const onWizardEscape = (e: KeyboardEvent) => {
    e.preventDefault();
    requestClose();
  };
  const discardQuestion = (
    <div
      role="alertdialog"
      aria-labelledby="bot-discard-title"
      aria-describedby="bot-discard-text"
      className="flex w-full items-center justify-end gap-2"
    >
      <div className="mr-auto text-sm">
        <div id="bot-discard-title" className="font-medium">
          Discard this bot?
        </div>
        <div id="bot-discard-text" className="text-xs text-muted-foreground">
          What you filled in so far will be lost.
        </div>
      </div>
      <Button autoFocus onClick={keepEditing}>
        Keep Editing
      </Button>
      <Button
        variant="destructive"
        onClick={() => {
          setConfirmDiscard(false);
          onOpenChange(false);
        }}
      >
        Discard
      </Button>
    </div>
  );

  const advanced = mode === "advanced" || editing;
  const advancedPanel = (
    <SidePanel
      open={open && advanced}
      onClose={requestClose}
      focusAfterClose={focusAfterClose}
      widthClass="w-[580px] max-w-[96%]"
      title={editing ? "Edit Bot" : "Create a Bot"}
      description={
        editing ? "Update this bot." : "Configure everything below, or switch to the wizard for a guided setup."
      }
      headerActions={!editing ? <Button onClick={() => switchMode("wizard")}>Wizard</Button> : undefined}
      footer={
        confirmDiscard && advanced ? (
          discardQuestion
        ) : (
          <>
            <Button onClick={requestClose}>Cancel</Button>
            <Button variant="primary" disabled={!valid} onClick={submit}>
              {editing ? "Save Changes" : "Create Bot"}
            </Button>
          </>
        )
      }
    >
      {/* Only the advanced view's fields exist, so the wizard's are not repeated out of sight. */}
      {advanced && (
        <div data-testid="bot-advanced">
          <Section n={1} title="Channel">
            {channelStep(true, true)}
          </Section>
          <Section n={2} title="Identity">
            <label className="block">
              <Label>Name</Label>
              <input
                aria-label="Name"
                className={inputClass}
                placeholder="e.g. Documentation Bot"
                value={form.name}
                onChange={(e) => edit((f) => ({ ...f, name: e.target.value }))}
              />
            </label>
            <InstructionsField {...formProps} />
          </Section>
          <Section n={3} title="Model">
            {modelStep}
          </Section>
          <Section n={4} title="Workspace">
            <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Workspace">
              <ChoiceCard
                title="Managed"
                text="Private, isolated folder — no setup needed."
                badge="Default"
                chosen={form.workspaceMode === "managed"}
                onChoose={() => edit((f) => ({ ...f, workspaceMode: "managed" }))}
              />
              <ChoiceCard
                title="Project folder"
                text="Work directly in an existing project."
                chosen={form.workspaceMode === "custom"}
                onChoose={() => edit((f) => ({ ...f, workspaceMode: "custom" }))}
              />
            </div>
            <FolderRow {...formProps} />
          </Section>
          <Section n={5} title="Runtime">
            {runtimeCards}
          </Section>
        </div>
      )}
    </SidePanel>
  );

  const current = WIZARD_STEPS[step];
  const Icon = STEP_ICONS[step];
  const last = step === WIZARD_STEPS.length - 1;
  const rows = summaryRows(form, channels, providers);
  const body = (() => {
    switch (current.step) {
      case "channel":
        return channelStep(false, false);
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
    <>
      {advancedPanel}
      <Dialog.Root open={open && !advanced} onOpenChange={onOpenChange}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            onInteractOutside={(e) => e.preventDefault()}
            onEscapeKeyDown={onWizardEscape}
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
              <Button variant="quiet" onClick={() => switchMode("advanced")}>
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
            {confirmDiscard ? (
              <div className="flex items-center justify-end gap-2 border-t border-border bg-muted/50 px-6 py-3">
                {discardQuestion}
              </div>
            ) : (
              <div className="flex items-center justify-end gap-2 border-t border-border px-6 py-3">
                <Button onClick={requestClose}>Cancel</Button>
                {step > 0 && <Button onClick={() => goTo(step - 1)}>Back</Button>}
                {last ? (
                  <Button
                    variant="primary"
                    disabled={!valid}
                    className={clsx(valid && "wizard-cta-glow")}
                    onClick={submit}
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
      {subPanels}
    </>
  );
};

export default BotConfigDialog;
