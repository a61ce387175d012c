import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "@/bridge";
import { SidePanel, useOpenedOnce } from "@/components/SidePanel";
import { useSenderGroupStore } from "@/bots/senderGroups";
import { useBotStore, type BotInfo } from "@/bots/botStore";
import { useProviderStore } from "@/stores/providerStore";
import { getSetting, setSetting, settingDefault, type BotSetupMode } from "@/db/settings";
import { ChannelForm } from "../Channels/ChannelList";
import { SenderGroupPanel } from "../SenderGroups/SenderGroupList";
import { AccessStep } from "./BotAccessStep";
import { BotAdvancedForm } from "./BotAdvancedForm";
import { ChannelStep } from "./BotChannelStep";
import { DiscardQuestion, useDiscardQuestion } from "./BotDiscardQuestion";
import { ModelStep } from "./BotModelStep";
import { BotWizard } from "./BotWizard";
import { RuntimeCards, type RuntimeAvailability } from "./BotWorkspaceStep";
import {
  changedFields,
  editBotForm,
  formChanged,
  formValid,
  formValues,
  keepUserChanges,
  newBotForm,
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
  const [mode, setMode] = useState<BotSetupMode>(settingDefault("bot_setup_mode"));
  const [step, setStep] = useState(0);
  const [stepEntry, setStepEntry] = useState(0);
  const [runtime, setRuntime] = useState<RuntimeAvailability>({ state: "unknown" });
  const [groupPanel, setGroupPanel] = useState(false);
  const [channelPanel, setChannelPanel] = useState(false);
  // Leaving a form the user has filled in or changed asks first.
  const discard = useDiscardQuestion();
  // The edited bot's form as filled in, which a change is measured against.
  const editedFrom = useRef<BotForm | null>(null);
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
    const filled = editingBot ? editBotForm(editingBot, editingBotName, list) : newBotForm(list);
    editedFrom.current = editingBot ? filled : null;
    setForm(filled);
    setStep(0);
    // As below, the edited bot's id decides, not each update of its record.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the record and its name are read as they are at the opening
  }, [open, editingBot?.id]);

  useEffect(() => {
    if (!open) return;
    discard.dismiss();
    const opening = { fields: new Set<keyof BotForm>(), mode: false, step: false };
    touched.current = opening;
    void (async () => {
      try {
        await Promise.all([useBotStore.getState().loadChannels(), useSenderGroupStore.getState().loadSenderGroups()]);
        const [savedMode, detected] = await Promise.all([
          getSetting("bot_setup_mode"),
          invoke<string | null>("detect_container_runtime"),
        ]);
        if (!openRef.current || touched.current !== opening) return;
        const list = useBotStore.getState().channels;
        if (!opening.mode) setMode(editingBot ? "advanced" : savedMode);
        if (!opening.step) setStep(0);
        setRuntime({ state: "known", name: detected ?? null });
        const filled = editingBot ? editBotForm(editingBot, editingBotName, list) : newBotForm(list);
        if (editingBot) editedFrom.current = filled;
        setForm((shown) => keepUserChanges(filled, shown, opening.fields));
      } catch {
        // A failed read keeps the form of the previous opening.
      }
    })();
    // The edited bot's id decides a refill, not each update of its record.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the record and its name are read as they are at the refill
  }, [open, editingBot?.id]);

  const switchMode = (next: BotSetupMode) => {
    touched.current.mode = true;
    setMode(next);
    void setSetting("bot_setup_mode", next).catch(() => undefined);
  };
  const goTo = (index: number) => {
    touched.current.step = true;
    setStep(index);
    setStepEntry((n) => n + 1);
  };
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

  // Every way out of a new bot's form the user has filled in, or of an edited bot's changed form
  // (Cancel, Escape, the panel's Close and its overlay), asks first; asked already, the same way
  // out keeps the draft.
  const requestClose = () => {
    if (discard.asking) return discard.keepEditing();
    const unsaved = editing
      ? editedFrom.current !== null && formChanged(editedFrom.current, form)
      : touched.current.fields.size > 0 || step > 0;
    if (unsaved) return discard.ask();
    onOpenChange(false);
  };
  const discardQuestion = discard.asking ? (
    <DiscardQuestion
      editing={editing}
      onKeepEditing={discard.keepEditing}
      onDiscard={() => {
        discard.dismiss();
        onOpenChange(false);
      }}
    />
  ) : null;

  const advanced = mode === "advanced" || editing;
  return (
    <>
      <BotAdvancedForm
        open={open}
        advanced={advanced}
        editing={editing}
        focusAfterClose={focusAfterClose}
        {...formProps}
        channelSection={channelStep(true, true)}
        modelStep={modelStep}
        runtimeCards={runtimeCards}
        valid={valid}
        discardQuestion={discardQuestion}
        onClose={requestClose}
        onWizard={() => switchMode("wizard")}
        onSubmit={submit}
      />
      <BotWizard
        open={open && !advanced}
        focusAfterClose={focusAfterClose}
        {...formProps}
        channels={channels}
        providers={providers}
        runtime={runtime}
        step={step}
        stepEntry={stepEntry}
        goTo={goTo}
        channelStep={channelStep(false, false)}
        modelStep={modelStep}
        access={access}
        valid={valid}
        discardQuestion={discardQuestion}
        onOpenChange={onOpenChange}
        onClose={requestClose}
        onAdvanced={() => switchMode("advanced")}
        onSubmit={submit}
      />
      {subPanels}
    </>
  );
};

export default BotConfigDialog;
