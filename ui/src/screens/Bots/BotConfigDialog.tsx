import * as Dialog from "@radix-ui/react-dialog";
import clsx from "clsx";
import { Bot, Check, FolderOpen, MessageSquare, Server, Sparkles, Users } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "@/bridge";
import { open as openDialog } from "@/bridge/dialog";
import { Button, inputClass } from "@/components/Button";
import { ModelPicker } from "@/components/ModelPicker/ModelPicker";
import { SidePanel, useOpenedOnce } from "@/components/SidePanel";
import { platformChatIdPlaceholder, platformLabel } from "@/bots/platformCatalogue";
import { useSenderGroupStore } from "@/bots/senderGroups";
import { useTrelStore, type BotInfo, type ChannelItem } from "@/bots/trelStore";
import { useProviderStore } from "@/stores/providerStore";
import { getSetting, setSetting } from "@/stores/settings";
import { ChannelForm } from "../Channels/ChannelList";
import { GroupPicker } from "../SenderGroups/GroupPicker";
import { SenderGroupPanel } from "../SenderGroups/SenderGroupList";
import {
  WIZARD_STEPS,
  changedFields,
  chooseChannel,
  chooseNetwork,
  chooseRuntime,
  chooseShell,
  chooseWeb,
  discoveredChats,
  editBotForm,
  formValid,
  formValues,
  keepUserChanges,
  newBotForm,
  platformInUse,
  stepValid,
  summaryRows,
  webForcedOff,
  type BotForm,
  type BotFormValues,
  type Runtime,
} from "./botForm";
import type { SettingsTab } from "../Settings/common";
import "./bots.css";

// Unknown until the backend answers; a name when Docker or Podman is there; null when neither is.
type RuntimeAvailability = { state: "unknown" } | { state: "known"; name: string | null };

export interface BotConfigDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onOpenSettings: (tab?: SettingsTab) => void;
  onCreateBot: (values: BotFormValues) => void;
  editingBot: BotInfo | null;
  editingBotName?: string;
  onSaveBot: (botId: string, values: BotFormValues) => void;
}

const STEP_ICONS = [MessageSquare, Sparkles, FolderOpen, Users, Check];

const Label = ({ children }: { children: ReactNode }) => <span className="mb-1 block text-xs font-medium">{children}</span>;

const Switch = ({ options, value, onChange, disabled, label }: { options: [string, string]; value: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) => (
  <div role="radiogroup" aria-label={label} className={clsx("inline-flex rounded-md border border-border p-0.5", disabled && "opacity-50")}>
    {options.map((text, i) => {
      const on = i === 1;
      return (
        <button
          key={text}
          type="button"
          role="radio"
          aria-checked={value === on}
          disabled={disabled}
          onClick={() => onChange(on)}
          className={clsx("rounded px-2.5 py-0.5 text-xs", value === on ? "bg-primary text-primary-foreground" : "text-muted-foreground")}
        >
          {text}
        </button>
      );
    })}
  </div>
);

const ChoiceCard = ({
  title,
  text,
  badge,
  chosen,
  disabled,
  onChoose,
  icon,
}: {
  title: string;
  text: string;
  badge?: string;
  chosen: boolean;
  disabled?: boolean;
  onChoose: () => void;
  icon?: ReactNode;
}) => (
  <button
    type="button"
    role="radio"
    aria-checked={chosen}
    aria-label={title}
    disabled={disabled}
    onClick={onChoose}
    className={clsx(
      "relative flex w-full items-start gap-2 rounded-lg border p-3 text-left text-sm transition-colors disabled:cursor-not-allowed disabled:opacity-50",
      chosen ? "border-primary bg-primary/5" : "border-border hover:bg-accent/40",
    )}
  >
    {icon && <span className="mt-0.5 text-muted-foreground">{icon}</span>}
    <span className="min-w-0 flex-1">
      <span className="flex items-center gap-2 font-medium">
        {title}
        {badge && <span className="rounded bg-muted px-1.5 text-[10px] font-normal text-muted-foreground">{badge}</span>}
      </span>
      <span className="mt-0.5 block text-xs text-muted-foreground">{text}</span>
    </span>
    {chosen && (
      <span className="wizard-check-pop flex size-4 items-center justify-center rounded-full bg-primary text-primary-foreground">
        <Check className="size-3" />
      </span>
    )}
  </button>
);

const Card = ({ title, text, children, note, noteClass }: { title: string; text: string; children: ReactNode; note?: string; noteClass?: string }) => (
  <div className="rounded-lg border border-border p-3 text-sm">
    <div className="flex items-center justify-between gap-3">
      <div>
        <div className="font-medium">{title}</div>
        <div className="text-xs text-muted-foreground">{text}</div>
      </div>
      {children}
    </div>
    {note && <p className={clsx("mt-2 text-xs", noteClass ?? "text-muted-foreground")}>{note}</p>}
  </div>
);

export const BotConfigDialog = ({ open, onOpenChange, onOpenSettings, onCreateBot, editingBot, editingBotName, onSaveBot }: BotConfigDialogProps) => {
  const channels = useTrelStore((s) => s.channels);
  const inbound = useTrelStore((s) => s.inboundMessages);
  const groups = useSenderGroupStore((s) => s.senderGroups);
  const providers = useProviderStore((s) => s.providers);
  const [form, setForm] = useState<BotForm>(() => newBotForm([]));
  const [mode, setMode] = useState<"wizard" | "advanced">("wizard");
  const [step, setStep] = useState(0);
  const [stepEntry, setStepEntry] = useState(0);
  const [runtime, setRuntime] = useState<RuntimeAvailability>({ state: "unknown" });
  const [groupPanel, setGroupPanel] = useState(false);
  const [channelPanel, setChannelPanel] = useState(false);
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

  useEffect(() => {
    if (!open) return;
    const opening = { fields: new Set<keyof BotForm>(), mode: false, step: false };
    touched.current = opening;
    void (async () => {
      try {
        await Promise.all([useTrelStore.getState().loadChannels(), useSenderGroupStore.getState().loadSenderGroups()]);
        const [savedMode, detected] = await Promise.all([getSetting<string>("bot_setup_mode"), invoke<string | null>("detect_container_runtime")]);
        if (!openRef.current || touched.current !== opening) return;
        const list = useTrelStore.getState().channels;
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
  }, [open, editingBot?.id]);

  // The access step shows the groups as they are now, also after a change made elsewhere.
  const accessShown = open && mode === "wizard" && !editing && WIZARD_STEPS[step].step === "access";
  useEffect(() => {
    if (accessShown) void useSenderGroupStore.getState().loadSenderGroups().catch(() => undefined);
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
  const submit = () => {
    if (!formValid(form, channels)) return;
    const values = formValues(form, channels);
    if (editingBot) onSaveBot(editingBot.id, values);
    else onCreateBot(values);
    onOpenChange(false);
  };
  const browse = async () => {
    const chosen = await openDialog({ directory: true, multiple: false });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) edit((f) => ({ ...f, folderPath: path, workspaceMode: "custom" }));
  };
  const addChannel = async (values: { name: string; platform: string; token?: string; triggerWord?: string }) => {
    await useTrelStore.getState().addChannel(values);
    setChannelPanel(false);
    await useTrelStore.getState().loadChannels();
  };
  const closeChannelPanel = () => {
    setChannelPanel(false);
    void useTrelStore.getState().loadChannels();
  };

  const platform = platformInUse(form, channels);
  const whatsapp = platform === "whatsapp";
  const forcedOff = webForcedOff(form);
  const container = form.runtime === "container";
  const runtimeName = runtime.state === "known" ? runtime.name : null;
  const containerHint =
    runtime.state === "unknown" ? "Checking container runtime." : runtimeName ? `Use ${runtimeName}.` : "Docker or Podman not available.";
  const chats = whatsapp && form.channelId ? discoveredChats(inbound, form.channelId) : [];

  const channelBlock = (withTrigger: boolean, withGroups: boolean) =>
    channels.length === 0 ? (
      <div className="wizard-scale-enter rounded-lg border border-dashed border-border p-4 text-center text-sm">
        <p className="font-medium">No channels connected</p>
        <p className="mt-1 text-xs text-muted-foreground">Connect Discord, Telegram, or WhatsApp so people can reach this bot.</p>
        <Button className="mt-3" variant="primary" onClick={() => setChannelPanel(true)}>
          Add Channel
        </Button>
      </div>
    ) : (
      <div className="wizard-scale-enter space-y-3">
        <label className="block">
          <Label>Connected channel</Label>
          <select
            aria-label="Connected channel"
            className={inputClass}
            value={form.channelId}
            onChange={(e) => edit((f) => chooseChannel(f, channels.find((c) => c.id === e.target.value)))}
          >
            <option value="">Choose a connected channel</option>
            {channels.map((c: ChannelItem) => (
              <option key={c.id} value={c.id}>
                {`${c.name} (${platformLabel(c.platform)})${c.connected ? "" : " — not connected"}`}
              </option>
            ))}
          </select>
        </label>
        {whatsapp && form.channelId && (
          <label className="block">
            <Label>Discovered chats</Label>
            <select aria-label="Discovered chats" className={inputClass} value="" onChange={(e) => e.target.value && edit((f) => ({ ...f, chatId: e.target.value }))}>
              <option value="">Select a discovered WhatsApp chat</option>
              {chats.map((c) => (
                <option key={c.chatId} value={c.chatId}>
                  {c.label}
                </option>
              ))}
            </select>
            <p className="mt-1 text-xs text-muted-foreground">Send one message from the chat you want to use. It appears here after VaxoTrel receives it.</p>
          </label>
        )}
        {form.channelId && (
          <label className="block">
            <Label>{whatsapp ? "Chat JID" : "Chat ID"}</Label>
            <input
              aria-label={whatsapp ? "Chat JID" : "Chat ID"}
              className={`${inputClass} font-mono`}
              placeholder={platformChatIdPlaceholder(platform)}
              value={form.chatId}
              onChange={(e) => edit((f) => ({ ...f, chatId: e.target.value }))}
            />
          </label>
        )}
        {withTrigger && (
          <label className="block">
            <Label>Trigger (optional)</Label>
            <input
              aria-label="Trigger (optional)"
              className={inputClass}
              placeholder={whatsapp ? "@vaxo" : "hey bot"}
              value={form.triggerWord}
              onChange={(e) => edit((f) => ({ ...f, triggerWord: e.target.value }))}
            />
          </label>
        )}
        {withGroups && (
          <div>
            <Label>Who can message this bot</Label>
            {groupPicker}
          </div>
        )}
      </div>
    );

  const groupPicker = (
    <GroupPicker
      groups={groups}
      selectedGroupIds={form.senderGroupIds}
      onChange={(ids) => edit((f) => ({ ...f, senderGroupIds: ids }))}
      emptyText="No sender groups yet. Create one to restrict access."
      onOpenSettings={() => setGroupPanel(true)}
    />
  );

  const instructionsBlock = (
    <label className="block">
      <Label>Instructions</Label>
      <textarea
        aria-label="Instructions"
        rows={4}
        className={inputClass}
        placeholder="How this bot should behave"
        value={form.instructions}
        onChange={(e) => edit((f) => ({ ...f, instructions: e.target.value }))}
      />
    </label>
  );

  const modelBlock =
    providers.length === 0 ? (
      <div className="rounded-lg border border-dashed border-border p-4 text-center text-sm">
        <p className="font-medium">No providers configured</p>
        <p className="mt-1 text-xs text-muted-foreground">Add one in Settings to get started.</p>
        <Button className="mt-3" onClick={() => onOpenSettings("providers")}>
          Open Settings
        </Button>
      </div>
    ) : (
      <div>
        <Label>Provider &amp; Model</Label>
        <ModelPicker
          providers={providers}
          selectedProviderId={form.providerId || null}
          selectedModel={form.model || null}
          onSelect={(s) => edit((f) => ({ ...f, providerId: s.providerId, model: s.model }))}
          placeholder="Choose model"
          variant="field"
        />
      </div>
    );

  const folderRow = form.workspaceMode === "custom" && (
    <div className="wizard-scale-enter">
      <Label>Folder path</Label>
      <div className="flex gap-2">
        <input
          aria-label="Folder path"
          className={`${inputClass} font-mono`}
          placeholder="/path/to/project"
          value={form.folderPath}
          onChange={(e) => edit((f) => ({ ...f, folderPath: e.target.value }))}
        />
        <Button onClick={() => void browse()}>Browse</Button>
      </div>
    </div>
  );

  const runtimeCards = (
    <>
      <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Runtime">
        <ChoiceCard title="Host" text="Use this device." icon={<Server className="size-4" />} chosen={!container} onChoose={() => edit((f) => chooseRuntime(f, "host"))} />
        <ChoiceCard
          title="Container"
          text={containerHint}
          badge={runtimeName ?? undefined}
          icon={<Bot className="size-4" />}
          chosen={container}
          disabled={!runtimeName}
          onChoose={() => edit((f) => chooseRuntime(f, "container" as Runtime))}
        />
      </div>
      <Card
        title="Terminal commands"
        text={container ? "Runs terminal commands in the container." : "Runs terminal commands on this device."}
        note={form.shell && !container ? "Runs directly on your machine. Use with caution." : undefined}
        noteClass="text-destructive"
      >
        <Switch label="Terminal commands" options={["Off", "On"]} value={form.shell} onChange={(v) => edit((f) => chooseShell(f, v))} />
      </Card>
      {container && (
        <Card title="Network access" text="Blocked keeps it offline." note={form.network ? "Can reach websites, APIs, and other network services." : undefined}>
          <Switch label="Network access" options={["Blocked", "Allowed"]} value={form.network} onChange={(v) => edit((f) => chooseNetwork(f, v))} />
        </Card>
      )}
      <Card title="Web access" text={forcedOff ? "Turn on network access first." : "Lets this bot browse the public web."}>
        <Switch label="Web access" options={["Off", "On"]} value={forcedOff ? false : form.web} disabled={forcedOff} onChange={(v) => edit((f) => chooseWeb(f, v))} />
      </Card>
    </>
  );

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
        {channelPanelOpened && <ChannelForm mode="add" initial={null} shown={channelPanel} onSave={(v) => void addChannel(v)} onCancel={closeChannelPanel} />}
      </SidePanel>
    </>
  );

  const advanced = mode === "advanced" || editing;
  const Section = ({ n, title, children }: { n: number; title: string; children: ReactNode }) => (
    <section className="space-y-3 border-b border-border px-5 py-4 last:border-b-0">
      <h3 className="flex items-center gap-2 text-sm font-semibold">
        <span className="flex size-5 items-center justify-center rounded-full bg-muted text-[11px]">{n}</span>
        {title}
      </h3>
      {children}
    </section>
  );
  const advancedPanel = (
    <SidePanel
      open={open && advanced}
      onClose={() => onOpenChange(false)}
      widthClass="w-[580px] max-w-[96%]"
      title={editing ? "Edit Bot" : "Create a Bot"}
      description={editing ? "Update this bot." : "Configure everything below, or switch to the wizard for a guided setup."}
      headerActions={!editing ? <Button onClick={() => switchMode("wizard")}>Wizard</Button> : undefined}
      footer={
        <>
          <Button onClick={() => onOpenChange(false)}>Cancel</Button>
          <Button variant="primary" disabled={!valid} onClick={submit}>
            {editing ? "Save Changes" : "Create Bot"}
          </Button>
        </>
      }
    >
      {/* Only the advanced view's fields exist, so the wizard's are not repeated out of sight. */}
      {advanced && (
        <div data-testid="bot-advanced">
          {Section({ n: 1, title: "Channel", children: channelBlock(true, true) })}
          {Section({
            n: 2,
            title: "Identity",
            children: (
              <>
                <label className="block">
                  <Label>Name</Label>
                  <input aria-label="Name" className={inputClass} placeholder="e.g. Documentation Bot" value={form.name} onChange={(e) => edit((f) => ({ ...f, name: e.target.value }))} />
                </label>
                {instructionsBlock}
              </>
            ),
          })}
          {Section({ n: 3, title: "Model", children: modelBlock })}
          {Section({
            n: 4,
            title: "Workspace",
            children: (
              <>
                <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Workspace">
                  <ChoiceCard title="Managed" text="Private, isolated folder — no setup needed." badge="Default" chosen={form.workspaceMode === "managed"} onChoose={() => edit((f) => ({ ...f, workspaceMode: "managed" }))} />
                  <ChoiceCard title="Project folder" text="Work directly in an existing project." chosen={form.workspaceMode === "custom"} onChoose={() => edit((f) => ({ ...f, workspaceMode: "custom" }))} />
                </div>
                {folderRow}
              </>
            ),
          })}
          {Section({ n: 5, title: "Runtime", children: runtimeCards })}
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
        return channelBlock(false, false);
      case "model":
        return modelBlock;
      case "workspace":
        return (
          <div className="space-y-3">
            <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Workspace">
              <ChoiceCard title="Managed workspace" text="Private, isolated folder — no setup needed." badge="Recommended" chosen={form.workspaceMode === "managed"} onChoose={() => edit((f) => ({ ...f, workspaceMode: "managed" }))} />
              <ChoiceCard title="Project folder" text="Work directly in an existing project on your disk." chosen={form.workspaceMode === "custom"} onChoose={() => edit((f) => ({ ...f, workspaceMode: "custom" }))} />
            </div>
            {folderRow}
            <Label>Runtime</Label>
            {runtimeCards}
          </div>
        );
      case "access":
        return groupPicker;
      case "review":
        return (
          <div className="space-y-3">
            <label className="block">
              <Label>Give it a name (optional)</Label>
              <input autoFocus aria-label="Give it a name (optional)" className={inputClass} placeholder="e.g. Documentation Bot" value={form.name} onChange={(e) => edit((f) => ({ ...f, name: e.target.value }))} />
            </label>
            {instructionsBlock}
            <div className="wizard-stagger divide-y divide-border rounded-lg border border-border" data-testid="bot-review">
              {rows.map((r) => (
                <div key={r.row} className="flex items-center gap-3 px-3 py-2 text-sm">
                  <span className="w-20 shrink-0 text-xs text-muted-foreground">{r.row}</span>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate">{r.value}</span>
                    {r.description && <span className="block truncate text-xs text-muted-foreground">{r.description}</span>}
                  </span>
                  <button type="button" aria-label={`Edit ${r.row}`} className="text-xs text-primary hover:underline" onClick={() => goTo(WIZARD_STEPS.findIndex((s) => s.step === r.step))}>
                    Edit
                  </button>
                </div>
              ))}
            </div>
          </div>
        );
    }
  })();

  return (
    <>
      {advancedPanel}
      <Dialog.Root open={open && !advanced} onOpenChange={onOpenChange} modal={!groupPanel && !channelPanel}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <Dialog.Content
            onInteractOutside={(e) => e.preventDefault()}
            // Escape belongs to the group or channel panel while one is open over the wizard.
            onEscapeKeyDown={(e) => (groupPanel || channelPanel) && e.preventDefault()}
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
              <div key={`${step}-${stepEntry}`} className="wizard-step-enter space-y-4">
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
            <div className="flex items-center justify-end gap-2 border-t border-border px-6 py-3">
              <Button onClick={() => onOpenChange(false)}>Cancel</Button>
              {step > 0 && <Button onClick={() => goTo(step - 1)}>Back</Button>}
              {last ? (
                <Button variant="primary" disabled={!valid} className={clsx(valid && "wizard-cta-glow")} onClick={submit}>
                  Create Bot
                </Button>
              ) : (
                <Button variant="primary" disabled={!stepValid(current.step, form, channels)} onClick={() => goTo(step + 1)}>
                  Continue
                </Button>
              )}
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      {subPanels}
    </>
  );
};

export default BotConfigDialog;

