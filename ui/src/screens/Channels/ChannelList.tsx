import { Edit2, Loader2, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { errorText, listen } from "@/bridge";
import { Button, IconButton, inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import { ConfirmDialog, namesInText } from "@/components/ConfirmDialog";
import { SidePanel, useOpenedOnce } from "@/components/SidePanel";
import {
  PLATFORMS,
  platformCatalogue,
  platformInfo,
  platformLabel,
  platformRequiresToken,
} from "@/bots/platformCatalogue";
import { NOT_AVAILABLE, useUnavailablePlatforms } from "@/bots/platformAvailability";
import { pairsByCode } from "@/bridge/chatPlatforms";
import { botDisplayName } from "@/bots/botSummary";
import { useBotStore, type ChannelItem } from "@/bots/botStore";
import { PlatformIcon } from "./PlatformIcon";
import { WhatsAppQR } from "./WhatsAppQR";
import {
  channelFailureText,
  channelFormOutput,
  channelFormValid,
  channelStatusLine,
  connectButton,
  showsTriggerWord,
  type ChannelFormValues,
} from "./common";

const fromChannel = (channel?: ChannelItem | null): ChannelFormValues => ({
  name: channel?.name ?? "",
  platform: channel?.platform ?? "discord",
  token: channel?.token ?? "",
  triggerWord: channel?.triggerWord ?? "",
});

export const ChannelForm = ({
  mode,
  initial,
  shown = true,
  onSave,
  onCancel,
}: {
  mode: "add" | "edit";
  initial?: ChannelItem | null;
  // False while the panel that keeps this form mounted is closed.
  shown?: boolean;
  onSave: (values: ReturnType<typeof channelFormOutput>) => Promise<void>;
  onCancel: () => void;
}) => {
  const [form, setForm] = useState<ChannelFormValues>(fromChannel(initial));
  const unavailable = useUnavailablePlatforms();
  const [saveError, setSaveError] = useState<string | null>(null);
  useEffect(() => setForm(fromChannel(initial)), [initial]);
  // Each opening starts without the failure of an earlier one.
  useEffect(() => {
    if (shown) setSaveError(null);
  }, [shown]);
  const info = platformInfo(form.platform);
  const valid = channelFormValid(form);
  return (
    <form
      className="flex h-full flex-col"
      onSubmit={(e) => {
        e.preventDefault();
        if (!valid) return;
        setSaveError(null);
        onSave(channelFormOutput(form)).catch((failure: unknown) => setSaveError(errorText(failure)));
      }}
    >
      <div className="flex-1 space-y-3 px-5 py-4 text-sm">
        <Field label="Name">
          <input
            data-autofocus
            aria-label="Name"
            className={inputClass}
            placeholder="My Discord Bot"
            value={form.name}
            onChange={(e) => setForm({ ...form, name: e.target.value })}
          />
        </Field>
        <Field label="Platform">
          <select
            aria-label="Platform"
            className={inputClass}
            disabled={mode === "edit"}
            value={form.platform}
            onChange={(e) => setForm({ ...form, platform: e.target.value })}
          >
            {PLATFORMS.map((p) => {
              // A channel of it cannot be added; one that exists keeps its platform's name.
              const off = mode === "add" && unavailable.has(p);
              return (
                <option key={p} value={p} disabled={off}>
                  {off ? `${platformCatalogue[p].label} (${NOT_AVAILABLE.toLowerCase()})` : platformCatalogue[p].label}
                </option>
              );
            })}
          </select>
        </Field>
        {platformRequiresToken(form.platform) && (
          <Field label={info?.tokenLabel ?? "Token"}>
            <input
              type="password"
              aria-label={info?.tokenLabel ?? "Token"}
              className={inputClass}
              placeholder={info?.tokenHint}
              value={form.token}
              onChange={(e) => setForm({ ...form, token: e.target.value })}
            />
          </Field>
        )}
        {showsTriggerWord(form.platform) && (
          <Field label="Trigger Word (optional)">
            <input
              aria-label="Trigger Word (optional)"
              className={inputClass}
              placeholder="e.g. hey bot"
              value={form.triggerWord}
              onChange={(e) => setForm({ ...form, triggerWord: e.target.value })}
            />
          </Field>
        )}
        {saveError && (
          <p role="alert" className="text-xs text-destructive-ink">
            {saveError}
          </p>
        )}
      </div>
      <div className="flex justify-end gap-2 border-t border-border px-5 py-3">
        <Button type="button" onClick={onCancel}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" disabled={!valid}>
          {mode === "add" ? "Add channel" : "Save changes"}
        </Button>
      </div>
    </form>
  );
};

const ChannelRow = ({ channel, onEdit }: { channel: ChannelItem; onEdit: () => void }) => {
  const { connectChannel, disconnectChannel, removeChannel } = useBotStore.getState();
  const [busy, setBusy] = useState(false);
  const [rowError, setRowError] = useState<string | null>(null);
  const status = channelStatusLine(channel);
  const error = rowError ?? channel.error;
  const button = connectButton(channel, busy);
  // Bots bound to the channel are named before it goes.
  const [asking, setAsking] = useState<string[] | null>(null);
  const remove = () => {
    const { bots, botNames } = useBotStore.getState();
    const users = bots
      .filter((b) => b.channel_binding?.channel_id === channel.id)
      .map((b) => botDisplayName(b, botNames));
    if (users.length > 0 && asking === null) return setAsking(users);
    setAsking(null);
    setRowError(null);
    removeChannel(channel.id).catch((e: unknown) => setRowError(errorText(e)));
  };
  const connect = async () => {
    setBusy(true);
    setRowError(null);
    try {
      await connectChannel(channel.id);
    } catch (e) {
      setRowError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      className="flex items-center gap-3 border-b border-border px-5 py-3 text-sm last:border-b-0"
      data-channel={channel.id}
    >
      <PlatformIcon
        platform={channel.platform}
        className={`size-4 shrink-0 ${channel.connected ? "text-green-600" : "text-muted-foreground"}`}
      />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-medium">{channel.name}</span>
          <span className="rounded bg-muted px-1.5 text-[10px] text-muted-foreground">
            {platformLabel(channel.platform)}
          </span>
        </div>
        {status && <div className="text-xs text-muted-foreground">{status}</div>}
        {error && <div className="text-xs text-destructive-ink">{channelFailureText(channel.platform, error)}</div>}
      </div>
      <IconButton aria-label={`Edit ${channel.name}`} onClick={onEdit}>
        <Edit2 className="size-3.5" />
      </IconButton>
      {channel.connected ? (
        // The store keeps no failure here: a channel the backend has lost already shows disconnected all the same.
        <Button onClick={() => void disconnectChannel(channel.id)}>Disconnect</Button>
      ) : (
        <Button variant="primary" disabled={button.disabled} onClick={() => void connect()}>
          {(busy || channel.pending) && <Loader2 className="size-3.5 animate-spin" />}
          {button.label}
        </Button>
      )}
      <IconButton aria-label={`Remove ${channel.name}`} onClick={remove}>
        <Trash2 className="size-3.5" />
      </IconButton>
      <ConfirmDialog
        open={asking !== null}
        title={`Remove ${channel.name}?`}
        text={
          asking
            ? `${namesInText(asking)} ${asking.length === 1 ? "answers" : "answer"} in this channel. Without it ${asking.length === 1 ? "it goes" : "they go"} silent until you choose another channel in Edit.`
            : ""
        }
        confirmLabel="Remove"
        onConfirm={remove}
        onCancel={() => setAsking(null)}
      />
    </div>
  );
};

// The settings' Channels tab: the configured chat connections and their form.
export const ChannelList = () => {
  const channels = useBotStore((s) => s.channels);
  // What the form was last opened for stays while its panel is closed: the form keeps its
  // last values until it is opened for another channel.
  const [editing, setEditing] = useState<{ mode: "add" | "edit"; channel: ChannelItem | null }>({
    mode: "add",
    channel: null,
  });
  const [panelOpen, setPanelOpen] = useState(false);
  const formShown = useOpenedOnce(panelOpen);
  const [qr, setQr] = useState<string | null>(null);
  const openForm = (mode: "add" | "edit", channel: ChannelItem | null) => {
    setEditing({ mode, channel });
    setPanelOpen(true);
  };

  useEffect(() => {
    void useBotStore.getState().loadChannels();
    const ends = [
      listen<string>("trel:whatsapp-qr", ({ payload }) => setQr(payload)),
      listen<{ id: string }>("trel:channel-status", ({ payload }) => {
        const item = useBotStore.getState().channels.find((c) => c.id === payload.id);
        if (item && pairsByCode(item.platform)) setQr(null);
      }),
    ];
    return () => ends.forEach((end) => void end.then((stop) => stop()));
  }, []);

  const save = async (values: ReturnType<typeof channelFormOutput>) => {
    const store = useBotStore.getState();
    if (editing.mode === "edit" && editing.channel) await store.editChannel(editing.channel.id, values);
    else await store.addChannel(values);
    setPanelOpen(false);
  };

  return (
    <section>
      <div className="flex items-start justify-between gap-3 border-b border-border px-5 py-4">
        <div>
          <h3 className="text-sm font-semibold">Channels</h3>
          <p className="mt-0.5 text-xs text-muted-foreground">
            Connect messaging platforms so people can reach your bots
          </p>
        </div>
        {channels.length > 0 && (
          <Button className="shrink-0" onClick={() => openForm("add", null)}>
            <Plus className="size-3.5" />
            Add
          </Button>
        )}
      </div>
      {channels.length === 0 ? (
        <div className="px-5 py-8 text-center text-sm">
          <p className="font-medium">No channels connected</p>
          <p className="mt-1 text-xs text-muted-foreground">
            Connect Discord, Telegram, or WhatsApp so people can reach your bots.
          </p>
          <Button className="mt-3" variant="primary" onClick={() => openForm("add", null)}>
            Add Channel
          </Button>
        </div>
      ) : (
        channels.map((c) => <ChannelRow key={c.id} channel={c} onEdit={() => openForm("edit", c)} />)
      )}
      {qr && (
        <div className="flex flex-col items-center gap-1 px-5 py-4 text-xs">
          <WhatsAppQR code={qr} size={180} />
          <span className="text-muted-foreground">Scan with WhatsApp</span>
        </div>
      )}
      <SidePanel
        stacked
        open={panelOpen}
        onClose={() => setPanelOpen(false)}
        title={editing.mode === "edit" ? "Edit Channel" : "New Channel"}
        description={
          editing.mode === "edit"
            ? "Update the connection details for this channel."
            : "Connect a messaging platform so people can reach your bots."
        }
      >
        {formShown && (
          <ChannelForm
            mode={editing.mode}
            initial={editing.channel}
            shown={panelOpen}
            onSave={save}
            onCancel={() => setPanelOpen(false)}
          />
        )}
      </SidePanel>
    </section>
  );
};
