import { Edit2, Plus, Shield, Trash2, Users, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "@/bridge";
import { Button, IconButton, inputClass } from "@/components/Button";
import { Field, FieldLabel } from "@/components/Field";
import { SidePanel, useOpenedOnce } from "@/components/SidePanel";
import { platformInfo, platformLabel } from "@/bots/platformCatalogue";
import { senderGroupDisplayName, useSenderGroupStore, type SenderGroup } from "@/bots/senderGroups";
import { useBotStore, type ChannelItem } from "@/bots/botStore";
import {
  editorGroupId,
  editorResult,
  editorValid,
  groupMembersLine,
  groupUsageCount,
  memberToRow,
  rowKey,
  type EditorForm,
  type MemberRow,
} from "./common";

const emptyRow = (): MemberRow => ({ key: rowKey(), channelId: "", senderId: "", label: "" });
const formFrom = (group?: SenderGroup | null): EditorForm =>
  group
    ? { id: group.id, name: group.name ?? "", senders: group.senders.map((m) => memberToRow(m)) }
    : { id: "", name: "", senders: [emptyRow()] };

export const GroupEditor = ({
  open,
  mode,
  initial,
  existingGroupIds,
  channels,
  onSave,
  onClose,
}: {
  open: boolean;
  mode: "add" | "edit";
  initial: SenderGroup | null;
  existingGroupIds: string[];
  channels: ChannelItem[];
  onSave: (group: SenderGroup) => Promise<void>;
  onClose: () => void;
}) => {
  const [form, setForm] = useState<EditorForm>(formFrom(initial));
  const [saveError, setSaveError] = useState<string | null>(null);
  const focusKey = useRef<string | null>(null);
  useEffect(() => setForm(formFrom(initial)), [initial]);
  // Each opening starts without the failure of an earlier one.
  useEffect(() => {
    if (open) setSaveError(null);
  }, [open]);
  useEffect(() => {
    if (!focusKey.current) return;
    document.getElementById(`sender-id-${focusKey.current}`)?.focus();
    focusKey.current = null;
  }, [form.senders.length]);
  // Its fields exist from the first opening on, so two closed editors never repeat them out of sight.
  const opened = useOpenedOnce(open);
  const id = editorGroupId(mode, form, existingGroupIds);
  const valid = editorValid(id, form, channels);
  const save = () => {
    if (!valid) return;
    setSaveError(null);
    onSave(editorResult(id, form, channels)).catch((failure: unknown) => setSaveError(errorText(failure)));
  };
  const setRow = (key: string, patch: Partial<MemberRow>) =>
    setForm((f) => ({ ...f, senders: f.senders.map((r) => (r.key === key ? { ...r, ...patch } : r)) }));
  return (
    <SidePanel
      stacked
      open={open}
      onClose={onClose}
      title={mode === "add" ? "New Group" : "Edit Group"}
      description={
        mode === "add"
          ? "Define a set of people that can be assigned to one or more bots."
          : "Update the people in this group."
      }
      footer={
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={!valid} onClick={save}>
            {mode === "add" ? "Create group" : "Save changes"}
          </Button>
        </div>
      }
    >
      {opened && (
        <div className="space-y-3 px-5 py-4 text-sm">
          <Field label="Group name">
            <input
              id="sender-group-name"
              data-autofocus
              className={inputClass}
              placeholder="e.g. Operations Team"
              value={form.name}
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
          </Field>
          <div>
            <FieldLabel>Senders</FieldLabel>
            {channels.length === 0 && (
              <p className="text-xs text-muted-foreground">
                No channels configured yet. Add a channel in the Channels tab first.
              </p>
            )}
            {form.senders.map((r, i) => {
              const channel = channels.find((c) => c.id === r.channelId);
              return (
                <div key={r.key} className="mt-2 space-y-2 rounded border border-border p-2">
                  <div className="flex gap-2">
                    <select
                      aria-label={`Channel of sender ${i + 1}`}
                      className={inputClass}
                      value={channel ? r.channelId : ""}
                      onChange={(e) => setRow(r.key, { channelId: e.target.value })}
                    >
                      <option value="" disabled>
                        Select channel
                      </option>
                      {channels.map((c) => (
                        <option key={c.id} value={c.id}>
                          {c.name} ({platformLabel(c.platform)})
                        </option>
                      ))}
                    </select>
                    <IconButton
                      aria-label={`Remove sender ${i + 1}`}
                      onClick={() => setForm((f) => ({ ...f, senders: f.senders.filter((x) => x.key !== r.key) }))}
                    >
                      <X className="size-3.5" />
                    </IconButton>
                  </div>
                  <input
                    id={`sender-id-${r.key}`}
                    aria-label={`Sender ID ${i + 1}`}
                    className={`${inputClass} font-mono`}
                    placeholder={channel ? (platformInfo(channel.platform)?.senderIdHint ?? "User ID") : "User ID"}
                    value={r.senderId}
                    onChange={(e) => setRow(r.key, { senderId: e.target.value })}
                  />
                  <input
                    aria-label={`Sender label ${i + 1}`}
                    className={inputClass}
                    placeholder="Display name (optional)"
                    value={r.label}
                    onChange={(e) => setRow(r.key, { label: e.target.value })}
                  />
                </div>
              );
            })}
            {channels.length > 0 && (
              <Button
                className="mt-2"
                onClick={() => {
                  const next = emptyRow();
                  focusKey.current = next.key;
                  setForm((f) => ({ ...f, senders: [...f.senders, next] }));
                }}
              >
                + Add sender
              </Button>
            )}
          </div>
          {saveError && (
            <p role="alert" className="text-xs text-destructive-ink">
              {saveError}
            </p>
          )}
        </div>
      )}
    </SidePanel>
  );
};

// Editing state shared by the settings list and the bot dialog's group panel.
const useGroupEditing = () => {
  const groups = useSenderGroupStore((s) => s.senderGroups);
  const channels = useBotStore((s) => s.channels);
  const [editor, setEditor] = useState<{ mode: "add" | "edit"; group: SenderGroup | null }>({
    mode: "add",
    group: null,
  });
  const [open, setOpen] = useState(false);
  const existing = useMemo(() => groups.filter((g) => !g.builtin).map((g) => g.id), [groups]);
  const save = async (group: SenderGroup) => {
    const store = useSenderGroupStore.getState();
    await (editor.mode === "add" ? store.addSenderGroup(group) : store.updateSenderGroup(group));
    setOpen(false);
  };
  const startNew = () => {
    setEditor({ mode: "add", group: null });
    setOpen(true);
  };
  const startEdit = (group: SenderGroup) => {
    setEditor({ mode: "edit", group });
    setOpen(true);
  };
  const element = (
    <GroupEditor
      open={open}
      mode={editor.mode}
      initial={editor.group}
      existingGroupIds={existing}
      channels={channels}
      onSave={save}
      onClose={() => setOpen(false)}
    />
  );
  return { startNew, startEdit, element };
};

export const SenderGroupRows = ({ onEdit }: { onEdit: (group: SenderGroup) => void }) => {
  const groups = useSenderGroupStore((s) => s.senderGroups);
  const bots = useBotStore((s) => s.bots);
  const channels = useBotStore((s) => s.channels);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const remove = (id: string) => {
    setRemoveError(null);
    useSenderGroupStore
      .getState()
      .removeSenderGroup(id)
      .catch((failure: unknown) => setRemoveError(errorText(failure)));
  };
  return (
    <>
      {groups.map((g) => {
        const used = groupUsageCount(g.id, bots);
        const name = senderGroupDisplayName(g);
        return (
          <div key={g.id} className="flex items-center gap-3 py-2 text-sm" data-testid="sender-group-row">
            {g.builtin ? (
              <Shield className="size-4 text-muted-foreground" />
            ) : (
              <Users className="size-4 text-muted-foreground" />
            )}
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="truncate font-medium">{name}</span>
                {used > 0 && (
                  <span className="rounded bg-muted px-1.5 text-[10px]">{used === 1 ? "1 bot" : `${used} bots`}</span>
                )}
              </div>
              <div className="truncate text-xs text-muted-foreground">{groupMembersLine(g, channels)}</div>
            </div>
            {!g.builtin && (
              <>
                <IconButton aria-label={`Edit ${name}`} onClick={() => onEdit(g)}>
                  <Edit2 className="size-3.5" />
                </IconButton>
                <IconButton
                  aria-label={`Delete ${name}`}
                  title={used > 0 ? "Remove from bots first" : undefined}
                  disabled={used > 0}
                  onClick={() => remove(g.id)}
                >
                  <Trash2 className="size-3.5" />
                </IconButton>
              </>
            )}
          </div>
        );
      })}
      {removeError && (
        <p role="alert" className="text-xs text-destructive-ink">
          {removeError}
        </p>
      )}
    </>
  );
};

// The group rows and their editor, as the security settings show them.
export const SenderGroupList = () => {
  const editing = useGroupEditing();
  useEffect(() => {
    void useSenderGroupStore.getState().loadSenderGroups();
    void useBotStore.getState().loadChannels();
  }, []);
  return (
    <section className="border-b border-border px-5 py-4">
      <div className="mb-3 flex items-start justify-between gap-3">
        <div>
          <h3 className="text-sm font-semibold">Who can message bots</h3>
          <p className="mt-0.5 text-xs text-muted-foreground">
            Create groups once, then choose which groups can reach each bot.
          </p>
        </div>
        <Button className="shrink-0" onClick={editing.startNew}>
          <Plus className="size-3.5" />
          New Group
        </Button>
      </div>
      <SenderGroupRows onEdit={editing.startEdit} />
      {editing.element}
    </section>
  );
};

// The groups over the bot dialog, opened from its picker's "Manage groups".
export const SenderGroupPanel = ({ open, onClose }: { open: boolean; onClose: () => void }) => {
  const editing = useGroupEditing();
  const opened = useOpenedOnce(open);
  const close = () => {
    onClose();
    void useSenderGroupStore.getState().loadSenderGroups();
  };
  return (
    <>
      <SidePanel
        stacked
        open={open}
        onClose={close}
        title="Sender Groups"
        description="Manage who can message your bots."
        headerActions={
          <Button onClick={editing.startNew}>
            <Plus className="size-3.5" />
            New Group
          </Button>
        }
      >
        {opened && (
          <div className="px-5 py-3">
            <SenderGroupRows onEdit={editing.startEdit} />
          </div>
        )}
      </SidePanel>
      {editing.element}
    </>
  );
};
